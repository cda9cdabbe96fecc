// Builders of GIF and JPEG XL files for the tests and the fuzz seeds: GIF
// blocks with their sub-blocks, JPEG XL boxes, and Brotli-compressed boxes.
#ifndef PHOTOMETA_TEST_GIF_JXL_BUILDER_H
#define PHOTOMETA_TEST_GIF_JXL_BUILDER_H

#include <brotli/encode.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "heif_builder.h"

namespace test::gif {

using bytes = std::vector<std::uint8_t>;
using test::heif::append;

// "GIF89a", a 2x2 screen with a global table of two colours.
inline bytes header() {
    return {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
}
// `data` in sub-blocks of at most 255 bytes, then the terminator.
inline bytes sub_blocks(const bytes& data) {
    bytes out;
    for (std::size_t at = 0; at < data.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, data.size() - at);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    out.push_back(0);
    return out;
}
inline bytes extension(std::uint8_t label, const bytes& data) {
    bytes out{0x21, label};
    append(out, sub_blocks(data));
    return out;
}
inline bytes application(std::string_view id, const bytes& data) {
    bytes out{0x21, 0xFF, 11};
    append(out, id);
    append(out, sub_blocks(data));
    return out;
}
// An XMP extension as writers make it: the packet raw, then the "magic
// trailer" whose bytes turn it into sub-blocks, then the terminator.
inline bytes xmp(std::string_view packet) {
    bytes out{0x21, 0xFF, 11};
    append(out, "XMP DataXMP");
    append(out, packet);
    out.push_back(0x01);
    for (int v = 255; v >= 0; --v) out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(0);
    return out;
}
inline bytes graphic_control() {
    return {0x21, 0xF9, 4, 0, 10, 0, 0, 0};
}
// A 2x2 image of colour 0.
inline bytes image() {
    return {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 2, 2, 0x84, 0x51, 0};
}
inline bytes file(std::initializer_list<bytes> blocks, bool trailer = true) {
    bytes out = header();
    for (const bytes& b : blocks) append(out, b);
    if (trailer) out.push_back(0x3B);
    return out;
}

}  // namespace test::gif

namespace test::jxl {

using bytes = std::vector<std::uint8_t>;
using test::heif::append;
using test::heif::be;
using test::heif::box;

inline bytes signature() {
    return {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
}
inline bytes ftyp() {
    bytes p;
    append(p, "jxl ");
    append(p, be(0, 4));
    append(p, "jxl ");
    return box("ftyp", p);
}
// A codestream box; its bytes stand in for an image.
inline bytes codestream() {
    return box("jxlc", {0xFF, 0x0A, 0xFA, 0x12, 0x34, 0x56, 0x78});
}
// An Exif box: the offset to the TIFF header, then `tiff` behind `offset` bytes.
inline bytes exif(const bytes& tiff, std::uint32_t offset = 0) {
    bytes p = be(offset, 4);
    p.insert(p.end(), offset, 0);
    append(p, tiff);
    return box("Exif", p);
}
inline bytes brotli(const bytes& data) {
    std::size_t n = BrotliEncoderMaxCompressedSize(data.size()) + 16;
    bytes out(n);
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                          data.size(), data.data(), &n, out.data());
    out.resize(n);
    return out;
}
// A compressed box holding a box of `type` with `payload`.
inline bytes brob(std::string_view type, const bytes& payload) {
    bytes p;
    append(p, type);
    append(p, brotli(payload));
    return box("brob", p);
}
inline bytes file(std::initializer_list<bytes> boxes) {
    bytes out = signature();
    append(out, ftyp());
    for (const bytes& b : boxes) append(out, b);
    return out;
}

}  // namespace test::jxl

#endif  // PHOTOMETA_TEST_GIF_JXL_BUILDER_H
