// The one read loop and the one write loop over a descriptor. An interrupted
// call is made again; any other failure, or the end of the file, ends the loop.
#ifndef PHOTOMETA_IO_RW_H
#define PHOTOMETA_IO_RW_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace photometa {

// One read of up to `n` bytes, at the file's position or, with `off`, at
// `off`: what read(2) or pread(2) returns, made again when interrupted.
ssize_t read_once(int fd, std::uint8_t* dst, std::size_t n) noexcept;
ssize_t read_once(int fd, std::uint8_t* dst, std::size_t n, std::uint64_t off) noexcept;
// Reads bytes [off, off + n) of the file into `dst`; the count read.
std::size_t read_at(int fd, std::uint8_t* dst, std::uint64_t off, std::size_t n) noexcept;
// The most one write takes: larger writes are now and then held up by the
// kernel's dirty-page throttling (a 48 MB strip in 4 MiB writes: cv 23% in
// a run of other large writes, against 2 to 4% in 1 MiB writes).
inline constexpr std::size_t most_per_write = 1 << 20;

// Writes all `n` bytes at the file's position, or at `off`, a write of at
// most most_per_write at a time; false on failure.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) noexcept;
bool pwrite_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t off) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_IO_RW_H
