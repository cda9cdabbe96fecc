// The strip levels, and the EXIF tags levels 1 and 2 remove: the rule the
// strip acts on and the reader's-eye walk tests for.
#ifndef PHOTOMETA_TIFF_LEVELS_H
#define PHOTOMETA_TIFF_LEVELS_H

#include <cstdint>

#include "tiff/maker_notes.h"
#include "tiff/tiff.h"

namespace photometa {

inline constexpr int strip_all = 0;
inline constexpr int strip_gps = 1;
inline constexpr int strip_gps_device = 2;
inline constexpr int strip_private = 3;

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
    if (level != 1 && level != 2) return false;
    if (tag == tag_gps_ifd || is_embedded_block_tag(tag)) return true;
    return level == 2 && is_device_tag(tag);
}

}  // namespace photometa

#endif  // PHOTOMETA_TIFF_LEVELS_H
