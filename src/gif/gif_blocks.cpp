// The GIF block walk.
#include "gif/gif_blocks.h"

namespace photometa {

namespace {

constexpr std::uint64_t header_size = 6;
constexpr std::uint64_t screen_descriptor_size = 7;
constexpr std::uint64_t image_descriptor_size = 10;  // the 0x2C byte included

// The bytes of a colour table a packed field announces (its top bit set,
// its low three bits the size), 0 without one.
std::uint64_t colour_table_size(std::uint8_t packed) noexcept {
    if ((packed & 0x80) == 0) return 0;
    return std::uint64_t{3} << ((packed & 0x07) + 1);
}

// Past the terminator of the sub-blocks that start at `at`; 0 when one is
// cut off by the end of the data.
std::uint64_t past_sub_blocks(byte_view data, std::uint64_t at) noexcept {
    for (;;) {
        if (!data.contains(at, 1)) return 0;
        const std::uint8_t n = data.data[at];
        if (n == 0) return at + 1;
        at += 1 + std::uint64_t{n};
    }
}

}  // namespace

gif_start gif_blocks(byte_view data) noexcept {
    gif_start start{{data, 0}, false};
    if (!is_gif(data) || !data.contains(header_size, screen_descriptor_size)) return start;
    const std::uint64_t table = colour_table_size(data.u8(header_size + 4));
    const std::uint64_t first = header_size + screen_descriptor_size + table;
    if (!data.contains(0, first)) return start;
    start.walk.pos = first;
    start.ok = true;
    return start;
}

gif_item next_gif_block(gif_walk& walk, gif_block& block) noexcept {
    const byte_view data = walk.data;
    const std::uint64_t pos = walk.pos;
    if (pos == data.size) return gif_item::end;
    if (!data.contains(pos, 1)) return gif_item::malformed;
    block = gif_block{};
    block.offset = pos;
    std::uint64_t end = 0;
    switch (data.data[pos]) {
        case gif_trailer_mark:
            block.kind = gif_kind::trailer;
            end = pos + 1;
            break;
        case gif_extension_mark:
            if (!data.contains(pos, 2)) return gif_item::malformed;
            block.kind = gif_kind::extension;
            block.label = data.data[pos + 1];
            end = past_sub_blocks(data, pos + 2);
            break;
        case gif_image_mark: {
            if (!data.contains(pos, image_descriptor_size + 1)) return gif_item::malformed;
            block.kind = gif_kind::image;
            const std::uint64_t table = colour_table_size(data.data[pos + 9]);
            // The table, then the LZW code size byte, then the data's sub-blocks.
            const std::uint64_t code_size_at = pos + image_descriptor_size + table;
            if (!data.contains(code_size_at, 1)) return gif_item::malformed;
            end = past_sub_blocks(data, code_size_at + 1);
            break;
        }
        default: return gif_item::malformed;
    }
    if (end == 0) return gif_item::malformed;
    block.end = end;
    walk.pos = end;
    return gif_item::block;
}

std::string_view gif_app_id(byte_view data, const gif_block& block) noexcept {
    if (block.kind != gif_kind::extension || block.label != gif_label_application) return {};
    if (data.u8(block.offset + 2) != gif_app_id_size ||
        !data.contains(block.offset + 3, gif_app_id_size))
        return {};
    return {reinterpret_cast<const char*>(data.at(block.offset + 3)), gif_app_id_size};
}

byte_view gif_xmp_packet(byte_view data, const gif_block& block) noexcept {
    const std::uint64_t first = block.offset + 3 + gif_app_id_size;
    if (first >= block.end) return {};
    constexpr std::uint64_t magic_trailer = 258;  // 0x01, 0xFF down to 0x00, the terminator
    std::uint64_t last = block.end;
    if (last - first >= magic_trailer && data.u8(last - magic_trailer) == 0x01 &&
        data.u8(last - magic_trailer + 1) == 0xFF)
        last -= magic_trailer;
    while (last > first && data.u8(last - 1) != '>') --last;
    return data.sub(first, last - first);
}

}  // namespace photometa
