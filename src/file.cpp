// The file loader and the signature checks.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// Reads bytes [off, off + n) of the file into `dst`; the count read.
static std::size_t read_at(int fd, std::uint8_t* dst, std::uint64_t off, std::size_t n) noexcept {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(off + got));
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

std::optional<loaded_file> open_file(const char* path, std::uint64_t first,
                                     std::uint64_t whole_up_to) noexcept {
    loaded_file file;
    file.fd.fd = open_for_reading(path);
    if (file.fd.fd < 0) return std::nullopt;
    // A failed size query gives -1, which the size test refuses.
    const off_t size = ::lseek(file.fd.fd, 0, SEEK_END);
    if (size <= 0 || static_cast<std::uint64_t>(size) > max_file_size) return std::nullopt;
    file.size = static_cast<std::uint64_t>(size);
    if (file.size <= whole_up_to) first = file.size;
    if (!load_more(file, first == 0 ? 1 : first)) return std::nullopt;
    return file;
}

bool load_more(loaded_file& file, std::uint64_t wanted) noexcept {
    constexpr std::uint64_t page = 4096;
    if (wanted <= file.len || file.complete()) return true;
    const std::uint64_t target = std::min(wanted, file.size);  // wanted may be needs_everything
    const std::uint64_t pages = (target + page - 1) / page * page;
    // The first extension past the first block loads what the walk asks; a
    // walk that needs more again grows the loaded part at least twofold.
    const std::uint64_t twice = file.len > first_block ? 2 * std::uint64_t{file.len} : 0;
    const auto len = static_cast<std::size_t>(std::min(file.size, std::max(pages, twice)));
    std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[len]);
    if (!data) return false;
    if (file.len > 0) std::memcpy(data.get(), file.data.get(), file.len);
    if (read_at(file.fd.fd, data.get() + file.len, file.len, len - file.len) != len - file.len) {
        return false;
    }
    file.data = std::move(data);
    file.len = len;
    return true;
}

std::optional<loaded_file> read_file(const char* path) noexcept {
    auto file = open_file(path, max_file_size);
    if (file) file->fd.close();
    return file;
}

bool is_jpeg(byte_view data) noexcept {
    return data.size >= 2 && data.data[0] == 0xFF && data.data[1] == 0xD8;
}

bool is_png(byte_view data) noexcept {
    static constexpr std::uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    return data.size >= 8 && std::memcmp(data.data, signature, 8) == 0;
}

image_format image_format_of(byte_view head) noexcept {
    if (is_jpeg(head)) return image_format::jpeg;
    if (is_png(head)) return image_format::png;
    if (is_webp(head)) return image_format::webp;
    if (is_heif(head)) return image_format::heif;
    return image_format::none;
}

bool file_has_supported_signature(const char* path) noexcept {
    unique_fd file{open_for_reading(path)};
    if (file.fd < 0) return false;
    std::uint8_t head[signature_size];
    const std::size_t got = read_at(file.fd, head, 0, sizeof head);
    file.close();
    return image_format_of({head, got}) != image_format::none;
}

}  // namespace photometa
