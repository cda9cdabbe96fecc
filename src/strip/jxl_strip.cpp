// The JPEG XL stripper. A bare codestream holds nothing but the image (its
// orientation included) and is copied unchanged. In the container, level 0
// drops every Exif box, levels 1 and 2 blank the TIFF data of each in place
// (the box keeps its size), and a compressed box holding Exif, which cannot
// be blanked in place, goes at every level; XMP and the other boxes stay.
// Level 3 keeps the signature, ftyp, the level, the codestream (whole or
// in parts) and the frame index only. The copy is built in memory, walked
// again, and written only when that walk finds none of the level's targets.
#include <algorithm>
#include <vector>

#include "jxl/jxl_boxes.h"
#include "strip/strip.h"
#include "tiff/exif_walk.h"

namespace photometa {

namespace {

bool shows_the_image(std::uint32_t type) noexcept {
    return type == jxl_signature_box || type == jxl_ftyp || type == jxl_level ||
           type == jxl_codestream || type == jxl_partial || type == jxl_frame_index;
}

bool is_compressed_exif(byte_view data, const jxl_box& b) noexcept {
    return b.type == jxl_brotli && brob_inner_type(data, b) == jxl_exif;
}

enum class action : std::uint8_t { keep, drop, blank };

action action_at(byte_view data, const jxl_box& b, int level) noexcept {
    if (level == strip_private) return shows_the_image(b.type) ? action::keep : action::drop;
    if (is_compressed_exif(data, b)) return action::drop;
    if (b.type != jxl_exif) return action::keep;
    return level == strip_all ? action::drop : action::blank;
}

// The payload of a box, which the walk found whole.
byte_view payload_of(byte_view data, const jxl_box& b) noexcept {
    return data.sub(b.payload(), b.size - b.header);
}

// The proof: the copy's boxes run exactly to its end, and none is one the
// level removes: at level 3 only the image's boxes, at level 0 no Exif and
// at every level no compressed Exif. The TIFF data of an Exif box kept at
// levels 1 and 2 was proved by blank_exif_tiff, whose walk of the result
// finds none of the targets.
bool proved(byte_view copy, int level) {
    if (!is_jxl_container(copy)) return false;
    jxl_walk walk{copy, copy.size, 0};
    jxl_box b;
    jxl_item item;
    while ((item = next_jxl_box(walk, b)) == jxl_item::box) {
        if (action_at(copy, b, level) == action::drop) return false;
    }
    return item == jxl_item::end;
}

strip_status strip_container(byte_view data, output_sink& out, int level) {
    std::vector<std::uint8_t> copy;
    copy.reserve(static_cast<std::size_t>(data.size));
    jxl_walk walk{data, data.size, 0};
    jxl_box b;
    jxl_item item;
    // Boxes copied as they are go in runs of adjoining ones.
    std::uint64_t run_from = 0, run_to = 0;
    const auto flush = [&] {
        copy.insert(copy.end(), data.at(run_from), data.at(run_to));
        run_from = run_to;
    };
    while ((item = next_jxl_box(walk, b)) == jxl_item::box) {
        const action a = action_at(data, b, level);
        if (a == action::keep) {
            run_to = b.end();
            continue;
        }
        flush();
        run_from = run_to = b.end();
        if (a == action::drop) continue;
        const auto tiff = jxl_exif_tiff(payload_of(data, b));
        if (!tiff) continue;  // no TIFF data where the box says: nothing to blank, so it goes
        const std::size_t at = copy.size();
        copy.insert(copy.end(), data.at(b.offset), data.at(b.end()));
        const auto start = static_cast<std::size_t>(tiff->data - data.at(b.offset));
        std::span<std::uint8_t> blanked(copy.data() + at + start, tiff->size);
        if (!blank_exif_tiff(blanked, level)) return strip_status::no_memory;
    }
    flush();
    if (item != jxl_item::end) return strip_status::malformed;
    if (!proved(view_of(copy), level)) return strip_status::unproved;
    sink_write(out, copy);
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
