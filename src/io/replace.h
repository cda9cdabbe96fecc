// The destination of a copy, and the in-place replacement of a source by
// its copy.
#ifndef PHOTOMETA_IO_REPLACE_H
#define PHOTOMETA_IO_REPLACE_H

#include <sys/stat.h>

#include "util/unique_fd.h"

namespace photometa {

// What fills the copy: `fn(context, fd)` writes it into `fd`; false on failure.
struct copy_writer {
    bool (*fn)(const void* context, int fd) noexcept;
    const void* context;
};

bool same_file(const struct stat& a, const struct stat& b) noexcept;

// Replaces the regular file `path`, which must be the file open at
// `source_fd`, by a copy that `write` fills, owned and permitted as the
// original; the original stays untouched on any failure. 0 or -1.
int replace_in_place(const char* path, int source_fd, copy_writer write);

unique_fd open_destination(const char* path) noexcept;
bool prepare_destination(int fd, const struct stat& st) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_IO_REPLACE_H
