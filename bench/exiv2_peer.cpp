// exiv2 as a user would call it: open, readMetadata, look the keys up; for a
// strip, erase the keys and writeMetadata, which rewrites the file in place.
#include <exiv2/exiv2.hpp>

#include <exception>

#include "bench.h"

namespace bench {
namespace {

using exif_iter = Exiv2::ExifData::const_iterator;

std::optional<std::string> text(const Exiv2::ExifData& exif, const char* key) {
    const exif_iter it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end()) return std::nullopt;
    std::string s = it->toString();
    // Exif text carries its terminator and sometimes padding. Cutting at the first NUL makes "ABC"
    // followed by two NULs equal to "ABC".
    if (const auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    return s;
}

std::optional<std::uint32_t> number(const Exiv2::ExifData& exif, const char* key) {
    const exif_iter it = exif.findKey(Exiv2::ExifKey(key));
    // An entry may exist with no components, and then there is no value 0 to convert.
    if (it == exif.end() || it->count() == 0) return std::nullopt;
    return static_cast<std::uint32_t>(it->toLong(0));
}

// exiv2's Rational holds signed numbers. The casts bring back the unsigned ones, so a stored
// 0xFFFFFFFF counts as 4294967295 and not -1. A zero denominator gives 0.
double rational(const Exiv2::Exifdatum& datum, long i) {
    const Exiv2::Rational r = datum.toRational(i);
    return r.second == 0 ? 0.0
                         : static_cast<double>(static_cast<std::uint32_t>(r.first)) /
                               static_cast<std::uint32_t>(r.second);
}

// Returns the first raw byte, since the altitude reference is a number and not a letter. An
// absent, empty or over-long value gives 0; the size test is needed because copy writes the whole
// value into the 8-byte buffer.
char ref_byte(const Exiv2::ExifData& exif, const char* key) {
    const exif_iter it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end() || it->size() == 0) return '\0';
    Exiv2::byte b[8] = {};
    if (static_cast<std::size_t>(it->size()) > sizeof b) return '\0';
    it->copy(b, Exiv2::bigEndian);
    return static_cast<char>(b[0]);
}

// Degrees, minutes and seconds become decimal degrees: 48, 8, 0 gives 48 + 8/60 = 48.1333. The
// sign turns only if the reference equals `negative`, so a missing reference leaves the value
// positive.
std::optional<double> coordinate(const Exiv2::ExifData& exif, const char* key, const char* ref,
                                 char negative) {
    const exif_iter it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end() || it->typeId() != Exiv2::unsignedRational || it->count() != 3)
        return std::nullopt;
    const double value = (rational(*it, 0) + rational(*it, 1) / 60.0) + rational(*it, 2) / 3600.0;
    return ref_byte(exif, ref) == negative ? -value : value;
}

std::optional<double> altitude(const Exiv2::ExifData& exif) {
    const exif_iter it = exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSAltitude"));
    if (it == exif.end() || it->typeId() != Exiv2::unsignedRational || it->count() != 1)
        return std::nullopt;
    const double value = rational(*it, 0);
    // Compares with the number 1, below sea level, not with the character '1'.
    return ref_byte(exif, "Exif.GPSInfo.GPSAltitudeRef") == 1 ? -value : value;
}

// Chooses what the strip erases, and at level 2 that includes three device keys besides GPS. The
// pointer to the GPS directory belongs to the Image group, so the group test alone would miss it.
bool is_gps_key(const Exiv2::Exifdatum& datum, int level) {
    if (datum.groupName() == "GPSInfo") return true;
    const std::string key = datum.key();
    if (key == "Exif.Image.GPSTag") return true;
    return level == 2 &&
           (key == "Exif.Image.Make" || key == "Exif.Image.Model" || key == "Exif.Image.Software");
}

}  // namespace

void exiv2_quiet() {
    // The level is static in exiv2, so one call covers all later use in the process.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
}

photo_fields exiv2_read(const char* path) {
    photo_fields f;
    try {
        const Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        if (exif.empty()) return f;
        f.make = text(exif, "Exif.Image.Make");
        f.model = text(exif, "Exif.Image.Model");
        f.datetime = text(exif, "Exif.Image.DateTime");
        f.software = text(exif, "Exif.Image.Software");
        f.orientation = number(exif, "Exif.Image.Orientation");
        f.width = number(exif, "Exif.Photo.PixelXDimension");
        f.height = number(exif, "Exif.Photo.PixelYDimension");
        f.gps_lat =
            coordinate(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef", 'S');
        f.gps_lon =
            coordinate(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef", 'W');
        f.gps_alt = altitude(exif);
    } catch (const std::exception&) {
        // Fields filled before the exception are dropped, so a file that fails midway reports
        // nothing rather than a part.
        return photo_fields{};
    }
    return f;
}

int exiv2_has_gps(const char* path) {
    try {
        const Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        // Looks for the pointer entry only, without reading a position. A file exiv2 can't read
        // also gives 0.
        return exif.findKey(Exiv2::ExifKey("Exif.Image.GPSTag")) != exif.end() ? 1 : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

void exiv2_strip_in_place(const char* path, int level) {
    try {
        const Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        if (image->mimeType() == "image/png") {
            image->clearMetadata();
        } else if (level == 0) {
            image->exifData().clear();
        } else {
            Exiv2::ExifData& exif = image->exifData();
            for (auto it = exif.begin(); it != exif.end();) {
                // erase invalidates the iterator it is given and returns the next one, so the loop
                // advances by itself only past entries it keeps.
                it = is_gps_key(*it, level) ? exif.erase(it) : std::next(it);
            }
        }
        // Until this call only the metadata in memory has changed, so an exception before it
        // leaves the file as it was.
        image->writeMetadata();
    } catch (const std::exception&) {
        // The check of the output reports what is left.
    }
}

}  // namespace bench
