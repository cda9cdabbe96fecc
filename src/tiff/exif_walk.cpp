// The reader's-eye walk of EXIF data (the blanking of levels 1 and 2 built
// on it is strip/blank.cpp). The walk is deliberately more liberal than any one reader:
// a strip that cleans what it finds, and proves afterwards that it finds
// nothing, leaves nothing for a reader either.
#include "tiff/exif_walk.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "jpeg/segments.h"
#include "tiff/maker_notes.h"

namespace photometa {

namespace {

inline constexpr std::uint16_t mark_big_endian = 0x4D4D;     // "MM"
inline constexpr std::uint16_t mark_little_endian = 0x4949;  // "II"
inline constexpr std::uint16_t tiff_magic = 42;

// A directory offset to visit, with the role it is named in.
struct pending_ifd {
    std::uint32_t offset;
    std::uint8_t role;
    std::uint16_t chain_index;
    std::uint32_t named_by;

    pending_ifd(std::uint32_t at, std::uint8_t as, std::uint16_t chain, std::uint32_t by) noexcept
        : offset(at), role(as), chain_index(chain), named_by(by) {}
};

constexpr std::uint8_t linking_roles = role_ifd0 | role_chained | role_sub_ifd;
constexpr std::uint16_t zero_chain = 0;  // not in the main chain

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
                    std::vector<pending_ifd>& queue, std::vector<std::uint32_t>& named,
                    std::uint64_t& budget, std::uint64_t& unreadable_budget) {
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
    // A damaged count can name the whole data as offsets: those where no
    // directory can stand are noted as named and charged to a bound of their
    // own, room for a few such arrays, so that one does not run the walk into
    // its bound (which would clear the block whole).
    const std::uint64_t width = e.type == type_short ? 2 : 4;
    for (std::uint64_t i = 0; i < e.count && budget > 0; ++i) {
        const std::uint64_t at = std::uint64_t{e.value} + width * i;
        if (!tiff.contains(at, width)) break;
        const std::uint32_t offset =
            width == 2 ? tiff.u16(at, big_endian) : tiff.u32(at, big_endian);
        if (!ifd_entry_count(tiff, big_endian, offset)) {
            named.push_back(offset);
            if (--unreadable_budget == 0) budget = 0;
            continue;
        }
        --budget;
        queue.emplace_back(offset, role_sub_ifd, zero_chain, from);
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

// What one walk uses, kept per thread and per depth of
// embedded JPEGs, so that a stream of small EXIF segments allocates nothing
// after the first.
struct walk_state {
    exif_walk_result w;
    std::vector<pending_ifd> queue;
    std::vector<bool> linked;  // per directory: its link was followed
    seen_offsets seen;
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
    // SubIFD offsets where no directory can stand: two arrays over the whole data.
    std::uint64_t unreadable_budget = 4096 + tiff.size;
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
        if (budget == 0) {
            r.named.push_back(p.offset);
            r.over_budget = true;
            break;
        }
        --budget;
        // An offset met before is named already: a directory named thousands
        // of times is noted once.
        if (const auto known = seen.find(p.offset)) {
            if (*known == seen_offsets::refused) continue;
            r.directories[*known].roles |= p.role;
            follow_link(*known);
            continue;
        }
        r.named.push_back(p.offset);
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
                // Built in place: a pending entry built apart and copied in
                // stalls on its narrow fields, thousands of times in a
                // directory of pointers.
                case tag_exif_ifd: queue.emplace_back(e.value, role_exif, zero_chain, index); break;
                case tag_gps_ifd: queue.emplace_back(e.value, role_gps, zero_chain, index); break;
                case tag_interop_ifd:
                    queue.emplace_back(e.value, role_interop, zero_chain, index);
                    break;
                case tag_sub_ifds:
                    queue_sub_ifds(tiff, big_endian, e, index, queue, r.named, budget,
                                   unreadable_budget);
                    break;
                default: break;
            }
        }
        note_jpegs(tiff, d, index, big_endian, r.jpegs);
        follow_link(index);
    }
    std::sort(r.named.begin(), r.named.end());
    r.named.erase(std::unique(r.named.begin(), r.named.end()), r.named.end());
}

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

}  // namespace

bool is_entry_target(const tiff_view& tiff, const ifd_entry& e, int level,
                     std::string_view make) noexcept {
    if (is_level_target(e.tag, level)) return true;
    return level == strip_gps && e.tag == tag_maker_note &&
           maker_note_holds_location(tiff, e, make);
}

const exif_walk_result& walk_at(byte_view tiff, int depth) {
    walk_state& s = state_at(depth);
    walk_into(tiff, s.w, s);
    return s.w;
}

bool has_targets_at(byte_view tiff, int level, int depth) {
    walk_state& s = state_at(depth);
    exif_walk_result& w = s.w;
    walk_into(tiff, w, s);
    if (!w.has_header) return false;
    if (w.over_budget) return true;
    const std::string_view make = ifd0_make(w.tiff);
    for (const walked_ifd& d : w.directories) {
        if ((d.roles & role_gps) != 0) return true;
        const ifd_table table = d.table(w.tiff);
        for (std::uint32_t i = 0; i < table.count; ++i)
            if (is_entry_target(w.tiff, table.entry(i), level, make)) return true;
    }
    for (const walked_jpeg& j : w.jpegs)  // deeper walks use the next depth's state
        if (jpeg_has_targets(tiff.sub(j.offset, j.length), level, depth + 1)) return true;
    return false;
}

exif_walk_result walk_exif(byte_view tiff) {
    exif_walk_result r;
    walk_state s;
    walk_into(tiff, r, s);
    return r;
}

bool exif_has_targets(byte_view tiff, int level) {
    return has_targets_at(tiff, level, 0);
}

}  // namespace photometa
