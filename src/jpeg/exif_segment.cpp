// The EXIF segment a reader takes from a JPEG, for the reads and level
// private alike.
#include "jpeg/segments.h"

namespace photometa {

// Expects a loaded file; gives the TIFF view of the first EXIF segment met
// before a start-of-scan or end-of-image marker, clipped to the data when the
// segment's declared length runs past it. `needed` ends up as the bytes the
// answer depends on: up to the marker that ended the walk, the whole EXIF
// segment found, or everything when the walk ran off the end of the data.
std::optional<byte_view> jpeg_find_exif(byte_view data, std::uint64_t& needed) noexcept {
    needed = 2;
    if (!is_jpeg(data)) return std::nullopt;
    jpeg_walk walk{data, data.size};
    walk.app1_only = true;
    jpeg_segment seg;
    for (;;) {
        const jpeg_item item = next_jpeg_item(walk, seg);
        needed = walk.needed;
        switch (item) {
            case jpeg_item::standalone: continue;
            case jpeg_item::start_of_scan:
            case jpeg_item::end_of_image: return std::nullopt;
            case jpeg_item::bad_length:
                if (seg.marker + 4 > data.size) needed = needs_everything;
                return std::nullopt;
            case jpeg_item::segment: break;
            default:  // the walk ran off the end of the data
                needed = needs_everything;
                return std::nullopt;
        }
        if (const auto tiff = exif_tiff_start(data, seg)) {
            needed = seg.end;
            return data.sub(seg.marker + *tiff, seg.end - seg.marker - *tiff);
        }
        if (!seg.whole(data.size)) {
            needed = needs_everything;
            return std::nullopt;
        }
    }
}

std::optional<byte_view> jpeg_find_exif(byte_view data) noexcept {
    std::uint64_t needed = 0;
    return jpeg_find_exif(data, needed);
}

}  // namespace photometa
