// The one walk over a GIF's blocks, shared by the reads, the stripper and
// the audit: the header and screen descriptor with its colour table, then
// extensions and images, each with its chain of sub-blocks, up to the
// trailer. Every read goes through the bounded view.
#ifndef PHOTOMETA_GIF_GIF_BLOCKS_H
#define PHOTOMETA_GIF_GIF_BLOCKS_H

#include <cstdint>
#include <string_view>

#include "format/image_format.h"
#include "util/byte_view.h"

namespace photometa {

inline constexpr std::uint8_t gif_extension_mark = 0x21;
inline constexpr std::uint8_t gif_image_mark = 0x2C;
inline constexpr std::uint8_t gif_trailer_mark = 0x3B;

inline constexpr std::uint8_t gif_label_graphic_control = 0xF9;
inline constexpr std::uint8_t gif_label_comment = 0xFE;
inline constexpr std::uint8_t gif_label_application = 0xFF;
inline constexpr std::uint8_t gif_label_plain_text = 0x01;

// Application identifiers with their authentication codes, as readers match them.
inline constexpr std::string_view gif_app_netscape = "NETSCAPE2.0";
inline constexpr std::string_view gif_app_xmp = "XMP DataXMP";
inline constexpr std::string_view gif_app_icc = "ICCRGBG1012";
inline constexpr std::uint64_t gif_app_id_size = 11;

enum class gif_kind : std::uint8_t { extension, image, trailer };

struct gif_block {
    gif_kind kind = gif_kind::trailer;
    std::uint64_t offset = 0;  // of its introducer byte
    std::uint64_t end = 0;     // past its block terminator (the trailer: past its byte)
    std::uint8_t label = 0;    // an extension's label
};

enum class gif_item : std::uint8_t {
    block,      // a whole block lies inside the data
    end,        // the data ended where a block would begin (no trailer)
    malformed,  // a block cut off by the end, or a byte that starts none
};

// The cursor: `pos` is where the next block begins.
struct gif_walk {
    byte_view data;
    std::uint64_t pos = 0;
};

// The walk past the header, the screen descriptor and the global colour
// table; `ok` false when they do not fit in the data.
struct gif_start {
    gif_walk walk;
    bool ok = false;
};
gif_start gif_blocks(byte_view data) noexcept;

namespace gif_detail {

inline constexpr std::uint64_t header_size = 6;
inline constexpr std::uint64_t screen_descriptor_size = 7;
inline constexpr std::uint64_t image_descriptor_size = 10;  // the 0x2C byte included

// The bytes of a colour table a packed field announces (its top bit set,
// its low three bits the size), 0 without one.
inline std::uint64_t colour_table_size(std::uint8_t packed) noexcept {
    if ((packed & 0x80) == 0) return 0;
    return std::uint64_t{3} << ((packed & 0x07) + 1);
}

// Past the terminator of the sub-blocks that start at `at`; 0 when one is
// cut off by the end of the data.
inline std::uint64_t past_sub_blocks(byte_view data, std::uint64_t at) noexcept {
    for (;;) {
        if (!data.contains(at, 1)) return 0;
        const std::uint8_t n = data.data[at];
        if (n == 0) return at + 1;
        at += 1 + std::uint64_t{n};
    }
}

}  // namespace gif_detail

// Takes the block at `walk.pos` and moves past it. Expects a walk from
// gif_blocks; after the trailer the walk stays at its end.
// Inline: a file of tiny blocks spends its time here.
[[gnu::always_inline]] inline gif_item next_gif_block(gif_walk& walk, gif_block& block) noexcept {
    const byte_view& data = walk.data;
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
            end = gif_detail::past_sub_blocks(data, pos + 2);
            break;
        case gif_image_mark: {
            if (!data.contains(pos, gif_detail::image_descriptor_size + 1))
                return gif_item::malformed;
            block.kind = gif_kind::image;
            const std::uint64_t table = gif_detail::colour_table_size(data.data[pos + 9]);
            // The table, then the LZW code size byte, then the data's sub-blocks.
            const std::uint64_t code_size_at = pos + gif_detail::image_descriptor_size + table;
            if (!data.contains(code_size_at, 1)) return gif_item::malformed;
            end = gif_detail::past_sub_blocks(data, code_size_at + 1);
            break;
        }
        default: return gif_item::malformed;
    }
    if (end == 0) return gif_item::malformed;
    block.end = end;
    walk.pos = end;
    return gif_item::block;
}

// An application extension's identifier and code (11 bytes), empty for any
// other block or a first sub-block of another length.
std::string_view gif_app_id(byte_view data, const gif_block& block) noexcept;

// The bytes an XMP application extension holds, as written: the packet
// runs through the sub-blocks as raw text, followed by the 258-byte "magic
// trailer" that makes its bytes read as sub-block lengths. The trailer and
// anything after the packet's last '>' are left out.
byte_view gif_xmp_packet(byte_view data, const gif_block& block) noexcept;

// The sub-block data of an extension (without its length bytes) appended
// to `out`, up to `cap` bytes. Throws std::bad_alloc.
template <class Out>
void gif_sub_block_data(byte_view data, std::uint64_t first, std::uint64_t end, Out& out,
                        std::uint64_t cap) {
    for (std::uint64_t at = first; at < end;) {
        const std::uint8_t n = data.u8(at);
        if (n == 0 || !data.contains(at + 1, n)) return;
        for (std::uint64_t i = 0; i < n && out.size() < cap; ++i)
            out.push_back(static_cast<typename Out::value_type>(data.u8(at + 1 + i)));
        at += 1 + std::uint64_t{n};
    }
}

}  // namespace photometa

#endif  // PHOTOMETA_GIF_GIF_BLOCKS_H
