// The audit of a HEIF or AVIF: the Exif items (their TIFF data behind the
// 4-byte offset) and the XMP items the `meta` box describes. The image
// items and their properties (orientation lives there) only show the image.
#include <algorithm>

#include "audit/internal.h"
#include "heif/items.h"

namespace photometa::audit {
namespace {

using heif::item;

// Why the walk cannot read an item's bytes, or nullopt when it can.
std::optional<std::string_view> unreadable_item(const item& it, std::uint64_t size) {
    if (!it.located) return "not located";
    if (it.data_reference != 0) return "in another file";
    if (it.protection != 0) return "protected";
    if (it.method == 2) return "built from other items";
    if (!heif::rewritable(it, size)) return "an extent the walk cannot place in the file";
    if (heif::item_length(it) > size) return "longer than the file";
    if (it.encoded) return "compressed";
    return std::nullopt;
}

// One item's bytes, joined when in several extents, and the findings of
// `audit` on them placed back in the extents they came from.
template <class Audit>
void on_item(const context& ctx, byte_source& src, const item& it, Audit&& audit) {
    if (it.extents.size() == 1) {
        const heif::extent& x = it.extents.front();
        context in = ctx;
        in.file = src.get(x.offset, x.length);
        in.base = x.offset;
        audit(in, in.file);
        return;
    }
    std::vector<std::uint8_t> joined;
    joined.reserve(static_cast<std::size_t>(heif::item_length(it)));
    for (const heif::extent& x : it.extents) {
        const byte_view part = src.get(x.offset, x.length);
        joined.insert(joined.end(), part.data, part.data + part.size);
    }
    src.release();
    const byte_view bytes = view_of(joined);
    finding_list found;
    audit(context{bytes, 0, bytes.size, &found, ctx.prefix}, bytes);
    for (audit_finding& f : std::move(found).finish()) {
        // To the extent the finding begins in, clipped to it.
        std::uint64_t at = f.offset;
        for (const heif::extent& x : it.extents) {
            if (at < x.length) {
                f.offset = x.offset + at;
                f.length = std::min(f.length, x.length - at);
                break;
            }
            at -= x.length;
        }
        ctx.out->push(std::move(f));
    }
}

}  // namespace

void audit_heif(const context& ctx, byte_source& src) {
    const std::uint64_t size = src.size();
    // The top-level boxes up to the first `meta`, their headers read from
    // the file where they lie past the head.
    heif::box meta;
    bool found = false;
    heif::top_level_walk boxes(heif::head_source{src.head(), size, src.fd()});
    for (std::uint64_t pos = 0; pos < size;) {
        heif::box b;
        if (boxes.at(pos, b) != heif::box_read::ok) {
            ctx.add_at(audit_category::location, "HEIF", "boxes",
                       "unreadable: a box runs past the end of the file, Exif and XMP not read",
                       pos, size - pos, true);
            return;
        }
        if (b.type == heif::fourcc("meta")) {
            meta = b;
            found = true;
            break;
        }
        pos = b.end();
    }
    if (!found) return;
    // The walk reads `meta` whole at its place in the file.
    heif::meta_layout layout;
    if (!src.load_head(meta.end()) || !src.head().contains(meta.offset, meta.size) ||
        !heif::walk_meta(src.head(), meta, layout)) {
        ctx.add_at(audit_category::location, "HEIF", "meta",
                   "unreadable: the item structure is refused, Exif and XMP not read", meta.offset,
                   meta.size, true);
        return;
    }
    for (const item& it : layout.items) {
        if (!it.exif && !it.xmp) continue;
        const std::string_view source = it.exif ? "HEIF Exif" : "HEIF XMP";
        if (const auto why = unreadable_item(it, size)) {
            ctx.add_at(it.exif ? audit_category::location : audit_category::text, source,
                       it.exif ? "item" : "packet", "unreadable: " + std::string(*why), meta.offset,
                       meta.size, true);
            continue;
        }
        on_item(ctx, src, it, [&](const context& in, byte_view bytes) {
            if (!it.exif) {
                audit_xmp(in, bytes, source, "packet", bytes.data, bytes.size);
                return;
            }
            const auto start = heif::exif_tiff_start(bytes);
            if (!start) {
                in.unreadable(audit_category::location, source, "item",
                              "its TIFF offset runs past the item", bytes.data, bytes.size);
                return;
            }
            audit_tiff(in, bytes.sub(*start, bytes.size - *start), source);
        });
    }
}

}  // namespace photometa::audit
