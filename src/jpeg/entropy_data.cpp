// The search for the end of a scan's entropy-coded data: the one loop over
// every byte of a JPEG's image data that the strips and the audit run.
#include <cstring>

#include "jpeg/segments.h"

namespace photometa {

namespace {

// The first offset in [from, to) that ends the data, or `to`; the byte at
// `to` is read.
std::uint64_t first_end(const std::uint8_t* p, std::uint64_t from, std::uint64_t to) noexcept {
    for (; from < to; ++from) {
        if (p[from] == marker_prefix && ends_entropy_data(p[from + 1])) return from;
    }
    return to;
}

// Scan data holds a 0xFF every few hundred bytes, nearly all stuffed ones:
// four blocks at a time are tested for a 0xFF followed by anything but zero,
// each byte against the one after it, and only a step that holds one (a
// restart marker, or the end) is looked at byte by byte. `Block` is a vector
// of bytes, `Words` the same bits as 64-bit words.
template <class Block, class Words>
[[gnu::always_inline]] inline std::uint64_t scan_blocks(const std::uint8_t* p, std::uint64_t size,
                                                        std::uint64_t at) noexcept {
    constexpr std::uint64_t width = sizeof(Block), step = 4 * width;
    for (; at + step + 1 <= size; at += step) {
        Block unstuffed{};
        for (std::uint64_t k = 0; k < step; k += width) {
            Block here, next;
            std::memcpy(&here, p + at + k, width);
            std::memcpy(&next, p + at + k + 1, width);
            unstuffed |= reinterpret_cast<Block>((here == marker_prefix) & (next != 0));
        }
        const auto words = reinterpret_cast<Words>(unstuffed);
        std::uint64_t any = 0;
        for (std::size_t i = 0; i < sizeof(Words) / 8; ++i) any |= words[i];
        if (any == 0) continue;
        if (const std::uint64_t end = first_end(p, at, at + step); end < at + step) return end;
    }
    if (at + 1 >= size) return size;
    const std::uint64_t end = first_end(p, at, size - 1);
    return end < size - 1 ? end : size;
}

using bytes16 = std::uint8_t __attribute__((vector_size(16)));
using words16 = std::uint64_t __attribute__((vector_size(16)));

std::uint64_t scan_16(const std::uint8_t* p, std::uint64_t size, std::uint64_t at) noexcept {
    return scan_blocks<bytes16, words16>(p, size, at);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Where the processor has AVX2, blocks of 32 bytes: twice as fast on data in
// the cache.
using bytes32 = std::uint8_t __attribute__((vector_size(32)));
using words32 = std::uint64_t __attribute__((vector_size(32)));

[[gnu::target("avx2")]] std::uint64_t scan_32(const std::uint8_t* p, std::uint64_t size,
                                              std::uint64_t at) noexcept {
    return scan_blocks<bytes32, words32>(p, size, at);
}

bool has_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
#endif

}  // namespace

std::uint64_t jpeg_scan_data_end(byte_view data, std::uint64_t at) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool wide = has_avx2();
    if (wide) return scan_32(data.data, data.size, at);
#endif
    return scan_16(data.data, data.size, at);
}

}  // namespace photometa
