/*
 * Carries short transfers through to the full count: read_at repeats the positional read_once,
 * while the two write loops retry EINTR themselves and step past whatever the kernel accepted.
 */
#include "io/rw.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace photometa {

ssize_t read_once(int fd, std::uint8_t* dst, std::size_t n) noexcept {
    ssize_t r = 0;
    do {
        r = ::read(fd, dst, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

ssize_t read_once(int fd, std::uint8_t* dst, std::size_t n, std::uint64_t off) noexcept {
    ssize_t r = 0;
    do {
        r = ::pread(fd, dst, n, static_cast<off_t>(off));
    } while (r < 0 && errno == EINTR);
    return r;
}

std::size_t read_at(int fd, std::uint8_t* dst, std::uint64_t off, std::size_t n) noexcept {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = read_once(fd, dst + got, n - got, off + got);
        // End of file and an error both stop here, so a count below `n` doesn't tell which.
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) noexcept {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, std::min(n, most_per_write));
        if (w < 0 && errno == EINTR) continue;
        // Zero counts as failure, since retrying without progress could spin forever; bytes
        // already written stay in the file.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool pwrite_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t off) noexcept {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, std::min(n, most_per_write), static_cast<off_t>(off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        // pwrite leaves the descriptor's position alone, so `off` must advance too: 2.5 MiB from 0
        // goes out at 0, 1 MiB and 2 MiB if no write falls short.
        off += static_cast<std::uint64_t>(w);
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace photometa
