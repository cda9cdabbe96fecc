// The one walk over ISOBMFF boxes (HEIF, AVIF): box headers and the fields
// inside them, every read through the bounded byte_view and inside the box
// that holds it.
#ifndef PHOTOMETA_HEIF_BOXES_H
#define PHOTOMETA_HEIF_BOXES_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/byte_view.h"

namespace photometa::heif {

constexpr std::uint32_t fourcc(std::string_view s) noexcept {
    return (std::uint32_t{static_cast<std::uint8_t>(s[0])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(s[1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(s[2])} << 8) |
           std::uint32_t{static_cast<std::uint8_t>(s[3])};
}

struct box {
    std::uint32_t type = 0;
    std::uint64_t offset = 0;  // of its header
    std::uint64_t header = 0;  // 8, 16 with a 64-bit size, 16 more for `uuid`
    std::uint64_t size = 0;    // header included
    bool to_end = false;       // stored size 0: runs to the end of the file

    [[nodiscard]] std::uint64_t payload() const noexcept { return offset + header; }
    [[nodiscard]] std::uint64_t end() const noexcept { return offset + size; }
};

// How many header bytes a box at `pos` may need: enough for a 64-bit size
// and a `uuid` type.
inline constexpr std::uint64_t max_box_header = 32;

enum class box_read { ok, malformed, beyond };

// The header at `pos` of a box that must end by `limit`. A size of 0 runs
// the box to `limit` when `zero_to_limit` (the last box of a file), and is
// refused elsewhere. `beyond`: the header lies past the end of `data` but
// before `limit`.
inline box_read read_box(byte_view data, std::uint64_t pos, std::uint64_t limit, bool zero_to_limit,
                         box& out) noexcept {
    if (pos > limit || limit - pos < 8) return box_read::malformed;
    if (!data.contains(pos, 8)) return box_read::beyond;
    out = box{};
    out.offset = pos;
    out.type = data.u32(pos + 4, true);
    std::uint64_t size = data.u32(pos, true);
    std::uint64_t header = 8;
    if (size == 1) {
        if (limit - pos < 16) return box_read::malformed;
        if (!data.contains(pos, 16)) return box_read::beyond;
        size = (std::uint64_t{data.u32(pos + 8, true)} << 32) | data.u32(pos + 12, true);
        header = 16;
    } else if (size == 0) {
        if (!zero_to_limit) return box_read::malformed;
        size = limit - pos;
        out.to_end = true;
    }
    if (out.type == fourcc("uuid")) header += 16;
    if (size < header || size > limit - pos) return box_read::malformed;
    if (!data.contains(pos, header)) return box_read::beyond;
    out.header = header;
    out.size = size;
    return box_read::ok;
}

// Reads fields in order from [pos, end) of `data`; any read outside it
// clears `ok` and gives 0, so a parse checks `ok` once at its end.
struct field_reader {
    byte_view data;
    std::uint64_t pos = 0;
    std::uint64_t end = 0;
    bool ok = true;

    // An unsigned big-endian number of 0, 1, 2, 4 or 8 bytes.
    std::uint64_t number(unsigned bytes) noexcept {
        if (!ok || pos > end || bytes > end - pos || !data.contains(pos, bytes)) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | data.u8(pos + i);
        pos += bytes;
        return v;
    }
    std::uint8_t u8() noexcept { return static_cast<std::uint8_t>(number(1)); }
    std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(number(2)); }
    std::uint32_t u32() noexcept { return static_cast<std::uint32_t>(number(4)); }
    // A NUL-terminated string; one that runs to the end is taken to the end.
    std::string_view text() noexcept {
        if (!ok || pos > end || !data.contains(pos, end - pos)) {
            ok = false;
            return {};
        }
        const auto* first = reinterpret_cast<const char*>(data.at(pos));
        std::uint64_t n = 0;
        while (pos + n < end && first[n] != '\0') ++n;
        pos += n < end - pos ? n + 1 : n;
        return {first, static_cast<std::size_t>(n)};
    }
    [[nodiscard]] bool at_end() const noexcept { return pos >= end; }
};

}  // namespace photometa::heif

#endif  // PHOTOMETA_HEIF_BOXES_H
