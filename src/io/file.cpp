// The file loader.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "io/file.h"
#include "io/rw.h"

namespace photometa {

// O_NONBLOCK keeps a FIFO named by the caller from blocking the open; it has
// no effect on regular files, and a FIFO is then refused by its size.
int open_for_reading(const char* path) noexcept {
    return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
    if (len > file.capacity) {
        // The pages of the room beyond what is read are never touched, so
        // they cost neither memory nor faults.
        const auto capacity = file.len >= first_block ? static_cast<std::size_t>(file.size) : len;
        std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[capacity]);
        if (!data) return false;
        if (file.len > 0) std::memcpy(data.get(), file.data.get(), file.len);
        file.data = std::move(data);
        file.capacity = capacity;
    }
    if (read_at(file.fd.fd, file.data.get() + file.len, file.len, len - file.len) !=
        len - file.len) {
        return false;
    }
    file.len = len;
    return true;
}

}  // namespace photometa
