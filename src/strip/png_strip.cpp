// The PNG stripper, which copies the chunk stream
// without its text and EXIF chunks.
#include <algorithm>
#include <new>

#include "io/sink.h"
#include "png/chunks.h"
#include "strip/strip.h"
#include "tiff/tiff.h"

namespace photometa {

namespace {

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

// Expects data starting with the PNG signature; `loaded` holds the first
// bytes of a file of `size` bytes. CRCs are neither checked nor recomputed
// and nothing about the chunk order is validated; a chunk cut off by the end
// of the data ends the copy, and so does the first IEND. Kept chunks go out as ranges of the
// source, a run of adjoining ones as one range.
strip_status png_strip(byte_view loaded, std::uint64_t size, int fd, output_sink& out,
                       int /*level: the same at every level*/) noexcept {
    if (size < png_signature_size) return strip_status::malformed;
    png_walk walk{loaded, size, fd, png_signature_size, nullptr, 0, 0};
    std::uint64_t kept_from = 0;  // the run of kept bytes not yet written ends at walk.pos
    png_chunk chunk;
    png_item item;
    std::uint64_t copy_end = 0;  // where the kept bytes end: the stream's end, or IEND's
    std::uint32_t chunks = 0;
    while ((item = next_png_chunk(walk, chunk)) == png_item::chunk) {
        if (++chunks > png_most_chunks) {
            write_run(out, walk, kept_from, chunk.offset - kept_from);
            return strip_status::malformed;
        }
        // Nothing after IEND is part of the image, and readers list chunks there.
        if (chunk.type == png_type_iend) {
            copy_end = chunk.end();
            break;
        }
        if (!is_metadata_chunk(chunk.type)) continue;
        write_run(out, walk, kept_from, chunk.offset - kept_from);
        kept_from = chunk.end();
    }
    if (copy_end == 0) copy_end = walk.pos;
    write_run(out, walk, kept_from, copy_end - kept_from);
    return item == png_item::read_failed ? strip_status::unreadable : strip_status::done;
}

}  // namespace photometa
