// The GIF stripper. GIF has no EXIF: levels 0 to 2 drop the comment and
// XMP extensions, level 3 keeps only what draws the image (the colour
// tables, graphic control, image descriptors and data), the looping
// extension and the ICC profile. Data after the trailer goes at every
// level. The copy is planned as runs of the source, walked, and written
// only when that walk finds nothing the level removes.
#include <vector>

#include "gif/gif_blocks.h"
#include "strip/copy_runs.h"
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

// The proof: a walk of the copy, run by run (each run is of whole blocks,
// so the walk of each is the walk of the copy there), finds the header, then
// only blocks the level keeps, the trailer last.
bool proved(byte_view data, const copy_runs& copy, int level) noexcept {
    bool ended = false;
    for (std::size_t i = 0; i < copy.runs.size(); ++i) {
        if (ended) return false;
        const byte_view bytes = copy.bytes_of(data, copy.runs[i]);
        gif_walk walk{bytes, 0};
        if (i == 0) {
            const gif_start start = gif_blocks(bytes);
            if (!start.ok) return false;
            walk = start.walk;
        }
        gif_block b;
        gif_item item;
        while ((item = next_gif_block(walk, b)) == gif_item::block) {
            if (!kept_at(bytes, b, level)) return false;
            if (b.kind == gif_kind::trailer) {
                ended = true;
                break;
            }
        }
        if (item == gif_item::malformed || walk.pos != bytes.size) return false;
    }
    return !copy.runs.empty();
}

// The copy: the header, screen descriptor and colour table, then the blocks
// the level keeps up to the trailer, as runs of the source; false for a
// malformed stream.
bool plan(const byte_view& data, int level, copy_runs& copy) {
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
        copy.keep(data, run_from, run_to - run_from);
        run_from = run_to = b.end;
    }
    if (item == gif_item::malformed) return false;
    copy.keep(data, run_from, run_to - run_from);
    copy.settle(data);
    return true;
}

}  // namespace

strip_status gif_strip(byte_view data, output_sink& out, int level) noexcept {
    if (level < strip_all || level > strip_private) return strip_status::bad_level;
    try {
        copy_runs copy;
        if (!plan(data, level, copy)) return strip_status::malformed;
        if (!proved(data, copy, level)) return strip_status::unproved;
        write_runs(out, data, copy);
        return strip_status::done;
    } catch (...) {  // an exhausted heap
        return strip_status::no_memory;
    }
}

}  // namespace photometa
