// Level private for PNG: the copy keeps the critical chunks and those that
// change how the image shows, in their order, up to IEND; an orientation
// that turns the image comes back as a minimal eXIf before the image data.
// The one chunk walk reads the stream and reads the copy again for the proof.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "png/chunks.h"
#include "strip/private.h"
#include "strip/strip.h"
#include "tiff/tiff.h"

namespace photometa {

namespace {

constexpr std::uint32_t type_of(std::string_view name) noexcept {
    return std::uint32_t{static_cast<std::uint8_t>(name[0])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(name[1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(name[2])} << 8 |
           std::uint32_t{static_cast<std::uint8_t>(name[3])};
}

constexpr std::uint32_t type_idat = type_of("IDAT");
constexpr std::uint32_t type_iccp = type_of("iCCP");

constexpr std::array<std::uint32_t, 21> kept_types{
    type_of("IHDR"), type_of("PLTE"), type_idat, type_of("IEND"), type_of("tRNS"), type_of("cHRM"),
    type_of("gAMA"), type_iccp, type_of("sBIT"), type_of("sRGB"), type_of("cICP"), type_of("mDCv"),
    type_of("cLLi"), type_of("bKGD"), type_of("pHYs"), type_of("hIST"), type_of("acTL"),
    type_of("fcTL"), type_of("fdAT"),
    // The two HDR chunks as the third edition of PNG finally names them.
    type_of("mDCV"), type_of("cLLI")};

bool is_kept(std::uint32_t type) noexcept {
    for (const std::uint32_t t : kept_types) {
        if (t == type) return true;
    }
    return false;
}

constexpr std::array<std::uint32_t, 256> crc_table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) c = crc_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::vector<std::uint8_t> exif_chunk(const std::vector<std::uint8_t>& tiff) {
    std::vector<std::uint8_t> chunk;
    put_be32(chunk, static_cast<std::uint32_t>(tiff.size()));
    put_be32(chunk, png_type_exif);
    chunk.insert(chunk.end(), tiff.begin(), tiff.end());
    put_be32(chunk, crc32(chunk.data() + 4, chunk.size() - 4));
    return chunk;
}

// The profile name a copy's iCCP chunk carries: the name is free text a
// writer may fill with anything (a place, a person, a serial number).
constexpr std::string_view neutral_profile_name{"ICC profile\0", 12};
constexpr std::uint64_t max_profile_name = 79;

// Where the profile name's NUL lies in an iCCP chunk's data; nullopt when
// there is none where the format puts it.
std::optional<std::uint64_t> profile_name_end(byte_view data, const png_chunk& chunk) noexcept {
    const std::uint64_t n = std::min<std::uint64_t>(chunk.length, max_profile_name + 1);
    for (std::uint64_t i = 0; i < n; ++i)
        if (data.u8(chunk.data_offset() + i) == 0) return i;
    return std::nullopt;
}

// The iCCP chunk with the neutral name and the same profile bytes, its CRC
// computed anew.
std::vector<std::uint8_t> neutral_iccp_chunk(byte_view data, const png_chunk& chunk,
                                             std::uint64_t name_end) {
    const byte_view rest =
        data.sub(chunk.data_offset() + name_end + 1, chunk.length - name_end - 1);
    std::vector<std::uint8_t> out;
    put_be32(out, static_cast<std::uint32_t>(neutral_profile_name.size() + rest.size));
    put_be32(out, type_iccp);
    out.insert(out.end(), neutral_profile_name.begin(), neutral_profile_name.end());
    out.insert(out.end(), rest.data, rest.data + rest.size);
    put_be32(out, crc32(out.data() + 4, out.size() - 4));
    return out;
}

// The TIFF data of an EXIF chunk, after the "Exif\0\0" some writers put first.
byte_view chunk_tiff(byte_view data, const png_chunk& chunk) noexcept {
    byte_view tiff = data.sub(chunk.data_offset(), chunk.length);
    if (tiff.equals(0, std::string_view{"Exif\0\0", 6})) tiff = tiff.sub(6, tiff.size);
    return tiff;
}

}  // namespace

bool png_private_copy(byte_view data, private_copy& copy) {
    copy = {};
    copy.keep(0, png_signature_size);
    std::optional<std::uint64_t> exif_at;  // before the first image data
    std::optional<png_chunk> exif;
    bool has_icc = false;
    std::vector<std::uint8_t> iccp;  // the first iCCP, renamed; readers ignore any later one
    std::uint64_t iccp_at = 0;
    png_walk walk{data, data.size, -1, png_signature_size, nullptr, 0, 0};
    png_chunk chunk;
    std::uint32_t chunks = 0;
    while (next_png_chunk(walk, chunk) == png_item::chunk) {
        if (++chunks > png_most_chunks) return false;
        if (!exif && is_png_plain_exif_type(chunk.type)) exif = chunk;
        if (chunk.type == type_idat && !exif_at) exif_at = copy.kept;
        if (!is_kept(chunk.type)) continue;
        if (chunk.type == type_iccp) {
            const auto name_end = profile_name_end(data, chunk);
            if (!iccp.empty() || !name_end) continue;  // a profile no reader takes
            iccp = neutral_iccp_chunk(data, chunk, *name_end);
            iccp_at = copy.kept;
            has_icc = true;
            continue;
        }
        if (chunk.type == png_type_iend && !exif_at) exif_at = copy.kept;
        copy.keep(chunk.offset, chunk.end() - chunk.offset);
        if (chunk.type == png_type_iend) break;  // what follows is no part of the image
    }
    const shown_exif shown =
        exif ? exif_that_shows(chunk_tiff(data, *exif), has_icc) : shown_exif{};
    if (shown.any()) {
        copy.inserted = exif_chunk(minimal_tiff(shown));
        copy.inserted_at = exif_at.value_or(copy.kept);
    }
    // The profile goes back where it stood, ahead of PLTE and the image data,
    // with the EXIF chunk (which may stand anywhere before the image data)
    // right after it.
    if (!iccp.empty()) {
        copy.inserted.insert(copy.inserted.begin(), iccp.begin(), iccp.end());
        copy.inserted_at = iccp_at;
    }
    return true;
}

// Every chunk of the copy is one the level keeps, the copy ends with IEND
// or a whole chunk, and an eXIf, at most one, holds exactly the minimal
// EXIF data of what it shows, with its CRC.
bool png_private_proof(byte_view copy) {
    if (!is_png(copy)) return false;
    png_walk walk{copy, copy.size, -1, png_signature_size, nullptr, 0, 0};
    png_chunk chunk;
    std::optional<png_chunk> exif;
    bool has_icc = false;
    png_item item;
    while ((item = next_png_chunk(walk, chunk)) == png_item::chunk) {
        if (chunk.type == png_type_exif && !exif) {
            exif = chunk;
            continue;
        }
        if (!is_kept(chunk.type)) return false;
        if (chunk.type == type_iccp) {
            if (has_icc || !copy.equals(chunk.data_offset(), neutral_profile_name) ||
                read32(copy.at(chunk.data_offset() + chunk.length), true) !=
                    crc32(copy.at(chunk.offset + 4), std::uint64_t{chunk.length} + 4))
                return false;
            has_icc = true;
        }
        if (chunk.type == png_type_iend) break;
    }
    if (walk.pos != copy.size) return false;
    if (!exif) return true;
    const std::uint8_t* type = copy.at(exif->offset + 4);
    if (read32(copy.at(exif->data_offset() + exif->length), true) !=
        crc32(type, std::uint64_t{exif->length} + 4))
        return false;
    return is_minimal_tiff(copy.sub(exif->data_offset(), exif->length), has_icc);
}

}  // namespace photometa
