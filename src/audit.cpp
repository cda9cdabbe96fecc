// The audit's driver and its JPEG walk: every marker segment of the main
// image, the images MPF embeds (one level deep) and whatever follows the end
// of the main image.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>

#include <unistd.h>

#include "audit_internal.h"
#include "jpeg_segments.h"

namespace photometa {

namespace audit {

void context::add(audit_category category, std::string_view source, std::string name,
                  std::string value, const std::uint8_t* at, std::uint64_t length) const {
    // Places outside the view (an assembled buffer) are never passed in; the
    // clamp keeps the promise that every finding lies inside the file.
    std::uint64_t offset = base + file.size;
    const auto begin = reinterpret_cast<std::uintptr_t>(file.data);
    const auto where = reinterpret_cast<std::uintptr_t>(at);
    if (at != nullptr && where >= begin && where - begin <= file.size) {
        offset = base + (where - begin);
        length = std::min<std::uint64_t>(length, file.size - (where - begin));
    } else {
        length = 0;
    }
    add_at(category, source, std::move(name), std::move(value), offset, length);
}

void context::add_at(audit_category category, std::string_view source, std::string name,
                     std::string value, std::uint64_t offset, std::uint64_t length) const {
    audit_finding f;
    f.category = category;
    f.source = prefix;
    f.source += source;
    f.name = std::move(name);
    f.value = std::move(value);
    f.offset = std::min(offset, total);
    f.length = std::min(length, total - f.offset);
    out->push_back(std::move(f));
}

bool byte_source::load_head(std::uint64_t n) noexcept {
    return file_ == nullptr || load_more(*file_, n);
}

byte_view byte_source::get(std::uint64_t off, std::uint64_t n) {
    const byte_view h = head();
    if (off >= size()) return {h.data + h.size, 0};
    n = std::min(n, size() - off);
    if (h.contains(off, n)) return h.sub(off, n);
    std::vector<std::uint8_t>& buf = buffers_.emplace_back(static_cast<std::size_t>(n));
    std::uint64_t done = 0;
    while (done < n) {
        const ssize_t r =
            ::pread(file_->fd.fd, buf.data() + done, static_cast<std::size_t>(n - done),
                    static_cast<off_t>(off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<std::uint64_t>(r);
    }
    return {buf.data(), done};
}

void context::unreadable(audit_category category, std::string_view source, std::string name,
                         std::string_view why, const std::uint8_t* at, std::uint64_t length) const {
    add(category, source, std::move(name), "unreadable: " + std::string(why), at, length);
    out->back().unreadable = true;
}

namespace {

// The length of the UTF-8 sequence at p[0..n), or 0 when it is not one.
std::size_t utf8_length(const std::uint8_t* p, std::uint64_t n) noexcept {
    const std::uint8_t lead = p[0];
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if (p[i] < lo || p[i] > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
    }
    return len;
}

}  // namespace

std::string display_text(const std::uint8_t* p, std::uint64_t n, bool stop_at_nul,
                         std::size_t cap) {
    std::string out;
    bool space = false;
    for (std::uint64_t i = 0; i < n;) {
        const std::uint8_t c = p[i];
        if (c == 0 && stop_at_nul) break;
        if (c < 0x20 || c == 0x7F || c == ' ') {
            space = !out.empty();
            ++i;
            continue;
        }
        std::string piece;
        if (c < 0x80) {
            piece.assign(1, static_cast<char>(c));
            ++i;
        } else if (const std::size_t len = utf8_length(p + i, n - i); len != 0) {
            piece.assign(reinterpret_cast<const char*>(p + i), len);
            i += len;
        } else {  // Latin-1
            piece += static_cast<char>(0xC0 | (c >> 6));
            piece += static_cast<char>(0x80 | (c & 0x3F));
            ++i;
        }
        if (out.size() + (space ? 1 : 0) + piece.size() > cap) {
            out += "\xE2\x80\xA6";  // an ellipsis
            return out;
        }
        if (space) out += ' ';
        space = false;
        out += piece;
    }
    return out;
}

std::string size_text(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

namespace {

inline constexpr std::string_view xmp_id{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr std::string_view xmp_extension_id{"http://ns.adobe.com/xmp/extension/\0", 35};
inline constexpr std::uint64_t xmp_guid_size = 32;
inline constexpr std::string_view mpf_id{"MPF\0", 4};
inline constexpr std::string_view photoshop_id{"Photoshop 3.0\0", 14};
inline constexpr std::string_view jfif_id{"JFIF\0", 5};
inline constexpr std::string_view jfxx_id{"JFXX\0", 5};
inline constexpr std::string_view adobe_id{"Adobe", 5};
inline constexpr std::uint8_t marker_app14 = 0xEE;
inline constexpr std::uint64_t segment_data = 4;  // marker and length

inline constexpr std::uint16_t tag_mp_entry = 0xB002;
inline constexpr std::size_t max_mpf_images = 64;
inline constexpr std::uint64_t mp_entry_size = 16;

// The segment's data: [marker + 4, end), clipped to the view.
byte_view segment_payload(byte_view data, const jpeg_segment& seg) noexcept {
    return data.sub(seg.marker + segment_data, std::uint64_t{seg.length} - 2);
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
    std::vector<byte_view> piece_bytes;   // in the file: assembled only when all arrived
    const std::uint8_t* first = nullptr;  // the first segment
    std::uint64_t first_length = 0;
    bool broken = false;
};

// The part of [off, off + n) the pieces have not covered, in bytes: a
// piece sent twice must not count twice.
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
            std::vector<audit_finding> found;
            const context group{view_of(joined), 0, ctx.total, &found, ctx.prefix};
            audit_photoshop(group, view_of(joined));
            const std::uint64_t first = photoshop_group.front().marker;
            for (audit_finding& f : found) {
                f.offset = ctx.base + first;
                f.length = photoshop_group.back().end - first;
                ctx.out->push_back(std::move(f));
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
        if (!(be || tiff.equals(0, "II")) || tiff.u16(2, be) != 42) {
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
        extended_xmp& x = extended[guid];
        if (x.first == nullptr) {
            x.first = seg_at;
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
        x.piece_bytes.push_back(piece);
    }

    void app_segment(const jpeg_segment& seg) {
        const byte_view payload = segment_payload(data, seg);
        const std::uint8_t* seg_at = data.at(seg.marker);
        const std::uint64_t seg_len = seg.end - seg.marker;
        if (seg.code == marker_app1) {
            if (const auto tiff = exif_tiff_start(data, seg)) {
                audit_tiff(ctx, data.sub(seg.marker + *tiff, seg.end - seg.marker - *tiff), "EXIF");
                return;
            }
            if (payload.equals(0, xmp_id)) {
                audit_xmp(ctx, payload.sub(xmp_id.size(), payload.size), "XMP", "packet", seg_at,
                          seg_len);
                return;
            }
            if (payload.equals(0, xmp_extension_id)) {
                xmp_extension(payload, seg);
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
        ctx.add(audit_category::text, "JPEG APP" + std::to_string(seg.code - marker_app0),
                identifier(payload), size_text(seg_len), seg_at, seg_len);
    }

    // After a start of scan at `sos` (its FF): the offset of the marker
    // that ends the scan's entropy-coded data, or nullopt when none does.
    std::optional<std::uint64_t> scan_end(std::uint64_t sos) const noexcept {
        if (!data.contains(sos + 2, 2)) return std::nullopt;
        std::uint64_t at = sos + 2 + data.u16(sos + 2, true);
        while (at < data.size) {
            const void* ff = std::memchr(data.at(at), marker_prefix, data.size - at);
            if (ff == nullptr) return std::nullopt;
            at = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(ff) - data.data);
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
                   ctx.base + seg.marker, size - std::min(size, seg.marker));
        ctx.out->back().unreadable = true;
    }

    // Walks the marker segments, up to the first scan or, `through_scans`,
    // through the entropy-coded data to the end of the image (which needs
    // the whole image loaded).
    walk_result walk(bool through_scans) {
        jpeg_walk w;
        w.data = data;
        w.size = size;
        jpeg_segment seg;
        for (;;) {
            const jpeg_item item = next_jpeg_item(w, seg);
            if (item != jpeg_item::segment || seg.end > data.size || !is_photoshop(seg))
                flush_photoshop();
            switch (item) {
                case jpeg_item::standalone: continue;
                case jpeg_item::segment:
                    if (!seg.whole(size)) {
                        fault(seg, "runs past the end of the file");
                        return {};
                    }
                    if (seg.end > data.size) return {walk_end::needs_more, 0, seg.end};
                    if (seg.code == marker_com) {
                        const byte_view text = segment_payload(data, seg);
                        ctx.add(audit_category::text, "JPEG COM", "comment",
                                display_text(text.data, text.size, false), data.at(seg.marker),
                                seg.end - seg.marker);
                    } else if (seg.code >= marker_app0 && seg.code <= marker_app15) {
                        app_segment(seg);
                    }
                    continue;
                case jpeg_item::start_of_scan: {
                    if (!through_scans) return {walk_end::first_scan, seg.marker, 0};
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
                    std::memcpy(packet.data() + x.pieces[i].first, x.piece_bytes[i].data,
                                x.piece_bytes[i].size);
                }
                audit_xmp(ctx, view_of(packet), "XMP", "extended packet", x.first, x.first_length);
            } else {
                ctx.unreadable(audit_category::text, "XMP", "extended packet",
                               x.broken ? "pieces disagree on its length" : "pieces missing",
                               x.first, x.first_length);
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
        for (;;) {
            const byte_view v = src.get(img.offset, want);
            std::vector<audit_finding> found;
            const context inner{v, img.offset, ctx.total, &found,
                                ctx.prefix + "MPF image " + std::to_string(img.number) + " "};
            // A short read ends the image where the read did.
            jpeg_audit e{inner, v, v.size < want ? v.size : img.size, false};
            const walk_result r = e.walk(false);
            if (r.how == walk_end::needs_more && v.size == want && want < img.size) {
                want = std::min(img.size, std::max(r.needed, 2 * want));
                continue;
            }
            e.finish_extended_xmp();
            ctx.out->insert(ctx.out->end(), std::make_move_iterator(found.begin()),
                            std::make_move_iterator(found.end()));
            return;
        }
    }
};

}  // namespace
}  // namespace audit

std::string_view audit_category_name(audit_category category) noexcept {
    switch (category) {
        case audit_category::location: return "location";
        case audit_category::device: return "device";
        case audit_category::time: return "time";
        case audit_category::image: return "image";
        case audit_category::text: return "text";
    }
    return "text";
}

bool audit_report::has(audit_category category) const noexcept {
    return std::any_of(findings.begin(), findings.end(),
                       [&](const audit_finding& f) { return f.category == category; });
}

bool audit_report::has_unreadable() const noexcept {
    return std::any_of(findings.begin(), findings.end(),
                       [](const audit_finding& f) { return f.unreadable; });
}

namespace audit {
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

void read_failed(std::vector<audit_finding>& out, std::uint64_t total) {
    context{{}, 0, total, &out, {}}.add_at(audit_category::text, "file", "rest of the file",
                                           "unreadable: a read failed", 0, 0);
    out.back().unreadable = true;
}

// The main image: its segments before the first scan, loading the head as
// far as they reach; the rest of the image only when no MPF index says
// where it ends; then the embedded images and what follows.
void audit_jpeg(byte_source& src, std::vector<audit_finding>& out) {
    const std::uint64_t total = src.size();
    for (;;) {
        out.clear();
        const byte_view head = src.head();
        const context ctx{head, 0, total, &out, {}};
        jpeg_audit a{ctx, head, total, true};
        walk_result r = a.walk(false);
        if (r.how == walk_end::needs_more) {
            if (src.load_head(r.needed)) continue;
            read_failed(out, total);
            return;
        }
        std::optional<std::uint64_t> end;
        if (r.how == walk_end::end_of_image) end = r.pos;
        if (r.how == walk_end::first_scan) end = indexed_end(a, src, r.pos);
        if (r.how != walk_end::first_scan || end) {
            a.finish_extended_xmp();
            a.images_and_trailer(src, end);
            return;
        }
        // Nothing says where the image ends: read through its scans.
        out.clear();
        if (!src.load_head(total)) {
            read_failed(out, total);
            return;
        }
        const byte_view whole = src.head();
        const context all{whole, 0, total, &out, {}};
        jpeg_audit b{all, whole, total, true};
        r = b.walk(true);
        if (r.how == walk_end::end_of_image) end = r.pos;
        b.finish_extended_xmp();
        b.images_and_trailer(src, end);
        return;
    }
}

audit_report audit_source(byte_source& src) noexcept {
    audit_report report;
    try {
        const byte_view head = src.head();
        if (is_jpeg(head)) {
            report.format = audit_format::jpeg;
            audit_jpeg(src, report.findings);
        } else if (is_png(head)) {
            report.format = audit_format::png;
            audit_png(context{head, 0, src.size(), &report.findings, {}}, src);
        } else {
            report.status = audit_status::not_jpeg_or_png;
        }
    } catch (const std::exception&) {
        // Only the heap can fail here: keep what was found and say so.
        try {
            audit_finding f;
            f.source = "audit";
            f.name = "rest of the file";
            f.value = "unreadable: out of memory";
            f.unreadable = true;
            report.findings.push_back(std::move(f));
        } catch (const std::exception&) {
        }
    }
    return report;
}

}  // namespace
}  // namespace audit

audit_report audit_bytes(byte_view data) noexcept {
    audit::byte_source src(data);
    return audit::audit_source(src);
}

audit_report audit_file(const char* path) noexcept {
    // The first block only: the rest is loaded or read as the walks ask.
    return audit_file(path, first_block);
}

audit_report audit_file(const char* path, std::uint64_t first) noexcept {
    std::optional<loaded_file> file = open_file(path, first);
    if (!file) {
        audit_report r;
        r.status = audit_status::cannot_open;
        return r;
    }
    audit::byte_source src(*file);
    return audit::audit_source(src);
}

namespace {

std::string_view location_what(std::string_view name) noexcept {
    const auto has = [&](std::string_view part) { return name.find(part) != name.npos; };
    if (has("GPSLatitude") || has("GPSLongitude") || has("GpsLatitude") || has("GpsLongitude"))
        return "position";
    if (has("Altitude")) return "altitude";
    if (has("Sub-location") || has("Sublocation")) return "sub-location";
    if (has("City")) return "city";
    if (has("State") || has("Province")) return "state";
    if (has("Country")) return "country";
    if (has("Location")) return "location";
    if (has("GPS") || has("Gps")) return "GPS data";
    return "location";
}

}  // namespace

std::vector<std::string> audit_location_labels(const audit_report& report) {
    std::vector<std::string> labels;
    for (const audit_finding& f : report.findings) {
        if (f.category != audit_category::location) continue;
        std::string_view source = f.source;
        // "EXIF GPS" and "PNG eXIf GPS" name their directory; the label names the data.
        if (source.ends_with(" GPS")) source.remove_suffix(4);
        std::string label = std::string(source) + " " +
                            std::string(f.unreadable ? "unreadable part" : location_what(f.name));
        if (std::find(labels.begin(), labels.end(), label) == labels.end())
            labels.push_back(std::move(label));
    }
    return labels;
}

}  // namespace photometa
