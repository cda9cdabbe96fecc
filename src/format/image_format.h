// What a file's format is, told by its first bytes: the formats the library
// reads and strips, and the image formats it recognises and refuses.
#ifndef PHOTOMETA_FORMAT_IMAGE_FORMAT_H
#define PHOTOMETA_FORMAT_IMAGE_FORMAT_H

#include <cstdint>
#include <string_view>

#include "util/byte_view.h"
#include "util/status.h"

namespace photometa {

// The values are those of the C header's photometa_format: never renumbered.
enum class image_format : std::uint8_t {
    none = 0,  // no image format the library knows
    jpeg = 1,
    png = 2,
    webp = 3,
    heif = 4,  // by a HEIF brand of its ftyp box
    avif = 5,  // by an AVIF brand: a HEIF with AV1 images
    tiff = 6,  // recognised, refused
    gif = 7,
    jxl = 8,  // JPEG XL, a bare codestream or in its container
};
inline constexpr int image_format_count = 9;

// The formats the library reads and strips, as messages name them.
#define PHOTOMETA_HANDLED_FORMATS_OR "JPEG, PNG, WebP, HEIF, GIF or JPEG XL"
inline constexpr std::string_view handled_formats_or = PHOTOMETA_HANDLED_FORMATS_OR;
inline constexpr std::string_view handled_formats_and = "JPEG, PNG, WebP, HEIF, GIF and JPEG XL";

// "no such file", "larger than 64 MiB", "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL
// file", ...: static text, lower case.
std::string_view status_text(status s) noexcept;

// The bytes every signature stands in (a HEIF's brands among them).
inline constexpr std::uint64_t signature_size = 32;

// The format of a file whose first bytes are `head` (up to 32 are read).
image_format format_of(byte_view head) noexcept;
// "JPEG", "PNG", "WebP", "HEIF", "AVIF", "TIFF", "GIF", "JPEG XL"; "" for none.
std::string_view format_name(image_format format) noexcept;
// Whether the library reads and strips the format.
bool format_handled(image_format format) noexcept;
// AVIF is a HEIF to every walk and stripper.
constexpr image_format walked_as(image_format format) noexcept {
    return format == image_format::avif ? image_format::heif : format;
}

// The signature tests the walks start from.
bool is_jpeg(byte_view data) noexcept;
bool is_png(byte_view data) noexcept;
bool is_webp(byte_view data) noexcept;
// A ftyp box whose major brand, or a compatible brand among the first 32
// bytes, is one of heic heix heim heis hevc hevx mif1 msf1 avif avis.
bool is_heif(byte_view first_32_bytes) noexcept;
// "GIF87a" or "GIF89a".
bool is_gif(byte_view data) noexcept;
// JPEG XL: the bare codestream's FF 0A, or the container's signature box
// 00 00 00 0C "JXL " 0D 0A 87 0A.
bool is_jxl_codestream(byte_view data) noexcept;
bool is_jxl_container(byte_view data) noexcept;
inline bool is_jxl(byte_view data) noexcept {
    return is_jxl_codestream(data) || is_jxl_container(data);
}

}  // namespace photometa

#endif  // PHOTOMETA_FORMAT_IMAGE_FORMAT_H
