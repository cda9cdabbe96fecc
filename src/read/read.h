// The read operation: the formats told apart, the EXIF locators, the GPS
// test, the summary record and its JSON report.
#ifndef PHOTOMETA_READ_READ_H
#define PHOTOMETA_READ_READ_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/image_format.h"
#include "io/file.h"
#include "tiff/tiff.h"
#include "util/byte_view.h"
#include "util/status.h"

namespace photometa {

// The format of the file at `path` by its first 32 bytes; a status when
// they cannot be read (a file too short for any signature is of none).
status file_format(const char* path, image_format& format) noexcept;
// Whether the file's first 32 bytes hold the signature of a format
// exif_strip handles.
bool file_has_supported_signature(const char* path) noexcept;

// ---------------------------------------------------------------------------
// EXIF location and GPS test
// ---------------------------------------------------------------------------

// For a walk over an EXIF segment that runs past the loaded bytes: the TIFF
// view is marked as cut short, and when no bounds test met the cut the
// answer depends on the loaded bytes only, however far the segment runs
// (a thumbnail at its end need not be loaded to read the camera's names).
struct cut_short_view {
    bool cut = false;
    bool marked = false;

    void mark(std::optional<byte_view>& tiff, std::uint64_t needed, std::uint64_t loaded) noexcept {
        if (!tiff || needed <= loaded) return;
        tiff->cut_short = &cut;
        marked = true;
    }
    void settle(std::uint64_t& needed, std::uint64_t loaded) const noexcept {
        if (marked && !cut) needed = loaded;
    }
};
// The same for PNG: the TIFF data of its first eXIf (or exIf) chunk,
// clipped to the data (WebP's and HEIF's in their rooms).
std::optional<byte_view> png_find_exif(byte_view data, std::uint64_t& needed) noexcept;
// The EXIF a reader takes from a loaded file of the format: the one place
// each format's walk plugs into the reads. nullopt without EXIF data. Data
// a walk had to gather from several places (a HEIF item's extents) is
// joined into `joined`, which then owns the bytes viewed; `rest`, the file
// behind the loaded bytes, where a walk reads far places directly.
std::optional<byte_view> find_exif(image_format format, byte_view data, std::uint64_t& needed,
                                   std::vector<std::uint8_t>& joined, file_rest rest = {}) noexcept;
// The GPS test of exif_has_gps on a loaded file of any format: 1, 0, or -1
// for a file of no supported format or one its walk could not answer for
// (`needed` is then `walk_failed`).
int file_has_gps(byte_view data, std::uint64_t& needed, file_rest rest = {}) noexcept;
bool ifd_has_gps_tag(byte_view tiff, bool big_endian, std::uint32_t dir_offset) noexcept;

// ---------------------------------------------------------------------------
// Summary record and directory walks
// ---------------------------------------------------------------------------
struct exif_data {
    char make[128];
    char model[128];
    char datetime[64];
    char software[128];
    std::uint32_t orientation;
    std::uint32_t width;
    std::uint32_t height;
    double gps_lat;
    double gps_lon;
    double gps_alt;
    bool has_gps;
    std::uint8_t gps_lat_ref;
    std::uint8_t gps_lon_ref;
    std::uint8_t gps_alt_ref;
    bool has_make;
    bool has_model;
    bool has_datetime;
    bool has_software;
    bool has_orientation;
    bool has_width;
    bool has_height;
    bool has_gps_alt;
    bool has_gps_lat;  // GPSLatitude read in its accepted form
    bool has_gps_lon;  // GPSLongitude read in its accepted form
};

// 0 when the header is valid and IFD0 was walked, -1 when the header is refused.
int parse_tiff(byte_view tiff, exif_data& rec) noexcept;
void parse_ifd0(const tiff_view& tiff, std::uint32_t dir_offset, exif_data& rec) noexcept;
void parse_exif_ifd(const tiff_view& tiff, std::uint32_t dir_offset, exif_data& rec) noexcept;
void parse_gps_ifd(const tiff_view& tiff, std::uint32_t dir_offset, exif_data& rec) noexcept;
double gps_to_decimal(const std::uint8_t* p, bool big_endian) noexcept;

// ---------------------------------------------------------------------------
// JSON report
// ---------------------------------------------------------------------------
inline constexpr std::size_t json_buf_size = 16'384;
extern char g_json_buf[json_buf_size];

inline constexpr std::string_view json_error_open{R"({"error":"cannot open file"})"};
inline constexpr std::string_view json_error_not_jpeg{R"({"error":"not a JPEG file"})"};
inline constexpr std::string_view json_error_invalid{R"({"error":"invalid EXIF data"})"};
inline constexpr std::string_view json_empty{"{}"};

// Escapes the NUL-terminated `src` into `dst` (room for `cap` bytes, cap >= 1);
// the output is valid UTF-8 and NUL-terminated. Returns its length.
std::size_t json_escape(const char* src, char* dst, std::size_t cap) noexcept;
// The summary of `rec` into `buf` (room for `cap` bytes, at least
// json_buf_size for any record), NUL-terminated; its length.
std::size_t exif_data_json(const exif_data& rec, char* buf, std::size_t cap) noexcept;
// The bytes an escaped camera text may take in a summary.
inline constexpr std::size_t summary_text_cap = 256;
// The members of the summary of `rec`, in order, as (name, text) pairs: a
// camera text as the JSON shows it, unescaped; numbers with its digits.
// Throws std::bad_alloc.
std::vector<std::pair<std::string_view, std::string>> summary_members(const exif_data& rec);
const char* exif_data_to_json(const exif_data& rec) noexcept;
const char* json_set_document(std::string_view document) noexcept;
// The read of a loaded file, from the signature test on, into `rec`: ok
// (`found` when it has EXIF data), unsupported_format, or damaged when the
// EXIF data's header is refused or the walk could not answer (`needed` is
// then `walk_failed`).
status read_record(byte_view data, std::uint64_t& needed, file_rest rest, exif_data& rec,
                   bool& found) noexcept;
// The GPS test with its status: ok with `has_gps` 1 or 0, or
// unsupported_format.
status gps_of(byte_view data, std::uint64_t& needed, file_rest rest, int& has_gps) noexcept;
// The read and the GPS test of the file at `path`, with what failed.
status file_summary(const char* path, exif_data& rec, bool& found) noexcept;
status file_gps(const char* path, int& has_gps) noexcept;
// The same as exif_read's document, in g_json_buf.
const char* read_json(byte_view data, std::uint64_t& needed, file_rest rest = {}) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_READ_READ_H
