// The JPEG stripper: copies the marker stream, leaving EXIF segments out
// (level 0) or writing each EXIF block back blanked by the reader's-eye walk
// (levels 1 and 2), the same length. Everything from the first scan on is
// copied verbatim.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "io/file.h"
#include "jpeg/segments.h"
#include "strip/strip.h"
#include "tiff/exif_walk.h"
#include "tiff/tiff.h"

namespace photometa {

bool exif_segment_changes(byte_view segment, std::uint64_t tiff_start, int level) noexcept {
    if (level == strip_all) return false;
    try {
        return exif_has_targets(segment.sub(tiff_start, segment.size), level);
    } catch (const std::bad_alloc&) {
        return true;  // blanking then reports the exhausted heap
    }
}

bool blank_exif_segment(std::span<std::uint8_t> segment, std::uint64_t tiff_start,
                        int level) noexcept {
    if (segment.size() < tiff_start) return true;
    return blank_exif_tiff(segment.subspan(tiff_start), level);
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
// Its offsets are those of the loaded bytes, which begin at `from` in the
// file: a strip that lets go of what it wrote moves them all (rebase).
struct jpeg_strip_state {
    jpeg_walk walk;
    std::uint64_t from = 0;
    std::uint64_t kept_from = 0;  // the run of kept bytes not yet written
    bool measuring = false;       // write nothing, note `first_write`
    std::uint64_t first_write = UINT64_MAX;
    std::uint64_t first_scan = UINT64_MAX;  // where the image data begins
    bool after_scan = false;
    bool only_signature = true;  // nothing after the signature written yet
    // A scan whose pass ran out of loaded bytes: where its data begins (0
    // once that is no longer loaded) and where the pass resumes.
    bool in_scan = false;
    jpeg_segment scan{};  // its start of scan, as taken
    std::uint64_t scan_data = 0;
    std::uint64_t scan_resume = 0;
    // Measuring: where each long scan ends, noted for the strip, which then
    // passes it without looking at its data again.
    std::vector<noted_scan>* scans_found = nullptr;
    std::span<const noted_scan> scans_known{};
    std::size_t next_known = 0;
    std::uint64_t items = 0;  // items taken (one resumed after a load again), not passed over
};

// Scans shorter than this are passed again by the strip: noting them costs
// more than looking at them, and a file holds at most 16,384 longer ones.
constexpr std::uint64_t noted_scan_from = 4096;

// Where the scan at `sos` ends when the measuring walk noted it.
std::optional<std::uint64_t> known_scan_end(jpeg_strip_state& st, std::uint64_t sos) noexcept {
    while (st.next_known < st.scans_known.size() && st.scans_known[st.next_known].sos < sos)
        ++st.next_known;
    if (st.next_known < st.scans_known.size() && st.scans_known[st.next_known].sos == sos)
        return st.scans_known[st.next_known].end;
    return std::nullopt;
}

// Writes the run of kept bytes up to `end` and starts the next run at
// `next`; `item` is where the item that breaks the run begins.
void write_kept(jpeg_strip_state& st, output_sink& out, const jpeg_segment& item, std::uint64_t end,
                std::uint64_t next) noexcept {
    if (st.measuring) {
        st.first_write = std::min(st.first_write, item.start);
        return;
    }
    if (end > std::max<std::uint64_t>(st.kept_from, 2)) st.only_signature = false;
    if (end > st.kept_from)
        sink_write_source(out, st.walk.data, st.from, st.kept_from, end - st.kept_from);
    st.kept_from = next;
}

// Writes the kept bytes up to where a scan's pass stopped, so that a strip
// loading the scan a step at a time writes each step while the cache still
// holds it. A run of 0xFF at the end may be the fill before the next marker,
// which leaves with that marker's segment: it waits for the next step.
void write_scan_so_far(jpeg_strip_state& st, output_sink& out) noexcept {
    if (st.measuring) return;
    std::uint64_t until = st.scan_resume;
    while (until > st.kept_from && st.walk.data.u8(until - 1) == marker_prefix) --until;
    if (until <= st.kept_from) return;
    if (until > std::max<std::uint64_t>(st.kept_from, 2)) st.only_signature = false;
    sink_write_source(out, st.walk.data, st.from, st.kept_from, until - st.kept_from);
    st.kept_from = until;
}

// Moves `st` on by the outcome of a pass over the scan `sos`: nullopt to go
// on with the walk, else the strip's result.
std::optional<strip_status> after_scan_pass(jpeg_strip_state& st, output_sink& out,
                                            const jpeg_segment& sos, scan_pass pass) noexcept {
    jpeg_walk& walk = st.walk;
    const std::uint64_t size = walk.size;
    switch (pass) {
        case scan_pass::next_marker:
            st.after_scan = true;
            if (st.scans_found != nullptr && walk.pos - sos.marker >= noted_scan_from) {
                try {
                    st.scans_found->push_back({sos.marker, walk.pos});
                } catch (const std::bad_alloc&) {
                    return strip_status::no_memory;
                }
            }
            return std::nullopt;
        case scan_pass::needs_more:
            // Resumed one byte before the end of what it looked at, or from
            // the start of scan again when its header is not all loaded.
            if (!st.in_scan) {
                const std::uint16_t length = walk.data.u16(sos.marker + 2, true);
                if (walk.data.contains(sos.marker + 2, 2) &&
                    walk.data.contains(sos.marker + 2, length)) {
                    st.in_scan = true;
                    st.scan = sos;
                    st.scan_data = sos.marker + 2 + length;
                }
            }
            st.scan_resume = std::min(walk.data.size, size) - 1;
            walk.pos = st.in_scan ? st.scan_resume : sos.marker;
            write_scan_so_far(st, out);
            return strip_status::needs_more;
        case scan_pass::no_marker: write_kept(st, out, sos, size, size); return strip_status::done;
        case scan_pass::malformed:
            write_kept(st, out, sos, sos.marker, sos.marker);
            return strip_status::malformed;
    }
    return strip_status::malformed;
}

// Runs the strip from where `st` stands. After a malformed segment or an
// exhausted heap the output holds everything before the failing marker;
// needs_more when the walk needs bytes beyond the loaded ones
// (`st.walk.needed` says how many).
strip_status run_jpeg_strip(jpeg_strip_state& st, output_sink& out, int level) noexcept {
    jpeg_walk& walk = st.walk;
    walk.most_passed = jpeg_most_markers;
    const std::uint64_t size = walk.size;
    std::vector<std::uint8_t> segment_copy;
    std::vector<std::uint8_t> joined;      // a block's TIFF data, when it spans segments
    std::vector<std::uint8_t> last_block;  // the last block blanked, as it came
    bool last_unchanged = false;           // and whether blanking left it so
    std::vector<exif_part> parts;
    jpeg_segment seg;
    for (;;) {
        if (st.in_scan) {  // a scan whose pass stopped where the loaded bytes ended
            st.in_scan = false;
            const scan_pass pass = pass_scan_data(walk, st.scan_data, st.scan_resume);
            st.in_scan = pass == scan_pass::needs_more;
            if (const auto result = after_scan_pass(st, out, st.scan, pass)) return *result;
            continue;
        }
        const jpeg_item item = next_jpeg_item(walk, seg);
        if (item != jpeg_item::needs_more && ++st.items + walk.passed > jpeg_most_markers) {
            write_kept(st, out, seg, seg.start, seg.start);
            return strip_status::malformed;
        }
        const bool at_signature = st.only_signature && (st.kept_from == seg.start ||
                                                        (st.kept_from == 0 && seg.start == 2));
        if (item != jpeg_item::needs_more && at_signature && seg.marker > seg.start &&
            walk.data.u8(seg.start) != marker_prefix) {
            // Junk right after the signature in the copy: exiftool then takes the
            // file for TIFF-like data and reads any TIFF header in it. It goes at
            // every level, up to the first 0xFF, so the copy reads as a JPEG.
            const void* ff =
                std::memchr(walk.data.at(seg.start), marker_prefix, seg.marker - seg.start);
            // With no marker left, the fill after the junk goes too: a lone
            // 0xFF kept would be a last byte a second strip drops.
            const std::uint64_t junk_end =
                ff == nullptr || item == jpeg_item::no_marker
                    ? seg.marker
                    : static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(ff) -
                                                 walk.data.data);
            write_kept(st, out, seg, seg.start, junk_end);
        }
        switch (item) {
            case jpeg_item::needs_more: return strip_status::needs_more;
            case jpeg_item::standalone: continue;
            case jpeg_item::end_of_image:
                // The end of the main image: what follows it (the images an MPF
                // index names, a trailer) is copied as it is. Before any scan,
                // bytes after it are dropped.
                if (st.after_scan) {
                    write_kept(st, out, seg, size, size);
                } else {
                    write_kept(st, out, seg, seg.end, seg.end);
                }
                return strip_status::done;
            case jpeg_item::start_of_scan:
                // Readers take EXIF segments between the scans too: the walk
                // goes on past each scan to the end of the main image.
                st.first_scan = std::min(st.first_scan, seg.marker);
                if (const auto known = known_scan_end(st, seg.marker)) {
                    walk.pos = *known;
                    walk.needed = std::max(walk.needed, *known + 2);
                    st.after_scan = true;
                    continue;
                }
                if (const auto result = after_scan_pass(st, out, seg, pass_scan(walk, seg)))
                    return *result;
                continue;
            case jpeg_item::no_marker:
                write_kept(st, out, seg, size, size);
                return strip_status::done;
            case jpeg_item::end_of_data:  // a single last byte is dropped
                write_kept(st, out, seg, seg.marker, seg.marker);
                return strip_status::done;
            case jpeg_item::bad_length:
                if (st.after_scan) {  // a cut-off file: nothing a reader takes follows
                    write_kept(st, out, seg, size, size);
                    return strip_status::done;
                }
                write_kept(st, out, seg, seg.marker, seg.marker);
                return strip_status::malformed;
            case jpeg_item::segment: break;
        }
        const bool app1 = seg.code == marker_app1;
        const std::uint64_t decisive = std::min(seg.end, seg.marker + identifier_extent);
        if (app1 && !walk.data.contains(0, std::min(decisive, size))) {
            walk.needed = std::max(walk.needed, std::min(decisive, size));
            walk.pos = seg.start;  // with its lead: fill or junk leaves with the segment
            return strip_status::needs_more;
        }
        const auto tiff = app1 ? exif_tiff_start(walk.data, seg) : std::nullopt;
        if (!seg.whole(size)) {
            // After the scans, a segment cut off by the end of a truncated file
            // is copied as it is, unless it is an EXIF segment.
            if (st.after_scan && !tiff) {
                write_kept(st, out, seg, size, size);
                return strip_status::done;
            }
            write_kept(st, out, seg, seg.marker, seg.marker);
            return strip_status::malformed;
        }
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
            walk.pos = seg.start;
            return strip_status::needs_more;
        }
        try {
            if (collect_exif_block(walk, seg, *tiff, parts) == block_result::needs_more ||
                !walk.data.contains(0, parts.back().end)) {
                walk.needed = std::max(walk.needed, parts.back().end);
                walk.pos = seg.start;
                return strip_status::needs_more;
            }
        } catch (const std::bad_alloc&) {
            return strip_status::no_memory;
        }
        const std::uint64_t block_end = parts.back().end;
        if (st.measuring) {
            // Only where the first change lies matters: past it, the walk
            // just measures the head.
            if (st.first_write != UINT64_MAX) continue;
            try {
                if (!exif_has_targets(exif_block_bytes(walk.data, parts, joined), level)) continue;
            } catch (const std::bad_alloc&) {
                return strip_status::no_memory;
            }
            write_kept(st, out, seg, seg.marker, block_end);
            continue;
        }
        // The block is blanked on a copy; one that comes out as it was stays
        // in the run of kept bytes. A block the same as the one before (a
        // stream of copies) takes the same result.
        const std::span<const std::uint8_t> original(walk.data.at(seg.marker),
                                                     block_end - seg.marker);
        const bool repeated = original.size() == last_block.size() &&
                              std::memcmp(original.data(), last_block.data(), original.size()) == 0;
        if (!repeated) {
            try {
                last_block.assign(original.begin(), original.end());
                segment_copy.assign(original.begin(), original.end());
                if (parts.size() > 1) exif_block_bytes(walk.data, parts, joined);
            } catch (const std::bad_alloc&) {
                return strip_status::no_memory;
            }
            if (parts.size() == 1) {
                if (!blank_exif_tiff(std::span(segment_copy).subspan(*tiff), level))
                    return strip_status::no_memory;
            } else {
                if (!blank_exif_tiff(joined, level)) return strip_status::no_memory;
                scatter_exif_block(joined, parts, segment_copy, seg.marker);
            }
            last_unchanged =
                std::memcmp(segment_copy.data(), original.data(), original.size()) == 0;
        }
        if (last_unchanged) continue;
        write_kept(st, out, seg, seg.marker, block_end);
        st.only_signature = false;
        sink_write(out, segment_copy);
    }
}

}  // namespace

// Expects data starting with the JPEG signature; `data` holds the first
// bytes of a file of `size` bytes. Writes the copy to `out` as it walks, so
// after a malformed segment the output holds everything up to it. The
// structure is judged against the whole size; a walk that needs bytes beyond
// `data` stops with needs_more. Bytes after the end-of-image marker
// and a single last byte are dropped; fill and junk bytes between segments
// are copied as they are. `unchanged_until` (from load_jpeg_head) is where
// the walk may start, everything before it being copied as it is.
strip_status jpeg_strip(byte_view data, std::uint64_t size, output_sink& out, int level,
                        std::uint64_t& needed, std::uint64_t unchanged_until,
                        std::span<const noted_scan> scans) noexcept {
    needed = 2;
    if (size < 2) return strip_status::malformed;
    if (data.size < 2) return strip_status::needs_more;
    jpeg_strip_state st{{data, size}};
    st.walk.app1_only = true;
    st.walk.pos = std::max<std::uint64_t>(2, unchanged_until);
    st.walk.needed = st.walk.pos;
    st.scans_known = scans;
    const strip_status result = run_jpeg_strip(st, out, level);
    needed = st.walk.needed;
    return result;
}

namespace {

// Moves the offsets of `st` onto loaded bytes that now begin at `from` in
// the file, none of them past what the strip still reads or writes.
void rebase(jpeg_strip_state& st, std::uint64_t from) noexcept {
    const std::uint64_t shift = from - st.from;
    rebase_walk(st.walk, shift);
    st.kept_from = shifted_back(st.kept_from, shift);
    st.scan_data = shifted_back(st.scan_data, shift);
    st.scan_resume = shifted_back(st.scan_resume, shift);
    st.from = from;
}

// Runs the strip `st` over `file`, loading more where it stops, and resumes
// it: the items already passed stay what they were. Inside a scan the walk
// reads on from where it stopped, and the file is loaded a step at a time,
// each walked while the cache holds it. Elsewhere growing fourfold keeps a
// walk that must take an item again (a long run of fill) from walking its
// bytes more than a third as often again as it loads them. A strip that
// `slides` lets go of what it has written before each load, so it reads the
// file through a window of a step or two. unreadable when a load fails
// (`file.failure` says why).
strip_status walk_jpeg_file(jpeg_strip_state& st, loaded_file& file, output_sink& out, int level,
                            std::uint64_t step = walk_step, bool slides = false) noexcept {
    for (;;) {
        st.walk.data = file.view();
        const strip_status result = run_jpeg_strip(st, out, level);
        if (result != strip_status::needs_more || file.complete()) return result;
        if (slides) {
            drop_before(file, file.from + std::min(st.kept_from,
                                                   st.in_scan ? st.scan_resume : st.walk.pos));
            rebase(st, file.from);
        }
        const bool loaded =
            st.in_scan ? load_next(file, step) : load_again(file, st.walk.needed, 4, step);
        if (!loaded) return strip_status::unreadable;
    }
}

// Loads `file` from its top again where a strip before let go of it.
bool from_the_top(loaded_file& file) noexcept {
    if (file.from == 0) return true;
    unload(file);
    return load_more(file, first_block);
}

}  // namespace

bool load_jpeg_head(loaded_file& file, int level, std::uint64_t& unchanged_until,
                    std::vector<noted_scan>* scans) noexcept {
    unchanged_until = 2;
    if (scans != nullptr) scans->clear();
    if (file.size < 2) return true;
    if (!from_the_top(file)) return false;
    output_sink measure = discard_sink();
    jpeg_strip_state st{{file.view(), file.size}};
    st.walk.app1_only = true;
    st.measuring = true;
    st.scans_found = scans;
    const strip_status result = walk_jpeg_file(st, file, measure, level);
    // A strip that starts past the first scan would not know it is past it:
    // it starts there at the latest.
    if (result == strip_status::done)
        unchanged_until = std::min({st.first_write, st.first_scan, file.size});
    return result != strip_status::unreadable;
}

strip_status jpeg_strip_file(loaded_file& file, output_sink& out, int level,
                             std::uint64_t step) noexcept {
    if (file.size < 2) return strip_status::malformed;
    if (!from_the_top(file)) return strip_status::unreadable;
    jpeg_strip_state st{{file.view(), file.size}};
    st.walk.app1_only = true;
    st.walk.pos = st.walk.needed = 2;
    return walk_jpeg_file(st, file, out, level, step, !out.same_layout);
}

}  // namespace photometa
