#include "util/status.h"

#include <cerrno>

namespace photometa {

#define PHOTOMETA_TEXT_OF(n) #n
#define PHOTOMETA_MIB_TEXT(n) PHOTOMETA_TEXT_OF(n)

std::string_view status_text(status s) noexcept {
    switch (s) {
        case status::ok: return "ok";
        case status::not_found: return "no such file";
        case status::permission_denied: return "permission denied";
        case status::is_directory: return "is a directory";
        case status::not_regular_file: return "not a regular file";
        case status::empty_file: return "empty file";
        case status::too_large:
            return "larger than " PHOTOMETA_MIB_TEXT(PHOTOMETA_MAX_FILE_MIB) " MiB";
        case status::unsupported_format: return "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file";
        case status::damaged: return "damaged file";
        case status::unproved: return "the copy could not be proved clean";
        case status::exists: return "exists";
        case status::invalid_argument: return "invalid argument";
        case status::out_of_memory: return "out of memory";
        case status::io_error: return "input/output error";
        case status::no_space: return "no space left on device";
        case status::too_many_open_files: return "too many open files";
        case status::changed: return "the file changed while it was read";
    }
    return "unknown status";
}

status status_of_errno(int error_number) noexcept {
    switch (error_number) {
        case 0: return status::ok;
        case ENOENT:
        case ENOTDIR: return status::not_found;
        case EACCES:
        case EPERM:
        case EROFS: return status::permission_denied;
        case EISDIR: return status::is_directory;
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
