// A WebP file beyond its loaded head: chunk headers read in blocks, chunk
// data read where it lies, for the reads and the stripper alike.
#include <algorithm>
#include <new>

#include "io/rw.h"
#include "webp/riff_chunks.h"

namespace photometa {

namespace {

constexpr std::uint64_t header_block = 16 * 1024;

}  // namespace

const std::uint8_t* webp_source::in_block(std::uint64_t off, std::uint64_t n) const noexcept {
    // The order of these checks keeps each subtraction from wrapping. With block_off 100 and
    // block_len 50, a read at 140 of 8 bytes passes (40 <= 50, 8 <= 10), while one of 11 bytes
    // fails.
    if (!block || off < block_off || off - block_off > block_len ||
        n > block_len - (off - block_off))
        return nullptr;
    return block.get() + (off - block_off);
}

bool webp_source::read(std::uint64_t off, std::uint64_t n, std::uint8_t* dst) const noexcept {
    if (loaded.contains(off, n)) {
        std::copy(loaded.at(off), loaded.at(off + n), dst);
        return true;
    }
    if (const std::uint8_t* b = in_block(off, n)) {
        std::copy(b, b + n, dst);
        return true;
    }
    if (fd < 0 || off > size || n > size - off) return false;
    return read_at(fd, dst, off, static_cast<std::size_t>(n)) == n;
}

const std::uint8_t* webp_source::header(std::uint64_t pos) noexcept {
    if (const std::uint8_t* b = in_block(pos, riff_chunk_header)) return b;
    if (!block) block.reset(new (std::nothrow) std::uint8_t[header_block]);
    if (!block || pos > size) return nullptr;
    const std::uint64_t want = std::min(header_block, size - pos);
    // Emptied before the read, so read() cannot serve the request from the block it is about to
    // overwrite, and a failed read leaves no half-written block for in_block to hand out.
    block_len = 0;
    // Near the end of the file `want` shrinks to what is left, and fewer bytes than one chunk
    // header give null.
    if (want < riff_chunk_header || !read(pos, want, block.get())) return nullptr;
    block_off = pos;
    block_len = want;
    return block.get();
}

std::optional<std::vector<std::uint8_t>> webp_source::data_of(const riff_chunk& c) const {
    std::vector<std::uint8_t> d(c.size);
    if (!read(c.data_offset(), c.size, d.data())) return std::nullopt;
    return d;
}

riff_item next_chunk(webp_source& src, riff_walk& walk, riff_chunk& c) noexcept {
    const riff_item item = next_riff_chunk(walk, c);
    if (item != riff_item::not_loaded) return item;
    const std::uint8_t* header = src.header(walk.pos);
    // Null covers a failed read, a failed allocation and a position too near the end alike.
    if (header == nullptr) return riff_item::malformed;
    return take_riff_chunk(walk, header, c);
}

}  // namespace photometa
