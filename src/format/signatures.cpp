// The signatures and the HEIF brands, written once.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "format/image_format.h"

namespace photometa {

namespace {

// Tells an image format from a file's first bytes. format_of tries the tests in turn and returns
// the first match: isobmff_format compares the brands of a ftyp box, packed first byte highest,
// with two tables, and the others compare fixed bytes. is_heif rests on the same brand walk, so it
// accepts AVIF as well; only format_of tells the two apart. No state is kept between calls.
constexpr std::uint32_t brand(const char (&s)[5]) noexcept {
    // The casts to an unsigned byte keep a negative char from spreading its sign; "heic" gives
    // 0x68656963.
    return std::uint32_t{static_cast<std::uint8_t>(s[0])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(s[1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(s[2])} << 8 | static_cast<std::uint8_t>(s[3]);
}

constexpr std::uint32_t heif_brands[] = {brand("heic"), brand("heix"), brand("heim"),
                                         brand("heis"), brand("hevc"), brand("hevx"),
                                         brand("mif1"), brand("msf1")};
constexpr std::uint32_t avif_brands[] = {brand("avif"), brand("avis")};

template <std::size_t n>
bool among(const std::uint32_t (&brands)[n], std::uint32_t b) noexcept {
    return std::find(std::begin(brands), std::end(brands), b) != std::end(brands);
}

// The brands of a ftyp box at the start: the major one, then the
// compatible ones within the box and the first 32 bytes (the minor version
// between them is no brand). An AVIF brand anywhere makes it an AVIF.
image_format isobmff_format(byte_view head) noexcept {
    const byte_view d = head.sub(0, signature_size);
    // Sixteen bytes cover the box size, its type, the major brand and the minor version, so the
    // fixed reads below stay inside.
    if (!d.contains(0, 16) || !d.equals(4, "ftyp")) return image_format::none;
    const std::uint64_t size = d.u32(0, true);
    // This also refuses the special box sizes 0 (up to the end of the file) and 1 (a 64-bit size
    // follows).
    if (size < 16) return image_format::none;
    image_format found = image_format::none;
    // AVIF replaces HEIF but not the reverse, so the order of brands does not matter: mif1 then
    // avif gives AVIF, and so does avif then mif1.
    const auto take = [&](std::uint32_t b) {
        if (among(avif_brands, b))
            found = image_format::avif;
        else if (among(heif_brands, b) && found == image_format::none)
            found = image_format::heif;
    };
    take(d.u32(8, true));
    // A brand must lie whole in both the box and the view: a box size of 24 gives the brands at 16
    // and 20.
    for (std::uint64_t pos = 16; pos + 4 <= size && d.contains(pos, 4); pos += 4)
        take(d.u32(pos, true));
    return found;
}

// The lengths are explicit because the texts hold a zero byte; without them "MM\0*" would end
// early and match on "MM" alone.
bool is_tiff(byte_view d) noexcept {
    return d.equals(0, std::string_view("II*\0", 4)) || d.equals(0, std::string_view("MM\0*", 4)) ||
           d.equals(0, std::string_view("II+\0", 4)) || d.equals(0, std::string_view("MM\0+", 4));
}

}  // namespace

bool is_jpeg(byte_view data) noexcept {
    return data.contains(0, 2) && data.data[0] == 0xFF && data.data[1] == 0xD8;
}

bool is_png(byte_view data) noexcept {
    static constexpr std::uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    return data.contains(0, 8) && std::memcmp(data.data, signature, 8) == 0;
}

// Bytes 4 to 7, the RIFF size, are not looked at.
bool is_webp(byte_view data) noexcept {
    return data.equals(0, "RIFF") && data.equals(8, "WEBP");
}

bool is_gif(byte_view data) noexcept {
    return data.equals(0, "GIF87a") || data.equals(0, "GIF89a");
}

bool is_jxl_codestream(byte_view data) noexcept {
    return data.contains(0, 2) && data.data[0] == 0xFF && data.data[1] == 0x0A;
}

bool is_jxl_container(byte_view data) noexcept {
    static constexpr std::uint8_t signature[12] = {0,   0,   0,    0x0C, 'J',  'X',
                                                   'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    return data.contains(0, sizeof signature) &&
           std::memcmp(data.data, signature, sizeof signature) == 0;
}

bool is_heif(byte_view first_32_bytes) noexcept {
    return isobmff_format(first_32_bytes) != image_format::none;
}

image_format format_of(byte_view head) noexcept {
    if (is_jpeg(head)) return image_format::jpeg;
    if (is_png(head)) return image_format::png;
    if (is_webp(head)) return image_format::webp;
    // Ahead of TIFF and the bare JPEG XL codestream: a box starts with its size, which could
    // happen to spell "II*\0", and the ftyp and brand behind it are the stronger evidence.
    if (const image_format f = isobmff_format(head); f != image_format::none) return f;
    if (is_tiff(head)) return image_format::tiff;
    if (is_gif(head)) return image_format::gif;
    if (is_jxl(head)) return image_format::jxl;
    return image_format::none;
}

std::string_view format_name(image_format format) noexcept {
    // Without a default label a compiler can warn when a new format is left out; a value outside
    // the enum falls through to "".
    switch (format) {
        case image_format::jpeg: return "JPEG";
        case image_format::png: return "PNG";
        case image_format::webp: return "WebP";
        case image_format::heif: return "HEIF";
        case image_format::avif: return "AVIF";
        case image_format::tiff: return "TIFF";
        case image_format::gif: return "GIF";
        case image_format::jxl: return "JPEG XL";
        case image_format::none: break;
    }
    return "";
}

bool format_handled(image_format format) noexcept {
    switch (format) {
        case image_format::jpeg:
        case image_format::png:
        case image_format::webp:
        case image_format::heif:
        case image_format::avif:
        case image_format::gif:
        case image_format::jxl: return true;
        case image_format::tiff:
        case image_format::none: break;
    }
    return false;
}

}  // namespace photometa
