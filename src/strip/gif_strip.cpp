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
bool kept_at(const byte_view& data, const gif_block& b, int level) noexcept {
    if (b.kind != gif_kind::extension) return true;  // images and the trailer
    if (b.label == gif_label_comment) return false;
    if (b.label == gif_label_graphic_control) return true;
    const std::string_view app = gif_app_id(data, b);
    if (app == gif_app_xmp) return false;
    if (level != strip_private) return true;
    return app == gif_app_netscape || app == gif_app_icc;
}

// The proof: a walk of the copy finds only blocks the level keeps, up to
// the trailer at the copy's end.
bool proved(byte_view copy, int level) noexcept {
    gif_start start = gif_blocks(copy);
    if (!start.ok) return false;
    gif_block b;
    gif_item item;
    while ((item = next_gif_block(start.walk, b)) == gif_item::block) {
        if (!kept_at(copy, b, level)) return false;
        if (b.kind == gif_kind::trailer) break;
    }
    return item != gif_item::malformed && start.walk.pos == copy.size;
}

// The copy: the header, screen descriptor and colour table, then the blocks
// the level keeps up to the trailer, adjoining ones copied as one run; false
// for a malformed stream.
bool build(const byte_view& data, int level, std::vector<std::uint8_t>& copy) {
    gif_start start = gif_blocks(data);
    if (!start.ok) return false;
    std::uint64_t run_from = 0, run_to = start.walk.pos;
    gif_block b;
    gif_item item;
    while ((item = next_gif_block(start.walk, b)) == gif_item::block) {
        if (b.kind == gif_kind::trailer) {
            run_to = b.end;
            break;
        }
        if (kept_at(data, b, level)) {
            run_to = b.end;
            continue;
        }
        if (run_to > run_from) copy.insert(copy.end(), data.at(run_from), data.at(run_to));
        run_from = run_to = b.end;
    }
    if (item == gif_item::malformed) return false;
    copy.insert(copy.end(), data.at(run_from), data.at(run_to));
    return true;
}

}  // namespace

strip_status gif_strip(byte_view data, output_sink& out, int level) noexcept {
    if (level < strip_all || level > strip_private) return strip_status::bad_level;
    try {
        std::vector<std::uint8_t> copy;
        copy.reserve(static_cast<std::size_t>(data.size));
        if (!build(data, level, copy)) return strip_status::malformed;
        if (!proved(view_of(copy), level)) return strip_status::unproved;
        sink_write(out, copy);
        return strip_status::done;
    } catch (...) {  // an exhausted heap
        return strip_status::no_memory;
    }
}

}  // namespace photometa
