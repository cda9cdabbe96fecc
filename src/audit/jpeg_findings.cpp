// The audit's JPEG walk: every marker segment of the main image, the images
// MPF embeds (one level deep) and whatever follows the end of the main image.
#include <algorithm>

#include "audit/jpeg_audit.h"

namespace photometa::audit {
namespace {

using walk_end = jpeg_audit::walk_end;
using walk_result = jpeg_audit::walk_result;

inline constexpr std::size_t max_mpf_images = 64;

std::string_view mp_type_name(std::uint32_t attribute) noexcept {
    switch (attribute & 0x00FFFFFFu) {
        case 0x010001: return "large thumbnail (VGA)";
        case 0x010002: return "large thumbnail (full HD)";
        case 0x020001: return "panorama frame";
        case 0x020002: return "disparity image";
        case 0x020003: return "multi-angle image";
        case 0x030000: return "baseline primary image";
        default: return "image";
    }
}

// Where a video after the main image begins (a motion photo: the movie
// itself, or behind a "MotionPhoto_Data" mark), from the trailer's start.
inline constexpr std::string_view motion_photo_mark = "MotionPhoto_Data";
std::optional<std::uint64_t> video_start(byte_view tail) noexcept {
    if (tail.equals(4, "ftyp")) return 0;
    if (tail.equals(0, motion_photo_mark) && tail.equals(motion_photo_mark.size() + 4, "ftyp"))
        return motion_photo_mark.size();
    return std::nullopt;
}

// What follows the main image, by its first bytes.
std::string_view trailer_kind(byte_view tail) noexcept {
    if (tail.size >= 2 && tail.data[0] == 0xFF && tail.data[1] == marker_soi) return "JPEG image";
    if (video_start(tail)) return "video (MP4/QuickTime)";
    return "data";
}

// Where the main image ends when its MPF index says so: the size of its own
// MP entry, when the image's last two bytes there are an EOI after the
// first scan.
std::optional<std::uint64_t> indexed_end(const jpeg_audit& a, byte_source& src,
                                         std::uint64_t scan) {
    if (!a.mpf_first_size) return std::nullopt;
    const std::uint64_t end = *a.mpf_first_size;
    if (end < scan + 4 || end > src.size()) return std::nullopt;
    const byte_view last = src.get(end - 2, 2);
    if (last.size != 2 || last.data[0] != marker_prefix || last.data[1] != marker_eoi)
        return std::nullopt;
    return end;
}

void read_failed(finding_list& out, std::uint64_t total) {
    context{{}, 0, total, &out, {}}.add_at(audit_category::location, "file", "rest of the file",
                                           "unreadable: a read failed", 0, 0, true);
}

}  // namespace

std::optional<std::uint64_t> jpeg_audit::scan_end(std::uint64_t sos) const noexcept {
    // The marker stream's own rule; data that runs out before a marker ends the walk.
    const auto end = jpeg_scan_end(data, sos);
    if (!end || *end >= data.size) return std::nullopt;
    return end;
}

void jpeg_audit::fault(const jpeg_segment& seg, std::string_view why) const {
    // The segments past it are not read, and may hold a place.
    ctx.add_at(audit_category::location, "JPEG", "segment", "unreadable: " + std::string(why),
               ctx.base + seg.marker, size - std::min(size, seg.marker), true);
}

walk_result jpeg_audit::walk(bool through_scans) {
    jpeg_walk& w = cursor;
    w.data = data;
    w.size = size;
    if (pending_scan && through_scans) {
        const auto end = scan_end(*pending_scan);
        pending_scan.reset();
        if (!end) return {};
        w.pos = *end;
    }
    jpeg_segment seg;
    for (;;) {
        const jpeg_item item = next_jpeg_item(w, seg);
        // Millions of empty segments would cost the audit a hundred times a
        // read of the file: past the strips' limit the rest is not read, and
        // counts as a place.
        if (item != jpeg_item::needs_more && ++items > jpeg_most_markers) {
            fault(seg, "more than 65,536 markers");
            return {};
        }
        const bool segment = item == jpeg_item::segment && seg.whole(size);
        if (segment && seg.end > data.size) {
            w.pos = seg.start;  // taken again once loaded
            return {walk_end::needs_more, 0, seg.end};
        }
        // A group of Photoshop segments ends at the first other item.
        if (item != jpeg_item::needs_more && !(segment && is_photoshop(seg))) flush_photoshop();
        if (segment) {
            if (const auto tiff = exif_tiff_start(data, seg)) {
                // Readers join the EXIF segments that continue this one.
                if (collect_exif_block(w, seg, *tiff, parts) == block_result::needs_more) {
                    const std::uint64_t needed = w.needed;
                    w.pos = seg.start;
                    return {walk_end::needs_more, 0, needed};
                }
                exif_block();
                continue;
            }
        }
        switch (item) {
            case jpeg_item::standalone: continue;
            case jpeg_item::segment:
                if (!seg.whole(size)) {
                    fault(seg, "runs past the end of the file");
                    return {};
                }
                if (seg.code == marker_com && !ctx.wanted(audit_category::text, "JPEG COM")) {
                    ctx.count(audit_category::text, "JPEG COM", data.at(seg.marker),
                              seg.end - seg.marker);
                } else if (seg.code == marker_com) {
                    const byte_view text = segment_payload(data, seg);
                    ctx.add(audit_category::text, "JPEG COM", "comment",
                            display_text(text.data, text.size, false), data.at(seg.marker),
                            seg.end - seg.marker);
                } else if (seg.code >= marker_app0 && seg.code <= marker_app15) {
                    app_segment(seg);
                }
                continue;
            case jpeg_item::start_of_scan: {
                if (!through_scans) {
                    pending_scan = seg.marker;
                    return {walk_end::first_scan, seg.marker, 0};
                }
                const auto end = scan_end(seg.marker);
                if (!end) return {};
                w.pos = *end;
                continue;
            }
            case jpeg_item::end_of_image: return {walk_end::end_of_image, w.pos, 0};
            case jpeg_item::bad_length: fault(seg, "bad length"); return {};
            case jpeg_item::needs_more: return {walk_end::needs_more, 0, w.needed};
            case jpeg_item::no_marker:
            case jpeg_item::end_of_data: return {};
        }
    }
}

void jpeg_audit::images_and_trailer(byte_source& src, std::optional<std::uint64_t> end) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
    std::size_t listed = 0;
    for (const mpf_image& img : mpf) {
        const std::string name = "image " + std::to_string(img.number);
        if (img.offset > src.size() || img.size > src.size() - img.offset || img.size < 2) {
            ctx.unreadable(audit_category::image, "MPF", name, "outside the file", data.data, 0);
            continue;
        }
        if (end && img.offset < *end) {
            ctx.unreadable(audit_category::image, "MPF", name, "inside the main image", data.data,
                           0);
            continue;
        }
        if (++listed > max_mpf_images) {
            // Their EXIF may hold a place.
            ctx.add_at(audit_category::location, "MPF", "more images",
                       "unreadable: not audited beyond " + std::to_string(max_mpf_images),
                       img.offset, img.size, true);
            break;
        }
        ctx.add_at(audit_category::image, "MPF", name,
                   std::string(mp_type_name(img.type)) + ", " + size_text(img.size), img.offset,
                   img.size);
        // Images that overlap one audited before are not read again, so
        // the audit reads each byte of the file at most once.
        const bool overlaps = std::any_of(taken.begin(), taken.end(), [&](const auto& t) {
            return img.offset < t.second && t.first < img.offset + img.size;
        });
        if (overlaps || !is_jpeg(src.get(img.offset, 3))) continue;
        embedded(src, img);
        src.release();
        taken.emplace_back(img.offset, img.offset + img.size);
    }
    if (!end || *end >= src.size()) return;
    std::sort(taken.begin(), taken.end());
    std::uint64_t left = 0, first = 0, reach = *end;
    const auto gap = [&](std::uint64_t from, std::uint64_t to) {
        if (to <= from) return;
        if (left == 0) first = from;
        left += to - from;
    };
    for (const auto& [from, to] : taken) {
        gap(reach, from);
        reach = std::max(reach, to);
    }
    gap(reach, src.size());
    if (left == 0) return;
    const byte_view tail = src.get(first, motion_photo_mark.size() + 8);
    const auto video = video_start(tail);
    ctx.add_at(audit_category::image, "trailer", "data after the end of the main image",
               std::string(trailer_kind(tail)) + ", " + size_text(left), first, src.size() - first);
    // Its location, device and time, which a reader of the video shows.
    if (video) audit_movie(ctx, src, first + *video, src.size(), "trailer video");
}

void jpeg_audit::embedded(byte_source& src, const mpf_image& img) const {
    std::uint64_t want = std::min(img.size, first_block);
    finding_list found;
    context inner{{},
                  img.offset,
                  ctx.total,
                  &found,
                  ctx.prefix + "MPF image " + std::to_string(img.number) + " "};
    jpeg_audit e{inner, {}, img.size, false};
    for (;;) {
        const byte_view v = src.get(img.offset, want);
        inner.file = e.data = v;
        // A short read ends the image where the read did.
        if (v.size < want) e.size = v.size;
        const walk_result r = e.walk(false);
        if (r.how == walk_end::needs_more && v.size == want && want < img.size) {
            want = std::min(img.size, std::max(r.needed, 2 * want));
            continue;
        }
        e.finish_extended_xmp();
        ctx.out->merge(std::move(found));
        return;
    }
}

void audit_embedded_jpeg(const context& ctx, byte_view jpeg, std::string_view prefix, int depth) {
    const auto [at, n] = ctx.place(jpeg.data, jpeg.size);
    const context inner{jpeg, at, ctx.total, ctx.out, ctx.prefix + std::string(prefix)};
    jpeg_audit e{inner, jpeg, jpeg.size, false};
    e.depth = depth;
    e.walk(false);
    e.finish_extended_xmp();
}

// The main image: its segments before the first scan, loading the head as
// far as they reach; the rest of the image only when no MPF index says
// where it ends; then the embedded images and what follows.
void audit_jpeg(byte_source& src, finding_list& out) {
    const std::uint64_t total = src.size();
    context ctx{src.head(), 0, total, &out, {}};
    jpeg_audit a{ctx, src.head(), total, true};
    walk_result r = a.walk(false);
    while (r.how == walk_end::needs_more) {
        if (!src.load_head(r.needed)) {
            read_failed(out, total);
            return;
        }
        ctx.file = a.data = src.head();
        r = a.walk(false);
    }
    std::optional<std::uint64_t> end;
    if (r.how == walk_end::end_of_image) end = r.pos;
    if (r.how == walk_end::first_scan) {
        // Readers take segments between the scans (EXIF too), so the scans
        // are read through to the end of the image; the MPF index gives the
        // end when they do not reach one.
        const auto indexed = indexed_end(a, src, r.pos);
        if (!src.load_head(total)) {
            read_failed(out, total);
            return;
        }
        ctx.file = a.data = src.head();
        r = a.walk(true);
        if (r.how == walk_end::end_of_image) end = r.pos;
        if (!end) end = indexed;
    }
    a.finish_extended_xmp();
    a.images_and_trailer(src, end);
}

}  // namespace photometa::audit
