// Level private for JPEG: the copy keeps the signature, the segments that
// decode or colour the image (JFIF, ICC profile, Adobe, the tables, the
// frame), every scan and the end of the image; nothing after it. The one
// marker walk reads the stream, scans included, and reads the copy again
// for the proof.
#include <algorithm>
#include <cstring>
#include <string_view>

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

}  // namespace

bool jpeg_private_copy(byte_view data, private_copy& copy) {
    copy = {};
    copy.keep(0, 2);
    std::uint64_t exif_at = copy.kept;  // after the signature and the JFIF segments leading
    bool leading = true, after_scan = false, has_icc = false;
    jpeg_walk walk{data, data.size};
    jpeg_segment seg;
    for (bool more = true; more;) {
        switch (next_jpeg_item(walk, seg)) {
            case jpeg_item::standalone: break;  // restart markers outside a scan, TEM, SOI
            case jpeg_item::start_of_scan: {
                const auto end = jpeg_scan_end(data, seg.marker);
                if (!end) return false;
                copy.keep(seg.marker, *end - seg.marker);
                walk.pos = *end;
                after_scan = true;
                leading = false;
                break;
            }
            case jpeg_item::end_of_image:
                copy.keep(seg.marker, 2);  // the main image ends here
                more = false;
                break;
            case jpeg_item::segment:
                if (!seg.whole(data.size)) return false;
                if (!is_kept(data, seg, after_scan)) break;
                has_icc |= is_icc(data, seg);
                copy.keep(seg.marker, seg.end - seg.marker);
                if (leading && seg.code == marker_app0) {
                    exif_at = copy.kept;
                } else {
                    leading = false;
                }
                break;
            case jpeg_item::no_marker:
            case jpeg_item::end_of_data: more = false; break;
            case jpeg_item::bad_length:
            case jpeg_item::needs_more: return false;
        }
    }
    const auto tiff = jpeg_find_exif(data);
    const shown_exif shown = tiff ? exif_that_shows(*tiff, has_icc) : shown_exif{};
    if (!shown.any()) return true;
    const std::vector<std::uint8_t> kept = minimal_tiff(shown);
    const std::uint64_t length = 2 + exif_id.size() + kept.size();
    copy.inserted = {marker_prefix, marker_app1, static_cast<std::uint8_t>(length >> 8),
                     static_cast<std::uint8_t>(length & 0xFF)};
    copy.inserted.insert(copy.inserted.end(), exif_id.begin(), exif_id.end());
    copy.inserted.insert(copy.inserted.end(), kept.begin(), kept.end());
    copy.inserted_at = exif_at;
    return true;
}

// Every item of the copy is one the level keeps, with no byte between
// items; at most one EXIF segment, holding exactly the minimal EXIF data of
// what it shows; the copy ends with the end of the image or of its last scan.
bool jpeg_private_proof(byte_view copy) {
    if (!is_jpeg(copy)) return false;
    jpeg_walk walk{copy, copy.size};
    jpeg_segment seg;
    bool after_scan = false, has_icc = false;
    std::optional<jpeg_segment> exif;
    for (;;) {
        const jpeg_item item = next_jpeg_item(walk, seg);
        if (seg.start != seg.marker) return false;  // junk or fill the copy should not have
        switch (item) {
            case jpeg_item::start_of_scan: {
                const auto end = jpeg_scan_end(copy, seg.marker);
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
