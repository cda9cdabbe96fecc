// The reader's-eye walk of EXIF data and the blanking of levels 1 and 2
// built on it. The walk is deliberately more liberal than any one reader:
// a strip that cleans what it finds, and proves afterwards that it finds
// nothing, leaves nothing for a reader either.
#include "exif_walk.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "jpeg_segments.h"

namespace photometa {

namespace {

inline constexpr std::uint16_t mark_big_endian = 0x4D4D;     // "MM"
inline constexpr std::uint16_t mark_little_endian = 0x4949;  // "II"
inline constexpr std::uint16_t tiff_magic = 42;
inline constexpr std::uint16_t type_ifd = 13;
// Thumbnails of thumbnails: deeper than this, EXIF is cleared whole.
inline constexpr int max_jpeg_depth = 3;

// A directory offset to visit, with the role it is named in.
struct pending_ifd {
    std::uint32_t offset;
    std::uint8_t role;
    std::uint16_t chain_index;
    std::uint32_t named_by;
};

constexpr std::uint8_t linking_roles = role_ifd0 | role_chained | role_sub_ifd;

// Directory offsets already met: a few are searched in place, many through a map.
struct seen_offsets {
    static constexpr std::size_t linear_up_to = 32;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> few;  // offset, directory or refused
    std::unordered_map<std::uint32_t, std::uint32_t> many;

    static constexpr std::uint32_t refused = UINT32_MAX;

    void clear() noexcept {
        few.clear();
        many.clear();
    }

    [[nodiscard]] std::optional<std::uint32_t> find(std::uint32_t offset) const {
        if (many.empty()) {
            for (const auto& [o, i] : few)
                if (o == offset) return i;
            return std::nullopt;
        }
        const auto it = many.find(offset);
        if (it == many.end()) return std::nullopt;
        return it->second;
    }
    void add(std::uint32_t offset, std::uint32_t index) {
        if (many.empty() && few.size() < linear_up_to) {
            few.emplace_back(offset, index);
            return;
        }
        if (many.empty()) many.insert(few.begin(), few.end());
        many.emplace(offset, index);
    }
};

std::uint32_t entry_number(const ifd_entry& e, bool big_endian) noexcept {
    if (e.type == type_short) return read16(e.value_field(), big_endian);
    return e.value;
}

// The offsets a SubIFDs entry names: its value field for one, the values
// it points to for more (those outside the data are left out).
void queue_sub_ifds(byte_view tiff, bool big_endian, const ifd_entry& e, std::uint32_t from,
                    std::vector<pending_ifd>& queue, std::uint64_t& budget) {
    if (e.count == 0) return;
    if (e.count == 1 || (e.type == type_short && e.count == 2)) {
        if (e.type == type_short) {
            for (std::uint32_t i = 0; i < e.count; ++i)
                queue.push_back(
                    {read16(e.value_field() + 2 * i, big_endian), role_sub_ifd, 0, from});
        } else {
            queue.push_back({e.value, role_sub_ifd, 0, from});
        }
        return;
    }
    const std::uint64_t width = e.type == type_short ? 2 : 4;
    const std::uint64_t n = std::min<std::uint64_t>(e.count, budget);
    budget -= n;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t at = std::uint64_t{e.value} + width * i;
        if (!tiff.contains(at, width)) break;
        queue.push_back({width == 2 ? tiff.u16(at, big_endian) : tiff.u32(at, big_endian),
                         role_sub_ifd, 0, from});
    }
}

// The JPEG streams a directory names: 0x0201 with 0x0202, or one strip
// that starts with a JPEG start of image.
void note_jpegs(byte_view tiff, const walked_ifd& d, std::uint32_t index, bool big_endian,
                std::vector<walked_jpeg>& jpegs) {
    const ifd_table table = d.table({tiff, big_endian});
    std::optional<std::uint32_t> jpeg_at, jpeg_len, strip_at, strip_len;
    for (std::uint32_t i = 0; i < table.count; ++i) {
        const ifd_entry e = table.entry(i);
        if (e.count != 1) continue;
        const std::uint32_t v = entry_number(e, big_endian);
        switch (e.tag) {
            case tag_jpeg_offset: jpeg_at = v; break;
            case tag_jpeg_length: jpeg_len = v; break;
            case tag_strip_offsets: strip_at = v; break;
            case tag_strip_byte_counts: strip_len = v; break;
            default: break;
        }
    }
    const auto add = [&](std::uint32_t at, std::optional<std::uint32_t> len) {
        if (at >= tiff.size || tiff.u8(at) != 0xFF || tiff.u8(std::uint64_t{at} + 1) != 0xD8)
            return;
        const std::uint64_t room = tiff.size - at;
        jpegs.push_back({index, at, len ? std::min<std::uint64_t>(*len, room) : room});
    };
    if (jpeg_at) add(*jpeg_at, jpeg_len);
    if (strip_at && strip_at != jpeg_at) add(*strip_at, strip_len);
}

// Ranges to zero, minus the tables that stay: gathered, then zeroed once.
struct zero_plan {
    std::uint64_t size = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;  // sorted
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;

    void reset(std::uint64_t n) noexcept {
        size = n;
        kept.clear();
        ranges.clear();
    }
    void add(std::uint64_t off, std::uint64_t len) {
        std::uint64_t begin = std::max<std::uint64_t>(off, 8);  // the header stays
        const std::uint64_t end = std::min(off + len, size);    // off < 2^32, len < 2^36
        if (begin >= end) return;
        auto it = std::upper_bound(kept.begin(), kept.end(), std::make_pair(begin, UINT64_MAX));
        if (it != kept.begin()) --it;
        for (; it != kept.end() && it->first < end; ++it) {
            if (it->second <= begin) continue;
            if (begin < it->first) ranges.emplace_back(begin, it->first);
            begin = std::max(begin, it->second);
        }
        if (begin < end) ranges.emplace_back(begin, end);
    }
    void apply(std::span<std::uint8_t> tiff) const noexcept {
        for (const auto& [b, e] : ranges) std::memset(tiff.data() + b, 0, e - b);
    }
};

// What one walk and one blanking use, kept per thread and per depth of
// embedded JPEGs, so that a stream of small EXIF segments allocates nothing
// after the first.
struct walk_state {
    exif_walk_result w;
    std::vector<pending_ifd> queue;
    std::vector<bool> linked;  // per directory: its link was followed
    seen_offsets seen;
    std::vector<std::uint32_t> rewritten;
    std::vector<std::uint32_t> cleared;
    zero_plan zero;
};

walk_state& state_at(int depth) noexcept {
    thread_local walk_state states[max_jpeg_depth + 2];
    return states[depth < 0 ? 0 : depth > max_jpeg_depth + 1 ? max_jpeg_depth + 1 : depth];
}

void walk_into(byte_view tiff, exif_walk_result& r, walk_state& s) {
    r.directories.clear();
    r.named.clear();
    r.jpegs.clear();
    r.over_budget = false;
    r.has_header = false;
    if (tiff.size < 8) return;
    const std::uint16_t mark = tiff.u16(0, true);
    const bool big_endian = mark == mark_big_endian;
    if (mark != mark_big_endian && mark != mark_little_endian &&
        tiff.u16(2, big_endian) != tiff_magic)
        return;
    r.has_header = true;
    r.tiff = {tiff, big_endian};

    // Entries and directories read: twice what the data could hold unshared.
    std::uint64_t budget = 4096 + 2 * (tiff.size / entry_size);
    seen_offsets& seen = s.seen;
    seen.clear();
    std::vector<pending_ifd>& queue = s.queue;
    queue.assign(1, {tiff.u32(4, big_endian), role_ifd0, 0, UINT32_MAX});
    std::vector<bool>& linked = s.linked;
    linked.clear();
    const auto follow_link = [&](std::uint32_t index) {
        const walked_ifd& d = r.directories[index];
        if (linked[index] || (d.roles & linking_roles) == 0) return;
        linked[index] = true;
        if (!tiff.contains(d.end(), 4)) return;
        const std::uint32_t next = tiff.u32(d.end(), big_endian);
        if (next == 0) return;
        const bool in_main_chain = (d.roles & role_ifd0) != 0 || d.chain_index > 0;
        queue.push_back({next, role_chained,
                         static_cast<std::uint16_t>(in_main_chain ? d.chain_index + 1 : 0), index});
    };
    while (!queue.empty()) {
        const pending_ifd p = queue.back();
        queue.pop_back();
        r.named.push_back(p.offset);
        if (budget == 0) {
            r.over_budget = true;
            break;
        }
        --budget;
        if (const auto known = seen.find(p.offset)) {
            if (*known == seen_offsets::refused) continue;
            r.directories[*known].roles |= p.role;
            follow_link(*known);
            continue;
        }
        const auto count = ifd_entry_count(tiff, big_endian, p.offset);
        if (!count) {
            seen.add(p.offset, seen_offsets::refused);
            continue;
        }
        if (*count > budget) {
            r.over_budget = true;
            break;
        }
        budget -= *count;
        const auto index = static_cast<std::uint32_t>(r.directories.size());
        seen.add(p.offset, index);
        r.directories.push_back({p.offset, *count, p.role, p.chain_index, p.named_by});
        linked.push_back(false);
        const walked_ifd d = r.directories.back();
        const ifd_table table = d.table(r.tiff);
        for (std::uint32_t i = 0; i < table.count; ++i) {
            const ifd_entry e = table.entry(i);
            switch (e.tag) {
                case tag_exif_ifd: queue.push_back({e.value, role_exif, 0, index}); break;
                case tag_gps_ifd: queue.push_back({e.value, role_gps, 0, index}); break;
                case tag_interop_ifd: queue.push_back({e.value, role_interop, 0, index}); break;
                case tag_sub_ifds: queue_sub_ifds(tiff, big_endian, e, index, queue, budget); break;
                default: break;
            }
        }
        note_jpegs(tiff, d, index, big_endian, r.jpegs);
        follow_link(index);
    }
    std::sort(r.named.begin(), r.named.end());
    r.named.erase(std::unique(r.named.begin(), r.named.end()), r.named.end());
}

bool is_device_tag(std::uint16_t tag) noexcept {
    switch (tag) {
        case tag_make:
        case tag_model:
        case tag_software:
        case tag_camera_owner_name:
        case tag_body_serial_number:
        case tag_lens_serial_number:
        case tag_maker_note: return true;
        default: return false;
    }
}

// Calls `fn(parts)` for each EXIF block of the JPEG stream `jpeg` held whole
// in memory, up to its first scan.
template <class Fn>
void for_each_exif_block(byte_view jpeg, Fn&& fn) {
    if (jpeg.size < 4 || jpeg.u8(0) != 0xFF || jpeg.u8(1) != marker_soi) return;
    jpeg_walk walk{jpeg, jpeg.size};
    walk.app1_only = true;
    jpeg_segment seg;
    std::vector<exif_part> parts;
    for (;;) {
        const jpeg_item item = next_jpeg_item(walk, seg);
        if (item == jpeg_item::standalone) continue;
        if (item != jpeg_item::segment || !seg.whole(jpeg.size)) return;
        const auto tiff = exif_tiff_start(jpeg, seg);
        if (!tiff) continue;
        if (collect_exif_block(walk, seg, *tiff, parts) != block_result::complete) return;
        fn(std::span<const exif_part>(parts));
    }
}

bool has_targets_at(byte_view tiff, int level, int depth);

// Whether an embedded JPEG's EXIF holds the level's targets; deeper than
// the bound, any readable EXIF counts.
bool jpeg_has_targets(byte_view jpeg, int level, int depth) {
    bool found = false;
    std::vector<std::uint8_t> joined;
    for_each_exif_block(jpeg, [&](std::span<const exif_part> parts) {
        if (found) return;
        const byte_view block = exif_block_bytes(jpeg, parts, joined);
        if (depth > max_jpeg_depth) {
            walk_state& s = state_at(depth);
            walk_into(block, s.w, s);
            found = s.w.has_header;
        } else {
            found = has_targets_at(block, level, depth);
        }
    });
    return found;
}

bool has_targets_at(byte_view tiff, int level, int depth) {
    walk_state& s = state_at(depth);
    exif_walk_result& w = s.w;
    walk_into(tiff, w, s);
    if (!w.has_header) return false;
    if (w.over_budget) return true;
    for (const walked_ifd& d : w.directories) {
        if ((d.roles & role_gps) != 0) return true;
        const ifd_table table = d.table(w.tiff);
        for (std::uint32_t i = 0; i < table.count; ++i)
            if (is_level_target(table.tag(i), level)) return true;
    }
    for (const walked_jpeg& j : w.jpegs)  // deeper walks use the next depth's state
        if (jpeg_has_targets(tiff.sub(j.offset, j.length), level, depth + 1)) return true;
    return false;
}

void add_values(zero_plan& zero, const ifd_entry& e) {
    const std::uint64_t unit = e.type == type_ifd ? 4 : tiff_type_size(e.type);
    const std::uint64_t bytes = std::uint64_t{e.count} * unit;
    if (bytes > 4) zero.add(e.value, bytes);
}

// Rewrites a table in place without the level's targets: the kept entries
// move up in order, the link follows them, zeros fill the rest.
void compact_table(std::span<std::uint8_t> tiff, bool big_endian, const walked_ifd& d,
                   int level) noexcept {
    std::uint8_t* table = tiff.data() + d.offset + 2;
    std::uint16_t kept = 0;
    for (std::uint16_t i = 0; i < d.count; ++i) {
        std::uint8_t* entry = table + entry_size * i;
        if (is_level_target(read16(entry, big_endian), level)) continue;
        if (kept != i) std::memmove(table + entry_size * kept, entry, entry_size);
        ++kept;
    }
    if (kept == d.count) return;
    std::uint8_t* count_field = tiff.data() + d.offset;
    count_field[big_endian ? 0 : 1] = static_cast<std::uint8_t>(kept >> 8);
    count_field[big_endian ? 1 : 0] = static_cast<std::uint8_t>(kept & 0xFF);
    const std::uint64_t old_end = d.end();
    const std::uint64_t new_end = std::uint64_t{d.offset} + 2 + entry_size * kept;
    const std::uint64_t link = std::min<std::uint64_t>(4, tiff.size() - old_end);
    std::memmove(tiff.data() + new_end, tiff.data() + old_end, link);
    std::memset(tiff.data() + new_end + link, 0, old_end - new_end);
}

void clear(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) std::memset(bytes.data(), 0, bytes.size());
}

bool blank_at(std::span<std::uint8_t> tiff, int level, int depth);

// Cleans the EXIF blocks of a JPEG held in `jpeg`, in place; whether any
// block was changed.
bool blank_jpeg(std::span<std::uint8_t> jpeg, int level, int depth) {
    bool acted = false;
    std::vector<std::uint8_t> joined;
    for_each_exif_block(view_of(jpeg), [&](std::span<const exif_part> parts) {
        if (depth > max_jpeg_depth) {
            for (const exif_part& p : parts) clear(jpeg.subspan(p.tiff, p.end - p.tiff));
            acted = true;
            return;
        }
        if (parts.size() == 1) {
            acted |=
                blank_at(jpeg.subspan(parts[0].tiff, parts[0].end - parts[0].tiff), level, depth);
            return;
        }
        exif_block_bytes(view_of(jpeg), parts, joined);
        if (blank_at(joined, level, depth)) {
            scatter_exif_block(joined, parts, jpeg);
            acted = true;
        }
    });
    return acted;
}

// Whether rewriting table `d` could change how another directory reads:
// it starts in the header, overlaps another table, or another directory
// is named inside it (its count there, or the link that moves).
bool unsafe_to_rewrite(const exif_walk_result& w, const walked_ifd& d) {
    if (d.offset < 8) return true;
    const std::uint64_t from = d.offset > 0 ? d.offset - 1u : 0;
    const std::uint64_t to = d.end() + 4;
    for (auto it = std::lower_bound(w.named.begin(), w.named.end(), from);
         it != w.named.end() && *it < to; ++it) {
        if (*it != d.offset) return true;
    }
    for (const walked_ifd& o : w.directories) {
        if (o.offset == d.offset) continue;
        if (o.offset < to && o.end() + 4 > d.offset) return true;
    }
    return false;
}

// Removes the level's targets from the directories the walk reaches in
// `tiff`, and from the JPEGs they name; whether it found any to act on.
bool blank_at(std::span<std::uint8_t> tiff, int level, int depth) {
    walk_state& s = state_at(depth);
    const exif_walk_result& w = s.w;
    walk_into(view_of(tiff), s.w, s);
    if (!w.has_header) return false;
    if (w.over_budget) {
        clear(tiff);
        return true;
    }
    std::vector<std::uint32_t>& rewritten = s.rewritten;
    // Directories reached only through GPS pointers: cleared with their values.
    std::vector<std::uint32_t>& cleared = s.cleared;
    rewritten.clear();
    cleared.clear();
    for (std::uint32_t i = 0; i < w.directories.size(); ++i) {
        const walked_ifd& d = w.directories[i];
        if (d.roles == role_gps) {
            cleared.push_back(i);
            continue;
        }
        const ifd_table table = d.table(w.tiff);
        for (std::uint32_t k = 0; k < table.count; ++k) {
            if (is_level_target(table.tag(k), level)) {
                rewritten.push_back(i);
                break;
            }
        }
    }
    bool acted = !rewritten.empty() || !cleared.empty();
    for (const std::uint32_t i : rewritten) {
        if (unsafe_to_rewrite(w, w.directories[i])) {
            clear(tiff);
            return true;
        }
    }
    if (acted) {
        zero_plan& zero = s.zero;
        zero.reset(tiff.size());
        for (const walked_ifd& d : w.directories) {
            if (d.roles != role_gps) zero.kept.emplace_back(d.offset, d.end());
        }
        std::sort(zero.kept.begin(), zero.kept.end());
        for (const std::uint32_t i : cleared) {
            const walked_ifd& d = w.directories[i];
            const ifd_table table = d.table(w.tiff);
            for (std::uint32_t k = 0; k < table.count; ++k) add_values(zero, table.entry(k));
            zero.add(d.offset, 2 + entry_size * d.count + 4);
        }
        for (const std::uint32_t i : rewritten) {
            const ifd_table table = w.directories[i].table(w.tiff);
            for (std::uint32_t k = 0; k < table.count; ++k) {
                const ifd_entry e = table.entry(k);
                if (is_level_target(e.tag, level) && e.tag != tag_gps_ifd) add_values(zero, e);
            }
        }
        zero.apply(tiff);
        for (const std::uint32_t i : rewritten)
            compact_table(tiff, w.tiff.big_endian, w.directories[i], level);
    }
    // The streams were found before any change: the bytes they name are the
    // same, and deeper walks use the next depth's state.
    for (const walked_jpeg& j : w.jpegs)
        acted |= blank_jpeg(tiff.subspan(j.offset, j.length), level, depth + 1);
    return acted;
}

}  // namespace

exif_walk_result walk_exif(byte_view tiff) {
    exif_walk_result r;
    walk_state s;
    walk_into(tiff, r, s);
    return r;
}

bool is_level_target(std::uint16_t tag, int level) noexcept {
    if (level != 1 && level != 2) return false;
    if (tag == tag_gps_ifd) return true;
    return level == 2 && is_device_tag(tag);
}

bool exif_has_targets(byte_view tiff, int level) {
    return has_targets_at(tiff, level, 0);
}

bool blank_exif_tiff(std::span<std::uint8_t> tiff, int level) noexcept {
    try {
        // Nothing acted on: the walk found no target, so there is none to prove gone.
        if (blank_at(tiff, level, 0) && has_targets_at(view_of(tiff), level, 0)) clear(tiff);
        return true;
    } catch (const std::bad_alloc&) {
        clear(tiff);
        return false;
    }
}

}  // namespace photometa
