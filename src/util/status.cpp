/*
 * Folds errno values into the library's smaller status set with one switch, so several codes can
 * share a status.
 */
#include "util/status.h"

#include <cerrno>

namespace photometa {

status status_of_errno(int error_number) noexcept {
    switch (error_number) {
        case 0: return status::ok;
        case ENOENT:
        case ENOTDIR: return status::not_found;
        case EACCES:
        case EPERM:
        case EROFS: return status::permission_denied;
        case EISDIR: return status::is_directory;
        // Opening a socket file, or a device node with no device behind it, fails with these, so
        // neither ends up as a plain io_error.
        case ENXIO:
        case ENODEV: return status::not_regular_file;
        case EFBIG: return status::too_large;
        case EEXIST: return status::exists;
        case ENOMEM: return status::out_of_memory;
        case ENOSPC:
        case EDQUOT: return status::no_space;
        case EMFILE:
        case ENFILE: return status::too_many_open_files;
        case EINVAL: return status::invalid_argument;
        default: return status::io_error;
    }
}

}  // namespace photometa
