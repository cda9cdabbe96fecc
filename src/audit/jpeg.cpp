// The audit's JPEG walk: every marker segment of the main image, the images
// MPF embeds (one level deep) and whatever follows the end of the main image.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "audit/internal.h"
#include "jpeg/segments.h"

namespace photometa {
namespace audit {

namespace {

inline constexpr std::string_view xmp_id{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr std::string_view xmp_extension_id{"http://ns.adobe.com/xmp/extension/\0", 35};
inline constexpr std::uint64_t xmp_guid_size = 32;
inline constexpr std::string_view mpf_id{"MPF\0", 4};
inline constexpr std::string_view photoshop_id{"Photoshop 3.0\0", 14};
inline constexpr std::string_view jfif_id{"JFIF\0", 5};
inline constexpr std::string_view jfxx_id{"JFXX\0", 5};
inline constexpr std::string_view adobe_id{"Adobe", 5};
inline constexpr std::string_view icc_id{"ICC_PROFILE\0", 12};
inline constexpr std::uint8_t marker_app14 = 0xEE;
inline constexpr std::uint64_t segment_data = 4;  // marker and length

inline constexpr std::uint16_t tag_mp_entry = 0xB002;
// How far into an APP1 segment's data an XMP packet may start.
inline constexpr std::uint64_t max_packet_lead = 1024;
inline constexpr std::size_t max_mpf_images = 64;
inline constexpr std::size_t max_extended_packets = 16;
inline constexpr std::uint64_t mp_entry_size = 16;

// The segment's data: [marker + 4, end), clipped to the view.
byte_view segment_payload(byte_view data, const jpeg_segment& seg) noexcept {
    return data.sub(seg.marker + segment_data, std::uint64_t{seg.length} - 2);
}

// Where an XMP packet starts in the first bytes of `data`.
std::optional<std::uint64_t> packet_start(byte_view data) noexcept {
    const std::uint64_t n = std::min(data.size, max_packet_lead);
    for (std::uint64_t at = 0; at < n; ++at) {
        if (data.data[at] != '<') continue;
        if (data.equals(at, "<?xpacket") || data.equals(at, "<x:xmpmeta")) return at;
    }
    return std::nullopt;
}

// A segment's identifier: its printable leading bytes up to a NUL.
std::string identifier(byte_view payload) {
    std::uint64_t n = 0;
    while (n < payload.size && n < 32 && payload.data[n] >= 0x20 && payload.data[n] < 0x7F) ++n;
    if (n == 0) return "(no identifier)";
    return std::string(reinterpret_cast<const char*>(payload.data), n);
}

// Extended XMP arrives in pieces sharing one GUID; each names the full
// length and its own offset.
struct extended_xmp {
    std::uint32_t full_length = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;  // offset, length
    // Where each piece and the first segment lie in the image: offsets, not
    // pointers, as the loaded bytes move when more are loaded. Assembled
    // only when all arrived.
    std::vector<std::uint64_t> piece_at;
    std::optional<std::uint64_t> first_at;
    std::uint64_t first_length = 0;
    bool broken = false;
};

// How many bytes of the packet the pieces cover: a piece sent twice must not
// count twice.
std::uint64_t covered(std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces) {
    std::sort(pieces.begin(), pieces.end());
    std::uint64_t total = 0, reach = 0;
    for (const auto& [off, len] : pieces) {
        const std::uint64_t end = std::uint64_t{off} + len;
        if (end <= reach) continue;
        total += end - std::max<std::uint64_t>(reach, off);
        reach = end;
    }
    return total;
}

// One MPF image other than the first: where the MP entry puts it.
struct mpf_image {
    std::uint64_t offset = 0;  // in the view of the JPEG holding the MPF segment
    std::uint64_t size = 0;
    std::uint32_t number = 0;  // 2, 3, ...
    std::uint32_t type = 0;
};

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

// What follows the main image, by its first bytes.
std::string_view trailer_kind(byte_view tail) noexcept {
    if (tail.size >= 2 && tail.data[0] == 0xFF && tail.data[1] == marker_soi) return "JPEG image";
    if (tail.size >= 8 && tail.equals(4, "ftyp")) return "video (MP4/QuickTime)";
    return "data";
}

// How a walk of the marker segments ended.
enum class walk_end : std::uint8_t {
    end_of_image,  // at EOI: `pos` is just after it
    first_scan,    // at the first start of scan, when not asked to read through scans
    no_end,        // the data ran out, or a malformed segment stopped the walk
    needs_more,    // the walk needs the first `needed` bytes loaded
};

struct walk_result {
    walk_end how = walk_end::no_end;
    std::uint64_t pos = 0;
    std::uint64_t needed = 0;
};

struct jpeg_audit {
    const context& ctx;  // its view is `data`
    byte_view data;      // the loaded bytes of this image, from its SOI
    std::uint64_t size;  // the image's size (all of it is loaded when through scans)
    bool main;           // the file's own image, not one MPF embeds
    std::map<std::string, extended_xmp> extended{};
    std::vector<mpf_image> mpf{};
    std::optional<std::uint64_t> mpf_first_size{};  // the MP entry of the image itself
    std::vector<jpeg_segment> photoshop_group{};    // adjoining APP13 segments not yet read
    jpeg_walk cursor{};
    std::optional<std::uint64_t> pending_scan{};  // a scan the walk stopped at
    int depth = 0;                                // of JPEGs embedded in EXIF data around this one
    std::vector<exif_part> parts{};               // of the EXIF block met last

    // One EXIF block. A block joined from several segments is audited as
    // one TIFF structure, its findings placed back in the segments they
    // came from.
    void exif_block() const {
        if (parts.size() == 1) {
            const exif_part& p = parts.front();
            audit_tiff(ctx, data.sub(p.tiff, p.end - p.tiff), "EXIF", depth);
            return;
        }
        std::vector<std::uint8_t> joined;
        const byte_view block = exif_block_bytes(data, parts, joined);
        finding_list found;
        const context inner{block, 0, block.size, &found, ctx.prefix};
        audit_tiff(inner, block, "EXIF", depth);
        const auto in_file = [&](std::uint64_t at) {
            for (const exif_part& p : parts) {
                const std::uint64_t n = p.end - p.tiff;
                if (at < n) return ctx.base + p.tiff + at;
                at -= n;
            }
            return ctx.base + parts.back().end;
        };
        for (audit_finding& f : std::move(found).finish()) {
            const std::uint64_t begin = in_file(f.offset);
            const std::uint64_t end = f.length == 0 ? begin : in_file(f.offset + f.length - 1) + 1;
            f.offset = std::min(begin, ctx.total);
            f.length = std::min(end - begin, ctx.total - f.offset);
            ctx.out->push(std::move(f));
        }
    }

    [[nodiscard]] bool is_photoshop(const jpeg_segment& seg) const noexcept {
        return seg.code == marker_app13 && segment_payload(data, seg).equals(0, photoshop_id);
    }

    // Photoshop splits its resources over adjoining APP13 segments: they are
    // read as one. Findings of a group lie in the group's bytes.
    void flush_photoshop() {
        if (photoshop_group.empty()) return;
        const auto resources = [&](const jpeg_segment& seg) {
            const byte_view p = segment_payload(data, seg);
            return p.sub(photoshop_id.size(), p.size);
        };
        if (photoshop_group.size() == 1) {
            audit_photoshop(ctx, resources(photoshop_group.front()));
        } else {
            std::vector<std::uint8_t> joined;
            for (const jpeg_segment& seg : photoshop_group) {
                const byte_view r = resources(seg);
                joined.insert(joined.end(), r.data, r.data + r.size);
            }
            finding_list found;
            const context group{view_of(joined), 0, ctx.total, &found, ctx.prefix};
            audit_photoshop(group, view_of(joined));
            const std::uint64_t first = photoshop_group.front().marker;
            for (audit_finding& f : std::move(found).finish()) {
                f.offset = ctx.base + first;
                f.length = photoshop_group.back().end - first;
                ctx.out->push(std::move(f));
            }
        }
        photoshop_group.clear();
    }

    void mpf_segment(byte_view payload, const jpeg_segment& seg) {
        const byte_view tiff = payload.sub(mpf_id.size(), payload.size);
        const std::uint8_t* seg_at = data.at(seg.marker);
        const std::uint64_t seg_len = seg.end - seg.marker;
        if (!main) {
            ctx.add(audit_category::image, "MPF", "index", "not followed in an embedded image",
                    seg_at, seg_len);
            return;
        }
        const bool be = tiff.equals(0, "MM");
        if (!(be || tiff.equals(0, "II"))) {
            ctx.unreadable(audit_category::image, "MPF", "index", "bad header", seg_at, seg_len);
            return;
        }
        const std::uint32_t ifd = tiff.u32(4, be);
        const auto count = ifd_entry_count(tiff, be, ifd);
        if (!count) {
            ctx.unreadable(audit_category::image, "MPF", "index", "directory outside the segment",
                           seg_at, seg_len);
            return;
        }
        const tiff_view t{tiff, be};
        for (std::uint32_t i = 0; i < *count; ++i) {
            const ifd_entry e = ifd_entry_at(t, ifd, i);
            if (e.tag != tag_mp_entry) continue;
            if (e.count < mp_entry_size || !tiff.contains(e.value, e.count)) {
                ctx.unreadable(audit_category::image, "MPF", "MPEntry", "outside the segment",
                               seg_at, seg_len);
                return;
            }
            const std::uint64_t tiff_in_view = seg.marker + segment_data + mpf_id.size();
            if (!mpf_first_size) mpf_first_size = tiff.u32(std::uint64_t{e.value} + 4, be);
            for (std::uint32_t k = 1; k < e.count / mp_entry_size; ++k) {
                const std::uint64_t at = std::uint64_t{e.value} + k * mp_entry_size;
                mpf_image img;
                img.type = tiff.u32(at, be);
                img.size = tiff.u32(at + 4, be);
                img.offset = tiff_in_view + tiff.u32(at + 8, be);
                img.number = k + 1;
                mpf.push_back(img);
            }
        }
    }

    void xmp_extension(byte_view payload, const jpeg_segment& seg) {
        const std::uint8_t* seg_at = data.at(seg.marker);
        const std::uint64_t seg_len = seg.end - seg.marker;
        const std::uint64_t head = xmp_extension_id.size() + xmp_guid_size + 8;
        if (payload.size < head) {
            ctx.unreadable(audit_category::text, "XMP", "extended packet", "segment too short",
                           seg_at, seg_len);
            return;
        }
        const std::string guid(reinterpret_cast<const char*>(payload.at(xmp_extension_id.size())),
                               xmp_guid_size);
        const std::uint32_t full = payload.u32(xmp_extension_id.size() + xmp_guid_size, true);
        const std::uint32_t off = payload.u32(xmp_extension_id.size() + xmp_guid_size + 4, true);
        const byte_view piece = payload.sub(head, payload.size);
        // One packet is the rule; a file naming many is not assembled past a few.
        if (extended.size() >= max_extended_packets && extended.find(guid) == extended.end()) {
            ctx.unreadable(audit_category::text, "XMP", "extended packet",
                           "more than " + std::to_string(max_extended_packets) + " packets", seg_at,
                           seg_len);
            return;
        }
        extended_xmp& x = extended[guid];
        if (!x.first_at) {
            x.first_at = seg.marker;
            x.first_length = seg_len;
            x.full_length = full;
            // An extension larger than the file cannot be whole.
            if (full > ctx.total) x.broken = true;
        }
        if (x.broken || full != x.full_length || std::uint64_t{off} + piece.size > x.full_length) {
            x.broken = true;
            return;
        }
        x.pieces.emplace_back(off, static_cast<std::uint32_t>(piece.size));
        x.piece_at.push_back(static_cast<std::uint64_t>(piece.data - data.data));
    }

    void app_segment(const jpeg_segment& seg) {
        const byte_view payload = segment_payload(data, seg);
        const std::uint8_t* seg_at = data.at(seg.marker);
        const std::uint64_t seg_len = seg.end - seg.marker;
        if (seg.code == marker_app1) {
            if (payload.equals(0, xmp_extension_id)) {
                xmp_extension(payload, seg);
                return;
            }
            // Readers take a packet behind any identifier (the usual one,
            // "XMP\0", another namespace) and skip bytes before its start.
            const bool standard = payload.equals(0, xmp_id);
            const byte_view after = standard ? payload.sub(xmp_id.size(), payload.size) : payload;
            if (const auto start = packet_start(after)) {
                audit_xmp(ctx, after.sub(*start, after.size), "XMP", "packet", seg_at, seg_len);
                return;
            }
            if (standard) {
                audit_xmp(ctx, after, "XMP", "packet", seg_at, seg_len);
                return;
            }
        }
        if (seg.code == marker_app2 && payload.equals(0, mpf_id)) {
            mpf_segment(payload, seg);
            return;
        }
        if (is_photoshop(seg)) {
            photoshop_group.push_back(seg);
            return;
        }
        if (seg.code == marker_app0 && payload.equals(0, jfif_id)) {
            // Decoding parameters only, unless it carries a thumbnail.
            constexpr std::uint64_t thumb_dims = 12;
            if (payload.u8(thumb_dims) != 0 && payload.u8(thumb_dims + 1) != 0) {
                ctx.add(audit_category::image, "JPEG APP0", "JFIF thumbnail",
                        size_text(payload.size - std::min<std::uint64_t>(payload.size, 14)), seg_at,
                        seg_len);
            }
            return;
        }
        if (seg.code == marker_app0 && payload.equals(0, jfxx_id)) {
            ctx.add(audit_category::image, "JPEG APP0", "JFXX thumbnail", size_text(payload.size),
                    seg_at, seg_len);
            return;
        }
        if (seg.code == marker_app14 && payload.equals(0, adobe_id)) return;  // colour transform
        if (seg.code == marker_app2 && payload.equals(0, icc_id)) return;     // colours only
        const std::string source = "JPEG APP" + std::to_string(seg.code - marker_app0);
        if (!ctx.wanted(audit_category::text, source)) {
            ctx.count(audit_category::text, source, seg_at, seg_len);
            return;
        }
        ctx.add(audit_category::text, source, identifier(payload), size_text(seg_len), seg_at,
                seg_len);
    }

    // After a start of scan at `sos` (its FF): the offset of the marker
    // that ends the scan's entropy-coded data, or nullopt when none does.
    std::optional<std::uint64_t> scan_end(std::uint64_t sos) const noexcept {
        if (!data.contains(sos + 2, 2)) return std::nullopt;
        std::uint64_t at = sos + 2 + data.u16(sos + 2, true);
        const std::uint8_t* p = data.data;
        while (at < data.size) {
            // Stuffed bytes often follow each other: memchr only across other bytes.
            if (p[at] != marker_prefix) {
                const void* ff = std::memchr(p + at, marker_prefix, data.size - at);
                if (ff == nullptr) return std::nullopt;
                at = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(ff) - p);
            }
            if (at + 1 >= data.size) return std::nullopt;
            const std::uint8_t next = data.data[at + 1];
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                at += 2;
            } else if (next == marker_prefix) {
                at += 1;
            } else {
                return at;
            }
        }
        return std::nullopt;
    }

    // A malformed segment: from its marker to the end of the image, which
    // may lie beyond the loaded bytes.
    void fault(const jpeg_segment& seg, std::string_view why) const {
        ctx.add_at(audit_category::text, "JPEG", "segment", "unreadable: " + std::string(why),
                   ctx.base + seg.marker, size - std::min(size, seg.marker), true);
    }

    // Walks the marker segments, up to the first scan or, `through_scans`,
    // through the entropy-coded data to the end of the image (which needs
    // the whole image loaded).
    // The walk resumes where it stopped: after `needs_more` once more bytes
    // are loaded (the caller points `data` and the context at them), after
    // the first scan when asked to read through the scans.
    walk_result walk(bool through_scans) {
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

    void finish_extended_xmp() {
        for (auto& [guid, x] : extended) {
            if (!x.broken && covered(x.pieces) == x.full_length) {
                // The pieces cover the packet, so it is no larger than they are.
                std::vector<std::uint8_t> packet(x.full_length);
                for (std::size_t i = 0; i < x.pieces.size(); ++i) {
                    std::memcpy(packet.data() + x.pieces[i].first, data.at(x.piece_at[i]),
                                x.pieces[i].second);
                }
                audit_xmp(ctx, view_of(packet), "XMP", "extended packet", data.at(*x.first_at),
                          x.first_length);
            } else {
                ctx.unreadable(audit_category::text, "XMP", "extended packet",
                               x.broken ? "pieces disagree on its length" : "pieces missing",
                               data.at(*x.first_at), x.first_length);
            }
        }
    }

    // The images the MPF index names, then what they leave uncovered after
    // the end of the main image (`end`, when known).
    void images_and_trailer(byte_source& src, std::optional<std::uint64_t> end) const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
        std::size_t listed = 0;
        for (const mpf_image& img : mpf) {
            const std::string name = "image " + std::to_string(img.number);
            if (img.offset > src.size() || img.size > src.size() - img.offset || img.size < 2) {
                ctx.unreadable(audit_category::image, "MPF", name, "outside the file", data.data,
                               0);
                continue;
            }
            if (end && img.offset < *end) {
                ctx.unreadable(audit_category::image, "MPF", name, "inside the main image",
                               data.data, 0);
                continue;
            }
            if (++listed > max_mpf_images) {
                ctx.add_at(audit_category::image, "MPF", "more images",
                           "not audited beyond " + std::to_string(max_mpf_images), img.offset,
                           img.size);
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
        ctx.add_at(audit_category::image, "trailer", "data after the end of the main image",
                   std::string(trailer_kind(src.get(first, 8))) + ", " + size_text(left), first,
                   src.size() - first);
    }

    // An embedded image, for its metadata: the segments before its first
    // scan, loaded as far as they reach.
    void embedded(byte_source& src, const mpf_image& img) const {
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
};

}  // namespace

void audit_embedded_jpeg(const context& ctx, byte_view jpeg, std::string_view prefix, int depth) {
    const auto [at, n] = ctx.place(jpeg.data, jpeg.size);
    const context inner{jpeg, at, ctx.total, ctx.out, ctx.prefix + std::string(prefix)};
    jpeg_audit e{inner, jpeg, jpeg.size, false};
    e.depth = depth;
    e.walk(false);
    e.finish_extended_xmp();
}

namespace {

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
    context{{}, 0, total, &out, {}}.add_at(audit_category::text, "file", "rest of the file",
                                           "unreadable: a read failed", 0, 0, true);
}

}  // namespace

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
        end = indexed_end(a, src, r.pos);
        if (!end) {
            // Nothing says where the image ends: read through its scans.
            if (!src.load_head(total)) {
                read_failed(out, total);
                return;
            }
            ctx.file = a.data = src.head();
            r = a.walk(true);
            if (r.how == walk_end::end_of_image) end = r.pos;
        }
    }
    a.finish_extended_xmp();
    a.images_and_trailer(src, end);
}

}  // namespace audit
}  // namespace photometa
