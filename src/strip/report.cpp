// What a strip at level 1 or 2 did that the copy alone does not say: which
// EXIF blocks it had to clear whole because their directories could not be
// cleaned one by one. Those levels keep every byte where it was, so the copy
// is read beside the original at the same offsets.
#include <vector>

#include "jpeg/segments.h"
#include "strip/strip.h"

namespace photometa {

namespace {

struct exif_place {
    std::uint64_t tiff;  // where the segment's TIFF data begins
    std::uint64_t end;
};

// The EXIF segments of a JPEG up to the end of its image, loading as far as they run.
bool exif_places(loaded_file& file, std::vector<exif_place>& places) noexcept {
    return walk_loaded(file, [&](byte_view data, std::uint64_t& needed) {
        places.clear();
        jpeg_walk walk{data, file.size};
        jpeg_segment seg;
        for (;;) {
            const jpeg_item item = next_jpeg_item(walk, seg);
            if (item == jpeg_item::standalone) continue;
            if (item == jpeg_item::start_of_scan) {
                const scan_pass pass = pass_scan(walk, seg);
                if (pass == scan_pass::next_marker) continue;
                if (pass == scan_pass::needs_more) {
                    needed = walk.needed;
                    return;
                }
                break;
            }
            if (item == jpeg_item::needs_more) {
                needed = walk.needed;
                return;
            }
            if (item != jpeg_item::segment || !seg.whole(file.size)) break;
            if (!data.contains(0, seg.end)) {
                needed = seg.end;
                return;
            }
            if (const auto tiff = exif_tiff_start(data, seg))
                places.push_back({seg.marker + *tiff, seg.end});
        }
        needed = walk.needed;
    });
}

bool all_zero(byte_view bytes) noexcept {
    for (std::uint64_t i = 0; i < bytes.size; ++i)
        if (bytes.data[i] != 0) return false;
    return true;
}

}  // namespace

std::uint64_t exif_blocks_cleared(const char* original, const char* copy) noexcept {
    try {
        auto in = open_file(original, first_block);
        auto out = open_file(copy, first_block);
        if (!in || !out || !is_jpeg(in->view()) || !is_jpeg(out->view())) return 0;
        std::vector<exif_place> places;
        if (!exif_places(*out, places) || places.empty()) return 0;
        if (!load_more(*in, places.back().end)) return 0;
        std::uint64_t cleared = 0;
        for (const exif_place& p : places) {
            const byte_view now = out->view().sub(p.tiff, p.end - p.tiff);
            if (now.size >= 2 && all_zero(now) && has_byte_order_mark(in->view(), p.tiff))
                ++cleared;
        }
        return cleared;
    } catch (...) {
        return 0;
    }
}

}  // namespace photometa
