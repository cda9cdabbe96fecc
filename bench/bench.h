// What the benchmark's contenders share: the ten values every reader
// extracts, and one function per contender and operation. Each function does
// one whole call's work (open, parse, close) so its time is the time a user
// pays per photo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

// The ten values photometa's summary holds, as any reader reports them.
struct photo_fields {
    std::optional<std::string> make, model, datetime, software;
    std::optional<std::uint32_t> orientation, width, height;
    std::optional<double> gps_lat, gps_lon, gps_alt;
};

bool same_fields(const photo_fields& a, const photo_fields& b);
std::string describe(const photo_fields& f);

// photometa's JSON summary as fields; nullopt for an error document.
std::optional<photo_fields> fields_from_json(std::string_view json);

// libexif: exif_data_new_from_file, which runs the loader and then the pass
// that fixes the data up to the standard; and the loader's buffer parsed with
// that pass turned off, libexif's cheapest use.
photo_fields libexif_read(const char* path, bool fix_up);
int libexif_has_gps(const char* path, bool fix_up);

// exiv2: ImageFactory::open and readMetadata.
photo_fields exiv2_read(const char* path);
int exiv2_has_gps(const char* path);
// Edits `path` in place: clears the EXIF data (level 0) or the GPS keys
// (level 1), or also Make, Model and Software (level 2); a PNG loses all its
// metadata at every level. Quietly does nothing for a file exiv2 refuses.
void exiv2_strip_in_place(const char* path, int level);
void exiv2_quiet();

// The floor of any reader: open, one 64 KiB read, close. Returns the bytes read.
std::size_t read_head(const char* path);
// The floor of a read that finds its answer in the first page: open, one 4 KiB
// read, close.
std::size_t read_first_page(const char* path);
// The copy limit of any strip. Both return false when the copy failed.
bool copy_read_write(const char* from, const char* to);
bool copy_kernel(const char* from, const char* to);
// The copy of bytes [skip, size) to a new file, so every byte lands `skip`
// bytes before its source offset, as a strip that drops a segment copies:
// with copy_file_range, and through a 1 MiB buffer.
bool copy_shifted_kernel(const char* from, const char* to, std::uint64_t skip);
bool copy_shifted_read_write(const char* from, const char* to, std::uint64_t skip);
// The copy a strip that keeps the layout makes at best: the first `head`
// bytes rounded up to a page written from memory, the rest by copy_file_range
// at equal offsets (shared extents on XFS).
bool copy_head_then_rest(const char* from, const char* to, std::uint64_t head);

// Checks of a strip's output against its source, not timed. Empty when the
// output is right, else what is wrong.
std::string check_jpeg_strip(const char* source, const char* output, int level);
std::string check_png_strip(const char* source, const char* output);
std::string check_copy(const char* source, const char* output);

}  // namespace bench
