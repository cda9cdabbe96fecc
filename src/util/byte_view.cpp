/*
 * Clips sub-views and compares text without reading outside the view.
 */
#include "util/byte_view.h"

#include <algorithm>
#include <cstring>

namespace photometa {

byte_view byte_view::sub(std::uint64_t off, std::uint64_t n) const noexcept {
    // Handles offsets at or past the end first, so size - off below cannot wrap.
    if (off >= size) return {data + size, 0, cut_short};
    return {data + off, std::min(n, size - off), cut_short};
}

bool byte_view::equals(std::uint64_t off, std::string_view text) const noexcept {
    return contains(off, text.size()) && std::memcmp(data + off, text.data(), text.size()) == 0;
}

}  // namespace photometa
