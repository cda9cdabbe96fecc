// The format of a file on disk, by its first bytes.
#include <sys/stat.h>

#include <cerrno>

#include "io/file.h"
#include "io/rw.h"
#include "read/read.h"

namespace photometa {

status file_format(const char* path, image_format& format) noexcept {
    // Set first so that each error return below leaves the caller with none.
    format = image_format::none;
    unique_fd file{open_for_reading(path)};
    if (file.fd < 0) return status_of_errno(errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return status_of_errno(errno);
    if (S_ISDIR(st.st_mode)) return status::is_directory;
    if (!S_ISREG(st.st_mode)) return status::not_regular_file;
    std::uint8_t head[signature_size];
    const std::size_t got = read_at(file.fd, head, 0, sizeof head);
    // A short read is an error only if the file has more: 10 bytes from a 10-byte file go on to
    // format_of, 10 from a 5000-byte file give io_error.
    if (got < sizeof head && got < static_cast<std::uint64_t>(st.st_size)) return status::io_error;
    format = format_of({head, got});
    return status::ok;
}

bool file_has_supported_signature(const char* path) noexcept {
    image_format format = image_format::none;
    // A file that cannot be read also gives false, its status dropped.
    return file_format(path, format) == status::ok && format_handled(format);
}

}  // namespace photometa
