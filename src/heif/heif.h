// HEIF and AVIF: the Exif and XMP items of an ISOBMFF image file, found
// through the file's `meta` box, read and changed in place.
#ifndef PHOTOMETA_HEIF_H
#define PHOTOMETA_HEIF_H

#include <cstdint>
#include <optional>
#include <vector>

#include "../internal.h"

namespace photometa {

// Whether the bytes begin with a `ftyp` box whose major brand, or a
// compatible brand among the first 32 bytes, is one of heic heix heim heis
// hevc hevx mif1 msf1 avif avis.
bool is_heif(byte_view first_32_bytes) noexcept;

// The TIFF data of the first Exif item of a HEIF in `data` (the loaded
// head of the file), or nullopt when there is none or the structure is
// refused. An item in several extents is joined into `joined`, which then
// owns the bytes viewed. `needed` as for the JPEG reads.
std::optional<byte_view> heif_find_exif(byte_view data, std::uint64_t& needed,
                                        std::vector<std::uint8_t>& joined) noexcept;
std::optional<byte_view> heif_find_exif(byte_view data, std::vector<std::uint8_t>& joined) noexcept;
// The GPS test of a loaded HEIF: 1, 0, or -1 when it is not one.
int heif_has_gps(byte_view data, std::uint64_t& needed) noexcept;

// The read of a loaded HEIF into the JSON buffer: {} without an Exif item.
const char* heif_read_json(byte_view data, std::uint64_t& needed) noexcept;

// The HEIF strip. Nothing moves: the copy is the file with the bytes of the
// Exif items (and at level 3 the XMP items) rewritten where they lie. 0, or
// -1 when the walk cannot prove the structure sound, before anything is
// written. Top-level box headers past the loaded `data` are read from `fd`;
// `strip_needs_more` with `needed` when the item bytes or `meta` are not
// loaded.
int heif_strip(byte_view data, std::uint64_t size, int fd, output_sink& out, int level,
               std::uint64_t& needed) noexcept;
int heif_strip(byte_view data, output_sink& out, int level) noexcept;
// Loads what the HEIF strip reads: `meta` and the items it rewrites. False
// when loading fails.
bool load_heif_head(loaded_file& file, int level) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_HEIF_H
