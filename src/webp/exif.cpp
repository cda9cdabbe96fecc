// The WebP signature and the EXIF chunk the reads take their data from.
#include "webp/riff_chunks.h"

namespace photometa {

bool is_webp(byte_view data) noexcept {
    return data.equals(0, "RIFF") && data.equals(8, "WEBP");
}

// Readers take the first EXIF chunk wherever it lies, whatever the VP8X
// flags say. `needed` ends up as the bytes the answer depends on: up to the
// end of the walk, the whole EXIF chunk found, or everything when a header
// lies beyond the data.
std::optional<byte_view> webp_find_exif(byte_view data, std::uint64_t& needed) noexcept {
    needed = riff_header_size;
    if (!is_webp(data)) return std::nullopt;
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
            needed = walk.pos;
            return std::nullopt;
        }
        if (chunk.name == webp_exif) {
            needed = chunk.data_offset() + chunk.size;
            return exif_chunk_tiff(data.sub(chunk.data_offset(), chunk.size));
        }
        needed = walk.pos;
    }
}

}  // namespace photometa
