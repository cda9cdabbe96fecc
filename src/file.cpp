// The file loader and the signature checks.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "internal.h"

namespace photometa {

unique_fd::~unique_fd() {
    close();
}

bool unique_fd::close() noexcept {
    if (fd < 0) return true;
    const bool ok = ::close(fd) == 0;
    fd = -1;
    return ok;
}

// O_NONBLOCK keeps a FIFO named by the caller from blocking the open; it has
// no effect on regular files, and a FIFO is then refused by its size.
static int open_for_reading(const char* path) noexcept {
    return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// Reads until `n` bytes have arrived or the file ends; the count read.
static std::size_t read_fully(int fd, std::uint8_t* dst, std::size_t n) noexcept {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, dst + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

std::optional<loaded_file> read_file(const char* path) noexcept {
    unique_fd file{open_for_reading(path)};
    if (file.fd < 0) return std::nullopt;
    const off_t size = ::lseek(file.fd, 0, SEEK_END);
    ::lseek(file.fd, 0, SEEK_SET);
    if (size <= 0 || static_cast<std::uint64_t>(size) > max_file_size) return std::nullopt;
    const auto len = static_cast<std::size_t>(size);
    loaded_file loaded{std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[len]), len};
    if (!loaded.data) return std::nullopt;
    if (read_fully(file.fd, loaded.data.get(), len) != len) return std::nullopt;
    return loaded;
}

bool is_jpeg(byte_view data) noexcept {
    return data.size >= 2 && data.data[0] == 0xFF && data.data[1] == 0xD8;
}

bool is_png(byte_view data) noexcept {
    static constexpr std::uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    return data.size >= 8 && std::memcmp(data.data, signature, 8) == 0;
}

bool file_has_supported_signature(const char* path) noexcept {
    unique_fd file{open_for_reading(path)};
    if (file.fd < 0) return false;
    std::uint8_t head[8];
    const std::size_t got = read_fully(file.fd, head, sizeof head);
    file.close();
    const byte_view view{head, got};
    return is_jpeg(view) || is_png(view);
}

}  // namespace photometa
