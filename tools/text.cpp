// File names in JSON and on the terminal, and the shape of error messages.
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "cli.h"
#include "util/utf8.h"

namespace cli {

namespace {

using photometa::next_utf8;
using photometa::utf8_unit;

// Makes file names printable and gives error messages a common form. File names are decoded one
// UTF-8 unit at a time, and whatever is malformed or a control character is written as hex
// escapes, so a name cannot move the cursor or break a line. Errors go to the error stream with
// the program's name in front.
void append_hex_escape(std::string& out, const char* format, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

bool is_control(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

}  // namespace

std::string display_name(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        const utf8_unit ch = next_utf8(bytes);
        // An invalid sequence gives up one byte only, so decoding resumes at the very next byte
        // and the loop always advances.
        const std::size_t taken = ch.valid ? ch.length : 1;
        if (!ch.valid || is_control(ch.code)) {
            // Escapes go byte by byte, not by code point: U+0085, stored as C2 85, becomes
            // "\xc2\x85".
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
    // Buffered output can hide a failed write until it is flushed, so the stream is tested only
    // afterwards.
    std::cout.flush();
    if (std::cout) return false;
    // The message appears once per run, but later calls still return true.
    if (!said) std::cerr << "photometa: cannot write to standard output\n";
    said = true;
    return true;
}

void print_usage_error(std::string_view command, std::string_view message) {
    const std::string name = command.empty() ? "photometa" : "photometa " + std::string(command);
    std::cerr << name << ": " << message << "\nTry '" << name << " --help'.\n";
}

}  // namespace cli
