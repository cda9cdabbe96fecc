#include "util/json_string.h"

#include <cstdio>

#include "util/utf8.h"

namespace photometa {

namespace {

void append_escape(std::string& out, const char* format, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

// The escape of an ASCII byte, or nullptr when it stands for itself.
const char* ascii_escape(char c) noexcept {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return nullptr;
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) {
    out += '"';
    while (!bytes.empty()) {
        const utf8_unit u = next_utf8(bytes);
        const auto c = static_cast<unsigned char>(bytes[0]);
        // A byte that is not UTF-8 goes alone: the next may start a sequence.
        const std::size_t taken = u.valid ? u.length : 1;
        if (!u.valid) {
            append_escape(out, "\\udc%02x", c);
        } else if (taken > 1) {
            out.append(bytes.substr(0, taken));
        } else if (const char* escaped = ascii_escape(bytes[0])) {
            out += escaped;
        } else if (c < 0x20) {
            append_escape(out, "\\u%04x", c);
        } else {
            out += bytes[0];
        }
        bytes.remove_prefix(taken);
    }
    out += '"';
}

std::string json_string(std::string_view bytes) {
    std::string out;
    append_json_string(out, bytes);
    return out;
}

}  // namespace photometa
