// The one walk over the metadata of an MP4 or QuickTime movie: a video after
// a JPEG's end (a motion photo) or a movie box in a HEIF file. Over the
// bounded view of one box's bytes, through the ISOBMFF box headers of
// heif/boxes.h, into the boxes that hold metadata: moov, trak, udta, meta
// (ISO or QuickTime form), ilst, and the entries readers show there.
#ifndef PHOTOMETA_MP4_MOVIE_BOXES_H
#define PHOTOMETA_MP4_MOVIE_BOXES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/byte_view.h"

namespace photometa::mp4 {

enum class movie_entry_kind : std::uint8_t {
    text,      // a QuickTime user-data text ("\xA9xyz", "\xA9mak", ...): `value` is the text
    location,  // a 3GPP `loci` box: `value` is "latitude longitude altitude name"
    item,      // an `ilst` item: `value` is its first `data` value, `key` from `keys` or its type
    xmp,       // an XMP packet (a `uuid` box of the XMP type, or udta `XMP_`): `value` is empty
    other,     // another user-data box or item: `value` is empty
};

struct movie_entry {
    movie_entry_kind kind = movie_entry_kind::other;
    std::string path;     // the boxes around it, "moov/udta", "moov/meta/ilst"
    std::string key;      // "\xA9xyz" as "©xyz", "loci", "com.apple.quicktime.location.ISO6709"
    byte_view value{};    // the entry's data (text, item value or XMP packet) in the box's bytes
    std::string decoded;  // for `location`: the position in words
    std::uint64_t offset = 0;  // of the entry's box, from the start of the walked bytes
    std::uint64_t length = 0;
};

// Called with each entry in file order; the entry lives for the call only.
using movie_visit = std::function<void(const movie_entry&)>;

// Whether a top-level box of a movie may hold metadata: moov, udta, meta, uuid.
bool holds_movie_metadata(std::uint32_t type) noexcept;

// The metadata in `box_bytes`, the whole of one top-level box (header
// included): every user-data entry, `loci`, `ilst` item (its key from the
// `keys` box beside it) and XMP packet at any depth of the boxes that hold
// metadata, each handed to `visit` as it is met (a box of millions of
// entries is never held whole). Linear in the bytes; nesting is bounded.
// False when a box runs past the box that holds it, nests too deep or a
// `keys` box names more keys than the walk takes (the entries before were
// visited). Throws std::bad_alloc.
bool walk_movie_box(byte_view box_bytes, const movie_visit& visit);

}  // namespace photometa::mp4

#endif  // PHOTOMETA_MP4_MOVIE_BOXES_H
