// The JPEG stripper: copies the marker stream, leaving EXIF segments out
// (level 0) or writing them back with the GPS directory and, at level 2, the
// device names removed from IFD0. Everything from the first scan on is copied
// verbatim.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "jpeg_segments.h"

namespace photometa {

namespace {

// The bytes a blanking pass zeroes, gathered from the segment as it came and
// zeroed once at the end, each byte once however many entries name it.
struct zero_ranges {
    std::uint64_t size;  // of the TIFF data
    // The tables that are rewritten, not zeroed, sorted; the TIFF header is
    // never touched either.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> tables;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;

    std::uint64_t last_begin = 0, last_end = 0;  // the range added last, clipped

    // [off, off + len) clipped to the TIFF data, minus the protected bytes. A
    // range the same as the one before (entries naming the same value) is
    // added once.
    void add(std::uint64_t off, std::uint64_t len) {
        std::uint64_t begin = std::max<std::uint64_t>(off, 8);
        const std::uint64_t end = std::min(off + len, size);  // off < 2^32, len < 2^36: no wrap
        if (begin >= end || (begin == last_begin && end == last_end)) return;
        last_begin = begin;
        last_end = end;
        for (const auto& [table_begin, table_end] : tables) {
            if (table_end <= begin) continue;
            if (table_begin >= end) break;
            if (begin < table_begin) put(begin, table_begin);
            begin = std::max(begin, table_end);
        }
        if (begin < end) put(begin, end);
    }

    // Only the union counts: a range that starts inside the last one extends it.
    void put(std::uint64_t begin, std::uint64_t end) {
        if (!ranges.empty() && begin >= ranges.back().first && begin <= ranges.back().second) {
            ranges.back().second = std::max(ranges.back().second, end);
        } else {
            ranges.emplace_back(begin, end);
        }
    }
};

void zero_merged(std::span<std::uint8_t> tiff, zero_ranges& zero) noexcept {
    auto& r = zero.ranges;
    std::sort(r.begin(), r.end());
    std::uint64_t done = 0;  // everything below is zeroed already
    for (const auto& [begin, end] : r) {
        const std::uint64_t from = std::max(begin, done);
        if (from < end) std::memset(tiff.data() + from, 0, end - from);
        done = std::max(done, end);
    }
}

constexpr std::uint16_t last_gps_tag = 0x001F;

// The GPS directory at `dir_offset` and the values it points to. A directory
// holding any tag outside the GPS range is left alone: some files point
// their GPS pointer at the Exif sub-directory, which must survive.
void add_gps_directory(const tiff_view& view, std::uint32_t dir_offset, zero_ranges& zero) {
    const auto table = ifd_table_at(view, dir_offset);
    if (!table) return;
    for (std::uint32_t i = 0; i < table->count; ++i) {
        if (table->tag(i) > last_gps_tag) return;
    }
    for (std::uint32_t i = 0; i < table->count; ++i) {
        const ifd_entry e = table->entry(i);
        const std::uint64_t bytes = std::uint64_t{e.count} * tiff_type_size(e.type);
        if (bytes > 4) zero.add(e.value, bytes);
    }
    zero.add(dir_offset, 2 + entry_size * table->count + 4);
}

// For each position, how many entries there and 12, 24, ... bytes before it
// have a tag `pick` chooses: how many a directory holds is then one
// subtraction, whatever its length.
template <bool (*Pick)(std::uint16_t)>
struct tag_counts {
    position_classes at;
    std::unique_ptr<std::uint32_t[]> count;
    bool indexed[position_classes::classes] = {};

    explicit tag_counts(std::uint64_t size) noexcept
        : at(size), count(new (std::nothrow) std::uint32_t[at.slots()]) {}

    // Of the `n` entries from `first` (n >= 1), those picked.
    std::uint32_t in(const tiff_view& view, std::uint64_t first, std::uint32_t n) noexcept {
        const std::uint64_t c = first % entry_size;
        if (!indexed[c]) {
            indexed[c] = true;
            for (std::uint64_t p = c; p < at.positions; p += entry_size) {
                const std::uint32_t here = Pick(read16(view.bytes.at(p), view.big_endian)) ? 1 : 0;
                count[at.slot(p)] = here + (p >= entry_size ? count[at.slot(p - entry_size)] : 0);
            }
        }
        const std::uint64_t last = first + entry_size * (n - 1u);
        return count[at.slot(last)] -
               (first >= entry_size ? count[at.slot(first - entry_size)] : 0);
    }
};

bool is_foreign_to_gps(std::uint16_t tag) noexcept {
    return tag > last_gps_tag;
}

bool is_gps_pointer(std::uint16_t tag) noexcept {
    return tag == tag_gps_ifd;
}

// GPS directories named at many offsets may overlap and share entries. Each
// entry's values are gathered once (a union-find over entry positions, 12
// bytes apart, leads past the entries already gathered), and whether a
// directory holds a tag outside the GPS range is read off a running count,
// so the cost stays linear in the TIFF data however the directories lie.
struct gps_entry_index {
    tag_counts<is_foreign_to_gps> foreign;
    std::unique_ptr<std::uint64_t[]> next;  // the first entry at or after p not gathered yet
    bool opened[position_classes::classes] = {};

    explicit gps_entry_index(const tiff_view& view) noexcept
        : foreign(view.bytes.size), next(new (std::nothrow) std::uint64_t[foreign.at.slots()]) {}
    [[nodiscard]] bool ready() const noexcept { return foreign.count && next; }

    std::uint64_t first_open(std::uint64_t p) noexcept {
        const position_classes& at = foreign.at;
        if (!opened[p % entry_size]) {
            opened[p % entry_size] = true;
            for (std::uint64_t q = p % entry_size; q < at.positions; q += entry_size)
                next[at.slot(q)] = q;
        }
        while (p < at.positions && next[at.slot(p)] != p) {
            const std::uint64_t q = next[at.slot(p)];
            if (q < at.positions && next[at.slot(q)] != q) next[at.slot(p)] = next[at.slot(q)];
            p = next[at.slot(p)];
        }
        return p;
    }

    void add_directory(const tiff_view& view, std::uint32_t dir_offset, zero_ranges& zero) {
        const auto table = ifd_table_at(view, dir_offset);
        if (!table) return;
        const std::uint64_t first = std::uint64_t{dir_offset} + 2;
        if (table->count > 0) {
            if (foreign.in(view, first, table->count) != 0) return;
            const std::uint64_t last = first + entry_size * (table->count - 1u);
            for (std::uint64_t p = first_open(first); p <= last; p = first_open(p)) {
                const ifd_table one{view.bytes.at(p), 1, view.big_endian};
                const ifd_entry e = one.entry(0);
                const std::uint64_t bytes = std::uint64_t{e.count} * tiff_type_size(e.type);
                if (bytes > 4) zero.add(e.value, bytes);
                next[foreign.at.slot(p)] = p + entry_size;
            }
        }
        zero.add(dir_offset, 2 + entry_size * table->count + 4);
    }
};

// One directory table that blanking rewrites without some of its entries:
// IFD0 and IFD1 lose their GPS pointer and, at level 2, the device names; an
// Exif sub-directory loses a GPS pointer (readers follow one there too).
struct pruned_table {
    std::uint32_t offset;
    std::uint16_t count;
    bool device_names;

    [[nodiscard]] std::uint64_t end() const noexcept {
        return std::uint64_t{offset} + 2 + entry_size * count;
    }
};

bool is_removed(std::uint16_t tag, int level, bool device_names) noexcept {
    if (tag == tag_gps_ifd) return level >= strip_gps;
    if (tag == tag_make || tag == tag_model || tag == tag_software)
        return device_names && level == strip_gps_device;
    return false;
}

// Rewrites a table in place without the removed entries: the kept ones move
// up in order, the link follows them, zeros fill the rest of the old extent.
// Nothing else moves, so every offset in the segment stays valid.
void compact_table(std::span<std::uint8_t> tiff, bool big_endian, const pruned_table& t,
                   int level) noexcept {
    std::uint8_t* table = tiff.data() + t.offset + 2;
    std::uint16_t kept = 0;
    for (std::uint16_t i = 0; i < t.count; ++i) {
        std::uint8_t* entry = table + entry_size * i;
        if (is_removed(read16(entry, big_endian), level, t.device_names)) continue;
        if (kept != i) std::memmove(table + entry_size * kept, entry, entry_size);
        ++kept;
    }
    if (kept == t.count) return;
    std::uint8_t* count_field = tiff.data() + t.offset;
    count_field[big_endian ? 0 : 1] = static_cast<std::uint8_t>(kept >> 8);
    count_field[big_endian ? 1 : 0] = static_cast<std::uint8_t>(kept & 0xFF);

    const std::uint64_t old_end = t.end();
    const std::uint64_t new_end = std::uint64_t{t.offset} + 2 + entry_size * kept;
    const std::uint64_t link = std::min<std::uint64_t>(4, tiff.size() - old_end);
    std::memmove(tiff.data() + new_end, tiff.data() + old_end, link);
    std::memset(tiff.data() + new_end + link, 0, old_end - new_end);
}

// What blanking does to one EXIF segment's TIFF data: rewrite some tables,
// or clear the data whole where rewriting cannot be done safely.
struct blanking_plan {
    bool big_endian = false;
    bool clear_whole = false;
    std::vector<pruned_table> tables;  // by offset, each with an entry to remove
};

inline constexpr std::uint16_t mark_big_endian = 0x4D4D;     // "MM"
inline constexpr std::uint16_t mark_little_endian = 0x4949;  // "II"
inline constexpr std::uint16_t tiff_magic = 42;

// The plan for the TIFF data at `level`, or nullopt when the segment stays
// as it is. Readers take a TIFF header by its byte-order mark alone, so
// after "II" or "MM" the number is not checked: another one than 42 leaves
// the location data readable. Data whose tables to rewrite overlap the
// header or each other is cleared whole (rewriting one would rewrite the
// other, and perhaps make the data name another GPS directory).
std::optional<blanking_plan> plan_blanking(byte_view tiff, int level) {
    if (tiff.size < 8) return std::nullopt;
    const std::uint16_t mark = tiff.u16(0, true);
    blanking_plan plan;
    plan.big_endian = mark == mark_big_endian;  // any other mark reads as "II"
    const bool marked = mark == mark_big_endian || mark == mark_little_endian;
    if (!marked && tiff.u16(2, plan.big_endian) != tiff_magic) return std::nullopt;
    const tiff_view t{tiff, plan.big_endian};
    const std::uint32_t ifd0 = tiff.u32(4, plan.big_endian);
    const auto ifd0_table = ifd_table_at(t, ifd0);
    if (!ifd0_table) return std::nullopt;

    std::vector<pruned_table> candidates{{ifd0, ifd0_table->count, true}};
    std::vector<std::uint32_t> named;  // every directory offset named, readable or not
    const auto consider = [&](std::uint32_t offset, bool device_names) {
        named.push_back(offset);
        if (const auto n = ifd_entry_count(tiff, plan.big_endian, offset))
            candidates.push_back({offset, *n, device_names});
    };
    const std::uint64_t link = std::uint64_t{ifd0} + 2 + entry_size * ifd0_table->count;
    if (const std::uint32_t ifd1 = tiff.u32(link, plan.big_endian); ifd1 != 0) consider(ifd1, true);
    for (std::uint32_t i = 0; i < ifd0_table->count; ++i) {
        const ifd_entry e = ifd0_table->entry(i);
        if (e.tag == tag_exif_ifd) consider(e.value, false);
    }
    std::sort(named.begin(), named.end());
    std::sort(candidates.begin(), candidates.end(),
              [](const pruned_table& a, const pruned_table& b) { return a.offset < b.offset; });
    for (const pruned_table& c : candidates) {
        if (!plan.tables.empty() && plan.tables.back().offset == c.offset) {
            plan.tables.back().device_names |= c.device_names;  // one table in two roles
            continue;
        }
        plan.tables.push_back(c);
    }
    // Whether a table holds an entry to remove; the Exif sub-directories,
    // which may be many, from a running count of GPS pointers.
    std::optional<tag_counts<is_gps_pointer>> gps_pointers;
    const auto removes_any = [&](const pruned_table& c) {
        if (c.count == 0) return false;
        const std::uint64_t first = std::uint64_t{c.offset} + 2;
        if (!c.device_names) {
            if (!gps_pointers) gps_pointers.emplace(tiff.size);
            if (gps_pointers->count)
                return level >= strip_gps && gps_pointers->in(t, first, c.count) != 0;
        }
        const ifd_table table{tiff.at(first), c.count, plan.big_endian};
        for (std::uint32_t i = 0; i < c.count; ++i) {
            if (is_removed(table.tag(i), level, c.device_names)) return true;
        }
        return false;
    };
    // A table rewritten shifts the bytes of any table overlapping it, even one
    // with nothing to remove: the data would then name other directories.
    // The tables are sorted by offset, so overlaps show against the furthest
    // end before and the next offset after.
    std::vector<bool> overlaps(plan.tables.size(), false);
    std::uint64_t furthest = 0;
    for (std::size_t i = 0; i < plan.tables.size(); ++i) {
        if (i > 0 && furthest > plan.tables[i].offset) overlaps[i] = true;
        if (i + 1 < plan.tables.size() && plan.tables[i].end() > plan.tables[i + 1].offset)
            overlaps[i] = true;
        furthest = std::max(furthest, plan.tables[i].end());
    }
    // A directory named inside a table rewritten (its count there, or its
    // entries) would read differently afterwards, readable or not now.
    const auto names_inside = [&](const pruned_table& p) {
        const std::uint64_t from = p.offset > 0 ? p.offset - 1u : 0;  // a count across the start
        const std::uint64_t to = p.end() + 4;                         // the link moves too
        for (auto it = std::lower_bound(named.begin(), named.end(), from);
             it != named.end() && *it < to; ++it) {
            if (*it != p.offset) return true;
        }
        return false;
    };
    std::vector<pruned_table> pruned;
    for (std::size_t i = 0; i < plan.tables.size(); ++i) {
        if (!removes_any(plan.tables[i])) continue;
        if (plan.tables[i].offset < 8 || overlaps[i] || names_inside(plan.tables[i]))
            plan.clear_whole = true;
        pruned.push_back(plan.tables[i]);
    }
    if (pruned.empty()) return std::nullopt;
    plan.tables = std::move(pruned);
    return plan;
}

}  // namespace

bool exif_segment_changes(byte_view segment, std::uint64_t tiff_start, int level) noexcept {
    if (level == strip_all) return false;
    // Most often IFD0 itself holds what the level removes: that settles it
    // without the whole plan.
    const byte_view tiff = segment.sub(tiff_start, segment.size);
    const std::uint16_t mark = tiff.u16(0, true);
    const bool big_endian = mark == mark_big_endian;
    if (mark == mark_big_endian || mark == mark_little_endian) {
        if (const auto ifd0 = ifd_table_at({tiff, big_endian}, tiff.u32(4, big_endian))) {
            for (std::uint32_t i = 0; i < ifd0->count; ++i) {
                if (is_removed(ifd0->tag(i), level, true)) return true;
            }
        }
    }
    try {
        return plan_blanking(segment.sub(tiff_start, segment.size), level).has_value();
    } catch (const std::bad_alloc&) {
        return true;  // blanking then reports the exhausted heap
    }
}

// Expects one whole EXIF segment from its 0xFF byte, its TIFF data starting
// at `tiff_start`; leaves it the same length. A segment whose TIFF header or
// IFD0 cannot be read stays unchanged. False on an exhausted heap, with the
// segment unchanged.
bool blank_exif_segment(std::span<std::uint8_t> segment, std::uint64_t tiff_start,
                        int level) noexcept {
    if (segment.size() < tiff_start) return true;
    const std::span<std::uint8_t> tiff = segment.subspan(tiff_start);
    try {
        const auto plan = plan_blanking(view_of(tiff), level);
        if (!plan) return true;
        if (plan->clear_whole) {
            std::memset(tiff.data(), 0, tiff.size());
            return true;
        }
        const tiff_view t{view_of(tiff), plan->big_endian};
        zero_ranges zero{tiff.size(), {}, {}, 0, 0};
        for (const pruned_table& p : plan->tables) zero.tables.emplace_back(p.offset, p.end());
        std::vector<std::uint32_t> gps_directories;
        for (const pruned_table& p : plan->tables) {
            const ifd_table table{t.bytes.at(std::uint64_t{p.offset} + 2), p.count, t.big_endian};
            for (std::uint32_t i = 0; i < p.count; ++i) {
                const ifd_entry e = table.entry(i);
                if (!is_removed(e.tag, level, p.device_names)) continue;
                if (e.tag == tag_gps_ifd) {
                    gps_directories.push_back(e.value);
                } else if (e.count > 4) {
                    zero.add(e.value, e.count);
                }
            }
        }
        // Each directory once: the ranges come from the segment as it came.
        std::sort(gps_directories.begin(), gps_directories.end());
        gps_directories.erase(std::unique(gps_directories.begin(), gps_directories.end()),
                              gps_directories.end());
        constexpr std::size_t walks_before_index = 8;
        std::optional<gps_entry_index> index;
        if (gps_directories.size() > walks_before_index) index.emplace(t);
        if (index && index->ready()) {
            for (const std::uint32_t dir : gps_directories) index->add_directory(t, dir, zero);
        } else {
            for (const std::uint32_t dir : gps_directories) add_gps_directory(t, dir, zero);
        }
        zero_merged(tiff, zero);
        for (const pruned_table& p : plan->tables) compact_table(tiff, plan->big_endian, p, level);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

namespace {

// Bytes from a segment's 0xFF that decide whether it is an EXIF segment: the
// marker, the length and an identifier after at most four lead bytes.
constexpr std::uint64_t identifier_extent = 4 + 4 + 6;

// A strip in progress. The walk moves only past whole items, and kept bytes
// are written as one range when something breaks their run, so a walk that
// ran out of loaded bytes resumes where it stopped: the pass that measures
// the head (writing nothing) costs one walk however often it grows. It also
// notes where the first item that is not copied as it is begins: the strip
// proper copies everything before it as one range and walks only the rest.
struct jpeg_strip_state {
    jpeg_walk walk;
    std::uint64_t kept_from = 0;  // the run of kept bytes not yet written
    bool measuring = false;       // write nothing, note `first_write`
    std::uint64_t first_write = UINT64_MAX;
};

// Writes the run of kept bytes up to `end` and starts the next run at
// `next`; `item` is where the item that breaks the run begins.
void write_kept(jpeg_strip_state& st, output_sink& out, const jpeg_segment& item, std::uint64_t end,
                std::uint64_t next) noexcept {
    if (st.measuring) {
        st.first_write = std::min(st.first_write, item.start);
        return;
    }
    if (end > st.kept_from) sink_write_source(out, st.walk.data, st.kept_from, end - st.kept_from);
    st.kept_from = next;
}

// Runs the strip from where `st` stands: 0 when the copy ran to its end, -1
// on a malformed segment or an exhausted heap (the output then holds
// everything before the failing marker), strip_needs_more when the walk
// needs bytes beyond the loaded ones (`st.walk.needed` says how many).
int run_jpeg_strip(jpeg_strip_state& st, output_sink& out, int level) noexcept {
    jpeg_walk& walk = st.walk;
    const std::uint64_t size = walk.size;
    std::vector<std::uint8_t> segment_copy;
    jpeg_segment seg;
    for (;;) {
        switch (next_jpeg_item(walk, seg)) {
            case jpeg_item::needs_more: return strip_needs_more;
            case jpeg_item::standalone: continue;
            case jpeg_item::end_of_image:
                write_kept(st, out, seg, seg.end, seg.end);  // bytes after it are dropped
                return 0;
            case jpeg_item::start_of_scan:  // everything from the first scan on, verbatim
            case jpeg_item::no_marker: write_kept(st, out, seg, size, size); return 0;
            case jpeg_item::end_of_data:  // a single last byte is dropped
                write_kept(st, out, seg, seg.marker, seg.marker);
                return 0;
            case jpeg_item::bad_length: write_kept(st, out, seg, seg.marker, seg.marker); return -1;
            case jpeg_item::segment: break;
        }
        if (!seg.whole(size)) {
            write_kept(st, out, seg, seg.marker, seg.marker);
            return -1;
        }
        if (seg.code != marker_app1) continue;
        const std::uint64_t decisive = std::min(seg.end, seg.marker + identifier_extent);
        if (!walk.data.contains(0, decisive)) {
            walk.needed = std::max(walk.needed, decisive);
            walk.pos = seg.marker;
            return strip_needs_more;
        }
        const auto tiff = exif_tiff_start(walk.data, seg);
        if (!tiff) continue;
        if (level == strip_all) {
            // The junk and fill bytes before the segment leave with it: kept,
            // they would run into whatever follows, and the copy would be read
            // differently from the input.
            write_kept(st, out, seg, seg.start, seg.end);
            continue;
        }
        if (!walk.data.contains(0, seg.end)) {  // the segment is read from memory
            walk.needed = std::max(walk.needed, seg.end);
            walk.pos = seg.marker;
            return strip_needs_more;
        }
        const byte_view segment = walk.data.sub(seg.marker, seg.end - seg.marker);
        if (!exif_segment_changes(segment, *tiff, level)) continue;
        write_kept(st, out, seg, seg.marker, seg.end);
        if (st.measuring) continue;
        try {
            segment_copy.assign(walk.data.at(seg.marker), walk.data.at(seg.end));
        } catch (const std::bad_alloc&) {
            return -1;
        }
        if (!blank_exif_segment(segment_copy, *tiff, level)) return -1;
        sink_write(out, segment_copy);
    }
}

}  // namespace

// Expects data starting with the JPEG signature; `data` holds the first
// bytes of a file of `size` bytes. Writes the copy to `out` as it walks, so
// after a malformed segment (-1) the output holds everything up to it. The
// structure is judged against the whole size; a walk that needs bytes beyond
// `data` stops with strip_needs_more. Bytes after the end-of-image marker
// and a single last byte are dropped; fill and junk bytes between segments
// are copied as they are. `unchanged_until` (from load_jpeg_head) is where
// the walk may start, everything before it being copied as it is.
int jpeg_strip(byte_view data, std::uint64_t size, output_sink& out, int level,
               std::uint64_t& needed, std::uint64_t unchanged_until) noexcept {
    needed = 2;
    if (size < 2) return -1;
    if (data.size < 2) return strip_needs_more;
    jpeg_strip_state st{{data, size}};
    st.walk.app1_only = true;
    st.walk.pos = std::max<std::uint64_t>(2, unchanged_until);
    st.walk.needed = st.walk.pos;
    const int result = run_jpeg_strip(st, out, level);
    needed = st.walk.needed;
    return result;
}

int jpeg_strip(byte_view data, output_sink& out, int level) noexcept {
    std::uint64_t needed = 0;
    return jpeg_strip(data, data.size, out, level, needed);
}

// One measuring walk, resumed after each load: the loaded bytes only grow,
// so the items already passed stay what they were.
bool load_jpeg_head(loaded_file& file, int level, std::uint64_t& unchanged_until) noexcept {
    unchanged_until = 2;
    if (file.size < 2) return true;
    output_sink measure = discard_sink();
    jpeg_strip_state st{{file.view(), file.size}};
    st.walk.app1_only = true;
    st.measuring = true;
    for (;;) {
        st.walk.data = file.view();
        const int result = run_jpeg_strip(st, measure, level);
        if (result != strip_needs_more || file.complete()) {
            if (result == 0) unchanged_until = std::min(st.first_write, file.size);
            return true;
        }
        // Growing fourfold keeps a walk that needs the whole file from copying
        // its bytes more than a third as often again as it loads them.
        if (!load_more(file, std::max(st.walk.needed, 4 * std::uint64_t{file.len}))) return false;
    }
}

}  // namespace photometa
