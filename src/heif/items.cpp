// The HEIF item walk: the `meta` box's item information, locations, item
// data and references, and the reads of the Exif item.
#include <unistd.h>

#include <algorithm>
#include <new>

#include "heif/exif_item.h"
#include "heif/items.h"
#include "io/rw.h"

namespace photometa {

using namespace heif;

namespace {

// Only ASCII A to Z is folded, so the locale has no say in the match. The length test comes first
// and keeps b[i] in range for every i of `a`.
bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

constexpr std::string_view xmp_content_type = "application/rdf+xml";

// One infe box; false when its version is unknown or its fields run past it.
bool read_infe(byte_view data, const box& b, item& out) noexcept {
    // The reader ends where this infe ends, so an unterminated string stops there and cannot run
    // into the next box.
    field_reader r{data, b.payload(), b.end()};
    out.entry = b;
    const std::uint8_t version = r.u8();
    r.number(3);  // flags
    const auto content_type_from = [&](std::uint64_t at, std::string_view text) {
        out.content_type_at = at;
        out.content_type_len = text.size();
    };
    // Versions 0 and 1 store no item type. The content type comes right after the name, so XMP is
    // recognised by it alone and `exif` is never set on this path.
    if (version <= 1) {
        out.id = r.u16();
        out.protection = r.u16();
        out.name_at = r.pos;
        r.text();  // name
        const std::uint64_t content_at = r.pos;
        const std::string_view content_type = r.text();
        content_type_from(content_at, content_type);
        // The encoding is optional: a box that ends after the content type gives an empty string,
        // and `encoded` becomes false.
        const std::string_view encoding = r.at_end() ? std::string_view{} : r.text();
        out.xmp = equals_ignoring_case(content_type, xmp_content_type);
        out.encoded = !encoding.empty();
        return r.ok;
    }
    if (version > 3) return false;
    // Version 2 stores a 16-bit id and version 3 a 32-bit one; the fields after it have the same
    // layout in both.
    out.id = version == 2 ? r.u16() : r.u32();
    out.protection = r.u16();
    // Taken before the read, because number() moves `pos` past the field it returns.
    out.type_at = r.pos;
    out.type = r.u32();
    // The last check of `ok` in this branch: id, protection and type must be whole, while the
    // strings after them do not decide the result.
    if (!r.ok) return false;
    out.name_at = r.pos;
    r.text();  // name
    if (out.type == fourcc("mime")) {
        const std::uint64_t content_at = r.pos;
        const std::string_view content_type = r.text();
        content_type_from(content_at, content_type);
        const std::string_view encoding = r.at_end() ? std::string_view{} : r.text();
        out.xmp = equals_ignoring_case(content_type, xmp_content_type);
        out.encoded = !encoding.empty();
    }
    out.exif = out.type == fourcc("Exif");
    return true;  // a name cut short by the box's end is read to its end
}

// Calls `fn(box)` on each child of [from, parent's end); malformed when a
// child runs past its parent, over_limits past max_children_per_box.
template <class Fn>
meta_walk each_child(byte_view data, std::uint64_t from, const box& parent, Fn&& fn) {
    // The loop ends because read_box accepts no size below the 8-byte header, so `pos` grows with
    // every child and never passes the parent's end. A child of stored size 0 is refused, as are 1
    // to 7 bytes left over after the last child.
    std::uint64_t count = 0;
    for (std::uint64_t pos = from; pos < parent.end();) {
        box b;
        if (read_box(data, pos, parent.end(), false, b) != box_read::ok)
            return meta_walk::malformed;
        if (++count > max_children_per_box) return meta_walk::over_limits;
        const meta_walk got = fn(b);
        if (got != meta_walk::sound) return got;
        pos = b.end();
    }
    return meta_walk::sound;
}

meta_walk walk_iinf(byte_view data, const box& iinf, meta_layout& out) {
    std::vector<item>& items = out.items;
    field_reader r{data, iinf.payload(), iinf.end()};
    const std::uint8_t version = r.u8();
    r.number(3);
    // The stored count is only held against the limit; it does not steer the loop. A box that
    // declares 2 items and holds 3 gives 3.
    const std::uint64_t declared = r.number(version == 0 ? 2 : 4);  // every infe inside is taken
    if (!r.ok) return meta_walk::malformed;
    if (declared > max_items) return meta_walk::over_limits;
    return each_child(data, r.pos, iinf, [&](const box& b) {
        if (b.type != fourcc("infe")) {
            // A child of another type does not fail the walk; it is kept in `strays` so the caller
            // still knows where it lies.
            out.strays.push_back(b);
            return meta_walk::sound;
        }
        // Needed besides the test of `declared`, since the box may hold more infe children than it
        // declares.
        if (items.size() >= max_items) return meta_walk::over_limits;
        item it;
        if (!read_infe(data, b, it)) return meta_walk::malformed;
        items.push_back(std::move(it));
        return meta_walk::sound;
    });
}

// Width 0 means the field is not stored: number(0) consumes nothing and gives 0, so an absent
// base, offset or index reads as 0.
bool allowed_field_size(unsigned n) noexcept {
    return n == 0 || n == 4 || n == 8;
}

// One iloc entry, held until walk_meta matches it to its item by id. `sum_wrapped` covers the
// whole entry: one extent whose offset overflowed leaves every extent of that item unresolved.
struct location {
    std::uint32_t id;
    std::uint8_t method;
    std::uint16_t data_reference;
    std::vector<extent> extents;  // offsets with the base offset added, not yet resolved
    bool sum_wrapped = false;
};

meta_walk walk_iloc(byte_view data, const box& iloc, std::vector<location>& out) {
    field_reader r{data, iloc.payload(), iloc.end()};
    const std::uint8_t version = r.u8();
    r.number(3);
    if (!r.ok || version > 2) return meta_walk::malformed;
    const std::uint8_t sizes = r.u8();
    const std::uint8_t sizes2 = r.u8();
    // Two widths are packed in each byte, the first in the high half: 0x48 means 4-byte offsets
    // and 8-byte lengths.
    const unsigned offset_size = sizes >> 4;
    const unsigned length_size = sizes & 0x0F;
    const unsigned base_size = sizes2 >> 4;
    // Version 0 has no extent index, so the low half of the second byte is ignored there and each
    // index reads as 0.
    const unsigned index_size = version >= 1 ? sizes2 & 0x0Fu : 0u;
    if (!allowed_field_size(offset_size) || !allowed_field_size(length_size) ||
        !allowed_field_size(base_size) || !allowed_field_size(index_size))
        return meta_walk::malformed;
    const std::uint64_t count = version < 2 ? r.u16() : r.u32();
    if (count > max_items) return meta_walk::over_limits;
    std::uint64_t all_extents = 0;
    for (std::uint64_t i = 0; i < count && r.ok; ++i) {
        location loc{};
        loc.id = static_cast<std::uint32_t>(version < 2 ? r.u16() : r.u32());
        // The method is the low 4 bits of a 16-bit field that version 0 does not store; there it
        // is 0, an offset into the file.
        loc.method = version >= 1 ? static_cast<std::uint8_t>(r.u16() & 0x0F) : 0;
        loc.data_reference = r.u16();
        const std::uint64_t base = r.number(base_size);
        const std::uint16_t extents = r.u16();
        if (!r.ok) return meta_walk::malformed;
        // Two limits work here: one for a single item, and one for the sum over all items, so many
        // items of modest size cannot add up to an unbounded allocation.
        all_extents += extents;
        if (extents > max_extents_per_item || all_extents > max_extents)
            return meta_walk::over_limits;
        // Each extent takes at least its stored fields: a count the box cannot
        // hold is refused before anything is reserved for it.
        const std::uint64_t per_extent = index_size + offset_size + length_size;
        // With 4-byte offsets and lengths an extent takes 8 bytes, so 100 bytes left hold 12 and a
        // count of 13 is refused. When all widths are 0 there is nothing to divide by, and only
        // the limits above bound the count. The subtraction cannot wrap, as `ok` was checked and
        // `pos` is then at most `end`.
        if (per_extent > 0 && extents > (r.end - r.pos) / per_extent) return meta_walk::malformed;
        loc.extents.reserve(extents);
        for (std::uint16_t e = 0; e < extents; ++e) {
            extent x;
            x.index = r.number(index_size);
            const std::uint64_t off = r.number(offset_size);
            x.length = r.number(length_size);
            // Tests the sum before it is made, as unsigned addition wraps silently. The wrapped
            // offset is still stored, but the flag keeps walk_meta from resolving it.
            if (off > UINT64_MAX - base) loc.sum_wrapped = true;
            x.offset = base + off;
            loc.extents.push_back(x);
        }
        out.push_back(std::move(loc));
    }
    return r.ok ? meta_walk::sound : meta_walk::malformed;
}

// The references of iref, their targets in `out.targets`.
meta_walk walk_iref(byte_view data, const box& iref, meta_layout& out) {
    field_reader r{data, iref.payload(), iref.end()};
    const std::uint8_t version = r.u8();
    r.number(3);
    if (!r.ok || version > 1) return meta_walk::malformed;
    // Version 0 stores 16-bit ids and version 1 32-bit ones, for the source and the targets alike.
    const unsigned id_size = version == 0 ? 2 : 4;
    return each_child(data, r.pos, iref, [&](const box& b) {
        field_reader f{data, b.payload(), b.end()};
        // All references share the flat `targets` list. This one starts at the list's present size
        // and takes the next `count` entries, so the targets must be appended before another
        // reference is begun.
        reference ref{b, b.type, static_cast<std::uint32_t>(f.number(id_size)), out.targets.size(),
                      0, id_size};
        ref.count = f.u16();
        if (out.targets.size() + ref.count > max_references) return meta_walk::over_limits;
        // If the id or count could not be read, `count` is 0 and passes this test; the check of
        // `f.ok` after the loop then refuses the box.
        if (ref.count > (f.end - f.pos) / id_size) return meta_walk::malformed;
        for (std::size_t i = 0; i < ref.count && f.ok; ++i)
            out.targets.push_back(static_cast<std::uint32_t>(f.number(id_size)));
        if (!f.ok) return meta_walk::malformed;
        out.references.push_back(ref);
        return meta_walk::sound;
    });
}

// The associations of one ipma box.
meta_walk walk_ipma(byte_view data, const box& ipma, std::vector<association>& out) {
    field_reader r{data, ipma.payload(), ipma.end()};
    const std::uint8_t version = r.u8();
    const auto flags = static_cast<std::uint32_t>(r.number(3));
    const std::uint64_t entries = r.u32();
    if (!r.ok || version > 1) return meta_walk::malformed;
    if (entries > max_items) return meta_walk::over_limits;
    // Bit 0 of the flags selects 2-byte associations in place of 1-byte ones for the whole box.
    const bool wide = (flags & 1) != 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const auto id = static_cast<std::uint32_t>(r.number(version == 0 ? 2 : 4));
        const std::uint8_t n = r.u8();
        if (!r.ok) return meta_walk::malformed;
        if (out.size() + n > max_associations) return meta_walk::over_limits;
        for (std::uint8_t k = 0; k < n; ++k) {
            // The position of this very association is kept with its value and width, so it can be
            // found again in the file.
            const std::uint64_t at = r.pos;
            const std::uint64_t v = r.number(wide ? 2 : 1);
            // The top bit is a flag and the rest is the property index: 0x83 in one byte is index
            // 3 with the flag set, 0x8005 in two bytes is index 5 with the flag set.
            const std::uint64_t top = wide ? 0x8000 : 0x80;
            out.push_back(
                {id, static_cast<std::uint16_t>(v & (top - 1)), (v & top) != 0, wide, at});
        }
        // A read that fails inside the loop appends zero entries, at most 255 of them since the
        // count is one byte; the box is then refused, so they must not be used.
        if (!r.ok) return meta_walk::malformed;
    }
    return meta_walk::sound;
}

// iprp: ipco's children are the properties, each ipma adds associations.
meta_walk walk_iprp(byte_view data, const box& iprp, meta_layout& out) {
    bool has_ipco = false;
    return each_child(data, iprp.payload(), iprp, [&](const box& b) {
        out.iprp_children.push_back(b);
        if (b.type == fourcc("ipma")) return walk_ipma(data, b, out.associations);
        if (b.type != fourcc("ipco")) return meta_walk::sound;
        // A second ipco is refused, so `properties` lists the children of one box in stored order,
        // which is what the association indexes count through. Several ipma boxes are accepted,
        // before or after the ipco.
        if (has_ipco) return meta_walk::malformed;
        has_ipco = true;
        return each_child(data, b.payload(), b, [&](const box& p) {
            out.properties.push_back(p);
            return meta_walk::sound;
        });
    });
}

// Whether the references hold a loop (an item reaching itself).
bool has_loop(std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
    // A depth-first search with its own stack, so a long chain of references cannot exhaust the
    // call stack. The edges are sorted in place, which changes the caller's list.
    std::sort(edges.begin(), edges.end());
    std::vector<std::uint32_t> ids;
    ids.reserve(edges.size() * 2);
    for (const auto& [a, b] : edges) {
        ids.push_back(a);
        ids.push_back(b);
    }
    std::sort(ids.begin(), ids.end());
    // Ids may be sparse 32-bit values; their rank in this sorted list without duplicates serves as
    // a dense node number for the arrays below.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const auto index_of = [&](std::uint32_t id) {
        return static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
    };
    // Edges are sorted by their source: each node's edges are one run.
    std::vector<std::size_t> first(ids.size() + 1, edges.size());
    // Walking backwards lets the lowest edge of each run be written last, so `first` ends up at
    // the start of the run.
    for (std::size_t e = edges.size(); e-- > 0;) first[index_of(edges[e].first)] = e;
    // A node without edges of its own takes the start of the next node's run. For edges 1-2, 1-3
    // and 3-4 the nodes 1, 2, 3, 4 get 0, 2, 2, 3: node 2 points at an edge whose source is 3, and
    // the search closes it at once.
    for (std::size_t n = ids.size(); n-- > 0;)
        if (first[n] > first[n + 1]) first[n] = first[n + 1];
    // `open` nodes are on the current path, `done` ones are fully searched and led to no loop.
    // Skipping the done ones means each edge is followed at most once.
    enum : std::uint8_t { unseen, open, done };
    std::vector<std::uint8_t> state(ids.size(), unseen);
    std::vector<std::pair<std::size_t, std::size_t>> stack;  // node, next edge
    for (std::size_t start = 0; start < ids.size(); ++start) {
        if (state[start] != unseen) continue;
        state[start] = open;
        stack.emplace_back(start, first[start]);
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            if (next >= edges.size() || edges[next].first != ids[node]) {
                state[node] = done;
                stack.pop_back();
                continue;
            }
            // `next` is advanced before the push below, which may reallocate the stack and leave
            // `node` and `next` dangling; neither is used after it.
            const std::size_t to = index_of(edges[next++].second);
            // An edge to a node still on the path closes a loop. An item that refers to itself is
            // caught here too, as it is open while its own edges are read.
            if (state[to] == open) return true;
            if (state[to] == unseen) {
                state[to] = open;
                stack.emplace_back(to, first[to]);
            }
        }
    }
    return false;
}

}  // namespace

namespace heif {

box_read top_level_walk::at(std::uint64_t pos, box& out) noexcept {
    // With 32 bytes loaded from `pos` the longest header fits, so memory alone answers. The size
    // is compared first so that the subtraction cannot wrap.
    if (src_.data.size >= max_box_header && pos <= src_.data.size - max_box_header) {
        return read_box(src_.data, pos, src_.size, true, out);
    }
    // Covers a header near the end of the loaded bytes, a source without a descriptor and a
    // position at or past the file's end. Only a header that memory cuts short, in a file that can
    // be read, goes on to the block below.
    if (pos < src_.data.size || src_.fd < 0 || pos >= src_.size) {
        const box_read got = read_box(src_.data, pos, src_.size, true, out);
        if (got != box_read::beyond || src_.fd < 0 || pos >= src_.size) return got;
    }
    // Near the end of the file fewer than 32 bytes remain, and asking for more would make a valid
    // last header look like a failed read.
    const std::uint64_t want = std::min<std::uint64_t>(max_box_header, src_.size - pos);
    // The block is kept between calls, so a run of small boxes is served by one read. The
    // comparisons are ordered so that neither subtraction wraps.
    if (pos < block_at_ || pos - block_at_ > block_len_ || block_len_ - (pos - block_at_) < want) {
        constexpr std::size_t first = 16 * 1024, most = 1024 * 1024;
        // Each refill doubles the block, 16 KiB, 32 KiB and so on up to 1 MiB: a short walk reads
        // little, a long one makes few reads.
        const std::size_t capacity = capacity_ == 0 ? first : std::min(most, 2 * capacity_);
        if (capacity != capacity_) {
            block_.reset(new (std::nothrow) std::uint8_t[capacity]);
            // After a failed allocation the capacity returns to 0, in step with the empty pointer,
            // and a later call starts again from the smallest block.
            capacity_ = block_ ? capacity : 0;
            block_len_ = 0;
            if (!block_) return box_read::beyond;
        }
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, src_.size - pos));
        block_at_ = pos;
        block_len_ = read_at(src_.fd, block_.get(), pos, n);
        // A short read is accepted as long as it covers this header; otherwise the header counts
        // as not available.
        if (block_len_ < want) return box_read::beyond;
    }
    const std::size_t skip = static_cast<std::size_t>(pos - block_at_);
    const std::uint8_t* h = block_.get() + skip;
    const std::uint64_t size = read32(h, true);
    const std::uint32_t type = read32(h + 4, true);
    // Stored sizes 0 and 1 have special meanings and fall below 8, so they go to read_box, as do
    // `uuid` boxes and sizes that overrun the file.
    if (size >= 8 && size <= src_.size - pos && type != fourcc("uuid")) {
        // The common header, 32-bit size and no `uuid`: as read_box takes it.
        out = box{type, pos, 8, size, false};
        return box_read::ok;
    }
    // The view starts at the header, so position and limit are given relative to it, and the
    // offset is put back to the place in the file afterwards. The header and box sizes are lengths
    // and need no such shift.
    const box_read read =
        read_box({block_.get() + skip, block_len_ - skip}, 0, src_.size - pos, true, out);
    out.offset = pos;
    return read;
}

walk_result find_meta(const head_source& src, box& meta, std::uint64_t& needed) noexcept {
    top_level_walk walk{src};
    for (std::uint64_t pos = 0, count = 1;; ++count) {
        box b;
        const box_read got = walk.at(pos, b);
        if (got == box_read::beyond) {
            // Asks for enough to hold any header at `pos`, and never lowers what the caller
            // already needed.
            needed = std::max(needed, pos + max_box_header);
            return walk_result::needs_more;
        }
        if (got != box_read::ok) return walk_result::refused;
        if (count > max_top_level_boxes) return walk_result::over_limits;
        if (b.type == fourcc("meta")) {
            // UINT64_MAX stands for a file size that is not known; a meta that runs to the end of
            // the file would then have no real end.
            if (b.to_end && src.size == UINT64_MAX) return walk_result::refused;
            meta = b;
            return walk_result::sound;
        }
        if (b.to_end) return walk_result::refused;  // the last box, and no meta
        // When the last box ends exactly at a known file size, the next at() finds no room for a
        // header and reports malformed, so a file without a meta ends as refused.
        pos = b.end();
    }
}

meta_walk walk_meta(byte_view data, const box& meta, meta_layout& out) {
    out = meta_layout{};
    out.meta = meta;
    field_reader r{data, meta.payload(), meta.end()};
    if (r.u8() != 0) return meta_walk::malformed;  // version
    r.number(3);
    if (!r.ok) return meta_walk::malformed;
    std::optional<box> iinf, iloc, iref, pitm;
    // The children are only collected here and parsed afterwards, because they may come in any
    // order and resolving iloc needs to know the idat.
    const meta_walk children = each_child(data, r.pos, meta, [&](const box& b) {
        out.children.push_back(b);
        const auto take = [&](std::optional<box>& slot) {
            // A second box of the same kind is refused, since there would be no telling which of
            // the two counts.
            if (slot) return meta_walk::malformed;
            slot = b;
            return meta_walk::sound;
        };
        if (b.type == fourcc("iinf")) return take(iinf);
        if (b.type == fourcc("iloc")) return take(iloc);
        if (b.type == fourcc("iref")) return take(iref);
        if (b.type == fourcc("pitm")) return take(pitm);
        if (b.type == fourcc("iprp")) return take(out.iprp);
        if (b.type == fourcc("idat")) {
            if (out.has_idat) return meta_walk::malformed;
            out.has_idat = true;
            out.idat = b;
        }
        return meta_walk::sound;
    });
    if (children != meta_walk::sound) return children;
    // Keeps the first result that is not sound and skips the walks after it.
    const auto then = [](meta_walk a, auto&& next) { return a == meta_walk::sound ? next() : a; };
    meta_walk got = meta_walk::sound;
    if (iinf) got = walk_iinf(data, *iinf, out);
    std::vector<location> locations;
    if (iloc) got = then(got, [&] { return walk_iloc(data, *iloc, locations); });
    if (iref) got = then(got, [&] { return walk_iref(data, *iref, out); });
    if (out.iprp) got = then(got, [&] { return walk_iprp(data, *out.iprp, out); });
    if (got != meta_walk::sound) return got;
    if (iref) {
        // One edge for each target, from the referring item to the item it names; references of
        // all types are searched together, so a loop made of mixed types is found as well.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
        edges.reserve(out.targets.size());
        for (const reference& ref : out.references)
            for (std::size_t i = 0; i < ref.count; ++i)
                edges.emplace_back(ref.from, out.targets[ref.first + i]);
        if (has_loop(edges)) return meta_walk::malformed;
    }
    if (pitm) {
        field_reader p{data, pitm->payload(), pitm->end()};
        const std::uint8_t version = p.u8();
        p.number(3);
        out.primary = static_cast<std::uint32_t>(p.number(version == 0 ? 2 : 4));
        if (!p.ok || version > 1) return meta_walk::malformed;
    }

    // Items by id, each id once in iinf and once in iloc.
    std::vector<std::size_t> by_id(out.items.size());
    // Indexes are sorted, not the items, so `out.items` keeps its stored order and the first Exif
    // item stays the first one in iinf.
    for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
    const auto id_less = [&](std::size_t a, std::size_t b) {
        return out.items[a].id < out.items[b].id;
    };
    std::sort(by_id.begin(), by_id.end(), id_less);
    // After sorting, equal ids are neighbours, so one pass finds any duplicate.
    for (std::size_t i = 1; i < by_id.size(); ++i)
        if (out.items[by_id[i]].id == out.items[by_id[i - 1]].id) return meta_walk::malformed;
    std::sort(locations.begin(), locations.end(),
              [](const location& a, const location& b) { return a.id < b.id; });
    for (std::size_t i = 1; i < locations.size(); ++i)
        if (locations[i].id == locations[i - 1].id) return meta_walk::malformed;

    for (location& loc : locations) {
        // `by_id` covers only the items from iinf. Those appended below are missing from it, which
        // does no harm because location ids are unique and no later location looks for them.
        const auto found =
            std::lower_bound(by_id.begin(), by_id.end(), loc.id,
                             [&](std::size_t i, std::uint32_t id) { return out.items[i].id < id; });
        item* it = nullptr;
        if (found != by_id.end() && out.items[*found].id == loc.id) {
            it = &out.items[*found];
        } else {  // located but not described: its extents still count
            out.items.push_back(item{});
            // The pointer is taken after the push, which may move the items, and is used only
            // within this round of the loop.
            it = &out.items.back();
            it->id = loc.id;
        }
        it->located = true;
        it->method = loc.method;
        it->data_reference = loc.data_reference;
        it->extents = std::move(loc.extents);
        for (extent& x : it->extents) {
            // These extents stay unresolved: the sum wrapped, the data lies under another data
            // reference, or the length is 0. rewritable() later refuses an item that has one.
            if (loc.sum_wrapped || loc.data_reference != 0 || x.length == 0) continue;
            if (loc.method == 0) {
                // Only proves that offset plus length does not wrap; whether the extent fits the
                // file is checked in rewritable().
                x.resolved = x.offset <= UINT64_MAX - x.length;
            } else if (loc.method == 1 && out.has_idat) {
                // Offsets of method 1 count from the idat payload. With an idat at 1000, header 8
                // and size 108, the room is 100: offset 90 with length 10 becomes file offset
                // 1098, while length 11 stays unresolved.
                const std::uint64_t room = out.idat.size - out.idat.header;
                if (x.offset <= room && x.length <= room - x.offset) {
                    x.offset += out.idat.payload();
                    x.resolved = true;
                }
            }
        }
    }
    return meta_walk::sound;
}

std::uint64_t item_length(const item& it) noexcept {
    std::uint64_t n = 0;
    for (const extent& x : it.extents) n += x.length;  // each within the file: no wrap
    return n;
}

// An item passes only if each of its bytes has a known place in this file: unprotected, stored by
// file offset or in idat, with all extents resolved and inside `file_size`. Callers may then add
// offset and length without a wrap.
bool rewritable(const item& it, std::uint64_t file_size) noexcept {
    if (!it.located || it.protection != 0 || it.data_reference != 0) return false;
    if (it.method != 0 && it.method != 1) return false;
    if (it.extents.empty()) return false;
    for (const extent& x : it.extents) {
        if (!x.resolved || x.index != 0) return false;
        if (x.offset > file_size || x.length > file_size - x.offset) return false;
    }
    return true;
}

// All extents are checked before anything is copied, so a refusal leaves `out` empty. The bytes
// are joined in iloc order, which need not be their order in the file.
bool join_item(byte_view data, const item& it, std::vector<std::uint8_t>& out) {
    out.clear();
    for (const extent& x : it.extents)
        if (!data.contains(x.offset, x.length)) return false;
    out.reserve(static_cast<std::size_t>(item_length(it)));
    for (const extent& x : it.extents)
        out.insert(out.end(), data.at(x.offset), data.at(x.offset) + x.length);
    return true;
}

// Takes each extent from memory when it is loaded and from the descriptor otherwise. Bounds are
// checked before the buffer is sized; a read that fails later leaves `out` partly filled, so it is
// valid only when the result is true.
bool read_item(const head_source& src, const item& it, std::vector<std::uint8_t>& out) {
    out.clear();
    for (const extent& x : it.extents) {
        if (src.data.contains(x.offset, x.length)) continue;
        if (src.fd < 0 || x.offset > src.size || x.length > src.size - x.offset) return false;
    }
    out.resize(static_cast<std::size_t>(item_length(it)));
    std::size_t at = 0;
    for (const extent& x : it.extents) {
        const auto n = static_cast<std::size_t>(x.length);
        if (src.data.contains(x.offset, x.length)) {
            std::copy(src.data.at(x.offset), src.data.at(x.offset) + n, out.data() + at);
        } else if (read_at(src.fd, out.data() + at, x.offset, n) != n) {
            return false;
        }
        at += n;
    }
    return true;
}

std::optional<std::uint64_t> exif_tiff_start(byte_view bytes) noexcept {
    if (!bytes.contains(0, 4)) return std::nullopt;
    // The item starts with a 4-byte big-endian offset, counted from just after itself. It is
    // widened to 64 bits so that adding 4 cannot wrap.
    std::uint64_t start = 4 + std::uint64_t{bytes.u32(0, true)};
    if (start > bytes.size) return std::nullopt;
    // Some items store 0 and put the Exif marker right after it, others store 6 to skip the
    // marker: both give 10. The explicit length 6 keeps the two NULs in the comparison.
    if (bytes.size - start >= 6 && bytes.sub(start, 6).equals(0, std::string_view{"Exif\0\0", 6}))
        start += 6;
    return start;
}

}  // namespace heif

// An item of more extents is loaded with the head and joined from memory:
// a read per extent would cost more than the bytes before it.
constexpr std::size_t max_extents_read_apart = 16;

// On nullopt `needed` tells the cases apart: raised, more of the file must be loaded before
// another call; walk_failed, no answer could be reached; left alone, there is no usable Exif item.
std::optional<byte_view> heif_find_exif(byte_view data, std::uint64_t& needed,
                                        std::vector<std::uint8_t>& joined,
                                        file_rest rest) noexcept {
    // A walk over the limits or out of memory does not answer "no EXIF".
    const auto failed = [&] {
        needed = walk_failed;
        return std::nullopt;
    };
    try {
        if (!is_heif(data)) return std::nullopt;
        const head_source src =
            rest.fd >= 0 ? head_source{data, rest.size, rest.fd} : head_source{data};
        box meta;
        const walk_result found = find_meta(src, meta, needed);
        if (found == walk_result::over_limits) return failed();
        if (found != walk_result::sound) return std::nullopt;
        // The walk reads meta from memory only, even when a descriptor is at hand, so the whole
        // box must be loaded first.
        if (!data.contains(meta.offset, meta.size)) {
            needed = std::max(needed, meta.end());
            return std::nullopt;
        }
        meta_layout layout;
        const meta_walk walked = walk_meta(data, meta, layout);
        if (walked == meta_walk::over_limits) return failed();
        if (walked != meta_walk::sound) return std::nullopt;
        const auto exif = std::find_if(layout.items.begin(), layout.items.end(),
                                       [](const item& it) { return it.exif; });
        if (exif == layout.items.end() || !rewritable(*exif, src.size)) return std::nullopt;
        std::uint64_t end = 0;
        // The furthest end of any extent, as they need not be in file order. The sum cannot wrap
        // after rewritable().
        for (const extent& x : exif->extents) end = std::max(end, x.offset + x.length);
        byte_view bytes;
        if (exif->extents.size() == 1 && data.contains(0, end)) {
            // A single loaded extent is viewed in place without a copy, so the result lives only
            // as long as `data`, and `joined` is not touched.
            bytes = data.sub(exif->extents[0].offset, exif->extents[0].length);
        } else if (data.contains(0, end)) {
            if (!join_item(data, *exif, joined)) return std::nullopt;
            bytes = view_of(joined);
        } else if (src.fd < 0 || exif->extents.size() > max_extents_read_apart) {
            // Without a descriptor, or with too many extents to read one by one, the caller is
            // asked to load everything up to the last byte of the item.
            needed = std::max(needed, end);
            return std::nullopt;
        } else if (read_item(src, *exif, joined)) {
            bytes = view_of(joined);
        } else {
            needed = needs_everything;  // a failed read: the loader decides
            return std::nullopt;
        }
        const auto start = exif_tiff_start(bytes);
        if (!start) return std::nullopt;
        return bytes.sub(*start, bytes.size - *start);
    } catch (...) {  // an exhausted heap
        // The function is noexcept, so an exception from the vectors in the walk must end here; it
        // is reported as a failure, not as a file without Exif.
        return failed();
    }
}

}  // namespace photometa
