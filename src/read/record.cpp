// The summary record: the directory walks that fill an exif_data record.
// Everything here reads through byte_view and never writes outside the
// caller's record.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "read/read.h"

namespace photometa {

int parse_tiff(byte_view tiff, exif_data& rec) noexcept {
    if (!tiff.contains(0, 8)) return -1;
    const std::uint16_t mark = tiff.u16(0, true);
    if (mark != 0x4D4D && mark != 0x4949) return -1;
    const tiff_view t{tiff, mark == 0x4D4D};
    if (tiff.u16(2, t.big_endian) != 42) return -1;
    const std::uint32_t ifd0 = tiff.u32(4, t.big_endian);
    if (!tiff.contains(ifd0, 1)) return -1;
    parse_ifd0(t, ifd0, rec);
    return 0;
}

namespace {

// What walking one Exif sub-directory stores: a function of the directory
// alone, so a pointer met again is answered without walking it again.
struct exif_ifd_effect {
    bool walked = false;
    bool has_width = false;
    bool has_height = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The Exif sub-directory's reading: the entries of two kinds, the last of
// each kind wins.
struct exif_ifd_role {
    using effect = exif_ifd_effect;
    static constexpr std::size_t kinds = 2;

    static bool wants(std::uint16_t tag) noexcept {
        return tag == tag_pixel_x || tag == tag_pixel_y;
    }
    static int kind(const tiff_view&, const ifd_entry& e) noexcept {
        return e.tag == tag_pixel_x ? 0 : e.tag == tag_pixel_y ? 1 : -1;
    }
    static void take(effect& out, const tiff_view& tiff, const ifd_entry& e) noexcept {
        if (e.tag == tag_pixel_x) {
            out.width = ifd_entry_value(e.raw, tiff.big_endian, e.type);
            out.has_width = true;
        } else {
            out.height = ifd_entry_value(e.raw, tiff.big_endian, e.type);
            out.has_height = true;
        }
    }
};

inline void apply(const exif_ifd_effect& effect, exif_data& rec) noexcept {
    if (effect.has_width) {
        rec.width = effect.width;
        rec.has_width = true;
    }
    if (effect.has_height) {
        rec.height = effect.height;
        rec.has_height = true;
    }
}

// What walking one GPS directory stores: the last reference byte and the
// last value in its accepted form of each kind. The references are applied
// to the record as it stands afterwards, which `apply` does each time.
struct gps_ifd_effect {
    bool walked = false;  // the directory passed the bounds rule
    bool has_lat_ref = false, has_lon_ref = false, has_alt_ref = false;
    bool has_lat = false, has_lon = false, has_alt = false;
    std::uint8_t lat_ref = 0, lon_ref = 0, alt_ref = 0;
    double lat = 0, lon = 0, alt = 0;
};

inline constexpr std::uint16_t gps_tag_lat_ref = 1;
inline constexpr std::uint16_t gps_tag_lat = 2;
inline constexpr std::uint16_t gps_tag_lon_ref = 3;
inline constexpr std::uint16_t gps_tag_lon = 4;
inline constexpr std::uint16_t gps_tag_alt_ref = 5;
inline constexpr std::uint16_t gps_tag_alt = 6;

// The GPS directory's reading: six kinds, a reference in any form, a value
// only in its accepted form (unsigned rationals, exactly as many as it
// has, wholly inside the TIFF data); the last entry of each kind wins.
struct gps_ifd_role {
    using effect = gps_ifd_effect;
    static constexpr std::size_t kinds = 6;

    static bool wants(std::uint16_t tag) noexcept {
        return tag >= gps_tag_lat_ref && tag <= gps_tag_alt;
    }
    static int kind(const tiff_view& tiff, const ifd_entry& e) noexcept {
        const auto rationals = [&](std::uint32_t values) {
            return e.type == type_rational && e.count == values &&
                   tiff.bytes.contains(e.value, std::uint64_t{8} * values);
        };
        switch (e.tag) {
            case gps_tag_lat_ref:
            case gps_tag_lon_ref:
            case gps_tag_alt_ref: return e.tag - 1;
            case gps_tag_lat:
            case gps_tag_lon: return rationals(3) ? e.tag - 1 : -1;
            case gps_tag_alt: return rationals(1) ? e.tag - 1 : -1;
            default: return -1;
        }
    }
    static void take(effect& out, const tiff_view& tiff, const ifd_entry& e) noexcept {
        switch (e.tag) {
            case gps_tag_lat_ref:
                out.lat_ref = e.value_field()[0];
                out.has_lat_ref = true;
                break;
            case gps_tag_lon_ref:
                out.lon_ref = e.value_field()[0];
                out.has_lon_ref = true;
                break;
            case gps_tag_alt_ref:
                out.alt_ref = e.value_field()[0];
                out.has_alt_ref = true;
                break;
            case gps_tag_lat:
                out.lat = gps_to_decimal(tiff.bytes.at(e.value), tiff.big_endian);
                out.has_lat = true;
                break;
            case gps_tag_lon:
                out.lon = gps_to_decimal(tiff.bytes.at(e.value), tiff.big_endian);
                out.has_lon = true;
                break;
            default:
                out.alt = rational_to_double(tiff.bytes.at(e.value), tiff.big_endian);
                out.has_alt = true;
                break;
        }
    }
};

[[gnu::always_inline]] inline void apply(const gps_ifd_effect& effect, exif_data& rec) noexcept {
    if (!effect.walked) return;
    rec.has_gps = true;
    if (effect.has_lat_ref) rec.gps_lat_ref = effect.lat_ref;
    if (effect.has_lon_ref) rec.gps_lon_ref = effect.lon_ref;
    if (effect.has_alt_ref) rec.gps_alt_ref = effect.alt_ref;
    if (effect.has_lat) {
        rec.gps_lat = effect.lat;
        rec.has_gps_lat = true;
    }
    if (effect.has_lon) {
        rec.gps_lon = effect.lon;
        rec.has_gps_lon = true;
    }
    if (effect.has_alt) {
        rec.gps_alt = effect.alt;
        rec.has_gps_alt = true;
    }
    if (rec.gps_lat_ref == 'S') rec.gps_lat = -rec.gps_lat;
    if (rec.gps_lon_ref == 'W') rec.gps_lon = -rec.gps_lon;
    if (rec.gps_alt_ref == 1) rec.gps_alt = -rec.gps_alt;
}

// A directory's effect, walked entry by entry in file order.
template <class Role>
typename Role::effect walk_directory(const tiff_view& tiff, std::uint32_t dir_offset) noexcept {
    typename Role::effect effect;
    const auto table = ifd_table_at(tiff, dir_offset);
    if (!table) return effect;
    effect.walked = true;
    for (std::uint32_t i = 0; i < table->count; ++i) {
        if (!Role::wants(table->tag(i))) continue;
        const ifd_entry e = table->entry(i);
        if (Role::kind(tiff, e) >= 0) Role::take(effect, tiff, e);
    }
    return effect;
}

// For each kind a role reads and each position of the TIFF data, the last
// position at or before it, a whole number of entries back, that holds an
// entry of that kind. A directory's effect then follows from its last
// entry's position alone, so directories named at many offsets, however
// they overlap, cost one pass over the data instead of one walk each.
constexpr std::uint32_t no_entry = UINT32_MAX;

template <class Role>
struct kind_index {
    position_classes at_class{0};
    std::unique_ptr<std::uint32_t[]> last;  // [kind][slot of the position]
    bool indexed[position_classes::classes] = {};

    [[nodiscard]] std::uint32_t& at(std::size_t kind, std::uint64_t p) const noexcept {
        return last[kind * at_class.slots() + at_class.slot(p)];
    }

    bool allocate(const tiff_view& tiff) noexcept {
        at_class = position_classes{tiff.bytes.size};
        last.reset(new (std::nothrow) std::uint32_t[Role::kinds * at_class.slots()]);
        return last != nullptr;
    }

    void index_class(const tiff_view& tiff, std::size_t c) noexcept {
        indexed[c] = true;
        for (std::uint64_t p = c; p < at_class.positions; p += entry_size) {
            const ifd_table one{tiff.bytes.at(p), 1, tiff.big_endian};
            const int k = Role::wants(one.tag(0)) ? Role::kind(tiff, one.entry(0)) : -1;
            for (std::size_t j = 0; j < Role::kinds; ++j) {
                at(j, p) = static_cast<int>(j) == k ? static_cast<std::uint32_t>(p)
                           : p >= entry_size        ? at(j, p - entry_size)
                                                    : no_entry;
            }
        }
    }

    typename Role::effect effect_of(const tiff_view& tiff, std::uint32_t dir_offset) noexcept {
        typename Role::effect effect;
        const auto table = ifd_table_at(tiff, dir_offset);
        if (!table) return effect;
        effect.walked = true;
        if (table->count == 0) return effect;
        const std::uint64_t first = std::uint64_t{dir_offset} + 2;
        const std::uint64_t last_entry = first + entry_size * (table->count - 1u);
        if (!indexed[first % entry_size]) index_class(tiff, first % entry_size);
        for (std::size_t j = 0; j < Role::kinds; ++j) {
            const std::uint32_t q = at(j, last_entry);
            if (q == no_entry || q < first) continue;
            const ifd_table one{tiff.bytes.at(q), 1, tiff.big_endian};
            Role::take(effect, tiff, one.entry(0));
        }
        return effect;
    }
};

// The effects of the directories one role has met while walking IFD0: the
// last few by offset, so a directory named again is not walked again. Once
// the walks have read as many entries as the TIFF data holds, every further
// directory is answered from the index: at most two passes over the data,
// however many directories are named.
template <class Role>
struct walked_directories {
    using effect_type = typename Role::effect;
    static constexpr std::size_t slots = 8;
    std::uint32_t offset[slots] = {};
    effect_type effect[slots] = {};
    std::size_t used = 0;
    std::size_t next = 0;
    std::size_t last = 0;
    std::uint64_t entries_walked = 0;
    kind_index<Role> index;
    bool indexed = false;

    const effect_type& of(const tiff_view& tiff, std::uint32_t dir_offset) noexcept {
        if (used > 0 && offset[last] == dir_offset) return effect[last];
        for (std::size_t i = 0; i < used; ++i) {
            if (offset[i] == dir_offset) return effect[last = i];
        }
        const std::size_t slot = last = next;
        next = (next + 1) % slots;
        if (used < slots) ++used;
        offset[slot] = dir_offset;
        if (!indexed && entries_walked > tiff.bytes.size / entry_size) {
            indexed = index.allocate(tiff);  // without memory, walking gives the same
        }
        if (indexed) {
            effect[slot] = index.effect_of(tiff, dir_offset);
        } else {
            effect[slot] = walk_directory<Role>(tiff, dir_offset);
            entries_walked += ifd_entry_count(tiff.bytes, tiff.big_endian, dir_offset).value_or(0);
        }
        return effect[slot];
    }
};

bool is_summary_tag(std::uint16_t tag) noexcept {
    switch (tag) {
        case tag_make:
        case tag_model:
        case tag_software:
        case tag_datetime:
        case tag_orientation:
        case tag_exif_ifd:
        case tag_gps_ifd: return true;
        default: return false;
    }
}

}  // namespace

// Walks IFD0 and follows each Exif and GPS pointer when met. Later entries
// overwrite earlier ones; the link to IFD1 is never followed.
void parse_ifd0(const tiff_view& tiff, std::uint32_t dir_offset, exif_data& rec) noexcept {
    const auto table = ifd_table_at(tiff, dir_offset);
    if (!table) return;
    walked_directories<exif_ifd_role> exif_dirs;
    walked_directories<gps_ifd_role> gps_dirs;
    for (std::uint32_t i = 0; i < table->count; ++i) {
        if (!is_summary_tag(table->tag(i))) continue;
        const ifd_entry e = table->entry(i);
        const auto text = [&](char* dst, std::size_t cap, bool& flag) {
            read_ifd_string(tiff.bytes, e.count, e.value, e.value_field(), dst, cap);
            flag = true;
        };
        switch (e.tag) {
            case tag_make: text(rec.make, sizeof rec.make, rec.has_make); break;
            case tag_model: text(rec.model, sizeof rec.model, rec.has_model); break;
            case tag_software: text(rec.software, sizeof rec.software, rec.has_software); break;
            case tag_datetime: text(rec.datetime, sizeof rec.datetime, rec.has_datetime); break;
            case tag_orientation:
                rec.orientation = ifd_entry_value(e.raw, tiff.big_endian, e.type);
                rec.has_orientation = true;
                break;
            case tag_exif_ifd: apply(exif_dirs.of(tiff, e.value), rec); break;
            case tag_gps_ifd: apply(gps_dirs.of(tiff, e.value), rec); break;
            default: break;
        }
    }
}

void parse_exif_ifd(const tiff_view& tiff, std::uint32_t dir_offset, exif_data& rec) noexcept {
    apply(walk_directory<exif_ifd_role>(tiff, dir_offset), rec);
}

double gps_to_decimal(const std::uint8_t* p, bool big_endian) noexcept {
    const double d = rational_to_double(p, big_endian);
    const double m = rational_to_double(p + 8, big_endian);
    const double s = rational_to_double(p + 16, big_endian);
    return (d + m / 60.0) + s / 3600.0;
}

// Reads latitude, longitude and altitude, then applies the references to the
// record as it stands, so a reference's place in the directory is irrelevant
// and a second walk of the same directory sees the first one's results.
void parse_gps_ifd(const tiff_view& tiff, std::uint32_t dir_offset, exif_data& rec) noexcept {
    apply(walk_directory<gps_ifd_role>(tiff, dir_offset), rec);
}

}  // namespace photometa
