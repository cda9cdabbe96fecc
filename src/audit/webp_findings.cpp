// The audit of a WebP: its EXIF chunks (the TIFF data behind a leading
// "Exif\0\0" as readers take it), its XMP chunks (named "XMP " or "_PMX",
// both of which readers take), the texts of a LIST/INFO chunk, chunks of no
// known kind, and what follows the RIFF data. The image, animation, alpha and ICCP
// chunks only show the image and are passed over unread.
#include <algorithm>
#include <array>

#include "audit/internal.h"
#include "webp/riff_chunks.h"

namespace photometa::audit {
namespace {

// The other name readers take an XMP chunk by.
inline constexpr std::uint32_t webp_xmp_reversed = fourcc("_PMX");
inline constexpr std::uint32_t riff_list = fourcc("LIST");

struct info_rule {
    std::string_view id;
    audit_category category;
    std::string_view name;
};

// The INFO texts as readers name them.
constexpr std::array info_rules{
    info_rule{"IART", audit_category::device, "Artist"},
    info_rule{"ICOP", audit_category::device, "Copyright"},
    info_rule{"ISFT", audit_category::device, "Software"},
    info_rule{"IENG", audit_category::device, "Engineer"},
    info_rule{"ITCH", audit_category::device, "Technician"},
    info_rule{"ISRC", audit_category::device, "Source"},
    info_rule{"ICMS", audit_category::device, "Commissioned"},
    info_rule{"ICRD", audit_category::time, "DateCreated"},
    info_rule{"IDIT", audit_category::time, "DateTimeOriginal"},
    info_rule{"ICMT", audit_category::text, "Comment"},
    info_rule{"INAM", audit_category::text, "Title"},
    info_rule{"IKEY", audit_category::text, "Keywords"},
    info_rule{"ISBJ", audit_category::text, "Subject"},
};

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

// The texts of a LIST chunk of type INFO, each a chunk of its own, walked
// as the file's chunks are. `chunk_bytes` is the whole LIST chunk.
void audit_info(const context& in, byte_view chunk_bytes, const riff_chunk& list) {
    riff_walk walk{chunk_bytes, riff_chunk_header + 4,
                   riff_chunk_header + std::uint64_t{list.size}};
    riff_chunk c;
    while (next_riff_chunk(walk, c) == riff_item::chunk) {
        const byte_view data = chunk_bytes.sub(c.data_offset(), c.size);
        const std::string id = chunk_name(c.name);
        const info_rule* rule = nullptr;
        for (const info_rule& r : info_rules)
            if (r.id == id) rule = &r;
        const audit_category category = rule != nullptr ? rule->category : audit_category::text;
        if (!in.wanted(category, "WebP LIST INFO")) {
            in.count(category, "WebP LIST INFO", chunk_bytes.at(c.offset), c.end() - c.offset);
            continue;
        }
        in.add(category, "WebP LIST INFO", rule != nullptr ? std::string(rule->name) : id,
               display_text(data.data, data.size), chunk_bytes.at(c.offset), c.end() - c.offset);
    }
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
        const bool xmp = c.name == webp_xmp || c.name == webp_xmp_reversed;
        const bool info = c.name == riff_list && c.size >= 4;
        if (!exif && !xmp && !info && !ctx.wanted(audit_category::text, "WebP chunk")) {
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
            audit_xmp(in, data, c.name == webp_xmp ? "WebP XMP" : "WebP _PMX", "packet",
                      chunk_bytes.data, chunk_bytes.size);
        } else if (info && data.equals(0, "INFO")) {
            audit_info(in, chunk_bytes, c);
        } else {
            in.add(audit_category::text, "WebP chunk", chunk_name(c.name), size_text(c.size),
                   chunk_bytes.data, chunk_bytes.size);
        }
    }
    const std::uint64_t size = src.size();
    if (walk.over_limit()) {
        // The EXIF chunk may lie past the chunks the walk takes.
        const std::uint64_t at = std::min(walk.pos, size);
        ctx.add_at(audit_category::location, "WebP", "chunks",
                   "unreadable: more chunks than the walk takes, EXIF and XMP past them not read",
                   at, size - at, true);
        return;
    }
    if (item == riff_item::malformed) {
        const std::uint64_t at = std::min(walk.pos, size);
        ctx.add_at(audit_category::location, "WebP", "chunks",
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
