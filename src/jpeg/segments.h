// The one walk over a JPEG's marker segments. Every reader of the marker
// stream (the EXIF locator, the stripper, the audit) takes its items from
// `next_jpeg_item`, so what one finds is what the others see.
#ifndef PHOTOMETA_JPEG_SEGMENTS_H
#define PHOTOMETA_JPEG_SEGMENTS_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "format/image_format.h"
#include "util/byte_view.h"

namespace photometa {

inline constexpr std::uint8_t marker_prefix = 0xFF;
inline constexpr std::uint8_t marker_soi = 0xD8;
inline constexpr std::uint8_t marker_eoi = 0xD9;
inline constexpr std::uint8_t marker_sos = 0xDA;
inline constexpr std::uint8_t marker_app0 = 0xE0;
inline constexpr std::uint8_t marker_app1 = 0xE1;
inline constexpr std::uint8_t marker_app2 = 0xE2;
inline constexpr std::uint8_t marker_app13 = 0xED;
inline constexpr std::uint8_t marker_app15 = 0xEF;
inline constexpr std::uint8_t marker_com = 0xFE;

// JPEG markers that stand alone, without a length, as readers take them:
// TEM, the reserved 0x01, the restart markers, SOI, the codes reserved for
// markers without parameters (0x30 to 0x3F) and JPEG 2000's SOC and EPH.
// Read with a length, one of them could hide the segments behind it.
constexpr bool is_standalone_marker(std::uint8_t m) noexcept {
    return m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8) || (m >= 0x30 && m <= 0x3F) ||
           m == 0x4F || m == 0x92;
}

// The most markers a strip's walk takes up to the end of the main image. A
// progressive photo has a few dozen; a stream of millions of empty segments,
// each a step of the walk, would cost it more than copying the file, and is
// refused early.
inline constexpr std::uint32_t jpeg_most_markers = 1U << 16;

// What the walk met where a marker should begin.
enum class jpeg_item : std::uint8_t {
    standalone,     // a marker without a length (TEM, 0x01, RST0-7): two bytes
    segment,        // a marker with a length of at least 2; it may run past the data
    start_of_scan,  // FF DA: the image data begins
    end_of_image,   // FF D9
    no_marker,      // junk or fill runs to the end of the data: no marker is left
    end_of_data,    // fewer than two bytes left where a marker should begin
    bad_length,     // a length below 2, or the length cut off by the end of the data
    needs_more,     // the item lies partly beyond the loaded bytes: see `needed`
};

// One item. [start, marker) are the fill or junk bytes passed over before
// the marker (empty on a clean stream); a segment occupies [marker, end),
// where `end` follows from its declared length and may exceed the data.
struct jpeg_segment {
    std::uint64_t start = 0;
    std::uint64_t marker = 0;
    std::uint64_t end = 0;
    std::uint8_t code = 0;
    std::uint16_t length = 0;

    [[nodiscard]] bool whole(std::uint64_t size) const noexcept { return end <= size; }
};

// The walk's cursor: `data` holds the first bytes of a stream of `size`
// bytes (all of them when the two agree). `pos` is where the next marker
// should begin; it moves only past whole items, so after `needs_more` the
// walk resumes at the same place once more bytes are loaded. `needed`
// grows to the leading bytes the items so far depend on.
struct jpeg_walk {
    byte_view data;
    std::uint64_t size = 0;
    std::uint64_t pos = 2;
    std::uint64_t needed = 2;
    // Pass over standalone markers and whole segments other than APP1
    // without reporting them: the EXIF walks need nothing else.
    bool app1_only = false;
    std::uint64_t passed = 0;                // how many items were passed over so far
    std::uint64_t most_passed = UINT64_MAX;  // where passing over stops
};

// An offset of a walk moved onto loaded bytes that begin `shift` bytes
// further into the file: 0 for one before them.
constexpr std::uint64_t shifted_back(std::uint64_t at, std::uint64_t shift) noexcept {
    return at > shift ? at - shift : 0;
}

// Moves a walk onto loaded bytes that begin `shift` bytes further into the
// file, none of them past where it stands.
inline void rebase_walk(jpeg_walk& walk, std::uint64_t shift) noexcept {
    walk.pos = shifted_back(walk.pos, shift);
    walk.needed = shifted_back(walk.needed, shift);
    walk.size -= shift;
}

namespace detail {

// Passes over clean standalone markers and whole non-APP1 segments from
// `at` in one tight loop; the first item it does not handle is left to the
// full walk. Returns where that item begins.
inline std::uint64_t pass_plain_items(const std::uint8_t* p, std::uint64_t at, std::uint64_t loaded,
                                      std::uint64_t size, std::uint64_t& passed,
                                      std::uint64_t most_passed) noexcept {
    while (at + 4 <= loaded && passed < most_passed) {
        const std::uint8_t code = p[at + 1];
        if (p[at] != 0xFF || code == 0xFF) break;
        if (is_standalone_marker(code)) {
            at += 2;
            ++passed;
            continue;
        }
        if (code == 0xD9 || code == 0xDA || code == 0xE1) break;
        const std::uint64_t length = std::uint64_t{p[at + 2]} << 8 | p[at + 3];
        if (length < 2 || at + 2 + length > size) break;
        at += 2 + length;
        ++passed;
    }
    return at;
}

// The first offset in [from, to) whose byte is not 0xFF, or `to`.
inline std::uint64_t skip_fill(const std::uint8_t* p, std::uint64_t from,
                               std::uint64_t to) noexcept {
    while (from + 8 <= to) {
        std::uint64_t word;
        std::memcpy(&word, p + from, 8);
        if (word != ~std::uint64_t{0}) break;
        from += 8;
    }
    while (from < to && p[from] == marker_prefix) ++from;
    return from;
}

}  // namespace detail

namespace detail {

// Resynchronises at `at`, where a marker should begin but junk, fill or the
// end of the loaded bytes is: leaves `at` on the marker's 0xFF, or gives the
// item that ends the walk there (or `needs_more`).
inline std::optional<jpeg_item> find_marker(jpeg_walk& walk, jpeg_segment& seg,
                                            std::uint64_t& at) noexcept {
    const std::uint64_t size = walk.size;
    const std::uint64_t loaded = walk.data.size < size ? walk.data.size : size;
    const std::uint8_t* p = walk.data.data;
    const auto need = [&](std::uint64_t n) {
        if (n > walk.needed) walk.needed = n;
        return jpeg_item::needs_more;
    };
    if (at + 2 > size) {
        seg.marker = seg.end = at;
        walk.pos = size;
        return jpeg_item::end_of_data;
    }
    if (at >= loaded) return need(at + 2);
    if (p[at] != marker_prefix) {
        const void* ff = std::memchr(p + at, marker_prefix, loaded - at);
        if (ff == nullptr) {
            if (loaded < size) return need(loaded + 1);
            seg.marker = seg.end = size;
            walk.pos = size;
            return jpeg_item::no_marker;
        }
        at = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(ff) - p);
    }
    // `at` holds 0xFF: the marker is the last 0xFF of the run.
    const std::uint64_t after = skip_fill(p, at + 1, loaded);
    if (after == loaded && loaded < size) return need(loaded + 1);
    at = after - 1;
    if (at + 2 > size) {  // no marker code follows: no marker is left either
        seg.marker = seg.end = size;
        walk.pos = size;
        return jpeg_item::no_marker;
    }
    return std::nullopt;
}

}  // namespace detail

// Takes the next item at `walk.pos`. Junk (a byte other than 0xFF where a
// marker should begin) is passed over up to the next 0xFF; a run of 0xFF is
// fill, and the marker is its last 0xFF with the byte after it. The end
// conditions then apply at that position: fewer than two bytes end the
// walk, a length marker needs its two length bytes. On every item but
// `needs_more` the walk moves past it (to `end` for a segment; a segment
// running past the data moves the walk to the end of the data).
[[gnu::always_inline]] inline jpeg_item next_jpeg_item(jpeg_walk& walk,
                                                       jpeg_segment& seg) noexcept {
    const std::uint64_t size = walk.size;
    const std::uint64_t loaded = walk.data.size < size ? walk.data.size : size;
    const std::uint8_t* p = walk.data.data;
    std::uint64_t at = walk.pos;
    if (walk.app1_only && at < loaded) {
        at = walk.pos =
            detail::pass_plain_items(p, at, loaded, size, walk.passed, walk.most_passed);
        if (walk.needed < at) walk.needed = at;
    }
    seg.start = at;
    const bool clean = at + 2 <= loaded && p[at] == marker_prefix && p[at + 1] != marker_prefix;
    if (!clean) {
        if (const auto item = detail::find_marker(walk, seg, at)) return *item;
    }
    seg.marker = at;
    const std::uint8_t code = p[at + 1];
    seg.code = code;
    seg.end = at + 2;
    if (walk.needed < at + 2) walk.needed = at + 2;
    if (is_standalone_marker(code)) {
        walk.pos = at + 2;
        return jpeg_item::standalone;
    }
    if (code == marker_eoi || code == marker_sos) {
        walk.pos = at + 2;
        return code == marker_eoi ? jpeg_item::end_of_image : jpeg_item::start_of_scan;
    }
    if (at + 4 > size) {
        walk.pos = size;
        return jpeg_item::bad_length;
    }
    if (at + 4 > loaded) {
        walk.needed = walk.needed < at + 4 ? at + 4 : walk.needed;
        return jpeg_item::needs_more;
    }
    walk.needed = walk.needed < at + 4 ? at + 4 : walk.needed;
    const std::uint16_t length = read16(p + at + 2, true);
    seg.length = length;
    if (length < 2) {
        walk.pos = size;
        return jpeg_item::bad_length;
    }
    seg.end = at + 2 + length;
    walk.pos = seg.end < size ? seg.end : size;
    return jpeg_item::segment;
}

// Whether the 0xFF at a scan's byte is followed by `next`, a marker that
// ends the scan: not a stuffed zero, a restart marker or more fill.
constexpr bool ends_entropy_data(std::uint8_t next) noexcept {
    return next != 0x00 && next != marker_prefix && (next < 0xD0 || next > 0xD7);
}

// Where the entropy-coded data read from `at` ends: on the first 0xFF
// followed by a byte that ends the data (see below); a walk that stopped at
// the end of the loaded bytes resumes one byte before it.
std::uint64_t jpeg_scan_data_end(byte_view data, std::uint64_t at) noexcept;

// After a start of scan whose marker's 0xFF is at `sos`: where the scan
// ends, past its header and its entropy-coded data (stuffed zero bytes and
// restart markers belong to it), on the last 0xFF before the next marker's
// code, so a walk resumed there takes that marker. nullopt when the header
// is cut off or its length is below 2; the end of the data when no marker
// follows.
inline std::optional<std::uint64_t> jpeg_scan_end(byte_view data, std::uint64_t sos) noexcept {
    if (!data.contains(sos + 2, 2)) return std::nullopt;
    const std::uint16_t length = data.u16(sos + 2, true);
    if (length < 2 || !data.contains(sos + 2, length)) return std::nullopt;
    return jpeg_scan_data_end(data, sos + 2 + length);
}

// What passing over a scan found after it.
enum class scan_pass : std::uint8_t {
    next_marker,  // the walk stands on the marker after the scan
    no_marker,    // the data ends inside the scan, or its header is cut off
    malformed,    // a scan header length below 2
    needs_more,   // the loaded bytes end inside the scan: `needed` says how many
};

// Moves a walk inside a scan's entropy-coded data, which begins at
// `data_from` (its header's end, or the first loaded byte when the header
// is no longer loaded), to the next marker, looking from `resume_at` on (an
// earlier pass of the same scan stopped one byte before it; see `needed`).
// The header was checked by pass_scan.
inline scan_pass pass_scan_data(jpeg_walk& walk, std::uint64_t data_from,
                                std::uint64_t resume_at) noexcept {
    const std::uint64_t loaded = walk.data.size < walk.size ? walk.data.size : walk.size;
    const byte_view data{walk.data.data, loaded};
    const bool complete = loaded == walk.size;
    const std::uint64_t end =
        jpeg_scan_data_end(data, std::max(data_from, std::min(resume_at, loaded)));
    // A marker code must follow the 0xFF the scan ends on.
    if (end + 2 > loaded) {
        if (complete) return scan_pass::no_marker;
        if (walk.needed < loaded + 1) walk.needed = loaded + 1;
        return scan_pass::needs_more;
    }
    // Fill before the marker is the next item's lead, as before any
    // segment: a segment removed with its lead takes the fill along, and
    // no 0xFF is left to make a marker of the bytes after it.
    std::uint64_t at = end;
    while (at > data_from && data.u8(at - 1) == marker_prefix) --at;
    walk.pos = at;
    if (walk.needed < end + 2) walk.needed = end + 2;
    return scan_pass::next_marker;
}

// Moves a walk that just took the start of scan `sos` past the scan's
// header and entropy-coded data, to the next marker, so that segments
// between the scans (and after the last) are taken like those before them.
// `resume_at`, where an earlier pass of the same scan over fewer loaded
// bytes stopped (see `needed`: one byte before it), spares the walk the
// bytes it has looked at already; 0 looks from the header on.
inline scan_pass pass_scan(jpeg_walk& walk, const jpeg_segment& sos,
                           std::uint64_t resume_at = 0) noexcept {
    const std::uint64_t loaded = walk.data.size < walk.size ? walk.data.size : walk.size;
    const byte_view data{walk.data.data, loaded};
    const bool complete = loaded == walk.size;
    const auto need = [&](std::uint64_t n) {
        if (n > walk.needed) walk.needed = n;
        return scan_pass::needs_more;
    };
    if (!data.contains(sos.marker + 2, 2)) {
        if (complete) return scan_pass::no_marker;
        return need(sos.marker + 4);
    }
    const std::uint16_t length = data.u16(sos.marker + 2, true);
    if (length < 2) return scan_pass::malformed;
    if (!data.contains(sos.marker + 2, length)) {
        if (complete) return scan_pass::no_marker;
        return need(sos.marker + 2 + length);
    }
    return pass_scan_data(walk, sos.marker + 2 + length, resume_at);
}

// Where an EXIF segment's TIFF data begins, counted from the segment's 0xFF:
// an APP1 segment whose data holds "Exif\0" in any letter case at one of its
// first five bytes (the first such place), followed by at least one more
// byte; the TIFF header starts two bytes after that NUL. `bytes` is the
// loaded data, so an identifier cut off by it is not found. nullopt for any
// other segment.
inline std::optional<std::uint64_t> exif_tiff_start(byte_view bytes,
                                                    const jpeg_segment& seg) noexcept {
    constexpr std::uint64_t data_start = 4;  // marker and length
    constexpr std::uint64_t id_size = 5;     // "Exif\0"
    constexpr std::uint64_t max_lead = 4;
    if (seg.code != marker_app1) return std::nullopt;
    const std::uint64_t data_size = std::uint64_t{seg.length} - 2;
    for (std::uint64_t lead = 0; lead <= max_lead; ++lead) {
        const std::uint64_t id = seg.marker + data_start + lead;
        if (lead + id_size + 1 > data_size) return std::nullopt;
        if (!bytes.contains(id, id_size + 1)) return std::nullopt;
        const std::uint8_t* q = bytes.at(id);
        const auto lower = [](std::uint8_t c) { return static_cast<std::uint8_t>(c | 0x20); };
        if (lower(q[0]) == 'e' && lower(q[1]) == 'x' && lower(q[2]) == 'i' && lower(q[3]) == 'f' &&
            q[4] == 0) {
            return data_start + lead + id_size + 1;
        }
    }
    return std::nullopt;
}

// One part of an EXIF block: an EXIF segment from its 0xFF (`marker`), where
// its TIFF data begins (`tiff`) and its end, all counted from the stream's start.
struct exif_part {
    std::uint64_t marker = 0;
    std::uint64_t tiff = 0;
    std::uint64_t end = 0;
};

enum class block_result : std::uint8_t { complete, needs_more };

// Whether TIFF data begins with a byte-order mark.
inline bool has_byte_order_mark(byte_view bytes, std::uint64_t at) noexcept {
    if (!bytes.contains(at, 2)) return false;
    const std::uint8_t a = bytes.u8(at), b = bytes.u8(at + 1);
    return a == b && (a == 'I' || a == 'M');
}

// The same within a segment's TIFF data [at, end): bytes past its end
// belong to whatever follows it.
inline bool part_has_byte_order_mark(byte_view bytes, std::uint64_t at,
                                     std::uint64_t end) noexcept {
    return at + 2 <= end && has_byte_order_mark(bytes, at);
}

// An EXIF block as readers join it: the EXIF segment `first` (TIFF data from
// `tiff_start`, counted from its 0xFF), whose data begins with a byte-order
// mark, and each EXIF segment right after it (fill bytes between allowed,
// no other segment) whose data does not, continuing the same TIFF data.
// Expects the walk just past `first`; on `complete` it stands past the last
// part. On `needs_more` the walk is where it was and `needed` says how much.
inline block_result collect_exif_block(jpeg_walk& walk, const jpeg_segment& first,
                                       std::uint64_t tiff_start, std::vector<exif_part>& parts) {
    parts.clear();
    parts.push_back({first.marker, first.marker + tiff_start, first.end});
    if (!part_has_byte_order_mark(walk.data, first.marker + tiff_start, first.end))
        return block_result::complete;
    constexpr std::uint64_t identifier_extent = 4 + 4 + 6;
    for (;;) {
        // Most often another marker, or an EXIF segment with a header of its
        // own, follows at once: settled without a full look ahead.
        if (const std::uint64_t at = parts.back().end; walk.data.contains(at, 12)) {
            const std::uint8_t* q = walk.data.at(at);
            if (q[0] == marker_prefix && q[1] != marker_prefix && q[1] != marker_app1)
                return block_result::complete;
            if (q[0] == marker_prefix && q[1] == marker_app1 && (q[2] << 8 | q[3]) >= 10 &&
                std::memcmp(q + 4, "Exif\0\0", 6) == 0 && has_byte_order_mark(walk.data, at + 10))
                return block_result::complete;
        }
        jpeg_walk peek = walk;
        jpeg_segment seg;
        const jpeg_item item = next_jpeg_item(peek, seg);
        walk.needed = peek.needed;
        if (item == jpeg_item::needs_more) return block_result::needs_more;
        if (item != jpeg_item::segment || seg.code != marker_app1 ||
            seg.start != parts.back().end || !seg.whole(walk.size))
            return block_result::complete;
        const std::uint64_t decisive = std::min(seg.end, seg.marker + identifier_extent);
        if (!walk.data.contains(0, decisive)) {
            walk.needed = std::max(walk.needed, decisive);
            return block_result::needs_more;
        }
        const auto tiff = exif_tiff_start(walk.data, seg);
        if (!tiff) return block_result::complete;
        if (seg.marker + *tiff + 2 <= seg.end && !walk.data.contains(seg.marker + *tiff, 2)) {
            walk.needed = std::max(walk.needed, seg.marker + *tiff + 2);
            return block_result::needs_more;
        }
        if (part_has_byte_order_mark(walk.data, seg.marker + *tiff, seg.end))
            return block_result::complete;
        parts.push_back({seg.marker, seg.marker + *tiff, seg.end});
        walk = peek;
    }
}

// The TIFF data of a block held in `data`: a view of it for one part, else
// the parts joined into `joined`.
inline byte_view exif_block_bytes(byte_view data, std::span<const exif_part> parts,
                                  std::vector<std::uint8_t>& joined) {
    if (parts.size() == 1) return data.sub(parts[0].tiff, parts[0].end - parts[0].tiff);
    joined.clear();
    for (const exif_part& p : parts) {
        const byte_view piece = data.sub(p.tiff, p.end - p.tiff);
        joined.insert(joined.end(), piece.data, piece.data + piece.size);
    }
    return view_of(joined);
}

// Writes joined TIFF data back over its parts in `dest`, which holds the
// stream's bytes from offset `base` on.
inline void scatter_exif_block(std::span<const std::uint8_t> joined,
                               std::span<const exif_part> parts, std::span<std::uint8_t> dest,
                               std::uint64_t base = 0) noexcept {
    std::uint64_t from = 0;
    for (const exif_part& p : parts) {
        const std::uint64_t n = p.end - p.tiff;
        if (from + n > joined.size() || p.tiff < base || p.end - base > dest.size()) return;
        if (n == 0) continue;  // a part of no TIFF bytes: `joined` may hold none at all
        std::memcpy(dest.data() + (p.tiff - base), joined.data() + from, n);
        from += n;
    }
}

// Calls `fn(parts)` for each EXIF block of the JPEG stream `jpeg` held whole
// in memory, up to the end of its image (between its scans too).
template <class Fn>
inline void for_each_exif_block(byte_view jpeg, Fn&& fn) {
    if (jpeg.size < 4 || jpeg.u8(0) != 0xFF || jpeg.u8(1) != marker_soi) return;
    jpeg_walk walk{jpeg, jpeg.size};
    walk.app1_only = true;
    jpeg_segment seg;
    std::vector<exif_part> parts;
    for (;;) {
        const jpeg_item item = next_jpeg_item(walk, seg);
        if (item == jpeg_item::standalone) continue;
        if (item == jpeg_item::start_of_scan && pass_scan(walk, seg) == scan_pass::next_marker)
            continue;
        if (item != jpeg_item::segment || !seg.whole(jpeg.size)) return;
        const auto tiff = exif_tiff_start(jpeg, seg);
        if (!tiff) continue;
        if (collect_exif_block(walk, seg, *tiff, parts) != block_result::complete) return;
        fn(std::span<const exif_part>(parts));
    }
}

// The TIFF data of the first EXIF segment before the first scan, as a
// reader takes it, or nullopt; `needed` the bytes the answer depends on.
std::optional<byte_view> jpeg_find_exif(byte_view data, std::uint64_t& needed) noexcept;
std::optional<byte_view> jpeg_find_exif(byte_view data) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_JPEG_SEGMENTS_H
