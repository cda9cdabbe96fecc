// TIFF primitives: the values of directory entries. Everything here reads
// through byte_view and never writes outside the caller's buffer.
#include <algorithm>
#include <cstring>

#include "tiff/tiff.h"

namespace photometa {

// ---------------------------------------------------------------------------
// Numbers and values
// ---------------------------------------------------------------------------
// The value field decides by type alone; the count is never consulted.
std::uint32_t ifd_entry_value(const std::uint8_t* entry, bool big_endian,
                              std::uint16_t type) noexcept {
    const std::uint8_t* field = entry + 8;
    switch (type) {
        case type_byte:
        case type_undefined: return field[0];
        case type_short: return read16(field, big_endian);
        default: return read32(field, big_endian);
    }
}

double rational_to_double(const std::uint8_t* p, bool big_endian) noexcept {
    const std::uint32_t numerator = read32(p, big_endian);
    const std::uint32_t denominator = read32(p + 4, big_endian);
    if (denominator == 0) return 0.0;
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}

// Copies an ASCII value, trimmed of trailing NULs and spaces. The bounds test
// uses the declared count, so a text whose extent runs past the data stays
// empty even when its first cap - 1 bytes would fit.
void read_ifd_string(byte_view tiff, std::uint32_t count, std::uint32_t value_offset,
                     const std::uint8_t* value_field, char* dst, std::size_t cap) noexcept {
    dst[0] = '\0';
    std::size_t n = count < cap ? count : cap - 1;
    const std::uint8_t* src = value_field;
    if (count > 4) {
        if (!tiff.contains(value_offset, count)) return;
        src = tiff.at(value_offset);
    }
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    while (n > 0 && (dst[n - 1] == '\0' || dst[n - 1] == ' ')) dst[--n] = '\0';
}

}  // namespace photometa
