// The HEIF strip at levels all, gps and gps-device: the Exif items
// rewritten in place, every box, offset and length as it was (level private
// is strip/heif_private.cpp).
#include <algorithm>
#include <cstring>
#include <new>

#include "heif/exif_item.h"
#include "heif/items.h"
#include "strip/heif_private.h"
#include "strip/strip.h"
#include "tiff/exif_walk.h"
#include "tiff/tiff.h"

namespace photometa {

using namespace heif;

strip_status loaded_meta(const head_source& src, box& meta, std::uint64_t& needed) noexcept {
    if (!is_heif(src.data)) return strip_status::malformed;
    const walk_result found = find_meta(src, meta, needed);
    if (found == walk_result::needs_more)
        return src.fd >= 0 ? strip_status::malformed : strip_status::needs_more;
    if (found != walk_result::sound) return strip_status::malformed;
    if (!src.data.contains(meta.offset, meta.size)) {
        needed = std::max(needed, meta.end());
        return strip_status::needs_more;
    }
    return strip_status::done;
}

namespace {

using patch = heif_patch;

// An empty TIFF structure (header, IFD0 without entries, no next link) in
// the byte order the data had, the rest zeros; all zeros where it does not fit.
void write_empty_tiff(std::span<std::uint8_t> tiff) noexcept {
    std::fill(tiff.begin(), tiff.end(), std::uint8_t{0});
    if (tiff.size() < 14) return;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    static constexpr std::uint8_t big[8] = {'M', 'M', 0, 42, 0, 0, 0, 8};
    static constexpr std::uint8_t small[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
    std::memcpy(tiff.data(), little ? small : big, 8);
}

// The item's new bytes at `level`; false when its data cannot be read as an
// Exif item or the heap is exhausted.
bool rewrite_item(int level, std::vector<std::uint8_t>& bytes) noexcept {
    const auto start = exif_tiff_start(view_of(bytes));
    if (!start) return false;
    const auto tiff = std::span<std::uint8_t>{bytes}.subspan(static_cast<std::size_t>(*start));
    if (level == strip_all) {
        write_empty_tiff(tiff);
        return true;
    }
    return blank_exif_tiff(tiff, level);
}

// Extents the strip writes in the file (not in idat) must each lie in the
// data of one top-level box other than ftyp and meta, so no box header is
// written; and there must be one meta box. `changed` is sorted by offset.
bool proves_placement(const head_source& src, const box& meta, const std::vector<extent>& changed) {
    std::size_t next = 0;
    const top_walk walked = walk_top_level(src, [&](const box& b) {
        if (b.type == fourcc("meta") && b.offset != meta.offset) return false;
        const bool writable = b.type != fourcc("ftyp") && b.type != fourcc("meta");
        for (; next < changed.size() && changed[next].offset < b.end(); ++next) {
            const extent& x = changed[next];
            if (!writable || x.offset < b.payload() || x.length > b.end() - x.offset) return false;
        }
        return true;
    });
    return walked == top_walk::done && next == changed.size();
}

// Whether any extent written overlaps another extent of any item.
bool overlaps(const std::vector<item>& items, const std::vector<bool>& written) {
    struct span_of {
        std::uint64_t offset, end;
        bool written;
    };
    std::vector<span_of> spans;
    for (std::size_t i = 0; i < items.size(); ++i)
        for (const extent& x : items[i].extents)
            if (x.resolved) spans.push_back({x.offset, x.offset + x.length, written[i]});
    std::sort(spans.begin(), spans.end(),
              [](const span_of& a, const span_of& b) { return a.offset < b.offset; });
    std::uint64_t end_any = 0, end_written = 0;
    for (const span_of& s : spans) {
        if (s.written ? s.offset < end_any : s.offset < end_written) return true;
        end_any = std::max(end_any, s.end);
        if (s.written) end_written = std::max(end_written, s.end);
    }
    return false;
}

// The patches the strip writes. Without `prove` (the loading pass) the
// placement of the extents in the top-level boxes is left to the strip
// itself, which proves it once.
strip_status plan(const head_source& src, int level, std::vector<patch>& patches,
                  std::uint64_t& needed, bool prove) {
    box meta;
    if (const strip_status s = loaded_meta(src, meta, needed); s != strip_status::done) return s;
    meta_layout layout;
    if (walk_meta(src.data, meta, layout) != meta_walk::sound) return strip_status::malformed;

    std::vector<bool> written(layout.items.size());
    std::vector<extent> changed, in_file;
    for (std::size_t i = 0; i < layout.items.size(); ++i) {
        const item& it = layout.items[i];
        if (!it.exif) continue;
        if (!rewritable(it, src.size)) return strip_status::malformed;
        written[i] = true;
        changed.insert(changed.end(), it.extents.begin(), it.extents.end());
        if (it.method == 0) in_file.insert(in_file.end(), it.extents.begin(), it.extents.end());
    }
    if (changed.empty()) return strip_status::done;
    std::sort(in_file.begin(), in_file.end(),
              [](const extent& a, const extent& b) { return a.offset < b.offset; });
    if (overlaps(layout.items, written)) return strip_status::malformed;
    if (prove && !proves_placement(src, meta, in_file)) return strip_status::malformed;

    // Items of many small extents are loaded with the head and joined from
    // memory rather than by a read per extent; a few extents are read where
    // they lie, so an Exif item at the end of the file does not load all of
    // it (the rest is then copied file to file).
    constexpr std::size_t read_where_they_lie = 16;
    std::uint64_t end = 0;
    for (const extent& x : changed) end = std::max(end, x.offset + x.length);
    if (changed.size() > read_where_they_lie && !src.data.contains(0, end)) {
        needed = std::max(needed, end);
        return strip_status::needs_more;
    }
    if (!prove) return strip_status::done;  // the loading pass needs no more than meta
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < layout.items.size(); ++i) {
        if (!written[i]) continue;
        const item& it = layout.items[i];
        if (!read_item(src, it, bytes) || !rewrite_item(level, bytes))
            return strip_status::malformed;
        std::uint64_t at = 0;
        for (const extent& x : it.extents) {
            const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(at);
            patches.push_back(
                {x.offset, x.length, {from, from + static_cast<std::ptrdiff_t>(x.length)}});
            at += x.length;
        }
    }
    std::sort(patches.begin(), patches.end(),
              [](const patch& a, const patch& b) { return a.offset < b.offset; });
    return strip_status::done;
}

}  // namespace

strip_status heif_strip(byte_view data, std::uint64_t size, int fd, output_sink& out, int level,
                        std::uint64_t& needed) noexcept {
    if (!level_named(level)) return strip_status::bad_level;
    try {
        std::vector<patch> patches;
        const head_source src{data, size, fd};
        const strip_status planned = level == strip_private
                                         ? heif_private_plan(src, patches, needed)
                                         : plan(src, level, patches, needed, true);
        if (planned != strip_status::done) return planned;
        const std::size_t before = out.memory != nullptr ? out.memory->size() : 0;
        write_patched(out, data, size, patches);
        // A copy in memory is proved here; one in a file once it is written.
        if (level == strip_private && out.memory != nullptr && !out.failed) {
            const byte_view copy = view_of(*out.memory).sub(before, out.memory->size() - before);
            if (!heif_private_proof(head_source{copy, copy.size})) {
                out.memory->resize(before);
                return strip_status::unproved;
            }
        }
        return strip_status::done;
    } catch (...) {  // an exhausted heap
        return strip_status::no_memory;
    }
}

bool load_heif_head(loaded_file& file, int level) noexcept {
    return walk_loaded(file, [&](byte_view data, std::uint64_t& needed) {
        std::vector<patch> patches;
        const head_source src{data, file.size, file.fd.fd};
        try {
            box meta;
            if (level == strip_private) {  // its plan reads no item, only meta
                if (find_meta(src, meta, needed) == walk_result::sound)
                    needed = std::max(needed, meta.end());
            } else {
                (void)plan(src, level, patches, needed, false);
            }
        } catch (...) {
            // the strip itself meets the same failure and refuses
        }
    });
}

}  // namespace photometa
