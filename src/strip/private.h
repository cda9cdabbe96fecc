// Level private: a copy that keeps what shows the image and nothing else.
// The JPEG and PNG copies are planned as ranges of the source and one block
// built in memory, laid out in the buffer that holds the source, proved by a
// walk of the copy that finds only what the level keeps, and written from
// that very memory only then. A JPEG with more image data than
// private_streams_from is written as its plan goes on and proved as
// written, all but its scans' data, which the walk of the source measured.
#ifndef PHOTOMETA_PRIVATE_STRIP_H
#define PHOTOMETA_PRIVATE_STRIP_H

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "io/file.h"
#include "io/sink.h"
#include "jpeg/segments.h"
#include "strip/strip.h"
#include "tiff/tiff.h"
#include "util/byte_view.h"

namespace photometa {

// What of a photo's EXIF data changes how it shows: the orientation when
// it turns or mirrors the image (2 to 8), and the Adobe RGB mark (ColorSpace
// 0xFFFF with Interop index "R03") where no ICC profile gives the colours.
struct shown_exif {
    bool big_endian = false;
    std::uint16_t orientation = 0;  // 0: none kept
    bool adobe_rgb = false;

    [[nodiscard]] bool any() const noexcept { return orientation != 0 || adobe_rgb; }
};

// Reads the TIFF data of an EXIF block as readers do (the header by its
// byte-order mark). `has_icc`: the copy keeps an ICC profile, so the
// colour-space mark is not needed.
shown_exif exif_that_shows(byte_view tiff, bool has_icc) noexcept;
// The TIFF data holding only what `shown` keeps, in its byte order: IFD0
// with the orientation and, for Adobe RGB, an Exif directory with the
// colour space and an Interop directory with its index.
std::vector<std::uint8_t> minimal_tiff(const shown_exif& shown);
// Whether `tiff` is exactly the minimal TIFF data of what it shows.
bool is_minimal_tiff(byte_view tiff, bool has_icc);

// A copy as the ranges of the source it keeps, in order, and the minimal
// EXIF block, inserted where the copy reaches `inserted_at` bytes.
struct private_copy {
    struct range {
        std::uint64_t off;
        std::uint64_t len;
    };
    std::vector<range> ranges;
    std::uint64_t kept = 0;  // bytes in `ranges`
    std::vector<std::uint8_t> inserted;
    std::uint64_t inserted_at = 0;
    // The scans the walk measured, [start of scan marker, end of its data),
    // in the source, in order: their bytes are copied unchanged, so the walk
    // of the copy takes their ends from here instead of reading them again.
    std::vector<range> scans;
    // Each scan's marker segment, [marker, start of its data), as the walk
    // enters the scan: the data of one not yet in `scans` runs on to where
    // the walk stands.
    std::vector<range> scan_heads;

    // Adjoining ranges become one.
    void keep(std::uint64_t off, std::uint64_t len) {
        if (len == 0) return;
        if (!ranges.empty() && ranges.back().off + ranges.back().len == off) {
            ranges.back().len += len;
        } else {
            ranges.push_back({off, len});
        }
        kept += len;
    }
    [[nodiscard]] std::uint64_t size() const noexcept { return kept + inserted.size(); }
};

// The copy as the pieces the sink writes, in order, the inserted block
// among them (viewing `copy.inserted`).
std::vector<planned_piece> pieces_of(const private_copy& copy);

// The plan of a JPEG's copy in progress, over a file loaded part by part:
// the walk stops where the loaded bytes end and resumes there, inside a
// scan too, so the scans are read while they are fresh in the cache. The
// loaded bytes begin at `from` in the file: the walk's offsets are theirs,
// every other offset here and in the copy is the file's.
struct jpeg_private_plan {
    jpeg_walk walk;
    std::uint64_t from = 0;
    std::uint64_t exif_at = 2;  // after the signature and the JFIF segments leading
    bool leading = true, after_scan = false, has_icc = false;
    bool head_planned = false;  // the EXIF block inserted is planned, at the first scan
    std::uint32_t items = 0;
    std::uint64_t scan_marker = UINT64_MAX;  // in a scan: its marker, its data read on
    std::uint64_t scan_from = 0;             // from here,
    std::uint64_t scan_kept = 0;             // and kept in the copy up to here
};
// Plans on over `loaded`, the bytes of the file from `st.from` (to its end
// when they reach `st.walk.size`): done, malformed, or needs_more to go on
// when more is loaded. Throws only std::bad_alloc.
strip_status plan_jpeg_private(jpeg_private_plan& st, byte_view loaded, private_copy& copy);
// Moves the walk of `st` onto loaded bytes that begin at `from` in the file,
// none of them past where the walk stands.
void rebase(jpeg_private_plan& st, std::uint64_t from) noexcept;

// The copies of a whole JPEG or PNG: false on a malformed stream. Throw
// only std::bad_alloc.
bool jpeg_private_copy(byte_view data, private_copy& copy);
bool png_private_copy(byte_view data, private_copy& copy);
// The proofs: a walk of the copy as written finds nothing but what the
// level keeps. `scans` (in the copy, in order) are scans whose data the
// copy holds exactly as a walk of the source measured it: where the walk of
// the copy meets one, the bytes after its end must still end a scan there.
// `data_cut`: the copy holds each scan's marker segment and not its data,
// so every scan must be one of `scans`, its end where its data would begin.
bool jpeg_private_proof(byte_view copy, std::span<const private_copy::range> scans = {},
                        bool data_cut = false);
bool png_private_proof(byte_view copy);

// The most the minimal EXIF block of a copy takes.
inline constexpr std::uint64_t largest_private_insert = 4096;

// A copy at level private of a file: planned as far as the file is loaded,
// and proved before a byte of it is written where the whole file is.
struct private_plan {
    jpeg_private_plan jpeg;
    private_copy copy;
    byte_view proved;      // the proved copy, in the file's buffer
    bool streams = false;  // a JPEG's copy, written as its walk goes on
    bool begun = false;    // its plan has begun over the file's loaded bytes
};

// A JPEG whose first scan runs on past this much of the file is written as
// its walk goes on: below it, the whole file loaded stays in the cache and
// costs less (measured against the copies of the same run: on a 4.7 MB
// photo some 5% less than streaming it; on a 48.6 MB one streaming costs
// some 10% less).
inline constexpr std::uint64_t private_streams_from = 8 << 20;

// Loads `file` and plans its copy: done, with the copy laid out in the
// file's buffer and proved (`plan.proved`; the loaded bytes are no longer
// the source then); or, where `may_stream` and the first scan of a JPEG runs
// on past private_streams_from, done with `plan.streams` set, its plan to go on
// in stream_private_jpeg (or here again, without `may_stream`, to be proved
// whole). Every other result says why no copy can be made.
strip_status prove_private_copy(loaded_file& file, private_plan& plan,
                                bool may_stream = true) noexcept;
// Writes the copy of a JPEG as its plan goes on, a step of the file at a
// time, each step written while the cache still holds it, then proves the
// copy as written, all but the data of its scans, which the walk measured:
// done only when the proof holds. Any other result leaves a partial copy
// at `out`, for the caller to take away. It goes on with the plan that
// prove_private_copy began, else starts from the top of the file.
strip_status stream_private_jpeg(loaded_file& file, private_plan& plan, output_sink& out,
                                 std::uint64_t step = walk_step) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_PRIVATE_STRIP_H
