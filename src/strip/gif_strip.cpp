// The GIF stripper. GIF has no EXIF: levels 0 to 2 drop the comment and
// XMP extensions, level 3 keeps only what draws the image (the colour
// tables, graphic control, image descriptors and data), the looping
// extension and the ICC profile. Data after the trailer goes at every
// level. The copy is built in memory, walked again, and written only when
// that walk finds nothing the level removes.
#include <vector>

#include "gif/gif_blocks.h"
#include "strip/strip.h"

namespace photometa {

namespace {

// Whether a block stays at `level`.
bool kept_at(byte_view data, const gif_block& b, int level) noexcept {
    if (b.kind != gif_kind::extension) return true;  // images and the trailer
    if (b.label == gif_label_comment) return false;
    if (b.label == gif_label_graphic_control) return true;
    const std::string_view app = gif_app_id(data, b);
    if (app == gif_app_xmp) return false;
    if (level != strip_private) return true;
    return app == gif_app_netscape || app == gif_app_icc;
}

// Walks a GIF and hands each block the level keeps to `keep` (a block it
// drops fails the walk unless `keep.dropping_allowed`); false for a
// malformed stream. The walk ends at the trailer; `walked_to` is its end.
template <class Keep>
bool walk_kept(byte_view data, int level, Keep&& keep, std::uint64_t& walked_to) {
    gif_start start = gif_blocks(data);
    if (!start.ok) return false;
    gif_block b;
    for (;;) {
        const gif_item item = next_gif_block(start.walk, b);
        if (item == gif_item::malformed) return false;
        if (item == gif_item::end) break;
        if (kept_at(data, b, level)) {
            keep(b);
        } else if (!keep.dropping_allowed) {
            return false;
        }
        if (b.kind == gif_kind::trailer) break;
    }
    walked_to = start.walk.pos;
    return true;
}

struct copier {
    byte_view data;
    std::vector<std::uint8_t>& out;
    bool dropping_allowed = true;
    void operator()(const gif_block& b) const {
        out.insert(out.end(), data.at(b.offset), data.at(b.end));
    }
};

struct checker {
    bool dropping_allowed = false;
    void operator()(const gif_block&) const noexcept {}
};

// The proof: a walk of the copy finds only blocks the level keeps, and it
// ends at the copy's end.
bool proved(byte_view copy, int level) {
    std::uint64_t walked_to = 0;
    return walk_kept(copy, level, checker{}, walked_to) && walked_to == copy.size;
}

}  // namespace

strip_status gif_strip(byte_view data, output_sink& out, int level) noexcept {
    if (level < strip_all || level > strip_private) return strip_status::bad_level;
    try {
        std::vector<std::uint8_t> copy;
        copy.reserve(static_cast<std::size_t>(data.size));
        std::uint64_t walked_to = 0;
        const gif_start start = gif_blocks(data);
        if (!start.ok) return strip_status::malformed;
        copy.insert(copy.end(), data.at(0), data.at(start.walk.pos));
        if (!walk_kept(data, level, copier{data, copy}, walked_to)) return strip_status::malformed;
        if (!proved(view_of(copy), level)) return strip_status::unproved;
        sink_write(out, copy);
        return strip_status::done;
    } catch (...) {  // an exhausted heap
        return strip_status::no_memory;
    }
}

}  // namespace photometa
