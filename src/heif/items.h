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
    // Where its infe entry lies (size 0: located but not described), the
    // item type field (0 before version 2) and the name, after which every
    // string of the entry runs to its end; the content type of a `mime` item
    // or an older entry.
    box entry;
    std::uint64_t type_at = 0;
    std::uint64_t name_at = 0;
    std::uint64_t content_type_at = 0;
    std::uint64_t content_type_len = 0;
    // From iloc:
    bool located = false;
    std::uint8_t method = 0;  // construction method
    std::uint16_t data_reference = 0;
    std::vector<extent> extents;
};

// One reference of iref: `count` item ids from `first` in meta_layout::targets.
struct reference {
    box entry;
    std::uint32_t type = 0;
    std::uint32_t from = 0;
    std::size_t first = 0;
    std::size_t count = 0;
    unsigned id_size = 2;  // 4 in iref version 1
};

// One property association of ipma: the 1-based index into ipco's
// children, and where its entry lies (one byte, or two when `wide`).
struct association {
    std::uint32_t item = 0;
    std::uint16_t property = 0;
    bool essential = false;
    bool wide = false;
    std::uint64_t at = 0;
};

struct meta_layout {
    box meta;
    bool has_idat = false;
    box idat;
    std::vector<item> items;               // in iinf order, then items only located
    std::vector<box> children;             // of meta, in order
    std::vector<box> strays;               // children of iinf that are not infe
    std::optional<std::uint32_t> primary;  // pitm
    std::vector<reference> references;
    std::vector<std::uint32_t> targets;
    std::optional<box> iprp;
    std::vector<box> iprp_children;
    std::vector<box> properties;  // ipco's children, in order
    std::vector<association> associations;
};

// What the walk of `meta` met. `over_limits`: more items, extents, children
// or references than any camera, phone or editor writes; the walk stops as
// soon as a count shows it, before it reserves anything for them.
enum class meta_walk { sound, malformed, over_limits };

inline constexpr std::uint64_t max_top_level_boxes = 65536;
inline constexpr std::uint64_t max_children_per_box = 16384;
inline constexpr std::uint64_t max_items = 16384;
inline constexpr std::uint64_t max_extents_per_item = 1024;
inline constexpr std::uint64_t max_extents = 65536;
inline constexpr std::uint64_t max_references = 65536;  // item ids named in iref
inline constexpr std::uint64_t max_associations = 65536;

enum class walk_result { sound, refused, needs_more, over_limits };

// Walks the `meta` box (loaded whole in `data`): its children, iinf, iloc,
// idat, iref, pitm and iprp with ipco and ipma. Refuses unknown versions,
// field sizes the standard does not allow, fields past their box, duplicate
// boxes or item ids, and reference loops. Extents of construction method 1
// are resolved into the file through idat. Throws std::bad_alloc.
meta_walk walk_meta(byte_view data, const box& meta, meta_layout& out);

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

enum class top_walk { done, stopped, malformed, beyond, over_limits };

// Calls `fn(box)` on each top-level box in order until it returns false
// (`stopped`) or the file ends (`done`); at most max_top_level_boxes.
template <class Fn>
top_walk walk_top_level(const head_source& src, Fn&& fn) {
    top_level_walk walk{src};
    std::uint64_t count = 0;
    for (std::uint64_t pos = 0; pos < src.size;) {
        box b;
        const box_read got = walk.at(pos, b);
        if (got == box_read::beyond) return top_walk::beyond;
        if (got != box_read::ok) return top_walk::malformed;
        if (++count > max_top_level_boxes) return top_walk::over_limits;
        if (!fn(b)) return top_walk::stopped;
        if (b.to_end) break;
        pos = b.end();
    }
    return top_walk::done;
}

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
