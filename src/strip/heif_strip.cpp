// The HEIF strip: the Exif items (and at the private level the XMP items)
// rewritten in place, every box, offset and length as it was.
#include <algorithm>
#include <cstring>
#include <new>

#include "heif/exif_item.h"
#include "heif/items.h"
#include "strip/strip.h"
#include "tiff/exif_walk.h"
#include "tiff/tiff.h"

namespace photometa {

using namespace heif;

namespace {

constexpr int level_private = 3;

struct patch {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
};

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

// An XMP packet without properties, padded with spaces before its trailer
// to the item's length; shorter items get the bare element or spaces.
void write_empty_xmp(std::span<std::uint8_t> bytes) noexcept {
    static constexpr std::string_view head =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
    static constexpr std::string_view body = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
    static constexpr std::string_view tail = "<?xpacket end=\"w\"?>";
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{' '});
    const auto put = [&](std::size_t at, std::string_view text) {
        std::memcpy(bytes.data() + at, text.data(), text.size());
    };
    if (bytes.size() >= head.size() + body.size() + 1 + tail.size()) {
        put(0, head);
        put(head.size(), body);
        bytes[head.size() + body.size()] = '\n';
        put(bytes.size() - tail.size(), tail);
    } else if (bytes.size() >= body.size()) {
        put(0, body);
    }
}

// The item's new bytes at `level`; false when its data cannot be read as an
// Exif item or the heap is exhausted.
bool rewrite_item(const item& it, int level, std::vector<std::uint8_t>& bytes) noexcept {
    if (!it.exif) {
        write_empty_xmp(bytes);
        return true;
    }
    const auto start = exif_tiff_start(view_of(bytes));
    if (!start) return false;
    const auto tiff = std::span<std::uint8_t>{bytes}.subspan(static_cast<std::size_t>(*start));
    if (level == strip_all || level == level_private) {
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
    top_level_walk walk{src};
    for (std::uint64_t pos = 0; pos < src.size;) {
        box b;
        if (walk.at(pos, b) != box_read::ok) return false;
        if (b.type == fourcc("meta") && b.offset != meta.offset) return false;
        const bool writable = b.type != fourcc("ftyp") && b.type != fourcc("meta");
        for (; next < changed.size() && changed[next].offset < b.end(); ++next) {
            const extent& x = changed[next];
            if (!writable || x.offset < b.payload() || x.length > b.end() - x.offset) return false;
        }
        pos = b.end();
    }
    return next == changed.size();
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
    if (!is_heif(src.data)) return strip_status::malformed;
    box meta;
    const walk_result found = find_meta(src, meta, needed);
    if (found == walk_result::needs_more)
        return src.fd >= 0 ? strip_status::malformed : strip_status::needs_more;
    if (found == walk_result::refused) return strip_status::malformed;
    if (!src.data.contains(meta.offset, meta.size)) {
        needed = std::max(needed, meta.end());
        return strip_status::needs_more;
    }
    meta_layout layout;
    if (!walk_meta(src.data, meta, layout)) return strip_status::malformed;

    std::vector<bool> written(layout.items.size());
    std::vector<extent> changed, in_file;
    for (std::size_t i = 0; i < layout.items.size(); ++i) {
        const item& it = layout.items[i];
        if (!it.exif && !(level == level_private && it.xmp)) continue;
        if (!rewritable(it, src.size) || (!it.exif && it.encoded)) return strip_status::malformed;
        written[i] = true;
        changed.insert(changed.end(), it.extents.begin(), it.extents.end());
        if (it.method == 0) in_file.insert(in_file.end(), it.extents.begin(), it.extents.end());
    }
    if (changed.empty()) return strip_status::done;
    std::sort(in_file.begin(), in_file.end(),
              [](const extent& a, const extent& b) { return a.offset < b.offset; });
    if (overlaps(layout.items, written)) return strip_status::malformed;
    if (prove && !proves_placement(src, meta, in_file)) return strip_status::malformed;

    // The items are loaded with the head: an item of many small extents is
    // then joined from memory rather than by a read per extent.
    std::uint64_t end = 0;
    for (const extent& x : changed) end = std::max(end, x.offset + x.length);
    if (!src.data.contains(0, end)) {
        needed = std::max(needed, end);
        return strip_status::needs_more;
    }
    if (!prove) return strip_status::done;  // the loading pass needs no more than meta
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < layout.items.size(); ++i) {
        if (!written[i]) continue;
        const item& it = layout.items[i];
        if (!read_item(src, it, bytes) || !rewrite_item(it, level, bytes))
            return strip_status::malformed;
        std::uint64_t at = 0;
        for (const extent& x : it.extents) {
            const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(at);
            patches.push_back({x.offset, {from, from + static_cast<std::ptrdiff_t>(x.length)}});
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
    if (level < strip_all || level > level_private) return strip_status::bad_level;
    try {
        std::vector<patch> patches;
        const strip_status planned =
            plan(head_source{data, size, fd}, level, patches, needed, true);
        if (planned != strip_status::done) return planned;
        std::uint64_t pos = 0;
        for (const patch& p : patches) {
            sink_write_source(out, data, pos, p.offset - pos);
            sink_write(out, p.bytes);
            pos = p.offset + p.bytes.size();
        }
        sink_write_source(out, data, pos, size - pos);
        return strip_status::done;
    } catch (...) {  // an exhausted heap
        return strip_status::no_memory;
    }
}

bool load_heif_head(loaded_file& file, int level) noexcept {
    return walk_loaded(file, [&](byte_view data, std::uint64_t& needed) {
        std::vector<patch> patches;
        try {
            (void)plan(head_source{data, file.size, file.fd.fd}, level, patches, needed, false);
        } catch (...) {
            // the strip itself meets the same failure and refuses
        }
    });
}

}  // namespace photometa
