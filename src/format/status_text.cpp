// The statuses in words: the reasons the audit's documents, the command and
// the hosts give.
#include "format/image_format.h"

namespace photometa {

// Turns a status into fixed text, joined from literals at compile time, so a call allocates
// nothing and the view stays valid for the whole run.
#define PHOTOMETA_TEXT_OF(n) #n
// The extra step expands the argument before # quotes it: a limit defined as 64 gives "64", where
// PHOTOMETA_TEXT_OF alone would give the macro's name. The limit must be a bare number, since its
// tokens appear in the message as written.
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
        case status::unsupported_format: return "not a " PHOTOMETA_HANDLED_FORMATS_OR " file";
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
    // Reached only by a value that matches no case, such as a number cast to status.
    return "unknown status";
}

}  // namespace photometa
