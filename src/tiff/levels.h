// The strip levels, and the EXIF tags levels 1 and 2 remove: the rule the
// strip acts on and the reader's-eye walk tests for.
#ifndef PHOTOMETA_TIFF_LEVELS_H
#define PHOTOMETA_TIFF_LEVELS_H

#include <cstdint>
#include <optional>

#include "tiff/maker_notes.h"
#include "tiff/tiff.h"

namespace photometa {

// The strip levels, as the C interface numbers them.
enum class strip_level : std::uint8_t {
    all = 0,           // every EXIF block
    gps = 1,           // every GPS pointer and directory
    gps_device = 2,    // as gps, and what names the device
    private_copy = 3,  // a copy of what shows the photo alone
};
// The level a number names, or nothing: the one test of a level's range.
constexpr std::optional<strip_level> level_named(int level) noexcept {
    if (level < 0 || level > static_cast<int>(strip_level::private_copy)) return std::nullopt;
    return static_cast<strip_level>(level);
}
// The numbers the walks and strippers are handed.
inline constexpr int strip_all = static_cast<int>(strip_level::all);
inline constexpr int strip_gps = static_cast<int>(strip_level::gps);
inline constexpr int strip_gps_device = static_cast<int>(strip_level::gps_device);
inline constexpr int strip_private = static_cast<int>(strip_level::private_copy);

inline bool is_device_tag(std::uint16_t tag) noexcept {
    switch (tag) {
        case tag_make:
        case tag_model:
        case tag_software:
        case tag_camera_owner_name:
        case tag_body_serial_number:
        case tag_lens_serial_number:
        case tag_maker_note: return true;
        default: return false;
    }
}

// What a strip level removes, wherever the walk finds it: at levels 1 and 2
// every GPS pointer (and so every GPS directory) and every entry carrying an
// XMP, IPTC or Photoshop block; at level 2 also the entries that identify the
// device (Make, Model, Software, CameraOwnerName, BodySerialNumber,
// LensSerialNumber, MakerNote). A maker note that holds a place is a target
// at level 1 too (`is_entry_target`, which reads its content).
inline bool is_level_target(std::uint16_t tag, int level) noexcept {
    if (level != strip_gps && level != strip_gps_device) return false;
    if (tag == tag_gps_ifd || is_embedded_block_tag(tag)) return true;
    return level == strip_gps_device && is_device_tag(tag);
}

}  // namespace photometa

#endif  // PHOTOMETA_TIFF_LEVELS_H
