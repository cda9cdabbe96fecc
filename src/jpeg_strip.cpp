// The JPEG stripper: copies the marker stream, leaving EXIF segments out
// (level 0) or writing them back with the GPS directory and, at level 2, the
// device names removed from IFD0. Everything from the first scan on is copied
// verbatim.
#include <algorithm>
#include <cstring>
#include <new>

#include "internal.h"

namespace photometa {

namespace {

// Bytes a blanking pass must never touch: the TIFF header and IFD0's own
// table (its count and entries), which the pass still reads and rewrites.
struct protected_bytes {
    std::uint64_t table_begin;
    std::uint64_t table_end;
};

// Zeroes [off, off + len) clipped to the TIFF data, minus the protected bytes.
void zero_region(std::span<std::uint8_t> tiff, std::uint64_t off, std::uint64_t len,
                 const protected_bytes& keep) noexcept {
    const std::uint64_t size = tiff.size();
    const std::uint64_t begin = std::max<std::uint64_t>(off, 8);
    const std::uint64_t end = std::min(off + len, size);  // off < 2^32, len < 2^36: no wrap
    const auto zero = [&](std::uint64_t b, std::uint64_t e) {
        if (b < e) std::memset(tiff.data() + b, 0, e - b);
    };
    zero(begin, std::min(end, keep.table_begin));
    zero(std::max(begin, keep.table_end), end);
}

// Bytes per value of a TIFF type; 0 for types the library does not size.
std::uint64_t type_size(std::uint16_t type) noexcept {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7: return 1;
        case 3:
        case 8: return 2;
        case 4:
        case 9:
        case 11: return 4;
        case 5:
        case 10:
        case 12: return 8;
        default: return 0;
    }
}

constexpr std::uint16_t last_gps_tag = 0x001F;

// Clears a GPS directory and the values it points to. A directory holding
// any tag outside the GPS range is left alone: some files point their GPS
// pointer at the Exif sub-directory, which must survive.
void clear_gps_directory(std::span<std::uint8_t> tiff, bool big_endian, std::uint32_t dir_offset,
                         const protected_bytes& keep) noexcept {
    const tiff_view view{view_of(tiff), big_endian};
    const auto n = ifd_entry_count(view.bytes, big_endian, dir_offset);
    if (!n) return;
    for (std::uint32_t i = 0; i < *n; ++i) {
        if (ifd_entry_at(view, dir_offset, i).tag > last_gps_tag) return;
    }
    for (std::uint32_t i = 0; i < *n; ++i) {
        const ifd_entry e = ifd_entry_at(view, dir_offset, i);  // as the copy stands now
        const std::uint64_t bytes = std::uint64_t{e.count} * type_size(e.type);
        if (bytes > 4) zero_region(tiff, e.value, bytes, keep);
    }
    zero_region(tiff, dir_offset, 2 + entry_size * *n + 4, keep);
}

bool is_removed(std::uint16_t tag, int level) noexcept {
    if (tag == tag_gps_ifd) return level >= strip_gps;
    if (tag == tag_make || tag == tag_model || tag == tag_software)
        return level == strip_gps_device;
    return false;
}

// Rewrites IFD0's table in place without the removed entries: the kept ones
// move up in order, the link follows them, zeros fill the rest of the old
// extent. Nothing else moves, so every offset in the segment stays valid.
void compact_ifd0(std::span<std::uint8_t> tiff, bool big_endian, std::uint32_t dir_offset,
                  std::uint16_t count, int level) noexcept {
    std::uint8_t* table = tiff.data() + dir_offset + 2;
    std::uint16_t kept = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t* entry = table + entry_size * i;
        if (is_removed(read16(entry, big_endian), level)) continue;
        if (kept != i) std::memmove(table + entry_size * kept, entry, entry_size);
        ++kept;
    }
    if (kept == count) return;
    std::uint8_t* count_field = tiff.data() + dir_offset;
    count_field[big_endian ? 0 : 1] = static_cast<std::uint8_t>(kept >> 8);
    count_field[big_endian ? 1 : 0] = static_cast<std::uint8_t>(kept & 0xFF);

    const std::uint64_t old_end = std::uint64_t{dir_offset} + 2 + entry_size * count;
    const std::uint64_t new_end = std::uint64_t{dir_offset} + 2 + entry_size * kept;
    const std::uint64_t link = std::min<std::uint64_t>(4, tiff.size() - old_end);
    std::memmove(tiff.data() + new_end, tiff.data() + old_end, link);
    std::memset(tiff.data() + new_end + link, 0, old_end - new_end);
}

}  // namespace

// Expects one whole EXIF segment from its 0xFF byte; leaves it the same
// length. A segment whose TIFF header or IFD0 cannot be read stays unchanged.
void blank_exif_segment(std::span<std::uint8_t> segment, int level) noexcept {
    if (segment.size() < 10 + 8) return;
    const std::span<std::uint8_t> tiff = segment.subspan(10);
    const byte_view view = view_of(tiff);
    const bool big_endian = view.u16(0, true) == 0x4D4D;  // any other mark reads as "II"
    if (view.u16(2, big_endian) != 42) return;
    const std::uint32_t ifd0 = view.u32(4, big_endian);
    const auto count = ifd_entry_count(view, big_endian, ifd0);
    if (!count) return;

    const tiff_view t{view, big_endian};
    bool removes_any = false;
    for (std::uint16_t i = 0; i < *count; ++i)
        removes_any |= is_removed(ifd_entry_at(t, ifd0, i).tag, level);
    if (!removes_any) return;
    // An IFD0 that overlaps the TIFF header cannot be rewritten without
    // rewriting the header, which would make the data name other directories
    // (and perhaps another GPS pointer). No camera writes one: the TIFF data
    // is cleared whole, the segment keeps its length.
    if (ifd0 < 8) {
        std::memset(tiff.data(), 0, tiff.size());
        return;
    }

    const protected_bytes keep{ifd0, std::uint64_t{ifd0} + 2 + entry_size * *count};
    for (std::uint16_t i = 0; i < *count; ++i) {
        const ifd_entry e = ifd_entry_at(t, ifd0, i);
        if (!is_removed(e.tag, level)) continue;
        if (e.tag == tag_gps_ifd) {
            clear_gps_directory(tiff, big_endian, e.value, keep);
        } else if (e.count > 4) {
            zero_region(tiff, e.value, e.count, keep);
        }
    }
    compact_ifd0(tiff, big_endian, ifd0, *count, level);
}

// Expects data starting with the JPEG signature; `data` holds the first
// bytes of a file of `size` bytes. Writes the copy to `out` as it walks, so
// after a malformed segment (-1) the output holds everything up to it. The
// structure is judged against the whole size; a walk that needs bytes beyond
// `data` stops with strip_needs_more. Bytes after the end-of-image marker
// and a single last byte are dropped.
int jpeg_strip(byte_view data, std::uint64_t size, output_sink& out, int level,
               std::uint64_t& needed) noexcept {
    const auto available = [&](std::uint64_t off, std::uint64_t n) {
        needed = off + n;
        return data.contains(off, n);
    };
    const auto write = [&](std::uint64_t off, std::uint64_t n) {
        sink_write_source(out, data, off, n);
    };
    needed = 2;
    if (size < 2) return -1;
    if (!available(0, 2)) return strip_needs_more;
    write(0, 2);
    std::vector<std::uint8_t> segment_copy;
    std::uint64_t pos = 2;
    while (pos + 2 <= size) {
        if (!available(pos, 2)) return strip_needs_more;
        if (data.u8(pos) != 0xFF) {  // a stray byte: the rest goes out as it is
            write(pos, size - pos);
            return 0;
        }
        const std::uint8_t m = data.u8(pos + 1);
        if (is_standalone_marker(m)) {
            write(pos, 2);
            pos += 2;
            continue;
        }
        if (m == 0xD9) {
            write(pos, 2);
            return 0;
        }
        if (m == 0xDA) {  // everything from the first scan on is copied verbatim
            write(pos, size - pos);
            return 0;
        }
        if (pos + 4 > size) return -1;
        if (!available(pos, 4)) return strip_needs_more;
        const std::uint16_t length = data.u16(pos + 2, true);
        const std::uint64_t segment_size = std::uint64_t{length} + 2;
        if (length < 2 || pos + segment_size > size) return -1;
        if (!available(pos, segment_size)) return strip_needs_more;
        const bool exif = m == 0xE1 && length >= 8 && data.equals(pos + 4, exif_identifier);
        if (!exif) {
            write(pos, segment_size);
        } else if (level != strip_all) {
            try {
                segment_copy.assign(data.at(pos), data.at(pos + segment_size));
            } catch (const std::bad_alloc&) {
                return -1;
            }
            blank_exif_segment(segment_copy, level);
            sink_write(out, segment_copy);
        }
        pos += segment_size;
    }
    return 0;
}

int jpeg_strip(byte_view data, output_sink& out, int level) noexcept {
    std::uint64_t needed = 0;
    return jpeg_strip(data, data.size, out, level, needed);
}

}  // namespace photometa
