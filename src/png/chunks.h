// The one walk over a PNG's chunk stream, shared by the stripper and the
// audit. Chunk headers come from the loaded bytes where they hold them, else
// from the file in blocks, so a stream of tiny chunks costs one read per
// block rather than one per chunk.
#ifndef PHOTOMETA_PNG_CHUNKS_H
#define PHOTOMETA_PNG_CHUNKS_H

#include <cstdint>
#include <cstring>
#include <memory>

#include "format/image_format.h"
#include "util/byte_view.h"

namespace photometa {

inline constexpr std::uint64_t png_signature_size = 8;

inline constexpr std::uint64_t png_chunk_overhead = 12;  // length, type, CRC
// The most chunks a strip's walk takes up to IEND: a photo has some hundreds
// (its image data in chunks of 8 to 64 KiB), an animation a few per frame;
// millions of tiny chunks, each a step of the walk, would cost it more than
// copying the file, and are refused early.
inline constexpr std::uint32_t png_most_chunks = 1U << 20;

inline constexpr std::uint32_t png_type_text = 0x74455874;  // tEXt
inline constexpr std::uint32_t png_type_itxt = 0x69545874;  // iTXt
inline constexpr std::uint32_t png_type_ztxt = 0x7A545874;  // zTXt
inline constexpr std::uint32_t png_type_exif = 0x65584966;  // eXIf
// XMP in a chunk of its own, which some writers used and readers still take.
inline constexpr std::uint32_t png_type_xmp_bare = 0x74584D50;  // tXMP
inline constexpr std::uint32_t png_type_time = 0x74494D45;      // tIME
inline constexpr std::uint32_t png_type_iend = 0x49454E44;      // IEND

// Whether readers take a chunk as EXIF: eXIf, its draft name exIf and the
// zxIf some writers used, in any letter case.
constexpr bool is_png_exif_type(std::uint32_t type) noexcept {
    const std::uint32_t lower = type | 0x20202020u;
    return lower == 0x65786966u /* exif */ || lower == 0x7A786966u /* zxif */;
}
// Those of them that hold the TIFF data as it is (not the compressed zxIf):
// the chunks the reads and level private take the EXIF data from.
constexpr bool is_png_plain_exif_type(std::uint32_t type) noexcept {
    return (type | 0x20202020u) == 0x65786966u /* exif */;
}

// Whether a chunk holds text or XMP that readers show.
constexpr bool is_png_text_type(std::uint32_t type) noexcept {
    return type == png_type_text || type == png_type_itxt || type == png_type_ztxt ||
           type == png_type_xmp_bare;
}

struct png_chunk {
    std::uint64_t offset = 0;  // of its length field
    std::uint32_t length = 0;  // of its data
    std::uint32_t type = 0;

    [[nodiscard]] std::uint64_t data_offset() const noexcept { return offset + 8; }
    [[nodiscard]] std::uint64_t end() const noexcept {
        return offset + png_chunk_overhead + length;
    }
};

enum class png_item : std::uint8_t {
    chunk,        // a whole chunk lies inside the stream
    end_of_data,  // fewer than 12 bytes left, or a chunk running past the end
    read_failed,  // a header beyond the loaded bytes could not be read
};

// The walk's cursor over a stream of `size` bytes whose first bytes are in
// `loaded`; headers beyond them are read from `fd` (none when -1).
struct png_walk {
    byte_view loaded;
    std::uint64_t size = 0;
    int fd = -1;
    std::uint64_t pos = png_signature_size;
    std::unique_ptr<std::uint8_t[]> block;  // headers read from the file
    std::uint64_t block_off = 0;
    std::uint64_t block_len = 0;
};

// Takes the chunk at `walk.pos` and moves past it. A chunk that runs past
// the end of the stream ends the walk like a stream too short for a header.
png_item next_png_chunk(png_walk& walk, png_chunk& chunk) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_PNG_CHUNKS_H
