// The audit as one JSON document per file: the line `photometa audit --json`
// prints and exif_audit returns, written in one place so both agree.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "audit/audit.h"
#include "io/file.h"
#include "util/errno_text.h"
#include "util/json_string.h"

namespace photometa {

namespace {

// Writes one file's audit as JSON by appending to a string. audit_document runs the audit and
// picks the form: audit_json for the findings, or audit_error_json with the reason when there was
// no audit.
constexpr audit_category category_order[] = {audit_category::location, audit_category::device,
                                             audit_category::time, audit_category::image,
                                             audit_category::text};

}  // namespace

std::string audit_json(std::string_view file, const audit_report& report) {
    std::string out = "{\"file\":";
    append_json_string(out, file);
    out += ",\"findings\":[";
    bool first = true;
    // One pass over the findings per category groups them without sorting and keeps their order
    // within each group. A category missing from category_order would be left out silently.
    for (const audit_category c : category_order) {
        for (const audit_finding& f : report.findings) {
            if (f.category != c) continue;
            // first spans all categories, so empty groups leave no stray comma.
            out += first ? "{\"category\":" : ",{\"category\":";
            first = false;
            append_json_string(out, audit_category_name(c));
            out += ",\"source\":";
            append_json_string(out, f.source);
            out += ",\"name\":";
            append_json_string(out, f.name);
            out += ",\"value\":";
            append_json_string(out, f.value);
            out += '}';
        }
    }
    out += "]}";
    return out;
}

std::string audit_error_json(std::string_view file, std::string_view reason) {
    std::string out = "{\"file\":";
    append_json_string(out, file);
    out += ",\"error\":";
    append_json_string(out, reason);
    out += '}';
    return out;
}

// path must not be null, since it is also turned into a string_view; exif_audit handles null
// before calling.
std::string audit_document(const char* path) {
    const audit_report report = audit_file(path);
    if (report.status == audit_status::audited) return audit_json(path, report);
    return audit_error_json(path, status_text(report.why));
}

}  // namespace photometa
