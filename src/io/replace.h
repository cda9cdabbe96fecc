// The destination of a copy, the one "write an unnamed copy, then put it in
// place" writer, and the in-place replacement of a source by its copy.
#ifndef PHOTOMETA_IO_REPLACE_H
#define PHOTOMETA_IO_REPLACE_H

#include <sys/stat.h>

#include <string>

#include "util/unique_fd.h"

namespace photometa {

// What fills the copy: `fn(context, fd)` writes it into `fd`; false on failure.
struct copy_writer {
    bool (*fn)(void* context, int fd) noexcept;
    void* context;
};

bool same_file(const struct stat& a, const struct stat& b) noexcept;

// A copy being written in a directory, every step taken from the
// directory's descriptor: without a name where the file system allows (a
// crash leaves nothing behind), else under a random name beginning
// ".photometa-", removed unless the copy is put in place.
struct pending_copy {
    unique_fd dir;     // set by the caller
    unique_fd file;    // the copy
    std::string name;  // its temporary name, while it has one
    dev_t dev = 0;     // the copy's identity, to tell it from a file
    ino_t ino = 0;     // put under its name by someone else

    pending_copy() = default;
    pending_copy(const pending_copy&) = delete;
    pending_copy& operator=(const pending_copy&) = delete;
    ~pending_copy();
};

// Where a finished copy goes.
enum class placement {
    replace_source,   // over the name only while it is still the file that was read
    no_clobber,       // under a new name; a name that exists is left alone (EEXIST)
    replace_regular,  // over the name only while it is a regular file, or under a new one
};

// Results of place_copy besides 0 and errno values.
inline constexpr int place_copy_swapped = -1;    // the temporary name leads elsewhere now
inline constexpr int place_target_changed = -2;  // the name is not what `how` may replace

// Opens the copy in `copy.dir` with `mode` (less the umask); without a name
// unless `unnamed` is false. 0 or errno.
int open_pending_copy(pending_copy& copy, mode_t mode, bool unnamed = true) noexcept;
// Gives an unnamed copy its temporary name. 0 or errno.
int name_pending_copy(pending_copy& copy) noexcept;
// Puts the copy under `target` (a name in `copy.dir`), never following what
// stands there; `source` is the file a replace_source must still find. 0,
// an errno value, or one of the results above.
int place_copy(pending_copy& copy, const char* target, placement how,
               const struct stat* source = nullptr) noexcept;

// Replaces the regular file `path`, which must be the file open at
// `source_fd`, by a copy that `write` fills, owned and permitted as the
// original; the original stays untouched on any failure.
bool replace_in_place(const char* path, int source_fd, copy_writer write);

unique_fd open_destination(const char* path) noexcept;
bool prepare_destination(int fd, const struct stat& st) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_IO_REPLACE_H
