// The audit: what in a JPEG, PNG, WebP, HEIF/AVIF, GIF or JPEG XL can still
// locate or identify its owner.
// Internal to the core (never exported from the shared library); the command
// reaches it by linking the static photometa_internal library. Every read
// goes through byte_view; no exception leaves these functions, and bad
// metadata never fails a file: a part that cannot be read is reported as an
// "unreadable" finding and the audit goes on with the rest.
#ifndef PHOTOMETA_AUDIT_H
#define PHOTOMETA_AUDIT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/image_format.h"
#include "util/byte_view.h"
#include "util/status.h"

namespace photometa {

enum class audit_category : std::uint8_t { location, device, time, image, text };

// "location", "device", "time", "image", "text".
std::string_view audit_category_name(audit_category category) noexcept;

struct audit_finding {
    audit_category category = audit_category::text;
    // Where it is: "EXIF GPS", "EXIF IFD0", "EXIF ExifIFD", "EXIF IFD1", "XMP",
    // "IPTC", "Photoshop", "MPF", "JPEG COM", "JPEG APP<n>", "trailer",
    // "PNG tEXt", "PNG iTXt", "PNG zTXt", "PNG eXIf GPS" (EXIF inside PNG),
    // "PNG tIME", "WebP EXIF GPS", "WebP XMP", "WebP chunk", "HEIF Exif GPS",
    // "HEIF XMP", "GIF comment", "GIF XMP", "GIF application", "JPEG XL Exif GPS",
    // "JPEG XL XMP", "JPEG XL JUMBF", "JPEG XL box", "JPEG XL brob"; "WebP", "HEIF",
    // "GIF" or "JPEG XL" for a container that cannot be walked. Findings inside an image
    // embedded through MPF are prefixed with "MPF image <n> " (n counts from 1, the main image),
    // e.g. "MPF image 2 EXIF GPS".
    std::string source;
    // The item: a tag name ("GPSLatitude"), a qualified XMP property
    // ("exif:GPSLatitude", with the usual prefix whatever the file used), an
    // IPTC dataset ("City"), a segment identifier, "thumbnail", ...
    std::string name;
    // The value where short (valid UTF-8, at most about 100 bytes), else a
    // size such as "5120 bytes"; "unreadable: <why>" when `unreadable`.
    std::string value;
    // The bytes of the file the finding was read from (always inside it).
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool unreadable = false;
};

enum class audit_status : std::uint8_t {
    audited,          // the findings (possibly none) are in `findings`
    cannot_open,      // the file cannot be opened or read, or is empty or above 64 MiB
    not_jpeg_or_png,  // no JPEG, PNG, WebP, HEIF, GIF or JPEG XL signature
};

struct audit_report {
    audit_status status = audit_status::audited;
    image_format format = image_format::none;
    photometa::status why = photometa::status::ok;  // what failed, unless audited
    std::vector<audit_finding> findings;            // in file order, per source

    [[nodiscard]] bool has(audit_category category) const noexcept;
    [[nodiscard]] bool has_unreadable() const noexcept;
};

// The audit of the file at `path`.
audit_report audit_file(const char* path) noexcept;
// The same, loading `first` bytes at first (the tests' way to make every
// load and read beyond the head happen on small files).
audit_report audit_file(const char* path, std::uint64_t first) noexcept;
// The audit of a whole file already in memory.
audit_report audit_bytes(byte_view data) noexcept;

// The location findings as short labels for a one-line warning, each once,
// in order of first appearance: "EXIF position", "XMP position",
// "IPTC city", "MPF image 2 EXIF position", ...
std::vector<std::string> audit_location_labels(const audit_report& report);

// Whether a finding names the device that took the photo or its owner: a
// make, model, software, serial number or owner name, wherever it stands.
bool names_device(const audit_finding& f) noexcept;
// Whether a finding lies in EXIF data (of a JPEG, PNG, WebP, HEIF or a
// Photoshop block), not in a block that EXIF data carries.
bool in_exif(const audit_finding& f) noexcept;

// What a copy stripped at `level` still holds that it must be told of: the
// location labels, and at level gps-device (2) the device names left
// outside EXIF ("XMP make", "JPEG APP0 CIFF model"), each once; one label
// saying why when the copy could not be audited.
std::vector<std::string> audit_kept_labels(const audit_report& report, int level);

// The findings as one line of JSON, grouped by category, each group in file
// order: {"file":FILE,"findings":[{"category":..,"source":..,"name":..,
// "value":..},...]}; or {"file":FILE,"error":REASON}. Bytes of FILE that are
// not UTF-8 are written as \udcXX. Throw std::bad_alloc.
std::string audit_json(std::string_view file, const audit_report& report);
std::string audit_error_json(std::string_view file, std::string_view reason);
// The audit of the file at `path` as that document, with the reason a file
// could not be audited. Throws std::bad_alloc.
std::string audit_document(const char* path);

}  // namespace photometa

#endif  // PHOTOMETA_AUDIT_H
