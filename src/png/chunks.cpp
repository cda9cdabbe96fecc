// The PNG chunk walk.
#include <algorithm>
#include <new>

#include "io/rw.h"
#include "png/chunks.h"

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
    const std::size_t got = read_at(walk.fd, walk.block.get(), pos, want);
    walk.block_off = pos;
    walk.block_len = got;
    return got >= 8 ? walk.block.get() : nullptr;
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

}  // namespace photometa
