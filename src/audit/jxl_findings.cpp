// The audit of a JPEG XL file: its Exif boxes (the TIFF data behind the
// offset each starts with), XMP boxes, JUMBF boxes, Brotli-compressed boxes
// (inflated, within a budget, and audited as what they hold), boxes of no
// known kind, and what follows the last box. The signature, file type,
// level, codestream and frame index only show the image. A bare codestream
// holds nothing else.
#include <algorithm>
#include <string>
#include <vector>

#include "audit/internal.h"
#include "jxl/jxl_boxes.h"

namespace photometa::audit {
namespace {

// What all of a file's compressed boxes may inflate to: a bound on a file
// of Brotli bombs.
constexpr std::uint64_t max_inflated_file = 64 * 1024 * 1024;

std::string type_name(std::uint32_t type) {
    std::string out(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<char>((type >> (8 * (3 - i))) & 0xFF);
        out[static_cast<std::size_t>(i)] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

// A box's payload of the given type, from the file or inflated.
void audit_payload(const context& ctx, std::uint32_t type, byte_view payload,
                   const std::uint8_t* at, std::uint64_t length) {
    if (type == jxl_exif) {
        if (const auto tiff = jxl_exif_tiff(payload)) {
            audit_tiff(ctx, *tiff, "JPEG XL Exif");
        } else {
            ctx.unreadable(audit_category::location, "JPEG XL Exif", "box",
                           "its TIFF header offset points past the box", at, length);
        }
    } else if (type == jxl_xmp) {
        audit_xmp(ctx, payload, "JPEG XL XMP", "packet", at, length);
    } else {
        const std::string_view source = type == jxl_jumbf ? "JPEG XL JUMBF" : "JPEG XL box";
        if (!ctx.wanted(audit_category::text, source)) {
            ctx.count(audit_category::text, source, at, length);
            return;
        }
        ctx.add(audit_category::text, source, type_name(type), size_text(payload.size), at, length);
    }
}

void audit_compressed(const context& ctx, byte_view box_bytes, const jxl_box& b,
                      std::uint64_t& budget) {
    const std::uint32_t inner = brob_inner_type(box_bytes, {b.type, 0, b.header, b.size, false});
    const byte_view payload = box_bytes.sub(b.header, b.size - b.header);
    if (inner == 0) {
        ctx.unreadable(audit_category::text, "JPEG XL brob", "box", "too short to name a type",
                       box_bytes.data, box_bytes.size);
        return;
    }
    std::vector<std::uint8_t> inflated;
    const inflate_result r = brotli_inflate(payload.sub(4, payload.size - 4),
                                            std::min(budget, brob_output_cap), inflated);
    if (r != inflate_result::ok) {
        const std::string why =
            r == inflate_result::too_large
                ? "inflates past " + size_text(std::min(budget, brob_output_cap))
            : r == inflate_result::no_memory ? "out of memory"
                                             : "bad compressed data";
        // Exif or XMP not inflated may hold a place.
        const bool metadata = inner == jxl_exif || inner == jxl_xmp;
        ctx.unreadable(metadata ? audit_category::location : audit_category::text, "JPEG XL brob",
                       type_name(inner), why, box_bytes.data, box_bytes.size);
        return;
    }
    budget -= inflated.size();
    on_assembled(ctx, view_of(inflated), [&](const context& in, byte_view bytes) {
        audit_payload(in, inner, bytes, bytes.data, bytes.size);
    });
}

}  // namespace

void audit_jxl(const context& ctx, byte_source& src) {
    if (!is_jxl_container(src.head())) return;  // a bare codestream
    // Boxes follow one another to the end: the whole file is walked.
    if (!src.load_head(src.size())) {
        ctx.add_at(audit_category::location, "JPEG XL", "boxes", "unreadable: a read failed", 0,
                   src.size(), true);
        return;
    }
    const byte_view data = src.head();
    jxl_walk walk{data, data.size, 0};
    jxl_box b;
    jxl_item item;
    std::uint64_t budget = max_inflated_file;
    while ((item = next_jxl_box(walk, b)) == jxl_item::box) {
        if (jxl_shows_the_image(b.type)) continue;
        const byte_view box_bytes = data.sub(b.offset, b.size);
        context in = ctx;
        in.file = box_bytes;
        in.base = b.offset;
        if (b.type == jxl_brotli) {
            audit_compressed(in, box_bytes, b, budget);
        } else {
            audit_payload(in, b.type, box_bytes.sub(b.header, b.size - b.header), box_bytes.data,
                          box_bytes.size);
        }
    }
    if (item != jxl_item::end) {
        const std::uint64_t at = std::min(walk.pos, data.size);
        ctx.add_at(audit_category::location, "JPEG XL", "boxes",
                   item == jxl_item::over_limit ? "unreadable: more boxes than the walk takes"
                                                : "unreadable: a box runs past the end of the file",
                   at, data.size - at, true);
    }
}

}  // namespace photometa::audit
