// The items of a HEIF's `meta` box as the walk finds them, shared by the
// reads and the strip.
#ifndef PHOTOMETA_HEIF_ITEMS_H
#define PHOTOMETA_HEIF_ITEMS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "heif/boxes.h"

namespace photometa::heif {

struct extent {
    std::uint64_t offset = 0;  // in the file, once resolved
    std::uint64_t length = 0;
    std::uint64_t index = 0;
    bool resolved = false;  // offset and length lie in the file (or idat)
};

struct item {
    std::uint32_t id = 0;
    std::uint32_t type = 0;  // fourcc of infe versions 2 and 3, else 0
    bool exif = false;
    bool xmp = false;      // `mime` (or an older infe) of type application/rdf+xml
    bool encoded = false;  // a content encoding is named
    std::uint16_t protection = 0;
    // From iloc:
    bool located = false;
    std::uint8_t method = 0;  // construction method
    std::uint16_t data_reference = 0;
    std::vector<extent> extents;
};

struct meta_layout {
    box meta;
    bool has_idat = false;
    box idat;
    std::vector<item> items;  // in iinf order
};

enum class walk_result { sound, refused, needs_more };

// Walks the `meta` box (loaded whole in `data`): iinf, iloc, idat, iref.
// Refuses unknown versions, field sizes the standard does not allow, fields
// past their box, duplicate boxes or item ids, and reference loops. Extents
// of construction method 1 are resolved into the file through idat.
// Throws std::bad_alloc.
bool walk_meta(byte_view data, const box& meta, meta_layout& out);

// Where top-level box headers come from: the loaded head of a file of
// `size` bytes, and past it the file itself when `fd` is open.
struct head_source {
    byte_view data;
    std::uint64_t size = UINT64_MAX;  // unknown to the reads: the end of what loads
    int fd = -1;
};

// The top-level boxes in file order. Headers past the loaded head are read
// from the file in blocks that grow (16 KiB, doubling to 1 MiB), so a file
// of many small boxes costs few reads.
class top_level_walk {
   public:
    explicit top_level_walk(const head_source& src) noexcept : src_(src) {}
    // The top-level box at `pos`; `beyond` when its header is neither loaded
    // nor readable from the file.
    box_read at(std::uint64_t pos, box& out) noexcept;

   private:
    head_source src_;
    std::unique_ptr<std::uint8_t[]> block_;
    std::size_t capacity_ = 0;
    std::uint64_t block_at_ = 0;
    std::size_t block_len_ = 0;
};

// Finds the first top-level `meta` box.
walk_result find_meta(const head_source& src, box& meta, std::uint64_t& needed) noexcept;

// Where the TIFF header of an Exif item's bytes lies: after the 4-byte
// big-endian offset and the bytes it skips, and past a leading "Exif\0\0"
// that the offset did not skip, as readers tolerate it. nullopt when the
// offset runs past the item.
std::optional<std::uint64_t> exif_tiff_start(byte_view item_bytes) noexcept;

// Whether an item the strip rewrites can be: in this file, in one or more
// extents of known length that lie in the file or idat, no construction
// from other items, not protected.
bool rewritable(const item& it, std::uint64_t file_size) noexcept;
// The item's bytes joined in order; false when they are not all in `data`.
// Throws std::bad_alloc.
bool join_item(byte_view data, const item& it, std::vector<std::uint8_t>& out);
// The same, each extent from the loaded head where it lies there and else
// read from the file; false when an extent lies past the file's end, is
// neither loaded nor readable, or a read comes up short. Throws
// std::bad_alloc.
bool read_item(const head_source& src, const item& it, std::vector<std::uint8_t>& out);
std::uint64_t item_length(const item& it) noexcept;

}  // namespace photometa::heif

#endif  // PHOTOMETA_HEIF_ITEMS_H
