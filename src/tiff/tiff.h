// TIFF primitives: types, tags, directory entries and tables, read through
// the bounded view.
#ifndef PHOTOMETA_TIFF_TIFF_H
#define PHOTOMETA_TIFF_TIFF_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/byte_view.h"

namespace photometa {

inline constexpr std::uint16_t type_byte = 1;
inline constexpr std::uint16_t type_ascii = 2;
inline constexpr std::uint16_t type_short = 3;
inline constexpr std::uint16_t type_long = 4;
inline constexpr std::uint16_t type_rational = 5;
inline constexpr std::uint16_t type_undefined = 7;
inline constexpr std::uint16_t type_srational = 10;
inline constexpr std::uint16_t type_ifd = 13;

inline constexpr std::uint16_t tag_make = 0x010F;
inline constexpr std::uint16_t tag_model = 0x0110;
inline constexpr std::uint16_t tag_orientation = 0x0112;
inline constexpr std::uint16_t tag_software = 0x0131;
inline constexpr std::uint16_t tag_datetime = 0x0132;
inline constexpr std::uint16_t tag_exif_ifd = 0x8769;
inline constexpr std::uint16_t tag_gps_ifd = 0x8825;
inline constexpr std::uint16_t tag_pixel_x = 0xA002;
inline constexpr std::uint16_t tag_pixel_y = 0xA003;
inline constexpr std::uint16_t tag_sub_ifds = 0x014A;
inline constexpr std::uint16_t tag_interop_ifd = 0xA005;
inline constexpr std::uint16_t tag_jpeg_offset = 0x0201;  // JPEGInterchangeFormat
inline constexpr std::uint16_t tag_jpeg_length = 0x0202;  // JPEGInterchangeFormatLength
inline constexpr std::uint16_t tag_strip_offsets = 0x0111;
inline constexpr std::uint16_t tag_strip_byte_counts = 0x0117;
inline constexpr std::uint16_t tag_camera_owner_name = 0xA430;
inline constexpr std::uint16_t tag_body_serial_number = 0xA431;
inline constexpr std::uint16_t tag_lens_serial_number = 0xA435;
inline constexpr std::uint16_t tag_maker_note = 0x927C;

inline constexpr std::uint64_t entry_size = 12;

// Bytes per value of a TIFF 6.0 type; 0 for types it does not size.
constexpr std::uint64_t tiff_type_size(std::uint16_t type) noexcept {
    switch (type) {
        case 1:  // BYTE
        case 2:  // ASCII
        case 6:  // SBYTE
        case 7:  // UNDEFINED
            return 1;
        case 3:  // SHORT
        case 8:  // SSHORT
            return 2;
        case 4:   // LONG
        case 9:   // SLONG
        case 11:  // FLOAT
            return 4;
        case 5:   // RATIONAL
        case 10:  // SRATIONAL
        case 12:  // DOUBLE
            return 8;
        default: return 0;
    }
}

// The same with the IFD type (13, offsets of directories) sized as LONG, as
// readers and writers of EXIF take it.
constexpr std::uint64_t exif_type_size(std::uint16_t type) noexcept {
    return type == type_ifd ? 4 : tiff_type_size(type);
}

// One 12-byte directory entry, decoded; `raw` points at its bytes inside the
// TIFF view, so `value_field()` gives its four value bytes.
struct ifd_entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;  // the value field read as one 32-bit number
    const std::uint8_t* raw;

    [[nodiscard]] const std::uint8_t* value_field() const noexcept { return raw + 8; }
};

// The TIFF data inside an EXIF segment: all stored offsets count from its start.
struct tiff_view {
    byte_view bytes;
    bool big_endian = false;
};

std::uint32_t ifd_entry_value(const std::uint8_t* entry, bool big_endian,
                              std::uint16_t type) noexcept;
double rational_to_double(const std::uint8_t* p, bool big_endian) noexcept;
void read_ifd_string(byte_view tiff, std::uint32_t count, std::uint32_t value_offset,
                     const std::uint8_t* value_field, char* dst, std::size_t cap) noexcept;

// The directory bounds rule: the entry count of the directory at `dir_offset`
// when the count and all its entries lie inside the view, else nullopt.
inline std::optional<std::uint16_t> ifd_entry_count(byte_view tiff, bool big_endian,
                                                    std::uint32_t dir_offset) noexcept {
    if (!tiff.contains(dir_offset, 2)) return std::nullopt;
    const std::uint16_t n = tiff.u16(dir_offset, big_endian);
    if (!tiff.contains(std::uint64_t{dir_offset} + 2, entry_size * n)) return std::nullopt;
    return n;
}
// Entry `index` of a directory that passed the bounds rule (a zero entry
// outside the view, as a safety net).
inline ifd_entry ifd_entry_at(const tiff_view& tiff, std::uint32_t dir_offset,
                              std::uint32_t index) noexcept {
    const std::uint64_t off = std::uint64_t{dir_offset} + 2 + entry_size * index;
    static constexpr std::uint8_t zero_entry[entry_size] = {};
    if (!tiff.bytes.contains(off, entry_size)) return {0, 0, 0, 0, zero_entry};
    const std::uint8_t* p = tiff.bytes.at(off);
    const bool be = tiff.big_endian;
    return {read16(p, be), read16(p + 2, be), read32(p + 4, be), read32(p + 8, be), p};
}

// A directory that passed the bounds rule: its count and every entry lie in
// the view, so the entries are read from `first` without further tests.
struct ifd_table {
    const std::uint8_t* first = nullptr;
    std::uint16_t count = 0;
    bool big_endian = false;

    [[nodiscard]] std::uint16_t tag(std::uint32_t index) const noexcept {
        return read16(first + entry_size * index, big_endian);
    }
    [[nodiscard]] ifd_entry entry(std::uint32_t index) const noexcept {
        const std::uint8_t* p = first + entry_size * index;
        return {read16(p, big_endian), read16(p + 2, big_endian), read32(p + 4, big_endian),
                read32(p + 8, big_endian), p};
    }
};

// The table of the directory at `dir_offset`, or nullopt when the bounds
// rule refuses it.
inline std::optional<ifd_table> ifd_table_at(const tiff_view& tiff,
                                             std::uint32_t dir_offset) noexcept {
    const auto n = ifd_entry_count(tiff.bytes, tiff.big_endian, dir_offset);
    if (!n) return std::nullopt;
    return ifd_table{tiff.bytes.at(std::uint64_t{dir_offset} + 2), *n, tiff.big_endian};
}

// Positions of the TIFF data fall into twelve classes by their remainder
// modulo the entry size; a directory's entries all lie in one. Per-position
// arrays are laid out class by class and filled for a class when a
// directory in it is first asked about.
struct position_classes {
    static constexpr std::size_t classes = entry_size;
    std::uint64_t positions = 0;  // that can hold a whole entry
    std::size_t per_class = 0;

    explicit position_classes(std::uint64_t size) noexcept
        : positions(size < entry_size ? 0 : size - entry_size + 1),
          per_class(static_cast<std::size_t>(positions / entry_size) + 1) {}
    [[nodiscard]] std::size_t slot(std::uint64_t p) const noexcept {
        return static_cast<std::size_t>(p % entry_size) * per_class +
               static_cast<std::size_t>(p / entry_size);
    }
    [[nodiscard]] std::size_t slots() const noexcept { return classes * per_class; }
};

}  // namespace photometa

#endif  // PHOTOMETA_TIFF_TIFF_H
