// libexif as a user would call it: the loader reads only the segments it needs,
// then the entries are looked up and converted by hand.
#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>

#include <cstring>
#include <memory>

#include "bench.h"

namespace bench {
namespace {

// Reads a fixed set of photo fields, or just the presence of GPS entries, from a file through
// libexif. Both public functions start with load, which yields an owned ExifData or null, and the
// small helpers then look entries up by IFD and tag and convert the raw bytes using the byte order
// held in that data. Results are plain values, so nothing returned points into libexif memory once
// the owning pointer releases it.
struct exif_data_unref_fn {
    void operator()(ExifData* data) const { exif_data_unref(data); }
};
using exif_data_ptr = std::unique_ptr<ExifData, exif_data_unref_fn>;

struct exif_loader_unref_fn {
    void operator()(ExifLoader* loader) const { exif_loader_unref(loader); }
};

// With fix_up, libexif parses the file under its default options. Without it, the loader extracts
// the EXIF block and the parse runs with specification fix-ups switched off, so entries stay as
// stored.
exif_data_ptr load(const char* path, bool fix_up) {
    if (fix_up) return exif_data_ptr{exif_data_new_from_file(path)};
    const std::unique_ptr<ExifLoader, exif_loader_unref_fn> loader{exif_loader_new()};
    exif_loader_write_file(loader.get(), path);
    const unsigned char* buf = nullptr;
    unsigned int size = 0;
    // buf points into memory owned by the loader, which must therefore outlive the parse below.
    exif_loader_get_buf(loader.get(), &buf, &size);
    if (buf == nullptr || size == 0) return nullptr;
    exif_data_ptr data{exif_data_new()};
    if (!data) return nullptr;
    // This has to precede the load, because the fix-ups run as part of it.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data.get(), buf, size);
    return data;
}

ExifEntry* entry(ExifData* data, ExifIfd ifd, ExifTag tag) {
    return exif_content_get_entry(data->ifd[ifd], tag);
}

// An absent tag gives nullopt, while an entry without data gives an empty string.
std::optional<std::string> text(ExifData* data, ExifIfd ifd, ExifTag tag) {
    const ExifEntry* e = entry(data, ifd, tag);
    if (e == nullptr) return std::nullopt;
    if (e->data == nullptr) return std::string{};
    const auto* chars = reinterpret_cast<const char*>(e->data);
    // The stored text may lack a terminator, so e->size bounds the scan; "abc" plus NUL with size
    // 4 gives three characters.
    return std::string(chars, strnlen(chars, e->size));
}

std::optional<std::uint32_t> number(ExifData* data, ExifIfd ifd, ExifTag tag) {
    const ExifEntry* e = entry(data, ifd, tag);
    if (e == nullptr || e->data == nullptr) return std::nullopt;
    const ExifByteOrder order = exif_data_get_byte_order(data);
    if (e->format == EXIF_FORMAT_SHORT && e->size >= 2) return exif_get_short(e->data, order);
    if (e->format == EXIF_FORMAT_LONG && e->size >= 4) return exif_get_long(e->data, order);
    return std::nullopt;
}

// Each rational takes 8 bytes, so index 2 reads bytes 16 to 23; callers check e->size first. A
// zero denominator counts as 0.0.
double rational(const ExifEntry* e, unsigned i, ExifByteOrder order) {
    const ExifRational r = exif_get_rational(e->data + 8 * i, order);
    return r.denominator == 0 ? 0.0 : static_cast<double>(r.numerator) / r.denominator;
}

char ref_letter(ExifData* data, ExifTag tag) {
    const ExifEntry* e = entry(data, EXIF_IFD_GPS, tag);
    return e != nullptr && e->data != nullptr && e->size > 0 ? static_cast<char>(e->data[0]) : '\0';
}

std::optional<double> coordinate(ExifData* data, ExifTag tag, ExifTag ref_tag, char negative) {
    const ExifEntry* e = entry(data, EXIF_IFD_GPS, tag);
    if (e == nullptr || e->format != EXIF_FORMAT_RATIONAL || e->components != 3 || e->size < 24)
        return std::nullopt;
    const ExifByteOrder order = exif_data_get_byte_order(data);
    // Degrees, minutes and seconds 40/1, 30/1, 36/1 give 40 + 0.5 + 0.01 = 40.51, or -40.51 when
    // the reference letter equals negative. A missing reference leaves the value positive.
    const double value =
        (rational(e, 0, order) + rational(e, 1, order) / 60.0) + rational(e, 2, order) / 3600.0;
    return ref_letter(data, ref_tag) == negative ? -value : value;
}

std::optional<double> altitude(ExifData* data) {
    const ExifEntry* e = entry(data, EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_ALTITUDE));
    if (e == nullptr || e->format != EXIF_FORMAT_RATIONAL || e->size < 8) return std::nullopt;
    const double value = rational(e, 0, exif_data_get_byte_order(data));
    // The altitude reference is a numeric byte, so it is compared with 1 and not with the
    // character '1'.
    return ref_letter(data, static_cast<ExifTag>(EXIF_TAG_GPS_ALTITUDE_REF)) == 1 ? -value : value;
}

}  // namespace

photo_fields libexif_read(const char* path, bool fix_up) {
    photo_fields f;
    const exif_data_ptr data = load(path, fix_up);
    if (!data) return f;
    ExifData* d = data.get();
    f.make = text(d, EXIF_IFD_0, EXIF_TAG_MAKE);
    f.model = text(d, EXIF_IFD_0, EXIF_TAG_MODEL);
    f.datetime = text(d, EXIF_IFD_0, EXIF_TAG_DATE_TIME);
    f.software = text(d, EXIF_IFD_0, EXIF_TAG_SOFTWARE);
    f.orientation = number(d, EXIF_IFD_0, EXIF_TAG_ORIENTATION);
    f.width = number(d, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION);
    f.height = number(d, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION);
    f.gps_lat = coordinate(d, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE),
                           static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF), 'S');
    f.gps_lon = coordinate(d, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE),
                           static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF), 'W');
    f.gps_alt = altitude(d);
    return f;
}

// Any entry in the GPS IFD counts, even without coordinates; a failed load also returns 0.
int libexif_has_gps(const char* path, bool fix_up) {
    const exif_data_ptr data = load(path, fix_up);
    if (!data) return 0;
    return data->ifd[EXIF_IFD_GPS] != nullptr && data->ifd[EXIF_IFD_GPS]->count > 0 ? 1 : 0;
}

}  // namespace bench
