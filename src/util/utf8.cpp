/*
 * Decodes one UTF-8 unit at a time and encodes single code points, keeping no state between calls:
 * a caller drops the returned length from its text and calls again until the text is empty.
 */
#include "util/utf8.h"

namespace photometa {

utf8_unit next_utf8(std::string_view s) noexcept {
    const auto lead = static_cast<unsigned char>(s[0]);
    if (lead < 0x80) return {1, true, lead};
    std::size_t length = 0;
    char32_t code = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range the second byte may take
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0Fu;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07u;
        if (lead == 0xF0) lo = 0x90;  // no overlong forms
        if (lead == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        // Continuation bytes 80..BF, and C0, C1 and F5..FF, cannot start a sequence.
        return {1, false, 0};
    }
    std::size_t taken = 1;
    for (; taken < length && taken < s.size(); ++taken) {
        const auto c = static_cast<unsigned char>(s[taken]);
        if (c < lo || c > hi) break;
        // E2 82 AC goes 0x2, 0x82, 0x20AC: each byte adds six bits.
        code = (code << 6) | (c & 0x3Fu);
        // Only the second byte has a narrowed range; later ones take all of 80..BF.
        lo = 0x80;
        hi = 0xBF;
    }
    // The byte that broke the sequence is not counted, so it can start the next unit: E2 82 41
    // gives length 2, E0 80 length 1.
    if (taken < length) return {taken, false, 0};
    return {length, true, code};
}

void append_utf8(std::string& out, char32_t code) {
    const auto byte = [](char32_t v) { return static_cast<char>(v); };
    if (code < 0x80) {
        out += byte(code);
    } else if (code < 0x800) {
        // U+00E9 becomes C3 A9.
        out += byte(0xC0 | (code >> 6));
        out += byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += byte(0xE0 | (code >> 12));
        out += byte(0x80 | ((code >> 6) & 0x3F));
        out += byte(0x80 | (code & 0x3F));
    } else {
        out += byte(0xF0 | (code >> 18));
        out += byte(0x80 | ((code >> 12) & 0x3F));
        out += byte(0x80 | ((code >> 6) & 0x3F));
        out += byte(0x80 | (code & 0x3F));
    }
}

}  // namespace photometa
