// The file loader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

namespace {

// Why a file whose size the loader refused cannot be loaded: asked only
// then, so a load that succeeds costs no more than its open and reads.
status refused_size(int fd, off_t size) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return status_of_errno(errno);
    if (S_ISDIR(st.st_mode)) return status::is_directory;
    if (!S_ISREG(st.st_mode) && size < 0) return status::not_regular_file;
    if (size < 0) return status_of_errno(errno);
    return size == 0 ? (S_ISREG(st.st_mode) ? status::empty_file : status::not_regular_file)
                     : status::too_large;
}

}  // namespace

std::optional<loaded_file> open_file(const char* path, std::uint64_t first,
                                     std::uint64_t whole_up_to) noexcept {
    status why = status::ok;
    return open_file(path, first, whole_up_to, why);
}

std::optional<loaded_file> open_file(const char* path, std::uint64_t first,
                                     std::uint64_t whole_up_to, status& why) noexcept {
    loaded_file file;
    file.fd.fd = open_for_reading(path);
    if (file.fd.fd < 0) return why = status_of_errno(errno), std::nullopt;
    // A failed size query gives -1, which the size test refuses.
    const off_t size = ::lseek(file.fd.fd, 0, SEEK_END);
    if (size <= 0 || static_cast<std::uint64_t>(size) > max_file_size) {
        why = refused_size(file.fd.fd, size);
        return std::nullopt;
    }
    file.size = static_cast<std::uint64_t>(size);
    if (file.size <= whole_up_to) first = file.size;
    if (!load_more(file, first == 0 ? 1 : first)) return why = file.failure, std::nullopt;
    why = status::ok;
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
        if (!data) return file.failure = status::out_of_memory, false;
        if (file.len > 0) std::memcpy(data.get(), file.data.get(), file.len);
        file.data = std::move(data);
        file.capacity = capacity;
    }
    errno = 0;
    if (read_at(file.fd.fd, file.data.get() + file.len, file.len, len - file.len) !=
        len - file.len) {
        // A short read of a file whose size was taken: it shrank, or failed.
        file.failure = errno != 0 && errno != EAGAIN ? status_of_errno(errno) : status::changed;
        return false;
    }
    file.len = len;
    return true;
}

}  // namespace photometa
