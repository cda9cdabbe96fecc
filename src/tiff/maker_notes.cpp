// Maker notes and embedded blocks as readers decode them. Only the formats
// whose fields readers list as a place are told apart: Panasonic's (Location,
// Country, State, City, Landmark, City2), Nikon's (LocationInfo, with the
// country and the place name, and BarometerInfo, the altitude) and Samsung's
// (LocationName, LocalLocationName).
#include "tiff/maker_notes.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace photometa {

namespace {

struct place_tag {
    std::uint16_t tag;
    const char* name;
};

constexpr place_tag panasonic_places[] = {{0x0067, "Location"}, {0x0069, "Country"},
                                          {0x006B, "State"},    {0x006D, "City"},
                                          {0x006F, "Landmark"}, {0x0080, "City2"}};
constexpr place_tag nikon_places[] = {{0x0039, "LocationInfo"}, {0x00C3, "BarometerInfo"}};
constexpr place_tag samsung_places[] = {{0x0030, "LocalLocationName"}, {0x0031, "LocationName"}};

constexpr std::string_view panasonic_header{"Panasonic\0\0\0", 12};
constexpr std::string_view nikon_header{"Nikon\0", 6};
constexpr std::uint64_t nikon_tiff_start = 10;  // after the header and a four-byte version

// The bytes an entry's value occupies in the TIFF data, clipped to it.
struct value_span {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

value_span value_of(const tiff_view& tiff, std::uint64_t base, const ifd_entry& e) noexcept {
    const std::uint64_t bytes = std::uint64_t{e.count} * tiff_type_size(e.type);
    if (bytes <= 4) {
        const auto field = static_cast<std::uint64_t>(e.value_field() - tiff.bytes.data);
        return {field, bytes};
    }
    const std::uint64_t at = base + e.value;
    if (at >= tiff.bytes.size) return {tiff.bytes.size, 0};
    return {at, std::min(bytes, tiff.bytes.size - at)};
}

bool starts_with(byte_view bytes, std::uint64_t at, std::string_view prefix) noexcept {
    return bytes.contains(at, prefix.size()) &&
           std::memcmp(bytes.at(at), prefix.data(), prefix.size()) == 0;
}

// Where a maker note's directory lies, the base its offsets count from and
// its byte order, with the place tags of its format.
struct maker_note_layout {
    maker_note_format format = maker_note_format::none;
    tiff_view tiff;
    std::uint64_t directory = 0;
    std::uint64_t base = 0;
    std::span<const place_tag> places;
};

maker_note_layout layout_of(const tiff_view& tiff, const ifd_entry& entry,
                            std::string_view make) noexcept {
    maker_note_layout m;
    m.tiff = tiff;
    if (entry.tag != tag_maker_note) return m;
    const value_span note = value_of(tiff, 0, entry);
    if (note.length <= 4) return m;
    const byte_view bytes = tiff.bytes;
    if (starts_with(bytes, note.offset, panasonic_header)) {
        m.format = maker_note_format::panasonic;
        m.directory = note.offset + panasonic_header.size();
        m.places = panasonic_places;
        return m;
    }
    if (starts_with(bytes, note.offset, nikon_header)) {
        const std::uint64_t start = note.offset + nikon_tiff_start;
        if (!bytes.contains(start, 8)) return m;
        const std::uint8_t mark = bytes.u8(start);
        if (mark != bytes.u8(start + 1) || (mark != 'I' && mark != 'M')) return m;
        m.format = maker_note_format::nikon;
        m.tiff = {bytes, mark == 'M'};
        m.base = start;
        m.directory = start + bytes.u32(start + 4, mark == 'M');
        m.places = nikon_places;
        return m;
    }
    constexpr std::string_view samsung_make = "SAMSUNG";
    if (make.size() >= samsung_make.size() &&
        std::equal(samsung_make.begin(), samsung_make.end(), make.begin(),
                   [](char a, char b) {
                       return a == (b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : b);
                   }) &&
        !starts_with(bytes, note.offset, "STMN")) {
        m.format = maker_note_format::samsung;
        m.directory = note.offset;
        m.places = samsung_places;
    }
    return m;
}

// Calls `fn(place)` for each place field of the note's directory; false when
// the directory cannot be read.
template <class Fn>
bool for_each_place(const maker_note_layout& m, Fn&& fn) {
    if (m.directory > UINT32_MAX) return false;
    const auto table = ifd_table_at(m.tiff, static_cast<std::uint32_t>(m.directory));
    if (!table) return false;
    for (std::uint32_t i = 0; i < table->count; ++i) {
        const ifd_entry e = table->entry(i);
        for (const place_tag& p : m.places) {
            if (p.tag != e.tag) continue;
            const value_span v = value_of(m.tiff, m.base, e);
            fn(maker_note_place{p.tag, p.name, v.offset, v.length});
        }
    }
    return true;
}

}  // namespace

embedded_block embedded_block_bytes(const tiff_view& tiff, const ifd_entry& entry) noexcept {
    const value_span v = value_of(tiff, 0, entry);
    return {v.offset, v.length};
}

maker_note_format maker_note_format_of(const tiff_view& tiff, const ifd_entry& entry,
                                       std::string_view make) noexcept {
    return layout_of(tiff, entry, make).format;
}

std::vector<maker_note_place> maker_note_places(const tiff_view& tiff, const ifd_entry& entry,
                                                std::string_view make) {
    std::vector<maker_note_place> found;
    const maker_note_layout m = layout_of(tiff, entry, make);
    if (m.format != maker_note_format::none)
        for_each_place(m, [&](const maker_note_place& p) { found.push_back(p); });
    return found;
}

// A note of a format that holds places whose directory cannot be read counts
// as holding one: nothing shows that it does not.
bool maker_note_holds_location(const tiff_view& tiff, const ifd_entry& entry,
                               std::string_view make) noexcept {
    const maker_note_layout m = layout_of(tiff, entry, make);
    if (m.format == maker_note_format::none) return false;
    bool any = false;
    const bool read = for_each_place(m, [&](const maker_note_place&) { any = true; });
    return any || !read;
}

std::string_view ifd0_make(const tiff_view& tiff) noexcept {
    if (tiff.bytes.size < 8) return {};
    const auto table = ifd_table_at(tiff, tiff.bytes.u32(4, tiff.big_endian));
    if (!table) return {};
    for (std::uint32_t i = 0; i < table->count; ++i) {
        const ifd_entry e = table->entry(i);
        if (e.tag != tag_make || tiff_type_size(e.type) != 1) continue;
        const value_span v = value_of(tiff, 0, e);
        std::string_view make(reinterpret_cast<const char*>(tiff.bytes.data + v.offset),
                              static_cast<std::size_t>(v.length));
        while (!make.empty() && make.back() == '\0') make.remove_suffix(1);
        return make;
    }
    return {};
}

}  // namespace photometa
