// The PNG chunk walk and the PNG stripper, which copies the chunk stream
// without its text and EXIF chunks.
#include <unistd.h>

#include <algorithm>
#include <new>

#include "png_chunks.h"

namespace photometa {

namespace {

// Headers beyond the loaded bytes are read in blocks: small after a large
// chunk, growing while each header lies a little past the last block, so a
// stream of small chunks costs one read per 64 KiB and one of large chunks
// reads little more than their headers (their data is copied file to file).
constexpr std::uint64_t smallest_block = 512;
constexpr std::uint64_t largest_block = 64 * 1024;
// Chunks shorter than this between headers count as small: their data comes
// with the headers' blocks and is written from them.
constexpr std::uint64_t near_distance = 16 * 1024;

// The 8 bytes of length and type at `pos`, from the loaded bytes, the block
// last read, or a new block read from the file; nullptr when that fails.
const std::uint8_t* chunk_header(png_walk& walk, std::uint64_t pos) noexcept {
    if (walk.loaded.contains(pos, 8)) return walk.loaded.at(pos);
    if (walk.block && pos >= walk.block_off && walk.block_len >= 8 &&
        pos - walk.block_off <= walk.block_len - 8) {
        return walk.block.get() + (pos - walk.block_off);
    }
    if (walk.fd < 0) return nullptr;
    if (!walk.block) {
        walk.block.reset(new (std::nothrow) std::uint8_t[largest_block]);
        if (!walk.block) return nullptr;
    }
    // Headers close together: this one lies just past the block last read.
    const std::uint64_t block_end = walk.block_off + walk.block_len;
    const bool near = walk.block_len > 0 && pos < block_end + near_distance;
    const std::uint64_t block = near ? std::min(2 * walk.block_len, largest_block) : smallest_block;
    const auto want = static_cast<std::size_t>(std::min(block, walk.size - pos));
    std::size_t got = 0;
    while (got < want) {
        const ssize_t r =
            ::pread(walk.fd, walk.block.get() + got, want - got, static_cast<off_t>(pos + got));
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    walk.block_off = pos;
    walk.block_len = got;
    return got >= 8 ? walk.block.get() : nullptr;
}

bool is_metadata_chunk(std::uint32_t type) noexcept {
    return is_png_text_type(type) || is_png_exif_type(type);
}

// Writes bytes [off, off + n) of the stream: from the block of headers when
// it holds them (a run of small chunks beyond the loaded bytes), else as a
// range of the source.
void write_run(output_sink& out, const png_walk& walk, std::uint64_t off,
               std::uint64_t n) noexcept {
    if (n == 0) return;
    if (!walk.loaded.contains(off, n) && walk.block && off >= walk.block_off &&
        off - walk.block_off <= walk.block_len && n <= walk.block_len - (off - walk.block_off)) {
        sink_write(out, {walk.block.get() + (off - walk.block_off), static_cast<std::size_t>(n)});
        return;
    }
    sink_write_source(out, walk.loaded, off, n);
}

}  // namespace

png_item next_png_chunk(png_walk& walk, png_chunk& chunk) noexcept {
    const std::uint64_t pos = walk.pos;
    if (pos > walk.size || walk.size - pos < png_chunk_overhead) return png_item::end_of_data;
    const std::uint8_t* header = chunk_header(walk, pos);
    if (header == nullptr) return png_item::read_failed;
    chunk.offset = pos;
    chunk.length = read32(header, true);
    chunk.type = read32(header + 4, true);
    if (chunk.end() > walk.size) return png_item::end_of_data;  // no wrap: 64-bit sum
    walk.pos = chunk.end();
    return png_item::chunk;
}

// Expects data starting with the PNG signature; `loaded` holds the first
// bytes of a file of `size` bytes. CRCs are neither checked nor recomputed
// and nothing about the chunk order is validated; a chunk cut off by the end
// of the data ends the copy. Kept chunks go out as ranges of the source, a
// run of adjoining ones as one range.
int png_strip(byte_view loaded, std::uint64_t size, int fd, output_sink& out,
              int /*level: the same at every level*/) noexcept {
    if (size < png_signature_size) return -1;
    png_walk walk{loaded, size, fd, png_signature_size, nullptr, 0, 0};
    std::uint64_t kept_from = 0;  // the run of kept bytes not yet written ends at walk.pos
    png_chunk chunk;
    png_item item;
    while ((item = next_png_chunk(walk, chunk)) == png_item::chunk) {
        if (!is_metadata_chunk(chunk.type)) continue;
        write_run(out, walk, kept_from, chunk.offset - kept_from);
        kept_from = chunk.end();
    }
    write_run(out, walk, kept_from, walk.pos - kept_from);
    return item == png_item::read_failed ? -1 : 0;
}

int png_strip(byte_view data, output_sink& out, int level) noexcept {
    return png_strip(data, data.size, -1, out, level);
}

}  // namespace photometa
