// The audit of a GIF: its comment extensions, XMP application extensions,
// other extensions of no drawing role, and what follows the trailer. The
// images, colour tables, graphic control, looping and ICC profile only show
// the image and are passed over.
#include <algorithm>
#include <cstdio>
#include <string>

#include "audit/internal.h"
#include "gif/gif_blocks.h"

namespace photometa::audit {
namespace {

// Whether a block only draws or loops the image.
bool shows_the_image(byte_view data, const gif_block& b) noexcept {
    if (b.kind != gif_kind::extension || b.label == gif_label_graphic_control) return true;
    const std::string_view app = gif_app_id(data, b);
    return app == gif_app_netscape || app == gif_app_icc;
}

// A comment's text: its sub-blocks joined, no more than is shown.
std::string comment_text(byte_view data, const gif_block& b) {
    std::string text;
    gif_sub_block_data(data, b.offset + 2, b.end, text, 4 * max_value_bytes);
    return display_text(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void audit_block(const context& ctx, byte_view data, const gif_block& b) {
    const std::uint8_t* at = data.at(b.offset);
    const std::uint64_t length = b.end - b.offset;
    const std::string_view app = gif_app_id(data, b);
    if (app == gif_app_xmp) {
        audit_xmp(ctx, gif_xmp_packet(data, b), "GIF XMP", "packet", at, length);
        return;
    }
    const std::string_view source = b.label == gif_label_comment      ? "GIF comment"
                                    : b.label == gif_label_plain_text ? "GIF plain text"
                                    : !app.empty()                    ? "GIF application"
                                                                      : "GIF extension";
    if (!ctx.wanted(audit_category::text, source)) {
        ctx.count(audit_category::text, source, at, length);
        return;
    }
    if (b.label == gif_label_comment) {
        ctx.add(audit_category::text, source, "comment", comment_text(data, b), at, length);
    } else if (!app.empty()) {
        ctx.add(audit_category::text, source,
                display_text(reinterpret_cast<const std::uint8_t*>(app.data()), app.size()),
                size_text(length), at, length);
    } else {
        char label[8];
        std::snprintf(label, sizeof label, "0x%02X", b.label);
        ctx.add(audit_category::text, source, label, size_text(length), at, length);
    }
}

}  // namespace

void audit_gif(const context& ctx, byte_source& src) {
    // Blocks follow one another to the end: the whole file is walked.
    if (!src.load_head(src.size())) {
        ctx.add_at(audit_category::location, "GIF", "blocks", "unreadable: a read failed", 0,
                   src.size(), true);
        return;
    }
    const byte_view data = src.head();
    context in = ctx;
    in.file = data;
    in.base = 0;
    gif_start start = gif_blocks(data);
    gif_item item = gif_item::malformed;
    gif_block b;
    bool trailer = false;
    if (start.ok) {
        while ((item = next_gif_block(start.walk, b)) == gif_item::block) {
            if (b.kind == gif_kind::trailer) {
                trailer = true;
                break;
            }
            if (!shows_the_image(data, b)) audit_block(in, data, b);
        }
    }
    const std::uint64_t end = start.walk.pos;
    if (item == gif_item::malformed) {
        ctx.add_at(audit_category::location, "GIF", "blocks",
                   "unreadable: a block runs past the end of the file or starts with no known "
                   "byte",
                   end, data.size - std::min(end, data.size), true);
    } else if (trailer && end < data.size) {
        ctx.add_at(audit_category::image, "trailer", "data after the GIF trailer",
                   size_text(data.size - end), end, data.size - end);
    }
}

}  // namespace photometa::audit
