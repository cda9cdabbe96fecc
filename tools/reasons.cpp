// The library answers only "cannot open file" or -1; the operating system
// says which of the many causes it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "cli.h"

namespace cli {

namespace {

constexpr off_t max_loaded_size = off_t{64} * 1024 * 1024;

// Why `path` cannot be opened for reading; fills `st` when it can.
std::optional<std::string> open_check(const char* path, struct stat& st) {
    if (::stat(path, &st) != 0) return plain_reason(errno);
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    // O_NONBLOCK: a FIFO swapped in since the stat must not hang the command.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return plain_reason(errno);
    ::close(fd);
    return std::nullopt;
}

}  // namespace

std::string plain_reason(int error_number) {
    switch (error_number) {
        case ENOENT:
        case ENOTDIR: return "no such file";
        case EACCES:
        case EPERM: return "permission denied";
        case EISDIR: return "is a directory";
        default: break;
    }
    std::string text = std::generic_category().message(error_number);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

std::optional<std::string> open_problem(const char* path) {
    struct stat st {};
    return open_check(path, st);
}

std::optional<std::string> signature_problem(const char* path) {
    struct stat st {};
    if (auto problem = open_check(path, st)) return problem;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return plain_reason(errno);
    unsigned char head[8] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    const int error = errno;
    ::close(fd);
    if (got < 0) return plain_reason(error);
    static constexpr unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const bool jpeg = got >= 2 && head[0] == 0xFF && head[1] == 0xD8;
    if (jpeg || (got == 8 && std::memcmp(head, png, sizeof png) == 0)) {
        return "could not be read a moment ago (too many open files, or the file changed)";
    }
    return std::nullopt;
}

std::optional<std::string_view> other_image_format(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    unsigned char head[16] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (got < 12) return std::nullopt;
    const std::string_view h(reinterpret_cast<const char*>(head), static_cast<std::size_t>(got));
    if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) return "GIF";
    if (h.starts_with("RIFF") && h.substr(8, 4) == "WEBP") return "WebP";
    using namespace std::string_view_literals;
    if (h.starts_with("II*\0"sv) || h.starts_with("MM\0*"sv) || h.starts_with("II+\0"sv) ||
        h.starts_with("MM\0+"sv)) {
        return "TIFF";
    }
    if (h.substr(4, 4) == "ftyp") {
        const std::string_view brand = h.substr(8, 4);
        if (brand == "avif" || brand == "avis") return "AVIF";
        for (const std::string_view heic :
             {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"}) {
            if (brand == heic) return "HEIC";
        }
    }
    return std::nullopt;
}

std::optional<std::string> load_problem(const char* path) {
    struct stat st {};
    if (auto problem = open_check(path, st)) return problem;
    if (st.st_size == 0) return "empty file";
    if (st.st_size > max_loaded_size) return "larger than 64 MiB";
    return std::nullopt;
}

std::string read_error_reason(const char* path, std::string_view document) {
    constexpr std::string_view head = "{\"error\":\"";
    constexpr std::string_view tail = "\"}";
    std::string_view error = document;
    if (error.starts_with(head) && error.ends_with(tail)) {
        error = error.substr(head.size(), error.size() - head.size() - tail.size());
    }
    if (error == "cannot open file") return load_problem(path).value_or("cannot be read");
    return std::string(error);
}

}  // namespace cli
