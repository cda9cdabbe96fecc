// The GIF block walk.
#include "gif/gif_blocks.h"

namespace photometa {

// Finds where a GIF's blocks begin and reads application extensions from blocks the walk has
// delivered. A packed byte of 0xF7 announces a 768-byte table, so the walk starts at 6 + 7 + 768 =
// 781; without a table it starts at 13.
gif_start gif_blocks(byte_view data) noexcept {
    gif_start start{{data, 0}, false};
    if (!is_gif(data) ||
        !data.contains(gif_detail::header_size, gif_detail::screen_descriptor_size))
        return start;
    const std::uint64_t table = gif_detail::colour_table_size(data.u8(gif_detail::header_size + 4));
    const std::uint64_t first =
        gif_detail::header_size + gif_detail::screen_descriptor_size + table;
    if (!data.contains(0, first)) return start;
    start.walk.pos = first;
    start.ok = true;
    return start;
}

std::string_view gif_app_id(byte_view data, const gif_block& block) noexcept {
    if (block.kind != gif_kind::extension || block.label != gif_label_application) return {};
    if (data.u8(block.offset + 2) != gif_app_id_size ||
        !data.contains(block.offset + 3, gif_app_id_size))
        return {};
    // Points into the data, so it lives no longer than those bytes.
    return {reinterpret_cast<const char*>(data.at(block.offset + 3)), gif_app_id_size};
}

// The identifier is not checked here; the caller matches gif_app_id first.
byte_view gif_xmp_packet(byte_view data, const gif_block& block) noexcept {
    const std::uint64_t first = block.offset + 3 + gif_app_id_size;
    if (first >= block.end) return {};
    constexpr std::uint64_t magic_trailer = 258;  // 0x01, 0xFF down to 0x00, the terminator
    std::uint64_t last = block.end;
    // The length test comes first, so the subtraction cannot reach back before the packet.
    if (last - first >= magic_trailer && data.u8(last - magic_trailer) == 0x01 &&
        data.u8(last - magic_trailer + 1) == 0xFF)
        last -= magic_trailer;
    while (last > first && data.u8(last - 1) != '>') --last;
    // Without any '>' the two ends meet and the view is empty.
    return data.sub(first, last - first);
}

}  // namespace photometa
