// HEIF and AVIF: the Exif and XMP items of an ISOBMFF image file, found
// through the file's `meta` box (the strip's rewriting is strip/heif_strip.cpp).
#ifndef PHOTOMETA_HEIF_EXIF_ITEM_H
#define PHOTOMETA_HEIF_EXIF_ITEM_H

#include <cstdint>
#include <optional>
#include <vector>

#include "format/image_format.h"
#include "io/file.h"
#include "util/byte_view.h"

namespace photometa {

// The TIFF data of the first Exif item of a HEIF in `data` (the loaded
// head of the file), or nullopt when there is none or the structure is
// refused. An item in several extents is joined into `joined`, which then
// owns the bytes viewed. `needed` as for the JPEG reads, up to the end of
// `meta`; with the file at hand in `rest`, an item beyond the loaded head is
// read from it into `joined` rather than loading all the bytes before it.
std::optional<byte_view> heif_find_exif(byte_view data, std::uint64_t& needed,
                                        std::vector<std::uint8_t>& joined,
                                        file_rest rest = {}) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_HEIF_EXIF_ITEM_H
