// Where the reads find a file's EXIF data: one walk per format, each giving
// the TIFF data a reader would take, and the GPS test over any of them.
#include <string_view>

#include "heif/exif_item.h"
#include "jpeg/segments.h"
#include "jxl/jxl_boxes.h"
#include "png/chunks.h"
#include "read/read.h"
#include "webp/riff_chunks.h"

namespace photometa {

bool ifd_has_gps_tag(byte_view tiff, bool big_endian, std::uint32_t dir_offset) noexcept {
    const auto table = ifd_table_at({tiff, big_endian}, dir_offset);
    if (!table) return false;
    for (std::uint32_t i = 0; i < table->count; ++i) {
        if (table->tag(i) == tag_gps_ifd) return true;
    }
    return false;
}

// Over the loaded bytes alone: a header beyond them asks for more, and a
// walk that runs out of the whole file ends without EXIF data.
std::optional<byte_view> png_find_exif(byte_view data, std::uint64_t& needed) noexcept {
    needed = png_signature_size;
    if (!is_png(data)) return std::nullopt;
    // The file's end is unknown here: headers past the loaded bytes end the
    // walk as unread, and the loader then decides whether more exist.
    png_walk walk{data, UINT64_MAX, -1, png_signature_size, nullptr, 0, 0};
    png_chunk chunk;
    for (;;) {
        if (next_png_chunk(walk, chunk) != png_item::chunk) {
            needed = walk.pos + png_chunk_overhead;
            return std::nullopt;
        }
        if (chunk.type == png_type_iend) {
            needed = walk.pos;
            return std::nullopt;
        }
        if (is_png_plain_exif_type(chunk.type)) {
            needed = chunk.end();
            byte_view tiff = data.sub(chunk.data_offset(), chunk.length);
            using namespace std::string_view_literals;
            if (tiff.equals(0, "Exif\0\0"sv)) tiff = tiff.sub(6, tiff.size - 6);
            return tiff;
        }
    }
}

std::optional<byte_view> find_exif(image_format format, byte_view data, std::uint64_t& needed,
                                   std::vector<std::uint8_t>& joined, file_rest rest) noexcept {
    switch (walked_as(format)) {
        case image_format::jpeg: return jpeg_find_exif(data, needed);
        case image_format::png: return png_find_exif(data, needed);
        case image_format::webp: return webp_find_exif(data, needed, joined, rest);
        case image_format::heif: return heif_find_exif(data, needed, joined, rest);
        case image_format::jxl: return jxl_find_exif(data, rest.size, needed, joined);
        case image_format::gif:  // GIF has no EXIF data
            needed = signature_size;
            return std::nullopt;
        default: break;
    }
    needed = signature_size;
    return std::nullopt;
}

// Lenient where the read path refuses: any mark other than "MM" is read as
// "II", and the IFD0 offset is left to the bounds rule.
int file_has_gps(byte_view data, std::uint64_t& needed, file_rest rest) noexcept {
    needed = signature_size;
    const image_format format = format_of(data);
    if (!format_handled(format)) return -1;
    std::vector<std::uint8_t> joined;
    auto tiff = find_exif(format, data, needed, joined, rest);
    if (needed == walk_failed) return -1;
    cut_short_view view;
    view.mark(tiff, needed, data.size);
    const int result = [&] {
        if (!tiff || !tiff->contains(0, 8)) return 0;
        const bool big_endian = tiff->u16(0, true) == 0x4D4D;
        if (tiff->u16(2, big_endian) != 42) return 0;
        return ifd_has_gps_tag(*tiff, big_endian, tiff->u32(4, big_endian)) ? 1 : 0;
    }();
    view.settle(needed, data.size);
    return result;
}

}  // namespace photometa
