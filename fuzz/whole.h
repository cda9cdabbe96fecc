// Entry points the tests and fuzz checks use on data held whole in memory:
// the library itself always works on a loaded file, the rest read from its
// descriptor. Thin wrappers over the library's own walks.
#ifndef PHOTOMETA_FUZZ_WHOLE_H
#define PHOTOMETA_FUZZ_WHOLE_H

#include <cstdint>
#include <optional>
#include <vector>

#include "heif/exif_item.h"
#include "io/file.h"
#include "jpeg/segments.h"
#include "png/chunks.h"
#include "read/read.h"
#include "strip/strip.h"
#include "webp/riff_chunks.h"

namespace photometa {

// The whole file, with the file already closed again.
inline std::optional<loaded_file> read_file(const char* path) noexcept {
    auto file = open_file(path, max_file_size);
    if (file) file->fd.close();
    return file;
}

// The GPS test on a loaded file: 1, 0, or -1 for a non-JPEG.
inline int jpeg_has_gps(byte_view data, std::uint64_t& needed) noexcept {
    needed = 2;
    return is_jpeg(data) ? file_has_gps(data, needed) : -1;
}
inline int jpeg_has_gps(byte_view data) noexcept {
    std::uint64_t needed = 0;
    return jpeg_has_gps(data, needed);
}

inline const char* read_json(byte_view data) noexcept {
    std::uint64_t needed = 0;
    return read_json(data, needed);
}

// A stripper's status as the checks compare it: 0 for a complete copy, 1
// when the walk needs more bytes, -1 for every other way a strip ends, which
// exif_strip reports alike.
constexpr int result_of(strip_status s) noexcept {
    return s == strip_status::done ? 0 : s == strip_status::needs_more ? 1 : -1;
}

// The strippers on data held whole: 0 or -1.
inline int jpeg_strip(byte_view data, output_sink& out, int level) noexcept {
    std::uint64_t needed = 0;
    return result_of(jpeg_strip(data, data.size, out, level, needed));
}
inline int png_strip(byte_view data, output_sink& out, int level) noexcept {
    return result_of(png_strip(data, data.size, -1, out, level));
}
inline int webp_strip(byte_view data, output_sink& out, int level) noexcept {
    return result_of(webp_strip(data, data.size, -1, out, level));
}
inline int heif_strip(byte_view data, output_sink& out, int level) noexcept {
    std::uint64_t needed = 0;
    const strip_status s = heif_strip(data, data.size, -1, out, level, needed);
    return s == strip_status::done ? 0 : -1;
}

inline std::optional<byte_view> heif_find_exif(byte_view data,
                                               std::vector<std::uint8_t>& joined) noexcept {
    std::uint64_t needed = 0;
    return heif_find_exif(data, needed, joined);
}
// The GPS test of a loaded HEIF: 1, 0, or -1 when it is not one.
inline int heif_has_gps(byte_view data, std::uint64_t& needed) noexcept {
    if (!is_heif(data)) return -1;
    std::vector<std::uint8_t> joined;
    const auto tiff = heif_find_exif(data, needed, joined);
    if (!tiff || !tiff->contains(0, 8)) return 0;
    const bool big_endian = tiff->u16(0, true) == 0x4D4D;
    if (tiff->u16(2, big_endian) != 42) return 0;
    return ifd_has_gps_tag(*tiff, big_endian, tiff->u32(4, big_endian)) ? 1 : 0;
}

}  // namespace photometa

#endif  // PHOTOMETA_FUZZ_WHOLE_H
