// The bounded view over untrusted bytes, and byte-order reads. Internal to
// photometa: shared by its units and tests, never installed.
#ifndef PHOTOMETA_UTIL_BYTE_VIEW_H
#define PHOTOMETA_UTIL_BYTE_VIEW_H

#include <cstdint>
#include <span>
#include <string_view>

namespace photometa {

// ---------------------------------------------------------------------------
// Bounded view over untrusted bytes. Every walk reads through it: `contains`
// is the one bounds test, written so that it cannot overflow, and the reads
// load nothing outside the view (a read past the end gives 0; the walks test
// `contains` first, so that fallback is a safety net, not a behaviour).
// Offsets and lengths are 64-bit so sums of stored 32-bit values never wrap.
// ---------------------------------------------------------------------------
struct byte_view {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    // For a view that the end of the loaded bytes cut short of the data it
    // stands for: set by any failed bounds test, which the whole data might
    // have passed. A walk over such a view that never sets it answers as the
    // whole data would. Sub-views share it.
    bool* cut_short = nullptr;

    [[nodiscard]] constexpr bool contains(std::uint64_t off, std::uint64_t n) const noexcept {
        if (off <= size && n <= size - off) return true;
        if (cut_short != nullptr) *cut_short = true;
        return false;
    }
    [[nodiscard]] constexpr const std::uint8_t* at(std::uint64_t off) const noexcept {
        return data + off;
    }
    [[nodiscard]] std::uint8_t u8(std::uint64_t off) const noexcept {
        return contains(off, 1) ? data[off] : std::uint8_t{0};
    }
    [[nodiscard]] inline std::uint16_t u16(std::uint64_t off, bool big_endian) const noexcept;
    [[nodiscard]] inline std::uint32_t u32(std::uint64_t off, bool big_endian) const noexcept;
    // The bytes [off, off + n) clipped to the view.
    [[nodiscard]] byte_view sub(std::uint64_t off, std::uint64_t n) const noexcept;
    [[nodiscard]] bool equals(std::uint64_t off, std::string_view text) const noexcept;
};

inline byte_view view_of(std::span<const std::uint8_t> bytes) noexcept {
    return {bytes.data(), bytes.size()};
}

// Walks report in `needed` how many leading bytes of the file their answer
// depends on; a walk that ran to the end of its view needs everything.
inline constexpr std::uint64_t needs_everything = UINT64_MAX;
// A walk that could not answer (the heap exhausted, a structure past the
// walk's limits): the caller fails rather than answer "nothing found".
inline constexpr std::uint64_t walk_failed = UINT64_MAX - 1;

// Numbers are read byte by byte, so `p` needs no alignment.
constexpr std::uint16_t read16(const std::uint8_t* p, bool big_endian) noexcept {
    const auto b0 = static_cast<unsigned>(p[0]);
    const auto b1 = static_cast<unsigned>(p[1]);
    return static_cast<std::uint16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0);
}

constexpr std::uint32_t read32(const std::uint8_t* p, bool big_endian) noexcept {
    const std::uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    return big_endian ? (b0 << 24) | (b1 << 16) | (b2 << 8) | b3
                      : (b3 << 24) | (b2 << 16) | (b1 << 8) | b0;
}

inline std::uint16_t byte_view::u16(std::uint64_t off, bool big_endian) const noexcept {
    return contains(off, 2) ? read16(data + off, big_endian) : std::uint16_t{0};
}

inline std::uint32_t byte_view::u32(std::uint64_t off, bool big_endian) const noexcept {
    return contains(off, 4) ? read32(data + off, big_endian) : std::uint32_t{0};
}

}  // namespace photometa

#endif  // PHOTOMETA_UTIL_BYTE_VIEW_H
