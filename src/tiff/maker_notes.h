// What an EXIF block holds besides its own directories, as readers decode it:
// the metadata blocks some entries carry whole (XMP, IPTC-IIM, Photoshop
// resources) and the maker-note fields readers show as a place. The strip
// levels remove both and the audit names them; both ask these functions.
#ifndef PHOTOMETA_TIFF_MAKER_NOTES_H
#define PHOTOMETA_TIFF_MAKER_NOTES_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "tiff/tiff.h"

namespace photometa {

inline constexpr std::uint16_t tag_xmp_packet = 0x02BC;
inline constexpr std::uint16_t tag_iptc_block = 0x83BB;
inline constexpr std::uint16_t tag_photoshop_block = 0x8649;

// The kind of block an entry with this tag carries, in any directory:
// "XMP", "IPTC" or "Photoshop"; nullptr for any other tag.
inline const char* embedded_block_kind(std::uint16_t tag) noexcept {
    switch (tag) {
        case tag_xmp_packet: return "XMP";
        case tag_iptc_block: return "IPTC";
        case tag_photoshop_block: return "Photoshop";
        default: return nullptr;
    }
}

inline bool is_embedded_block_tag(std::uint16_t tag) noexcept {
    return embedded_block_kind(tag) != nullptr;
}

// The bytes of the block an entry carries (its value, clipped to the TIFF
// data): where a reader parses the XMP, IPTC or Photoshop data from.
struct embedded_block {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
embedded_block embedded_block_bytes(const tiff_view& tiff, const ifd_entry& entry) noexcept;

// The maker-note formats whose fields readers show as a place.
enum class maker_note_format : std::uint8_t {
    none,       // none of these (or unreadable)
    panasonic,  // "Panasonic\0\0\0", then a directory whose offsets count from the TIFF data
    nikon,      // "Nikon\0", a version, then TIFF data of its own
    samsung,    // a plain directory, taken as Samsung's when IFD0's Make says so
};

// One field of a maker note that readers show as a place (City, Country,
// Landmark, ...): its tag, the name readers give it, and where its value
// lies in the TIFF data of the EXIF block, clipped to it.
struct maker_note_place {
    std::uint16_t tag = 0;
    const char* name = "";
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// How readers take the maker note `entry` (tag 0x927C) of the EXIF block
// `tiff`; `make` is IFD0's Make as written (trailing NULs allowed), empty
// when there is none.
maker_note_format maker_note_format_of(const tiff_view& tiff, const ifd_entry& entry,
                                       std::string_view make) noexcept;

// The place fields the maker note `entry` holds, in its directory's order.
// Throws std::bad_alloc.
std::vector<maker_note_place> maker_note_places(const tiff_view& tiff, const ifd_entry& entry,
                                                std::string_view make);

// Whether the maker note `entry` holds a field readers show as a place.
bool maker_note_holds_location(const tiff_view& tiff, const ifd_entry& entry,
                               std::string_view make) noexcept;

// IFD0's Make in `tiff` (the directory IFD0's offset names), as written,
// without trailing NULs; empty when there is none.
std::string_view ifd0_make(const tiff_view& tiff) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_TIFF_MAKER_NOTES_H
