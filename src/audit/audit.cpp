// The audit's entry points: the format told by the first bytes, then the
// format's walk over the file's byte source.
#include <algorithm>
#include <array>

#include "photometa.h"

#include "audit/internal.h"
#include "gif/gif_blocks.h"
#include "heif/exif_item.h"
#include "jpeg/segments.h"
#include "jxl/jxl_boxes.h"
#include "png/chunks.h"
#include "webp/riff_chunks.h"

namespace photometa {

std::string_view audit_category_name(audit_category category) noexcept {
    switch (category) {
        case audit_category::location: return "location";
        case audit_category::device: return "device";
        case audit_category::time: return "time";
        case audit_category::image: return "image";
        case audit_category::text: return "text";
    }
    // Reached only by a value outside the enumerators, since every case above returns.
    return "text";
}

bool audit_report::has(audit_category category) const noexcept {
    return std::any_of(findings.begin(), findings.end(),
                       [&](const audit_finding& f) { return f.category == category; });
}

bool audit_report::has_unreadable() const noexcept {
    return std::any_of(findings.begin(), findings.end(),
                       [](const audit_finding& f) { return f.unreadable; });
}

namespace audit {
namespace {

audit_report audit_source(byte_source& src) noexcept {
    audit_report report;
    try {
        // The HEIF brands may stand anywhere in the first 32 bytes.
        if (!src.load_head(signature_size)) {
            report.status = audit_status::cannot_open;
            report.why = status::io_error;
            return report;
        }
        const byte_view head = src.head();
        finding_list found;
        const context whole{head, 0, src.size(), &found, {}};
        report.format = format_of(head);
        switch (walked_as(report.format)) {
            case image_format::jpeg: audit_jpeg(src, found); break;
            case image_format::png: audit_png(whole, src); break;
            case image_format::webp: audit_webp(whole, src); break;
            case image_format::heif: audit_heif(whole, src); break;
            case image_format::gif: audit_gif(whole, src); break;
            case image_format::jxl: audit_jxl(whole, src); break;
            default:
                report.status = audit_status::not_jpeg_or_png;
                report.why = src.size() == 0 ? status::empty_file : status::unsupported_format;
                break;
        }
        if (src.read_failed()) {
            // What a failed read hid may hold a place.
            whole.add_at(audit_category::location, "file", "rest of the file",
                         "unreadable: a read failed", 0, src.size(), true);
        }
        report.findings = std::move(found).finish();
    } catch (const std::exception&) {
        // Only the heap can fail here: keep what was found and say so.
        try {
            audit_finding f;
            f.category = audit_category::location;  // what was not read may hold a place
            f.source = "audit";
            f.name = "rest of the file";
            f.value = "unreadable: out of memory";
            f.unreadable = true;
            report.findings.push_back(std::move(f));
        } catch (const std::exception&) {
        }
    }
    return report;
}

}  // namespace
}  // namespace audit

audit_report audit_bytes(byte_view data) noexcept {
    // A source over memory has no file behind it, so load_head succeeds at once and cannot_open
    // does not arise on this path.
    audit::byte_source src(data);
    return audit::audit_source(src);
}

audit_report audit_file(const char* path) noexcept {
    // The first block only: the rest is loaded or read as the walks ask.
    return audit_file(path, first_block);
}

audit_report audit_file(const char* path, std::uint64_t first) noexcept {
    status why = status::ok;
    std::optional<loaded_file> file = open_file(path, first, 0, why);
    if (!file) {
        audit_report r;
        r.status = audit_status::cannot_open;
        r.why = why;
        return r;
    }
    audit::byte_source src(*file);
    return audit::audit_source(src);
}

namespace {

// Matches case-sensitive parts of the name, and the first hit wins, so specific parts must stand
// before general ones. "GPSAltitude" gives "altitude" and "GPSDateStamp" falls through to "GPS
// data"; with the GPS test first, both would be "GPS data". A name with no known part, such as the
// "more findings" summary, gives "location".
std::string_view location_what(std::string_view name) noexcept {
    const auto has = [&](std::string_view part) { return name.find(part) != name.npos; };
    if (has("GPSLatitude") || has("GPSLongitude") || has("GpsLatitude") || has("GpsLongitude"))
        return "position";
    if (has("Altitude")) return "altitude";
    if (has("Sub-location") || has("Sublocation")) return "sub-location";
    if (has("City")) return "city";
    if (has("State") || has("Province")) return "state";
    if (has("Country")) return "country";
    if (has("Location")) return "location";
    if (has("GPS") || has("Gps")) return "GPS data";
    return "location";
}

// The last part of a finding's name: "tiff:Make" and
// "com.apple.quicktime.make" are both a make.
std::string_view last_part(std::string_view name) noexcept {
    const std::size_t cut = name.find_last_of(":.");
    return cut == name.npos ? name : name.substr(cut + 1);
}

bool same_letters(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// The device name a finding gives, in a word, or empty.
std::string_view device_what(const audit_finding& f) noexcept {
    if (f.category != audit_category::device || f.unreadable) return {};
    const std::string_view n = last_part(f.name);
    struct word {
        std::string_view name;
        std::string_view what;
    };
    static constexpr std::array<word, 15> words{{
        {"Make", "make"},
        {"Model", "model"},
        {"CameraModelName", "model"},
        {"UniqueCameraModel", "model"},
        {"Software", "software"},
        {"CreatorTool", "software"},
        {"OwnerName", "owner name"},
        {"CameraOwnerName", "owner name"},
        {"MakerNote", "maker note"},
        {"\xC2\xA9"
         "mak",
         "make"},
        {"\xC2\xA9"
         "mod",
         "model"},
        {"\xC2\xA9"
         "swr",
         "software"},
        {"\xC2\xA9"
         "too",
         "software"},
        {"\xC2\xA9"
         "enc",
         "software"},
        {"FirmwareVersion", "software"},
    }};
    for (const word& w : words)
        if (same_letters(n, w.name)) return w.what;
    if (n.size() >= 12 && same_letters(n.substr(n.size() - 12), "SerialNumber"))
        return "serial number";
    return {};
}

}  // namespace

bool names_device(const audit_finding& f) noexcept {
    return !device_what(f).empty();
}

bool in_exif(const audit_finding& f) noexcept {
    // "EXIF GPS", "WebP EXIF IFD0", "HEIF Exif GPS", "PNG eXIf GPS", "EXIF
    // ExifIFD MakerNote": after the last word naming EXIF data, directories
    // only, not a block the data carries ("EXIF IFD0 XMP").
    std::string_view s = f.source;
    bool exif = false;
    while (!s.empty()) {
        const std::size_t cut = s.find(' ');
        const std::string_view word = s.substr(0, cut);
        if (word == "EXIF" || word == "Exif" || word == "eXIf") exif = true;
        if (word == "XMP" || word == "IPTC" || word == "Photoshop" || word == "thumbnail" ||
            word == "CIFF")
            exif = false;
        s = cut == s.npos ? std::string_view{} : s.substr(cut + 1);
    }
    return exif;
}

std::vector<std::string> audit_kept_labels(const audit_report& report, int level) {
    // A copy that could not be audited is never reported as holding nothing.
    if (report.status != audit_status::audited)
        return {"whatever it holds (not audited: " + std::string(status_text(report.why)) + ")"};
    std::vector<std::string> labels = audit_location_labels(report);
    if (level != EXIF_STRIP_GPS_DEVICE) return labels;
    for (const audit_finding& f : report.findings) {
        const std::string_view what = device_what(f);
        if (what.empty()) continue;
        std::string label = f.source + " " + std::string(what);
        if (std::find(labels.begin(), labels.end(), label) == labels.end())
            labels.push_back(std::move(label));
    }
    return labels;
}

std::vector<std::string> audit_location_labels(const audit_report& report) {
    std::vector<std::string> labels;
    for (const audit_finding& f : report.findings) {
        if (f.category != audit_category::location) continue;
        // A view into the finding's own string, so trimming the suffix leaves the report
        // unchanged.
        std::string_view source = f.source;
        // "EXIF GPS" and "PNG eXIf GPS" name their directory; the label names the data.
        if (source.ends_with(" GPS")) source.remove_suffix(4);
        std::string label = std::string(source) + " " +
                            std::string(f.unreadable ? "unreadable part" : location_what(f.name));
        // Several findings can share a label: GPSLatitude and GPSLongitude from "EXIF GPS" both
        // become "EXIF position", which is listed once, where it first appeared.
        if (std::find(labels.begin(), labels.end(), label) == labels.end())
            labels.push_back(std::move(label));
    }
    return labels;
}

}  // namespace photometa
