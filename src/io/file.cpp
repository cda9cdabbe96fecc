// The file loader.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "io/file.h"
#include "io/rw.h"

namespace photometa {

namespace {

constexpr std::size_t page_size = 4096;
constexpr std::size_t huge_page = 2 * 1024 * 1024;
// The loaded bytes begin half a page into their room. The kernel copies a
// file's page into a buffer that begins a few bytes past a page boundary, as
// malloc places a large block, at an eighth of its speed (measured on AMD
// EPYC: 60 us against 7 us for 159 KB); half a page from the page cache's
// offsets, it runs at full speed.
constexpr std::size_t lead = page_size / 2;

// Room of `capacity` bytes, page-aligned less the lead; from 2 MiB on
// aligned to and advised for huge pages, which the system may grant: a large
// buffer then faults in a few hundred times instead of thousands.
std::uint8_t* allocate(std::size_t& capacity) noexcept {
    const std::size_t align = capacity + lead < huge_page ? page_size : huge_page;
    const std::size_t room = (capacity + lead + align - 1) / align * align;
    auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(align, room));
    if (p == nullptr) return nullptr;
    if (align == huge_page) (void)::madvise(p, room, MADV_HUGEPAGE);
    capacity = room - lead;
    return p + lead;
}

void release(std::uint8_t* bytes) noexcept {
    if (bytes != nullptr) std::free(bytes - lead);
}

struct spare_buffer {
    std::uint8_t* bytes = nullptr;
    std::size_t capacity = 0;
    spare_buffer() = default;
    spare_buffer(const spare_buffer&) = delete;
    spare_buffer& operator=(const spare_buffer&) = delete;
    ~spare_buffer() { release(bytes); }
};

thread_local spare_buffer spare;

}  // namespace

load_buffer::~load_buffer() {
    if (bytes_ == nullptr) return;
    if (spare.capacity < capacity_) {  // the larger one is kept
        std::swap(spare.bytes, bytes_);
        std::swap(spare.capacity, capacity_);
    }
    release(bytes_);
}

load_buffer& load_buffer::operator=(load_buffer&& other) noexcept {
    if (this != &other) {
        this->~load_buffer();
        bytes_ = std::exchange(other.bytes_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

bool load_buffer::grow(std::size_t wanted, std::size_t keep, std::size_t most) noexcept {
    if (wanted <= capacity_) return true;
    if (bytes_ == nullptr && spare.bytes != nullptr) {  // the spare, when it is large enough
        bytes_ = std::exchange(spare.bytes, nullptr);
        capacity_ = std::exchange(spare.capacity, 0);
        if (wanted <= capacity_) return true;
    }
    std::size_t capacity = std::max(wanted, std::min(most, 2 * capacity_));
    std::uint8_t* fresh = allocate(capacity);
    if (fresh == nullptr) return false;
    if (keep > 0) std::memcpy(fresh, bytes_, keep);
    release(bytes_);
    bytes_ = fresh;
    capacity_ = capacity;
    return true;
}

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

namespace {

// Reads bytes [file.len, len) of the loaded part into the buffer, grown
// where it is too small.
bool read_up_to(loaded_file& file, std::size_t len) noexcept {
    if (!file.data.grow(len, file.len, static_cast<std::size_t>(file.size - file.from))) {
        file.failure = status::out_of_memory;
        return false;
    }
    errno = 0;
    if (read_at(file.fd.fd, file.data.get() + file.len, file.from + file.len, len - file.len) !=
        len - file.len) {
        // A short read of a file whose size was taken: it shrank, or failed.
        file.failure = errno != 0 && errno != EAGAIN ? status_of_errno(errno) : status::changed;
        return false;
    }
    file.len = len;
    return true;
}

}  // namespace

bool load_next(loaded_file& file, std::uint64_t step) noexcept {
    if (file.complete()) return true;
    return read_up_to(file,
                      static_cast<std::size_t>(std::min(file.size - file.from, file.len + step)));
}

bool load_again(loaded_file& file, std::uint64_t needed, std::uint64_t factor,
                std::uint64_t step) noexcept {
    const std::uint64_t len = file.len;
    if (file.from == 0) return load_more(file, std::max(needed, factor * len));
    return load_next(file, std::max(step, (factor - 1) * len));
}

void drop_before(loaded_file& file, std::uint64_t at) noexcept {
    at = std::min(at, file.from + file.len) / page_size * page_size;
    if (at <= file.from) return;
    const auto shift = static_cast<std::size_t>(at - file.from);
    std::memmove(file.data.get(), file.data.get() + shift, file.len - shift);
    file.len -= shift;
    file.from = at;
}

void unload(loaded_file& file) noexcept {
    file.len = 0;
    file.from = 0;
}

bool load_more(loaded_file& file, std::uint64_t wanted) noexcept {
    constexpr std::uint64_t page = 4096;
    if (wanted <= file.len || file.complete()) return true;
    const std::uint64_t target = std::min(wanted, file.size);  // wanted may be needs_everything
    const std::uint64_t pages = (target + page - 1) / page * page;
    // The first extension past the first block loads what the walk asks; a
    // walk that needs more again grows the loaded part at least twofold.
    const std::uint64_t twice = file.len > first_block ? 2 * std::uint64_t{file.len} : 0;
    return read_up_to(file, static_cast<std::size_t>(std::min(file.size, std::max(pages, twice))));
}

}  // namespace photometa
