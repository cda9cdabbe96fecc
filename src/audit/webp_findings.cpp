// The audit of a WebP: its EXIF chunks (the TIFF data behind a leading
// "Exif\0\0" as readers take it), its XMP chunks, chunks of no known kind,
// and what follows the RIFF data. The image, animation, alpha and ICCP
// chunks only show the image and are passed over unread.
#include <algorithm>

#include "audit/internal.h"
#include "webp/riff_chunks.h"

namespace photometa::audit {
namespace {

bool shows_the_image(std::uint32_t name) noexcept {
    return name == webp_vp8 || name == webp_vp8l || name == webp_vp8x || name == webp_alph ||
           name == webp_anim || name == webp_anmf || name == webp_iccp;
}

std::string chunk_name(std::uint32_t name) {
    std::string out(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<char>((name >> (8 * (3 - i))) & 0xFF);
        out[static_cast<std::size_t>(i)] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

}  // namespace

void audit_webp(const context& ctx, byte_source& src) {
    const std::uint64_t riff_end = webp_chunks(src.head()).end;
    riff_walk walk{src.head(), riff_header_size, std::min(riff_end, src.size())};
    riff_chunk c;
    riff_item item = riff_item::end;
    for (;;) {
        item = next_riff_chunk(walk, c);
        if (item == riff_item::not_loaded) {
            // A header past the loaded head: read from the file.
            const byte_view header = src.get(walk.pos, riff_chunk_header);
            item = header.size == riff_chunk_header ? take_riff_chunk(walk, header.data, c)
                                                    : riff_item::malformed;
        }
        if (item != riff_item::chunk) break;
        if (shows_the_image(c.name)) continue;
        const bool exif = c.name == webp_exif;
        const bool xmp = c.name == webp_xmp;
        if (!exif && !xmp && !ctx.wanted(audit_category::text, "WebP chunk")) {
            ctx.out->count_dropped(ctx.prefix, "WebP chunk", audit_category::text, c.offset,
                                   c.end() - c.offset);
            continue;
        }
        // Only the chunks audited are read: the image data is passed over.
        const byte_view chunk_bytes = src.get(c.offset, c.end() - c.offset);
        const byte_view data = chunk_bytes.sub(riff_chunk_header, c.size);
        context in = ctx;
        in.file = chunk_bytes;
        in.base = c.offset;
        if (exif) {
            audit_tiff(in, exif_chunk_tiff(data), "WebP EXIF");
        } else if (xmp) {
            audit_xmp(in, data, "WebP XMP", "packet", chunk_bytes.data, chunk_bytes.size);
        } else {
            in.add(audit_category::text, "WebP chunk", chunk_name(c.name), size_text(c.size),
                   chunk_bytes.data, chunk_bytes.size);
        }
    }
    const std::uint64_t size = src.size();
    if (item == riff_item::malformed) {
        const std::uint64_t at = std::min(walk.pos, size);
        ctx.add_at(audit_category::text, "WebP", "chunks",
                   "unreadable: a chunk runs past the end of the file", at, size - at, true);
        return;
    }
    if (riff_end > size) {
        ctx.add_at(audit_category::text, "WebP", "chunks",
                   "unreadable: the RIFF data runs past the end of the file", 0, size, true);
    } else if (riff_end < size) {
        ctx.add_at(audit_category::image, "trailer", "data after the RIFF data",
                   size_text(size - riff_end), riff_end, size - riff_end);
    }
}

}  // namespace photometa::audit
