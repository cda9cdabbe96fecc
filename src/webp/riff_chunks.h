// The one walk over the chunks of a RIFF WEBP file, shared by the reads and
// the stripper: over the bounded view of the loaded bytes, between two
// offsets (the RIFF body, or the frame data inside an ANMF chunk).
#ifndef PHOTOMETA_WEBP_RIFF_CHUNKS_H
#define PHOTOMETA_WEBP_RIFF_CHUNKS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "format/image_format.h"
#include "io/file.h"
#include "util/byte_view.h"

namespace photometa {

// A chunk name as the number its four bytes make read big-endian.
constexpr std::uint32_t fourcc(std::string_view name) noexcept {
    return (std::uint32_t{static_cast<std::uint8_t>(name[0])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(name[1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(name[2])} << 8) |
           std::uint32_t{static_cast<std::uint8_t>(name[3])};
}

inline constexpr std::uint32_t webp_vp8 = fourcc("VP8 ");
inline constexpr std::uint32_t webp_vp8l = fourcc("VP8L");
inline constexpr std::uint32_t webp_vp8x = fourcc("VP8X");
inline constexpr std::uint32_t webp_alph = fourcc("ALPH");
inline constexpr std::uint32_t webp_anim = fourcc("ANIM");
inline constexpr std::uint32_t webp_anmf = fourcc("ANMF");
inline constexpr std::uint32_t webp_iccp = fourcc("ICCP");
inline constexpr std::uint32_t webp_exif = fourcc("EXIF");
inline constexpr std::uint32_t webp_xmp = fourcc("XMP ");

// The bits of the first byte of a VP8X chunk that say which chunks follow.
inline constexpr std::uint8_t vp8x_icc = 0x20;
inline constexpr std::uint8_t vp8x_exif = 0x08;
inline constexpr std::uint8_t vp8x_xmp = 0x04;
inline constexpr std::uint64_t vp8x_size = 10;

inline constexpr std::uint64_t riff_header_size = 12;  // "RIFF", size, "WEBP"
inline constexpr std::uint64_t riff_chunk_header = 8;  // name, size
// Bytes in front of the frame data of an ANMF chunk: position, size,
// duration and flags.
inline constexpr std::uint64_t anmf_header_size = 16;

struct riff_chunk {
    std::uint64_t offset = 0;  // of its name
    std::uint32_t name = 0;
    std::uint32_t size = 0;  // of its data, without the pad byte

    [[nodiscard]] std::uint64_t data_offset() const noexcept { return offset + riff_chunk_header; }
    // Past the data and the pad byte an odd size is followed by.
    [[nodiscard]] std::uint64_t end() const noexcept { return data_offset() + size + (size & 1U); }
};

enum class riff_item : std::uint8_t {
    chunk,       // a whole chunk, its pad byte included, lies before the end
    end,         // the walk reached the end exactly
    malformed,   // a header cut off by the end, or a chunk running past it
    not_loaded,  // the next header lies beyond the loaded bytes
};

// The most chunks one walk takes before it calls the file malformed: an
// animation of tens of thousands of frames stays far below it, and a file
// of millions of empty chunks, which only costs its readers, is refused
// after a small part of it.
inline constexpr std::uint32_t riff_most_chunks = 1U << 20;

// The walk's cursor over [pos, end) of `data`; `end` may lie beyond the
// loaded bytes, whose headers then give `not_loaded`.
struct riff_walk {
    byte_view data;
    std::uint64_t pos = riff_header_size;
    std::uint64_t end = 0;
    std::uint32_t taken = 0;  // chunks so far

    // Whether the walk stopped at its limit of chunks rather than at the
    // file's structure: its answer is then no answer.
    [[nodiscard]] bool over_limit() const noexcept { return taken > riff_most_chunks; }
};

// Takes the chunk whose eight header bytes are `header` (those at
// `walk.pos`) and moves past it.
inline riff_item take_riff_chunk(riff_walk& walk, const std::uint8_t* header,
                                 riff_chunk& chunk) noexcept {
    if (++walk.taken > riff_most_chunks) return riff_item::malformed;
    chunk.offset = walk.pos;
    chunk.name = read32(header, true);
    chunk.size = read32(header + 4, false);
    if (chunk.end() > walk.end) return riff_item::malformed;  // 64-bit sum: no wrap
    walk.pos = chunk.end();
    return riff_item::chunk;
}

// Takes the chunk at `walk.pos`, its header from the loaded bytes, and
// moves past it.
inline riff_item next_riff_chunk(riff_walk& walk, riff_chunk& chunk) noexcept {
    if (walk.pos >= walk.end) return walk.pos == walk.end ? riff_item::end : riff_item::malformed;
    if (walk.end - walk.pos < riff_chunk_header) return riff_item::malformed;
    if (!walk.data.contains(walk.pos, riff_chunk_header)) return riff_item::not_loaded;
    return take_riff_chunk(walk, walk.data.at(walk.pos), chunk);
}

// The walk over a WebP file's chunks: from the RIFF header's end to the end
// its size gives. Expects is_webp(data).
inline riff_walk webp_chunks(byte_view data) noexcept {
    return {data, riff_header_size, riff_chunk_header + std::uint64_t{data.u32(4, false)}};
}

// The TIFF data inside an EXIF chunk's data: behind a leading "Exif\0\0",
// which some writers put there and readers skip.
inline byte_view exif_chunk_tiff(byte_view chunk_data) noexcept {
    using namespace std::string_view_literals;
    if (chunk_data.equals(0, "Exif\0\0"sv)) return chunk_data.sub(6, chunk_data.size - 6);
    return chunk_data;
}

// A WebP file being walked: its loaded head, and the rest through `fd`
// (-1: the loaded bytes are the whole file). Headers beyond the head are
// read in blocks, so a stream of tiny chunks costs one read per block
// rather than one per chunk.
struct webp_source {
    byte_view loaded;
    std::uint64_t size = 0;
    int fd = -1;
    std::unique_ptr<std::uint8_t[]> block{};  // headers read from the file
    std::uint64_t block_off = 0;
    std::uint64_t block_len = 0;

    // The block of headers last read, when it holds [off, off + n).
    [[nodiscard]] const std::uint8_t* in_block(std::uint64_t off, std::uint64_t n) const noexcept;
    // Bytes [off, off + n) of the file into `dst`; false past its end or on
    // a failed read.
    bool read(std::uint64_t off, std::uint64_t n, std::uint8_t* dst) const noexcept;
    // The eight header bytes at `pos`, nullptr when they cannot be read.
    const std::uint8_t* header(std::uint64_t pos) noexcept;
    // A chunk's data, without its pad byte. Throws std::bad_alloc.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> data_of(const riff_chunk& c) const;
};

// The walk's next chunk, its header read from the file where it lies beyond
// the loaded bytes; a failed read counts as malformed.
riff_item next_chunk(webp_source& src, riff_walk& walk, riff_chunk& c) noexcept;

// The TIFF data of a WebP's first EXIF chunk, clipped to the file; `needed`
// as for the JPEG reads. With the file at hand in `rest`, headers and the
// chunk beyond the loaded head are read from it (the chunk into `joined`,
// which then owns the bytes viewed) rather than loading the image before.
std::optional<byte_view> webp_find_exif(byte_view data, std::uint64_t& needed,
                                        std::vector<std::uint8_t>& joined,
                                        file_rest rest = {}) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_WEBP_RIFF_CHUNKS_H
