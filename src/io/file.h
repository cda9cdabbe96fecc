// The loader: a file opened once, its head loaded, more loaded on demand.
#ifndef PHOTOMETA_IO_FILE_H
#define PHOTOMETA_IO_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "util/byte_view.h"
#include "util/status.h"
#include "util/unique_fd.h"

namespace photometa {

// The open file behind a loaded head: a walk that needs only a few places
// far into the file (a HEIF's Exif item behind the image data) reads them
// here instead of asking for everything before them. `fd` -1: no file, the
// loaded bytes are all there is to read; `size` then says they are the whole
// file when it is theirs, and UINT64_MAX when that is unknown.
struct file_rest {
    int fd = -1;
    std::uint64_t size = UINT64_MAX;
};

// Room for loaded bytes, taken over from the thread's spare buffer when it
// is large enough and handed back to it when done (the larger of the two is
// kept), so that loading one file after another reuses one buffer. Grows at
// least twofold, never past what the file needs.
class load_buffer {
   public:
    load_buffer() noexcept = default;
    load_buffer(const load_buffer&) = delete;
    load_buffer& operator=(const load_buffer&) = delete;
    load_buffer(load_buffer&& other) noexcept
        : bytes_(std::exchange(other.bytes_, nullptr)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    load_buffer& operator=(load_buffer&& other) noexcept;
    ~load_buffer();

    [[nodiscard]] std::uint8_t* get() const noexcept { return bytes_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    // Room for at least `wanted` bytes (at most `most`, unless wanted is
    // more), the first `keep` kept; false on an exhausted heap.
    bool grow(std::size_t wanted, std::size_t keep, std::size_t most) noexcept;

   private:
    std::uint8_t* bytes_ = nullptr;
    std::size_t capacity_ = 0;
};

// A file opened for reading with its first bytes loaded: `data` holds bytes
// [from, from + len) of a file of `size` bytes (1 to 64 MiB), and `fd` stays
// open so the rest can be loaded or copied when a walk needs it. `from` is 0
// unless a walk let go of what it had passed (drop_before).
struct loaded_file {
    load_buffer data;
    std::size_t len = 0;
    std::uint64_t from = 0;
    std::uint64_t size = 0;
    unique_fd fd;
    status failure = status::ok;  // why the last load failed

    [[nodiscard]] byte_view view() const noexcept { return {data.get(), len}; }
    // Whether the loaded bytes reach the end of the file (all of it while `from` is 0).
    [[nodiscard]] bool complete() const noexcept { return from + len == size; }
    [[nodiscard]] file_rest rest() const noexcept { return {fd.fd, size}; }
};

// Opens `path` for reading without blocking on a FIFO; -1 on failure.
int open_for_reading(const char* path) noexcept;

// How much of a file is loaded at first: one page, which holds the EXIF data
// a read answers from on nearly every photo, so a read costs one small read
// whatever the file's size.
inline constexpr std::uint64_t first_block = 4096;

// Opens a file of 1 to 64 MiB and loads its first `first` bytes (all of a
// smaller file, or of one of at most `whole_up_to` bytes); nullopt when it
// cannot be opened, has another size, the heap is exhausted or the read comes
// up short.
std::optional<loaded_file> open_file(const char* path, std::uint64_t first,
                                     std::uint64_t whole_up_to = 0) noexcept;
// The same, saying in `why` what failed.
std::optional<loaded_file> open_file(const char* path, std::uint64_t first,
                                     std::uint64_t whole_up_to, status& why) noexcept;
// Loads at least the first `wanted` bytes of a file loaded from its start
// (all of a smaller file), rounded up to whole pages; from the second
// extension on at least twice what is loaded, so a walk that keeps asking
// for a little more costs few reads. The buffer is the thread's reused one,
// grown at least twofold when it is too small. False on an exhausted heap or
// a short read, which `file.failure` then names.
bool load_more(loaded_file& file, std::uint64_t wanted) noexcept;
// Loads the next `step` bytes (fewer at the end of the file), for a walk
// that reads each part as it comes. False as for load_more.
bool load_next(loaded_file& file, std::uint64_t step) noexcept;
// Loads more for a walk that must take an item again (a run of fill or junk
// bytes): `factor` times what is loaded, so the item is walked again few
// times, and at least the first `needed` bytes of a file loaded from its
// start; where the loaded bytes are a window (drop_before), at least a
// `step` more, which holds any segment. False as for load_more.
bool load_again(loaded_file& file, std::uint64_t needed, std::uint64_t factor,
                std::uint64_t step) noexcept;
// Lets go of the loaded bytes before file offset `at`, from the page it lies
// in on, moving the rest to the front of the buffer: a walk that has written
// what it passed reads the file through a window of a step or two, which
// stays in the cache. Whole pages keep the buffer's offsets in step with
// the file's, at which the kernel copies fastest.
void drop_before(loaded_file& file, std::uint64_t at) noexcept;
// Lets go of every loaded byte, for a walk that starts again from the top.
void unload(loaded_file& file) noexcept;
// The step of a walk through image data: small enough to stay in the cache
// between the read that brings it in, the walk that looks at it and the
// write of it, large enough that those reads cost what a copy's do (a 48 MB
// photo's strip in 4 MiB steps costs some 3% less than in 1 MiB steps).
inline constexpr std::uint64_t walk_step = 1 << 22;

// Runs `walk(view, needed)` on the loaded part of `file`, loading more until
// it covers what the walk's answer depends on, so the answer is the one the
// whole file gives. False when loading more fails or the walk could not
// answer (`walk_failed`).
template <class Walk>
bool walk_loaded(loaded_file& file, Walk&& walk) noexcept {
    for (;;) {
        std::uint64_t needed = 0;
        walk(file.view(), needed);
        if (needed == walk_failed) return false;
        if (file.complete() || needed <= file.len) return true;
        if (!load_more(file, needed)) return false;
    }
}

}  // namespace photometa

#endif  // PHOTOMETA_IO_FILE_H
