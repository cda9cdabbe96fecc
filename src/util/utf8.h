// The one UTF-8 decoder: every text the library, the audit and the command
// take apart goes through it, so all agree on what is UTF-8.
#ifndef PHOTOMETA_UTIL_UTF8_H
#define PHOTOMETA_UTIL_UTF8_H

#include <cstddef>
#include <string>
#include <string_view>

namespace photometa {

// One unit at the start of a text: a whole well-formed sequence (`valid`,
// with its code point), or the maximal subpart of an ill-formed one, at
// least one byte, as Unicode counts what one U+FFFD stands for. Overlong
// forms, surrogates and code points past U+10FFFF are not UTF-8.
struct utf8_unit {
    std::size_t length = 0;
    bool valid = false;
    char32_t code = 0;  // when valid
};

// `s` must not be empty.
utf8_unit next_utf8(std::string_view s) noexcept;

// The one encoder: `code` (at most U+10FFFF, no surrogate) as UTF-8.
// Throws std::bad_alloc.
void append_utf8(std::string& out, char32_t code);

}  // namespace photometa

#endif  // PHOTOMETA_UTIL_UTF8_H
