// Level private for JPEG: the copy keeps the signature, the segments that
// decode or colour the image (JFIF, ICC profile, Adobe, the tables, the
// frame), every scan and the end of the image; nothing after it. The one
// marker walk reads the stream, scans included, and reads the copy again
// for the proof.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "jpeg/segments.h"
#include "strip/private.h"
#include "strip/strip.h"
#include "tiff/tiff.h"

namespace photometa {

namespace {

constexpr std::uint8_t marker_sof0 = 0xC0;
constexpr std::uint8_t marker_dht = 0xC4;
constexpr std::uint8_t marker_jpg = 0xC8;
constexpr std::uint8_t marker_dac = 0xCC;
constexpr std::uint8_t marker_sof15 = 0xCF;
constexpr std::uint8_t marker_dqt = 0xDB;
constexpr std::uint8_t marker_dnl = 0xDC;
constexpr std::uint8_t marker_dri = 0xDD;
constexpr std::uint8_t marker_app14 = 0xEE;

constexpr std::string_view jfif_id{"JFIF\0", 5};
constexpr std::string_view jfxx_id{"JFXX\0", 5};
constexpr std::string_view icc_id{"ICC_PROFILE\0", 12};
constexpr std::string_view adobe_id{"Adobe", 5};
constexpr std::string_view exif_id{"Exif\0\0", 6};
// JFXX thumbnails of one or three bytes a pixel; one coded as a JPEG of its
// own could carry that JPEG's metadata, and goes.
constexpr std::uint8_t jfxx_palette = 0x11;
constexpr std::uint8_t jfxx_rgb = 0x13;

bool is_table(std::uint8_t code) noexcept {
    return code == marker_dqt || code == marker_dht || code == marker_dac || code == marker_dri ||
           code == marker_dnl;
}

bool is_frame(std::uint8_t code) noexcept {
    return code >= marker_sof0 && code <= marker_sof15 && code != marker_dht &&
           code != marker_jpg && code != marker_dac;
}

bool is_icc(byte_view data, const jpeg_segment& seg) noexcept {
    return seg.code == marker_app2 && data.sub(seg.marker + 4, seg.length - 2u).equals(0, icc_id);
}

// Whether a whole segment stays: before the first scan the frame and the
// segments that decode or colour the image, between scans the tables only.
bool is_kept(byte_view data, const jpeg_segment& seg, bool after_scan) noexcept {
    if (is_table(seg.code)) return true;
    if (after_scan) return false;
    if (is_frame(seg.code)) return true;
    const byte_view payload = data.sub(seg.marker + 4, seg.length - 2u);
    switch (seg.code) {
        case marker_app0:
            return payload.equals(0, jfif_id) ||
                   (payload.equals(0, jfxx_id) &&
                    (payload.u8(5) == jfxx_palette || payload.u8(5) == jfxx_rgb));
        case marker_app2: return payload.equals(0, icc_id);
        case marker_app14: return payload.equals(0, adobe_id);
        default: return false;
    }
}

// Whether a scan's data, read up to `end`, ends there: at the end of the
// data, or at a marker that is neither a stuffed byte, a restart nor fill.
// The scan's end depends on no byte past these two.
bool ends_scan(byte_view copy, std::uint64_t end) noexcept {
    if (end == copy.size) return true;
    if (!copy.contains(end, 2) || copy.u8(end) != marker_prefix) return false;
    return ends_entropy_data(copy.u8(end + 1));
}

}  // namespace

namespace {

// The EXIF block the copy inserts: planned once the segments before the
// first scan are walked, with all of them loaded, since nothing after the
// first scan changes it (readers take EXIF data from the segments before it
// only, and the copy keeps no ICC profile after it).
void plan_inserted(jpeg_private_plan& st, byte_view loaded, private_copy& copy) {
    if (std::exchange(st.head_planned, true)) return;
    const auto tiff = jpeg_find_exif(loaded);
    const shown_exif shown = tiff ? exif_that_shows(*tiff, st.has_icc) : shown_exif{};
    if (!shown.any()) return;
    const std::vector<std::uint8_t> kept = minimal_tiff(shown);
    const std::uint64_t length = 2 + exif_id.size() + kept.size();
    copy.inserted = {marker_prefix, marker_app1, static_cast<std::uint8_t>(length >> 8),
                     static_cast<std::uint8_t>(length & 0xFF)};
    copy.inserted.insert(copy.inserted.end(), exif_id.begin(), exif_id.end());
    copy.inserted.insert(copy.inserted.end(), kept.begin(), kept.end());
    copy.inserted_at = st.exif_at;
}

}  // namespace

void rebase(jpeg_private_plan& st, std::uint64_t from) noexcept {
    rebase_walk(st.walk, from - st.from);
    st.from = from;
}

strip_status plan_jpeg_private(jpeg_private_plan& st, byte_view loaded, private_copy& copy) {
    jpeg_walk& walk = st.walk;
    walk.data = loaded;
    const std::uint64_t from = st.from;  // the file's offset of the first loaded byte
    const bool complete = loaded.size >= walk.size;
    if (copy.ranges.empty()) copy.keep(0, 2);
    jpeg_segment seg;
    for (bool more = true; more;) {
        if (st.scan_marker != UINT64_MAX) {  // in a scan, read on from where it stopped
            const std::uint64_t end = from + jpeg_scan_data_end(loaded, st.scan_from - from);
            if (end == from + loaded.size && !complete) {
                // The last byte waits: it may begin the marker that ends the scan.
                st.scan_from = std::max(st.scan_from, end - 1);
                copy.keep(st.scan_kept, st.scan_from - st.scan_kept);
                st.scan_kept = st.scan_from;
                return strip_status::needs_more;
            }
            copy.keep(st.scan_kept, end - st.scan_kept);
            copy.scans.push_back({st.scan_marker, end - st.scan_marker});
            walk.pos = end - from;
            st.scan_marker = UINT64_MAX;
            st.after_scan = true;
            st.leading = false;
        }
        if (++st.items > jpeg_most_markers) return strip_status::malformed;
        const std::uint64_t item_at = walk.pos;
        const jpeg_item item = next_jpeg_item(walk, seg);
        // An item is taken only when all of it is loaded: else it is walked again.
        const std::uint64_t header_end = item == jpeg_item::start_of_scan ? seg.marker + 4
                                         : item == jpeg_item::segment     ? seg.end
                                                                          : 0;
        if (item == jpeg_item::needs_more || (!complete && header_end > loaded.size)) {
            if (complete) return strip_status::malformed;
            walk.pos = item_at;
            --st.items;
            return strip_status::needs_more;
        }
        switch (item) {
            case jpeg_item::standalone: break;  // restart markers outside a scan, TEM, SOI
            case jpeg_item::start_of_scan: {
                const std::uint16_t length = loaded.u16(seg.marker + 2, true);
                if (!loaded.contains(seg.marker + 2, 2) || length < 2)
                    return strip_status::malformed;
                if (!loaded.contains(seg.marker + 2, length)) {
                    if (complete) return strip_status::malformed;
                    walk.pos = item_at;
                    --st.items;
                    return strip_status::needs_more;
                }
                plan_inserted(st, loaded, copy);
                st.scan_marker = st.scan_kept = from + seg.marker;
                st.scan_from = from + seg.marker + 2 + length;
                copy.scan_heads.push_back({st.scan_marker, st.scan_from - st.scan_marker});
                break;
            }
            case jpeg_item::end_of_image:
                copy.keep(from + seg.marker, 2);  // the main image ends here
                more = false;
                break;
            case jpeg_item::segment:
                if (!seg.whole(walk.size)) return strip_status::malformed;
                if (!is_kept(loaded, seg, st.after_scan)) break;
                st.has_icc |= is_icc(loaded, seg);
                copy.keep(from + seg.marker, seg.end - seg.marker);
                if (st.leading && seg.code == marker_app0) {
                    st.exif_at = copy.kept;
                } else {
                    st.leading = false;
                }
                break;
            case jpeg_item::no_marker:
            case jpeg_item::end_of_data: more = false; break;
            case jpeg_item::bad_length:
            case jpeg_item::needs_more: return strip_status::malformed;
        }
    }
    plan_inserted(st, loaded, copy);
    return strip_status::done;
}

bool jpeg_private_copy(byte_view data, private_copy& copy) {
    copy = {};
    jpeg_private_plan st{{data, data.size}};
    return plan_jpeg_private(st, data, copy) == strip_status::done;
}

// Every item of the copy is one the level keeps, with no byte between
// items; at most one EXIF segment, holding exactly the minimal EXIF data of
// what it shows; the copy ends with the end of the image or of its last scan.
bool jpeg_private_proof(byte_view copy, std::span<const private_copy::range> scans, bool data_cut) {
    if (!is_jpeg(copy)) return false;
    std::size_t next_scan = 0;
    jpeg_walk walk{copy, copy.size};
    jpeg_segment seg;
    bool after_scan = false, has_icc = false;
    std::optional<jpeg_segment> exif;
    for (;;) {
        const jpeg_item item = next_jpeg_item(walk, seg);
        if (seg.start != seg.marker) return false;  // junk or fill the copy should not have
        switch (item) {
            case jpeg_item::start_of_scan: {
                while (next_scan < scans.size() && scans[next_scan].off < seg.marker) ++next_scan;
                const bool measured = next_scan < scans.size() &&
                                      scans[next_scan].off == seg.marker &&
                                      ends_scan(copy, scans[next_scan].off + scans[next_scan].len);
                if (!measured && data_cut) return false;
                const auto end = measured ? scans[next_scan].off + scans[next_scan].len
                                          : jpeg_scan_end(copy, seg.marker);
                if (!end) return false;
                walk.pos = *end;
                after_scan = true;
                continue;
            }
            case jpeg_item::segment:
                if (!seg.whole(copy.size)) return false;
                if (seg.code == marker_app1 && !exif && !after_scan) {
                    exif = seg;
                    continue;
                }
                if (!is_kept(copy, seg, after_scan)) return false;
                has_icc |= is_icc(copy, seg);
                continue;
            case jpeg_item::end_of_image:
                if (walk.pos != copy.size) return false;
                break;
            case jpeg_item::end_of_data:
                if (seg.marker != copy.size) return false;
                break;
            default: return false;
        }
        break;
    }
    if (!exif) return true;
    const byte_view payload = copy.sub(exif->marker + 4, exif->length - 2u);
    return payload.size > exif_id.size() && payload.equals(0, exif_id) &&
           is_minimal_tiff(payload.sub(exif_id.size(), payload.size), has_icc);
}

}  // namespace photometa
