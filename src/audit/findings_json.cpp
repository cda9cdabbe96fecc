// The audit as one JSON document per file: the line `photometa audit --json`
// prints and exif_audit returns, written in one place so both agree.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "audit/audit.h"
#include "io/file.h"
#include "util/errno_text.h"
#include "util/utf8.h"

namespace photometa {

namespace {

constexpr audit_category category_order[] = {audit_category::location, audit_category::device,
                                             audit_category::time, audit_category::image,
                                             audit_category::text};

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) noexcept {
    const utf8_unit u = next_utf8(s);
    return u.valid ? u.length : 0;
}

void append_escape(std::string& out, const char* format, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) {
    out += '"';
    while (!bytes.empty()) {
        const std::size_t n = utf8_sequence(bytes);
        const auto c = static_cast<unsigned char>(bytes[0]);
        if (n == 0) {
            // Not UTF-8: the byte as a lone low surrogate, as Python's
            // surrogateescape reads it back.
            append_escape(out, "\\udc%02x", c);
        } else if (n > 1) {
            out.append(bytes.substr(0, n));
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else if (c < 0x20) {
            append_escape(out, "\\u%04x", c);
        } else {
            out += static_cast<char>(c);
        }
        bytes.remove_prefix(n == 0 ? 1 : n);
    }
    out += '"';
}

std::string audit_json(std::string_view file, const audit_report& report) {
    std::string out = "{\"file\":";
    append_json_string(out, file);
    out += ",\"findings\":[";
    bool first = true;
    for (const audit_category c : category_order) {
        for (const audit_finding& f : report.findings) {
            if (f.category != c) continue;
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

std::string audit_document(const char* path) {
    const audit_report report = audit_file(path);
    if (report.status == audit_status::audited) return audit_json(path, report);
    return audit_error_json(path, status_text(report.why));
}

}  // namespace photometa
