// The JPEG XL stripper. A bare codestream holds nothing but the image (its
// orientation included) and is copied unchanged. In the container, level 0
// drops every Exif box, levels 1 and 2 blank the TIFF data of each in place
// (the box keeps its size), and a compressed box holding Exif, which cannot
// be blanked in place, goes at every level; XMP and the other boxes stay.
// Level 3 keeps the signature, ftyp, the level, the codestream (whole or
// in parts) and the frame index only. The copy is planned as runs of the
// source and blanked boxes, walked, and written only when that walk finds
// none of the level's targets.
#include <algorithm>
#include <vector>

#include "jxl/jxl_boxes.h"
#include "strip/copy_runs.h"
#include "strip/strip.h"
#include "tiff/exif_walk.h"

namespace photometa {

namespace {

bool is_compressed_exif(const byte_view& data, const jxl_box& b) noexcept {
    return b.type == jxl_brotli && brob_inner_type(data, b) == jxl_exif;
}

enum class action : std::uint8_t { keep, drop, blank };

action action_at(const byte_view& data, const jxl_box& b, int level) noexcept {
    if (level == strip_private) return jxl_shows_the_image(b.type) ? action::keep : action::drop;
    if (is_compressed_exif(data, b)) return action::drop;
    if (b.type != jxl_exif) return action::keep;
    return level == strip_all ? action::drop : action::blank;
}

// The payload of a box, which the walk found whole.
byte_view payload_of(byte_view data, const jxl_box& b) noexcept {
    return data.sub(b.payload(), b.size - b.header);
}

// The proof: a walk of the copy, run by run (each run is of whole boxes,
// so the walk of each is the walk of the copy there), finds the signature
// box first and no box the level removes: at level 3 only the image's
// boxes, at level 0 no Exif, at no level compressed Exif; a box running to
// the end only at the end. The TIFF data of an Exif box kept at levels 1
// and 2 was proved by blank_exif_tiff, whose walk of the result finds none
// of the targets.
bool proved(byte_view data, const copy_runs& copy, int level) noexcept {
    for (std::size_t i = 0; i < copy.runs.size(); ++i) {
        const byte_view bytes = copy.bytes_of(data, copy.runs[i]);
        if (i == 0 && !is_jxl_container(bytes)) return false;
        jxl_walk walk{bytes, bytes.size, 0};
        jxl_box b;
        jxl_item item;
        while ((item = next_jxl_box(walk, b)) == jxl_item::box) {
            if (action_at(bytes, b, level) == action::drop) return false;
            if (b.to_end && i + 1 != copy.runs.size()) return false;
        }
        if (item != jxl_item::end) return false;
    }
    return !copy.runs.empty();
}

// The copy as runs of the source, each blanked Exif box a run of its own;
// malformed when the boxes do not run to the file's end, or when they pass
// the walk's limits.
strip_status plan(byte_view data, int level, copy_runs& copy) {
    jxl_walk walk{data, data.size, 0};
    jxl_box b;
    jxl_item item;
    std::uint32_t blanked = 0;
    while ((item = next_jxl_box(walk, b)) == jxl_item::box) {
        const action a = action_at(data, b, level);
        if (a == action::keep) {
            copy.keep(data, b.offset, b.size);
            continue;
        }
        if (a == action::drop) continue;
        const auto tiff = jxl_exif_tiff(payload_of(data, b));
        if (!tiff) continue;  // no TIFF data where the box says: nothing to blank, so it goes
        if (++blanked > jxl_most_exif_boxes) return strip_status::malformed;
        const std::span<std::uint8_t> box = copy.add_owned(data, b.size);
        std::copy(data.at(b.offset), data.at(b.end()), box.begin());
        const auto start = static_cast<std::size_t>(tiff->data - data.at(b.offset));
        if (!blank_exif_tiff(box.subspan(start, static_cast<std::size_t>(tiff->size)), level))
            return strip_status::no_memory;
    }
    copy.settle(data);
    return item == jxl_item::end ? strip_status::done : strip_status::malformed;
}

strip_status strip_container(byte_view data, output_sink& out, int level) {
    copy_runs copy;
    if (const strip_status s = plan(data, level, copy); s != strip_status::done) return s;
    if (!proved(data, copy, level)) return strip_status::unproved;
    write_runs(out, data, copy);
    return strip_status::done;
}

}  // namespace

strip_status jxl_strip(byte_view data, output_sink& out, int level) noexcept {
    if (level < strip_all || level > strip_private) return strip_status::bad_level;
    if (is_jxl_codestream(data)) {
        sink_write_source(out, data, 0, data.size);
        return strip_status::done;
    }
    if (!is_jxl_container(data)) return strip_status::malformed;
    try {
        return strip_container(data, out, level);
    } catch (...) {  // an exhausted heap
        return strip_status::no_memory;
    }
}

}  // namespace photometa
