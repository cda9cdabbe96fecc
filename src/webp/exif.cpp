// The WebP signature and the EXIF chunk the reads take their data from.
#include <algorithm>

#include "webp/riff_chunks.h"

namespace photometa {

namespace {

// Readers take the first EXIF chunk wherever it lies, whatever the VP8X
// flags say. `needed` ends up as the bytes the answer depends on: up to the
// end of the walk, the whole EXIF chunk found, or everything when a header
// lies beyond the data; `walk_failed` past the walk's limit of chunks, where
// the EXIF chunk may still follow.
std::optional<byte_view> loaded_exif(byte_view data, std::uint64_t& needed) noexcept {
    riff_walk walk = webp_chunks(data);
    riff_chunk chunk;
    for (;;) {
        const riff_item item = next_riff_chunk(walk, chunk);
        // EXIF chunks follow the image data, which fills nearly all of the
        // file: the rest is loaded in one go rather than header by header.
        if (item == riff_item::not_loaded) {
            needed = needs_everything;
            return std::nullopt;
        }
        if (item != riff_item::chunk) {
            needed = walk.over_limit() ? walk_failed : walk.pos;
            return std::nullopt;
        }
        if (chunk.name == webp_exif) {
            needed = chunk.data_offset() + chunk.size;
            return exif_chunk_tiff(data.sub(chunk.data_offset(), chunk.size));
        }
        needed = walk.pos;
    }
}

// The same with the file at hand: headers past the loaded head come from
// the file, and the EXIF chunk, clipped to the file, is read into `joined`.
// A malformed container or a failed read asks for everything, so the
// answer is the loaded file's; past the walk's limit of chunks there is none.
std::optional<byte_view> file_exif(byte_view data, std::uint64_t& needed,
                                   std::vector<std::uint8_t>& joined, file_rest rest) {
    webp_source src{data, rest.size, rest.fd};
    riff_walk walk = webp_chunks(data);
    riff_chunk chunk;
    riff_item item;
    while ((item = next_chunk(src, walk, chunk)) == riff_item::chunk) {
        if (chunk.name != webp_exif) continue;
        const std::uint64_t at = chunk.data_offset();
        if (data.contains(at, chunk.size)) return exif_chunk_tiff(data.sub(at, chunk.size));
        const std::uint64_t n =
            at < rest.size ? std::min<std::uint64_t>(chunk.size, rest.size - at) : 0;
        joined.resize(static_cast<std::size_t>(n));
        if (src.read(at, n, joined.data())) return exif_chunk_tiff(view_of(joined));
        break;
    }
    if (walk.over_limit()) {
        needed = walk_failed;
    } else if (item != riff_item::end) {
        needed = needs_everything;
    }
    return std::nullopt;
}

}  // namespace

std::optional<byte_view> webp_find_exif(byte_view data, std::uint64_t& needed,
                                        std::vector<std::uint8_t>& joined,
                                        file_rest rest) noexcept {
    needed = riff_header_size;
    if (!is_webp(data)) return std::nullopt;
    if (rest.fd < 0 || data.size >= rest.size) return loaded_exif(data, needed);
    try {
        return file_exif(data, needed, joined, rest);
    } catch (...) {
        // Never "no EXIF" for a read that failed: the whole file is asked
        // for, so the answer is the loaded file's, or the load fails and the
        // caller gives its error.
        needed = needs_everything;
        return std::nullopt;
    }
}

}  // namespace photometa
