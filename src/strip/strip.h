// The strip operation: the driver, the strippers per format and the
// blanking of EXIF at levels 1 and 2.
#ifndef PHOTOMETA_STRIP_STRIP_H
#define PHOTOMETA_STRIP_STRIP_H

#include <cstdint>
#include <span>
#include <vector>

#include "io/file.h"
#include "io/sink.h"
#include "tiff/levels.h"
#include "util/byte_view.h"
#include "util/status.h"

namespace photometa {

// ---------------------------------------------------------------------------
// Strippers
// ---------------------------------------------------------------------------

// What a stripper did. Only `done` means a complete copy; write failures
// are the sink's to say.
enum class strip_status {
    done,        // the copy ran to its end
    malformed,   // the input's structure is broken (or cannot be proved sound)
    needs_more,  // the walk needs bytes that are not loaded; `needed` says how many
    unreadable,  // a read of the source failed
    no_memory,   // the heap was exhausted
    unproved,    // level private: the walk of the copy found what the level removes
    bad_level,   // no such level for this format
};

// Where a scan that begins at the 0xFF `sos` ends, as the scan's pass found.
struct noted_scan {
    std::uint64_t sos = 0;
    std::uint64_t end = 0;
};

// The JPEG strip of a file of `size` bytes of which `data` holds the first:
// done or malformed, or needs_more with `needed` set (the output is then
// incomplete). `scans` (from load_jpeg_head over the same bytes, in file
// order) are passed without looking at their data again.
strip_status jpeg_strip(byte_view data, std::uint64_t size, output_sink& out, int level,
                        std::uint64_t& needed, std::uint64_t unchanged_until = 2,
                        std::span<const noted_scan> scans = {}) noexcept;
// Loads at least the part of `file` that the JPEG stripper reads at `level`:
// every segment header before the first scan and the EXIF segments whole.
// `unchanged_until` is where the first item the strip changes or ends at
// begins: the strip copies the bytes before it as they are. `scans`, where
// given, gets where the long scans end, for the strip. False when loading
// fails.
bool load_jpeg_head(loaded_file& file, int level, std::uint64_t& unchanged_until,
                    std::vector<noted_scan>* scans = nullptr) noexcept;
// The JPEG strip of a whole file in one walk, loading it as the walk goes
// and writing each part as soon as the walk has passed it: done, malformed,
// or unreadable when a load fails (`file.failure` says why). A failed strip
// leaves in `out` what was written before the failing item. `step`: how
// much of a scan is loaded at a time. Unless `out` keeps the layout, the
// walk lets go of what it has written (the file's loaded bytes are then a
// window far into it, and load_jpeg_head or a second strip loads it again
// from the top).
strip_status jpeg_strip_file(loaded_file& file, output_sink& out, int level,
                             std::uint64_t step = walk_step) noexcept;
// The WebP strip of a file of `size` bytes of which `loaded` holds the
// first; chunk headers and EXIF chunks beyond it are read from `fd`. Nothing
// is written for a malformed container; after a failed read or an exhausted
// heap the copy is incomplete. Levels 0 to 3.
strip_status webp_strip(byte_view loaded, std::uint64_t size, int fd, output_sink& out,
                        int level) noexcept;
// The PNG strip of a file of `size` bytes of which `loaded` holds the first;
// chunk headers beyond it are read from `fd` (unreadable when such a read
// fails).
strip_status png_strip(byte_view loaded, std::uint64_t size, int fd, output_sink& out,
                       int level) noexcept;
// The GIF and JPEG XL strips of a whole file in memory, levels 0 to 3:
// the copy is planned as runs of the source (and blanked EXIF data), proved
// by a walk that finds none of the level's targets in it, and only then
// written; nothing is written unless done.
strip_status gif_strip(byte_view data, output_sink& out, int level) noexcept;
strip_status jxl_strip(byte_view data, output_sink& out, int level) noexcept;
// Blanks one EXIF segment copy in place at level 1 or 2 (segment = the whole
// L + 2 bytes from its 0xFF, its TIFF data from `tiff_start`); false on an
// exhausted heap.
bool blank_exif_segment(std::span<std::uint8_t> segment, std::uint64_t tiff_start,
                        int level) noexcept;
// Whether blanking at `level` would change the EXIF segment at all.
bool exif_segment_changes(byte_view segment, std::uint64_t tiff_start, int level) noexcept;

// The HEIF strip. Nothing moves: the copy is the file with the bytes of the
// Exif items rewritten where they lie, and at level 3 everything that does
// not show the primary image made inert where it lies (a copy in memory is
// proved here, one in a file by heif_private_proved_in_file): malformed,
// before anything is written, when the walk cannot prove the structure
// sound. Top-level box headers past the loaded `data` are read
// from `fd`; needs_more with `needed` when the item bytes or `meta` are not
// loaded.
strip_status heif_strip(byte_view data, std::uint64_t size, int fd, output_sink& out, int level,
                        std::uint64_t& needed) noexcept;
// Loads what the HEIF strip reads: `meta` and the items it rewrites. False
// when loading fails.
bool load_heif_head(loaded_file& file, int level) noexcept;

// Blanks one block of TIFF data in place at level 1 or 2, keeping its length
// and every offset in it: removes the level's targets from every directory
// the walk reaches, clears the GPS directories and the values of removed
// entries, cleans the EXIF of embedded JPEGs by the same rules, then walks
// the result again and, if any target is still found, clears the data whole.
// Afterwards exif_has_targets(tiff, level) is false. Returns false on an
// exhausted heap, with the data cleared whole.
bool blank_exif_tiff(std::span<std::uint8_t> tiff, int level) noexcept;

// Level private on a whole JPEG or PNG in memory: the copy is built, proved
// by a walk that finds nothing but what the level keeps, and only then
// written to `out`; nothing is written unless done.
strip_status private_strip(byte_view data, output_sink& out) noexcept;

// How a file strip copies: the way measured to be fastest for the file and
// output, or one way forced (the tests compare each with the plain one).
enum class copy_path {
    measured,
    plain,        // through the write buffer, source ranges through a copy buffer
    same_layout,  // where the layout is kept, the whole source copied first at any size
};

// How many EXIF blocks of a JPEG copy made at level 1 or 2 came out cleared
// whole (the copy's TIFF data all zeros where the original's began with a
// byte-order mark): blocks whose directories could not be cleaned one by
// one. 0 for other formats and files that cannot be read.
std::uint64_t exif_blocks_cleared(const char* original, const char* copy) noexcept;

// Where a file strip may write.
enum class strip_destination {
    any,       // a new file, an existing one emptied, or the source replaced
    new_file,  // only a name that does not exist yet (else status::exists)
};

// The file strip: picks the stripper, writes `out_path` (safely replacing it
// when it is the source itself); what failed, or ok.
status strip_file_status(const char* in_path, const char* out_path, int level,
                         strip_destination to = strip_destination::any,
                         copy_path path = copy_path::measured) noexcept;
// The strip of a whole file in memory into `out` (emptied on failure).
status strip_bytes(byte_view data, int level, std::vector<std::uint8_t>& out) noexcept;
// The same as exif_strip's result: 0 or -1.
int strip_file(const char* in_path, const char* out_path, int level,
               copy_path path = copy_path::measured) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_STRIP_STRIP_H
