// File names in JSON and on the terminal, and the shape of error messages.
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "cli.h"

namespace cli {

namespace {

struct utf8_char {
    std::size_t length = 0;  // 0: the bytes do not start a valid sequence
    char32_t code = 0;
};

// The sequence at the start of `s`; overlong forms, surrogates and code
// points past U+10FFFF are not UTF-8.
utf8_char next_utf8(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    if (lead < 0x80) return {1, lead};
    std::size_t length = 0;
    char32_t code = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1Fu, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0Fu, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07u, smallest = 0x10000;
    } else {
        return {};
    }
    if (s.size() < length) return {};
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(s[i]);
        if ((next & 0xC0) != 0x80) return {};
        code = (code << 6) | (next & 0x3Fu);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
    return {length, code};
}

void append_hex_escape(std::string& out, const char* format, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

void append_json_ascii(std::string& out, char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
        append_hex_escape(out, "\\u%04x", static_cast<unsigned char>(c));
    } else {
        out += c;
    }
}

bool is_control(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

}  // namespace

std::string json_string(std::string_view bytes) {
    std::string out = "\"";
    while (!bytes.empty()) {
        const utf8_char ch = next_utf8(bytes);
        if (ch.length == 1) {
            append_json_ascii(out, bytes[0]);
        } else if (ch.length > 1) {
            out.append(bytes.substr(0, ch.length));
        } else {
            append_hex_escape(out, "\\udc%02x", static_cast<unsigned char>(bytes[0]));
        }
        bytes.remove_prefix(ch.length == 0 ? 1 : ch.length);
    }
    out += '"';
    return out;
}

std::string display_name(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        const utf8_char ch = next_utf8(bytes);
        const std::size_t taken = ch.length == 0 ? 1 : ch.length;
        if (ch.length == 0 || is_control(ch.code)) {
            for (const char c : bytes.substr(0, taken)) {
                append_hex_escape(out, "\\x%02x", static_cast<unsigned char>(c));
            }
        } else {
            out.append(bytes.substr(0, taken));
        }
        bytes.remove_prefix(taken);
    }
    return out;
}

void print_file_error(std::string_view file, std::string_view reason) {
    std::cerr << "photometa: " << display_name(file) << ": " << reason << '\n';
}

bool standard_output_failed() {
    static bool said = false;
    std::cout.flush();
    if (std::cout) return false;
    if (!said) std::cerr << "photometa: cannot write to standard output\n";
    said = true;
    return true;
}

void print_usage_error(std::string_view command, std::string_view message) {
    const std::string name = command.empty() ? "photometa" : "photometa " + std::string(command);
    std::cerr << name << ": " << message << "\nTry '" << name << " --help'.\n";
}

}  // namespace cli
