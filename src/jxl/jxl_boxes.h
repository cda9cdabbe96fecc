// The one walk over a JPEG XL file's boxes, shared by the reads, the
// stripper and the audit, and the bounded inflater of its Brotli-compressed
// (`brob`) boxes. A bare codestream has no boxes and nothing but the image.
#ifndef PHOTOMETA_JXL_JXL_BOXES_H
#define PHOTOMETA_JXL_JXL_BOXES_H

#include <cstdint>
#include <optional>
#include <vector>

#include "format/image_format.h"
#include "heif/boxes.h"
#include "io/file.h"
#include "util/byte_view.h"

namespace photometa {

using jxl_box = heif::box;

inline constexpr std::uint32_t jxl_signature_box = heif::fourcc("JXL ");
inline constexpr std::uint32_t jxl_ftyp = heif::fourcc("ftyp");
inline constexpr std::uint32_t jxl_level = heif::fourcc("jxll");
inline constexpr std::uint32_t jxl_codestream = heif::fourcc("jxlc");
inline constexpr std::uint32_t jxl_partial = heif::fourcc("jxlp");
inline constexpr std::uint32_t jxl_frame_index = heif::fourcc("jxli");
inline constexpr std::uint32_t jxl_exif = heif::fourcc("Exif");
inline constexpr std::uint32_t jxl_xmp = heif::fourcc("xml ");
inline constexpr std::uint32_t jxl_jumbf = heif::fourcc("jumb");
inline constexpr std::uint32_t jxl_brotli = heif::fourcc("brob");

// The boxes that show the image: the signature, ftyp, the level, the
// codestream (whole or in parts) and the frame index. Level private keeps
// these alone, and the audit reads every other box.
inline bool jxl_shows_the_image(std::uint32_t type) noexcept {
    return type == jxl_signature_box || type == jxl_ftyp || type == jxl_level ||
           type == jxl_codestream || type == jxl_partial || type == jxl_frame_index;
}

enum class jxl_item : std::uint8_t {
    box,         // a whole box lies inside the file
    end,         // the walk reached the file's end exactly
    malformed,   // a header or box cut off by the end, or a size no box can have
    not_loaded,  // the next header lies beyond the loaded bytes
    over_limit,  // more boxes than any encoder writes: the walk refuses the file
};

// The most boxes one walk takes. An encoder writes a handful (the codestream
// in parts: some dozens); a file of millions of tiny boxes would cost every
// walk more than a copy of the file, so it is refused, never read as empty.
inline constexpr std::uint32_t jxl_most_boxes = 1U << 20;
// The most Exif boxes a strip blanks: a file holds one.
inline constexpr std::uint32_t jxl_most_exif_boxes = 64;

// The cursor over the boxes of a file of `size` bytes whose first bytes
// are `data`.
struct jxl_walk {
    byte_view data;
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
    std::uint32_t taken = 0;  // boxes taken so far
};

// Any box by the ISOBMFF header reader: 64-bit sizes, size 0, `uuid`.
jxl_item next_jxl_box_slow(jxl_walk& walk, jxl_box& box) noexcept;

// Takes the box at `walk.pos` and moves past it; a box of size 0 runs to
// the end of the file. Inline, the common box (a 32-bit size, a plain type)
// read at once: a file of tiny boxes spends its time here.
[[gnu::always_inline]] inline jxl_item next_jxl_box(jxl_walk& walk, jxl_box& box) noexcept {
    const std::uint64_t pos = walk.pos;
    if (pos == walk.size) return jxl_item::end;
    if (++walk.taken > jxl_most_boxes) return jxl_item::over_limit;
    if (pos < walk.size && walk.size - pos >= 8 && walk.data.contains(pos, 8)) {
        const std::uint8_t* p = walk.data.at(pos);
        const std::uint64_t size = read32(p, true);
        const std::uint32_t type = read32(p + 4, true);
        if (size >= 8 && type != heif::fourcc("uuid")) {
            if (size > walk.size - pos) return jxl_item::malformed;
            box = jxl_box{type, pos, 8, size, false};
            walk.pos = pos + size;
            return jxl_item::box;
        }
    }
    return next_jxl_box_slow(walk, box);
}

// The type a `brob` box holds (its first four payload bytes), 0 when it is
// too short to name one.
std::uint32_t brob_inner_type(const byte_view& data, const jxl_box& box) noexcept;

// The largest output the inflater gives: past it the box counts as
// unreadable, so a tiny box cannot swell into a huge buffer.
inline constexpr std::uint64_t brob_output_cap = 16 * 1024 * 1024;

enum class inflate_result : std::uint8_t { ok, too_large, corrupt, no_memory };
// The Brotli stream `compressed` decompressed into `out`, at most `cap`
// bytes: too_large past it, corrupt for a stream that is damaged or cut off.
inflate_result brotli_inflate(byte_view compressed, std::uint64_t cap,
                              std::vector<std::uint8_t>& out) noexcept;

// The TIFF data of an Exif box's payload: behind the four-byte offset to
// the TIFF header it starts with; nullopt when that offset points past it.
std::optional<byte_view> jxl_exif_tiff(byte_view payload) noexcept;

// The TIFF data of the first Exif box of a file of `size` bytes (UINT64_MAX
// when unknown) whose first bytes are `data`, plain or compressed (then inflated into `joined`,
// which owns the bytes viewed); `needed` as for the other formats' reads.
std::optional<byte_view> jxl_find_exif(byte_view data, std::uint64_t size, std::uint64_t& needed,
                                       std::vector<std::uint8_t>& joined) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_JXL_JXL_BOXES_H
