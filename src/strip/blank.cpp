// The blanking of levels 1 and 2, built on the reader's-eye walk: the
// targets are removed from every directory the walk reaches, and the result
// is walked again to prove none is left.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "jpeg/segments.h"
#include "strip/strip.h"
#include "tiff/exif_walk.h"
#include "tiff/maker_notes.h"
#include "tiff/tiff.h"

namespace photometa {

namespace {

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

// What one blanking uses besides the walk, kept per thread and per depth of
// embedded JPEGs, as the walk's state is.
struct blank_state {
    std::vector<std::uint32_t> rewritten;
    std::vector<std::uint32_t> cleared;
    std::vector<std::uint8_t> dropped;  // per entry of the rewritten tables
    zero_plan zero;
};

blank_state& blank_state_at(int depth) noexcept {
    thread_local blank_state states[max_jpeg_depth + 2];
    return states[depth < 0 ? 0 : depth > max_jpeg_depth + 1 ? max_jpeg_depth + 1 : depth];
}

void add_values(zero_plan& zero, const ifd_entry& e) {
    const std::uint64_t unit = exif_type_size(e.type);
    const std::uint64_t bytes = std::uint64_t{e.count} * unit;
    if (bytes > 4) zero.add(e.value, bytes);
}

// Rewrites a table in place without the entries `dropped` marks (one flag
// an entry): the kept entries move up in order, the link follows them, zeros
// fill the rest.
void compact_table(std::span<std::uint8_t> tiff, bool big_endian, const walked_ifd& d,
                   std::span<const std::uint8_t> dropped) noexcept {
    std::uint8_t* table = tiff.data() + d.offset + 2;
    std::uint16_t kept = 0;
    for (std::uint16_t i = 0; i < d.count; ++i) {
        std::uint8_t* entry = table + entry_size * i;
        if (dropped[i] != 0) continue;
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
    blank_state& s = blank_state_at(depth);
    const exif_walk_result& w = walk_at(view_of(tiff), depth);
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
    // Decided on the bytes as they came: IFD0's Make, a maker note's content.
    const std::string make(ifd0_make(w.tiff));
    const auto target = [&](const ifd_entry& e) { return is_entry_target(w.tiff, e, level, make); };
    for (std::uint32_t i = 0; i < w.directories.size(); ++i) {
        const walked_ifd& d = w.directories[i];
        if (d.roles == role_gps) {
            cleared.push_back(i);
            continue;
        }
        const ifd_table table = d.table(w.tiff);
        for (std::uint32_t k = 0; k < table.count; ++k) {
            if (target(table.entry(k))) {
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
                if (e.tag != tag_gps_ifd && target(e)) add_values(zero, e);
            }
        }
        // Which entries go is decided before any byte changes: a maker note
        // is judged by its content.
        std::vector<std::uint8_t>& dropped = s.dropped;
        dropped.clear();
        for (const std::uint32_t i : rewritten) {
            const ifd_table table = w.directories[i].table(w.tiff);
            for (std::uint32_t k = 0; k < table.count; ++k)
                dropped.push_back(target(table.entry(k)) ? 1 : 0);
        }
        zero.apply(tiff);
        std::size_t first = 0;
        for (const std::uint32_t i : rewritten) {
            const walked_ifd& d = w.directories[i];
            compact_table(tiff, w.tiff.big_endian, d, std::span(dropped).subspan(first, d.count));
            first += d.count;
        }
    }
    // The streams were found before any change: the bytes they name are the
    // same, and deeper walks use the next depth's state.
    for (const walked_jpeg& j : w.jpegs)
        acted |= blank_jpeg(tiff.subspan(j.offset, j.length), level, depth + 1);
    return acted;
}

}  // namespace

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
