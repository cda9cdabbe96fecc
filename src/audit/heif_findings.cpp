// The audit of a HEIF or AVIF: every item the `meta` box describes that is
// not coded image data (Exif of any item type, XMP of any content type,
// JPEG thumbnails with their EXIF), XMP and EXIF in top-level `uuid` boxes,
// and what a movie's `moov` holds (the movie walk's). The image items and their
// properties (orientation lives there) only show the image.
#include <algorithm>
#include <cstring>
#include <string_view>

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

// Coded image data, never read for metadata.
bool is_image_type(std::uint32_t type) {
    for (const char* t :
         {"hvc1", "av01", "vvc1", "avc1", "grid", "iden", "iovl", "tmap", "unci", "j2k1", "hvt1"})
        if (type == heif::fourcc(t)) return true;
    return false;
}

bool contains_text(byte_view bytes, std::string_view text, std::uint64_t within) {
    const auto n = static_cast<std::size_t>(std::min(bytes.size, within));
    const std::string_view hay{reinterpret_cast<const char*>(bytes.data), n};
    return hay.find(text) != std::string_view::npos;
}

bool looks_like_xmp(byte_view bytes) {
    constexpr std::uint64_t within = 64 * 1024;
    return contains_text(bytes, "<x:xmpmeta", within) ||
           contains_text(bytes, "<?xpacket", within) || contains_text(bytes, "<rdf:RDF", within);
}

bool is_tiff_header(byte_view b) {
    return b.equals(0, std::string_view{"II*\0", 4}) || b.equals(0, std::string_view{"MM\0*", 4});
}

// Where TIFF data begins in bytes a reader may take as EXIF: at once, after
// "Exif\0\0", or behind an Exif item's 4-byte offset.
std::optional<std::uint64_t> tiff_in(byte_view b) {
    if (is_tiff_header(b)) return 0;
    if (b.equals(0, std::string_view{"Exif\0\0", 6}) && is_tiff_header(b.sub(6, b.size - 6)))
        return 6;
    const auto start = heif::exif_tiff_start(b);
    if (start && is_tiff_header(b.sub(*start, b.size - *start))) return start;
    return std::nullopt;
}

// What any bytes hold that readers take as metadata: EXIF, XMP or a JPEG
// with its own; `source` names the place ("HEIF mime item").
void audit_bytes(const context& in, byte_view bytes, const std::string& source) {
    if (const auto start = tiff_in(bytes)) {
        audit_tiff(in, bytes.sub(*start, bytes.size - *start), source);
    } else if (bytes.contains(0, 3) && bytes.u8(0) == 0xFF && bytes.u8(1) == 0xD8 &&
               bytes.u8(2) == 0xFF) {
        audit_embedded_jpeg(in, bytes, source + " ", 1);
    } else if (looks_like_xmp(bytes)) {
        audit_xmp(in, bytes, source + " XMP", "packet", bytes.data, bytes.size);
    }
}

// A top-level box other than ftyp, meta and mdat that may hold metadata.
void audit_top_level(const context& ctx, byte_source& src, const heif::box& b) {
    if (b.type == heif::fourcc("moov")) {  // the movie walk's: user data, keys, XMP
        const byte_view bytes = src.get(b.offset, b.size);
        context in = ctx;
        in.file = bytes;
        in.base = b.offset;
        audit_movie_box(in, bytes, "HEIF");
        return;
    }
    if (b.type != heif::fourcc("uuid") && b.type != heif::fourcc("Exif") &&
        b.type != heif::fourcc("XMP_"))
        return;
    const byte_view bytes = src.get(b.payload(), b.size - b.header);
    context in = ctx;
    in.file = bytes;
    in.base = b.payload();
    const std::string_view name = b.type == heif::fourcc("uuid") ? "uuid" : "Exif";
    audit_bytes(in, bytes, "HEIF " + std::string(name) + " box");
}

}  // namespace

void audit_heif(const context& ctx, byte_source& src) {
    const std::uint64_t size = src.size();
    // Every top-level box, its header read from the file where it lies past
    // the head; the first `meta` is walked below.
    heif::box meta;
    bool found = false;
    std::vector<heif::box> others;
    const heif::top_walk walked = heif::walk_top_level(
        heif::head_source{src.head(), size, src.fd()}, [&](const heif::box& b) {
            if (b.type == heif::fourcc("meta") && !found) {
                meta = b;
                found = true;
            } else if (b.type != heif::fourcc("mdat") && b.type != heif::fourcc("free")) {
                others.push_back(b);
            }
            return true;
        });
    if (walked == heif::top_walk::over_limits) {
        ctx.add_at(audit_category::location, "HEIF", "boxes",
                   "unreadable: more top-level boxes than the walk takes, Exif and XMP not read", 0,
                   size, true);
        return;
    }
    if (walked != heif::top_walk::done) {
        ctx.add_at(audit_category::location, "HEIF", "boxes",
                   "unreadable: a box runs past the end of the file, Exif and XMP not read", 0,
                   size, true);
    }
    for (const heif::box& b : others) audit_top_level(ctx, src, b);
    if (!found) return;
    // The walk reads `meta` whole at its place in the file.
    heif::meta_layout layout;
    if (!src.load_head(meta.end()) || !src.head().contains(meta.offset, meta.size)) {
        ctx.add_at(audit_category::location, "HEIF", "meta",
                   "unreadable: the item structure is refused, Exif and XMP not read", meta.offset,
                   meta.size, true);
        return;
    }
    const heif::meta_walk got = heif::walk_meta(src.head(), meta, layout);
    if (got != heif::meta_walk::sound) {
        ctx.add_at(audit_category::location, "HEIF", "meta",
                   got == heif::meta_walk::over_limits
                       ? "unreadable: more items, extents or references than the walk takes"
                       : "unreadable: the item structure is refused, Exif and XMP not read",
                   meta.offset, meta.size, true);
        return;
    }
    const byte_view head = src.head();
    for (const item& it : layout.items) {
        if (is_image_type(it.type)) continue;
        const std::string_view content_type{
            reinterpret_cast<const char*>(head.at(it.content_type_at)),
            head.contains(it.content_type_at, it.content_type_len)
                ? static_cast<std::size_t>(it.content_type_len)
                : 0};
        const bool says_exif = it.exif || content_type.find("xif") != std::string_view::npos ||
                               content_type.find("XIF") != std::string_view::npos;
        const std::string source = it.exif  ? "HEIF Exif"
                                   : it.xmp ? "HEIF XMP"
                                   : it.type
                                       ? "HEIF " + display_text(head.at(it.type_at), 4) + " item"
                                       : std::string("HEIF item");
        if (const auto why = unreadable_item(it, size)) {
            if (!it.exif && !it.xmp && !says_exif) continue;  // nothing says it is metadata
            ctx.add_at(it.xmp ? audit_category::text : audit_category::location, source,
                       it.xmp ? "packet" : "item", "unreadable: " + std::string(*why), meta.offset,
                       meta.size, true);
            continue;
        }
        on_item(ctx, src, it, [&](const context& in, byte_view bytes) {
            if (it.xmp) {
                audit_xmp(in, bytes, source, "packet", bytes.data, bytes.size);
                return;
            }
            if (it.exif) {
                const auto start = heif::exif_tiff_start(bytes);
                if (!start) {
                    in.unreadable(audit_category::location, source, "item",
                                  "its TIFF offset runs past the item", bytes.data, bytes.size);
                    return;
                }
                audit_tiff(in, bytes.sub(*start, bytes.size - *start), source);
                return;
            }
            audit_bytes(in, bytes, source);
        });
    }
}

}  // namespace photometa::audit
