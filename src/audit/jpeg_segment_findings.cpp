// What one JPEG marker segment holds: XMP, extended XMP, the MPF index,
// Photoshop resources, JFIF and JFXX thumbnails, other APPn as text, EXIF.
#include <algorithm>
#include <cstring>

#include "audit/jpeg_audit.h"

namespace photometa::audit {
namespace {

// Turns the contents of one JPEG's segments into findings in ctx. app_segment tests a segment for
// the kinds of APPn data in a fixed order and either reports it at once or sets it aside:
// Photoshop segments in photoshop_group, extended XMP pieces in extended, MPF images in mpf.
// flush_photoshop and finish_extended_xmp later join what was set aside, so they must run after
// the segments they depend on. exif_block makes the same kind of join for an EXIF block in several
// parts. Joined bytes have no file offsets of their own, so their findings are given file
// positions again.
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

inline constexpr std::uint16_t tag_mp_entry = 0xB002;
// How far into an APP1 segment's data an XMP packet may start.
inline constexpr std::uint64_t max_packet_lead = 1024;
inline constexpr std::size_t max_extended_packets = 16;
inline constexpr std::uint64_t mp_entry_size = 16;

// Where an XMP packet starts in the first bytes of `data`.
std::optional<std::uint64_t> packet_start(byte_view data) noexcept {
    // Limits where a packet may begin, not where it ends: a '<' at byte 1023 is still tested, one
    // at 1024 is not.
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

// How many bytes of the packet the pieces cover: a piece sent twice must not
// count twice.
std::uint64_t covered(std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces) {
    // The list is a by-value copy, so sorting it leaves the caller's pieces in step with piece_at.
    std::sort(pieces.begin(), pieces.end());
    std::uint64_t total = 0, reach = 0;
    for (const auto& [off, len] : pieces) {
        const std::uint64_t end = std::uint64_t{off} + len;
        // In offset order only bytes past reach are new: pieces (0,100), (0,100) and (50,100) add
        // 100, 0 and 50, giving 150. A gap adds nothing.
        if (end <= reach) continue;
        total += end - std::max<std::uint64_t>(reach, off);
        reach = end;
    }
    return total;
}

}  // namespace

// A single part is audited in place, so its findings need no mapping. Several parts are joined and
// audited in a context with base 0 and a local finding list, then each finding is moved to where
// its bytes lie in the file.
void jpeg_audit::exif_block() const {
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
    // Walks an offset in the joined block through the parts: with parts of 100 and 50 bytes, 120
    // is byte 20 of the second. An offset past them all gives the end of the last part.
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
        // Maps the last byte and adds one, as mapping the end itself could jump to the next part:
        // with a first part of 100 bytes, offset 90 and length 10 end at byte 99, still in the
        // first. A finding that crosses parts also spans the file bytes between them.
        const std::uint64_t end = f.length == 0 ? begin : in_file(f.offset + f.length - 1) + 1;
        f.offset = std::min(begin, ctx.total);
        f.length = std::min(end - begin, ctx.total - f.offset);
        ctx.out->push(std::move(f));
    }
}

bool jpeg_audit::is_photoshop(const jpeg_segment& seg) const noexcept {
    return seg.code == marker_app13 && segment_payload(data, seg).equals(0, photoshop_id);
}

// Resources can run on from one segment into the next, so a group is audited as one run of bytes,
// with each segment's identifier cut off. The group is cleared at the end, so a repeated call
// reports nothing twice.
void jpeg_audit::flush_photoshop() {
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
            // An offset in the joined buffer is not traced back to its segment; each finding takes
            // the range from the first marker to the end of the last segment, which needs the
            // group in file order.
            f.offset = ctx.base + first;
            f.length = photoshop_group.back().end - first;
            ctx.out->push(std::move(f));
        }
    }
    photoshop_group.clear();
}

void jpeg_audit::mpf_segment(byte_view payload, const jpeg_segment& seg) {
    const byte_view tiff = payload.sub(mpf_id.size(), payload.size);
    const std::uint8_t* seg_at = data.at(seg.marker);
    const std::uint64_t seg_len = seg.end - seg.marker;
    if (!main) {
        ctx.add(audit_category::image, "MPF", "index", "not followed in an embedded image", seg_at,
                seg_len);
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
        // The count is the table's length in bytes, 16 per image. Checking the whole table here
        // keeps the reads below inside the segment.
        if (e.count < mp_entry_size || !tiff.contains(e.value, e.count)) {
            ctx.unreadable(audit_category::image, "MPF", "MPEntry", "outside the segment", seg_at,
                           seg_len);
            return;
        }
        // MPF offsets count from the index's own TIFF header, not from the start of the JPEG, so
        // the header's place in data is added to them.
        const std::uint64_t tiff_in_view = seg.marker + segment_data + mpf_id.size();
        // Entry 0 describes the main image, so only its size is kept, if none is set yet, and the
        // loop starts at 1. A count of 48 gives k = 1 and 2, numbered 2 and 3.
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

void jpeg_audit::xmp_extension(byte_view payload, const jpeg_segment& seg) {
    const std::uint8_t* seg_at = data.at(seg.marker);
    const std::uint64_t seg_len = seg.end - seg.marker;
    // The identifier, the GUID and two big-endian 4-byte numbers, full length and piece offset: 35
    // + 32 + 8 = 75 bytes.
    const std::uint64_t head = xmp_extension_id.size() + xmp_guid_size + 8;
    if (payload.size < head) {
        ctx.unreadable(audit_category::text, "XMP", "extended packet", "segment too short", seg_at,
                       seg_len);
        return;
    }
    const std::string guid(reinterpret_cast<const char*>(payload.at(xmp_extension_id.size())),
                           xmp_guid_size);
    const std::uint32_t full = payload.u32(xmp_extension_id.size() + xmp_guid_size, true);
    const std::uint32_t off = payload.u32(xmp_extension_id.size() + xmp_guid_size + 4, true);
    const byte_view piece = payload.sub(head, payload.size);
    // One packet is the rule; a file naming many is not assembled past a few.
    if (extended.size() >= max_extended_packets && extended.find(guid) == extended.end()) {
        ctx.unreadable(audit_category::location, "XMP", "extended packet",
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
    // Once set, broken stays set, so one bad piece rejects the whole packet. The 64-bit sum cannot
    // wrap, and the check keeps stored pieces inside full_length, which the copy in
    // finish_extended_xmp depends on.
    if (x.broken || full != x.full_length || std::uint64_t{off} + piece.size > x.full_length) {
        x.broken = true;
        return;
    }
    x.pieces.emplace_back(off, static_cast<std::uint32_t>(piece.size));
    // Runs parallel to pieces: index i must name the same piece in both.
    x.piece_at.push_back(static_cast<std::uint64_t>(piece.data - data.data));
}

void jpeg_audit::app_segment(const jpeg_segment& seg) {
    const byte_view payload = segment_payload(data, seg);
    const std::uint8_t* seg_at = data.at(seg.marker);
    const std::uint64_t seg_len = seg.end - seg.marker;
    if (seg.code == marker_app1) {
        // Tested before the packet search, which could take a packet start inside an extension
        // piece for a packet of its own.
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
        // With the usual identifier but no packet start in reach, everything after the identifier
        // is still audited as XMP. Other APP1 data falls through to the text finding at the end.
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
        // Bytes 12 and 13 are the thumbnail's width and height; a zero in either means there is
        // none. Its pixels start at byte 14, so a 314-byte payload reports 300, and the min keeps
        // a shorter one from wrapping below zero.
        if (payload.u8(thumb_dims) != 0 && payload.u8(thumb_dims + 1) != 0) {
            ctx.add(audit_category::image, "JPEG APP0", "JFIF thumbnail",
                    size_text(payload.size - std::min<std::uint64_t>(payload.size, 14)), seg_at,
                    seg_len);
        }
        return;
    }
    if (seg.code == marker_app0 && is_ciff(payload)) {
        // Works on a copy, so the longer prefix does not reach the findings of later segments.
        context inner = ctx;
        inner.prefix += "JPEG APP0 ";
        audit_ciff(inner, payload);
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
    ctx.add(audit_category::text, source, identifier(payload), size_text(seg_len), seg_at, seg_len);
}

// Pieces may arrive in any order, so this has to wait for the last segment. The map is not
// cleared, and a second call would report the same packets again.
void jpeg_audit::finish_extended_xmp() {
    for (auto& [guid, x] : extended) {
        // Stored pieces end within full_length, so covering that many distinct bytes leaves no gap
        // in the packet.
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

}  // namespace photometa::audit
