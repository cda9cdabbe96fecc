// The audit's entry points: the format told by the first bytes, then the
// format's walk over the file's byte source.
#include <algorithm>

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

inline constexpr std::uint64_t heif_brands_within = 32;

audit_report audit_source(byte_source& src) noexcept {
    audit_report report;
    try {
        // The HEIF brands may stand anywhere in the first 32 bytes.
        if (!src.load_head(heif_brands_within)) {
            report.status = audit_status::cannot_open;
            return report;
        }
        const byte_view head = src.head();
        finding_list found;
        const context whole{head, 0, src.size(), &found, {}};
        if (is_jpeg(head)) {
            report.format = audit_format::jpeg;
            audit_jpeg(src, found);
        } else if (is_png(head)) {
            report.format = audit_format::png;
            audit_png(whole, src);
        } else if (is_webp(head)) {
            report.format = audit_format::webp;
            audit_webp(whole, src);
        } else if (is_heif(head)) {
            report.format = audit_format::heif;
            audit_heif(whole, src);
        } else if (is_gif(head)) {
            report.format = audit_format::gif;
            audit_gif(whole, src);
        } else if (is_jxl(head)) {
            report.format = audit_format::jxl;
            audit_jxl(whole, src);
        } else {
            report.status = audit_status::not_jpeg_or_png;
        }
        report.findings = std::move(found).finish();
    } catch (const std::exception&) {
        // Only the heap can fail here: keep what was found and say so.
        try {
            audit_finding f;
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
    audit::byte_source src(data);
    return audit::audit_source(src);
}

audit_report audit_file(const char* path) noexcept {
    // The first block only: the rest is loaded or read as the walks ask.
    return audit_file(path, first_block);
}

audit_report audit_file(const char* path, std::uint64_t first) noexcept {
    std::optional<loaded_file> file = open_file(path, first);
    if (!file) {
        audit_report r;
        r.status = audit_status::cannot_open;
        return r;
    }
    audit::byte_source src(*file);
    return audit::audit_source(src);
}

namespace {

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

}  // namespace

std::vector<std::string> audit_location_labels(const audit_report& report) {
    std::vector<std::string> labels;
    for (const audit_finding& f : report.findings) {
        if (f.category != audit_category::location) continue;
        std::string_view source = f.source;
        // "EXIF GPS" and "PNG eXIf GPS" name their directory; the label names the data.
        if (source.ends_with(" GPS")) source.remove_suffix(4);
        std::string label = std::string(source) + " " +
                            std::string(f.unreadable ? "unreadable part" : location_what(f.name));
        if (std::find(labels.begin(), labels.end(), label) == labels.end())
            labels.push_back(std::move(label));
    }
    return labels;
}

}  // namespace photometa
