// The reader's-eye walk of EXIF data: every directory and every embedded
// JPEG that a liberal reader (exiftool, exiv2, Pillow together) would find in
// one block of TIFF data. The audit names what it finds there and the strip
// levels act on it and then prove, by walking the result again, that none of
// their targets is left.
#ifndef PHOTOMETA_TIFF_WALK_H
#define PHOTOMETA_TIFF_WALK_H

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tiff/levels.h"
#include "tiff/tiff.h"
#include "util/byte_view.h"

namespace photometa {

// How a directory was reached; one directory may be reached in several roles.
enum ifd_role : std::uint8_t {
    role_ifd0 = 1 << 0,
    role_chained = 1 << 1,  // through a link: IFD1, IFD2, ... or a SubIFD's chain
    role_exif = 1 << 2,
    role_gps = 1 << 3,
    role_interop = 1 << 4,
    role_sub_ifd = 1 << 5,
};

// A directory that passed the bounds rule: its count and entries lie in the data.
struct walked_ifd {
    std::uint32_t offset = 0;  // of its entry count
    std::uint16_t count = 0;
    std::uint8_t roles = 0;               // ifd_role bits
    std::uint16_t chain_index = 0;        // n for IFDn of IFD0's chain (IFD0 is 0), else 0
    std::uint32_t named_by = UINT32_MAX;  // index of the directory that named it first

    [[nodiscard]] std::uint64_t end() const noexcept {
        return std::uint64_t{offset} + 2 + entry_size * count;
    }
    [[nodiscard]] ifd_table table(const tiff_view& tiff) const noexcept {
        return {tiff.bytes.at(std::uint64_t{offset} + 2), count, tiff.big_endian};
    }
};

// A JPEG stream a directory points at (a thumbnail or preview), clipped to
// the TIFF data.
struct walked_jpeg {
    std::uint32_t named_by = 0;  // directory index
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct exif_walk_result {
    tiff_view tiff;
    bool has_header = false;              // a byte-order mark, and IFD0 was looked for
    std::vector<walked_ifd> directories;  // in the order reached, IFD0 first
    // Every offset named as a directory, readable or not, sorted and unique.
    std::vector<std::uint32_t> named;
    std::vector<walked_jpeg> jpegs;
    // The walk stopped at its cost bound (far more entries than data could
    // hold without directories sharing them): what lies beyond is unknown.
    bool over_budget = false;
};

// Walks the TIFF data `tiff` as a liberal reader does: the header by its
// byte-order mark alone ("MM" big-endian, anything else little-endian when
// the number after it is 42, "II" whatever follows), IFD0 and the chain of
// links from it, and from every directory the pointer tags Exif (0x8769),
// GPS (0x8825), Interop (0xA005) and SubIFDs (0x014A, every offset of its
// count, each with its own chain), to any depth, each directory once. Notes
// the JPEG streams named by 0x0201/0x0202 in any directory, and by
// strip offsets that point at a JPEG start of image. The cost is linear in
// the data: past about twice as many entries as the data could hold without
// sharing, the walk stops with `over_budget`. Throws std::bad_alloc.
exif_walk_result walk_exif(byte_view tiff);

// Whether entry `e` of a directory in `tiff` is one of the level's targets:
// by its tag (is_level_target), or at level 1 a maker note holding a field
// readers show as a place. `make` is IFD0's Make (ifd0_make).
bool is_entry_target(const tiff_view& tiff, const ifd_entry& e, int level,
                     std::string_view make) noexcept;

// Whether the walk finds any of the level's targets in `tiff`, in its own
// directories or in the EXIF of any JPEG embedded in it (to a bounded
// depth). A walk over its cost bound counts as finding one. Throws
// std::bad_alloc.
bool exif_has_targets(byte_view tiff, int level);

// Embedded JPEGs deeper than this (thumbnails of thumbnails) are not walked
// for targets: any readable EXIF there counts as one, and the strip clears it.
inline constexpr int max_jpeg_depth = 3;

// The walk with the state kept per thread and per depth of embedded JPEGs,
// so that a stream of small EXIF segments allocates nothing after the first:
// the result stays valid until the next walk at the same depth (deeper
// walks use the next depth's). Throws std::bad_alloc.
const exif_walk_result& walk_at(byte_view tiff, int depth);
// exif_has_targets at a depth of embedded JPEGs.
bool has_targets_at(byte_view tiff, int level, int depth);

}  // namespace photometa

#endif  // PHOTOMETA_TIFF_WALK_H
