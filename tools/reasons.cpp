// The library answers only "cannot open file" or -1; the operating system
// says which of the many causes it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cli.h"
#include "io/rw.h"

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

std::optional<std::string> open_problem(const char* path) {
    struct stat st {};
    return open_check(path, st);
}

namespace {

// The first bytes of a file, where every signature below stands; empty when
// it cannot be read.
std::string head_of(const char* path, int& error) {
    const unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) return error = errno, std::string{};
    std::uint8_t head[32] = {};
    const ssize_t got = photometa::read_once(fd.fd, head, sizeof head, 0);
    error = got < 0 ? errno : 0;
    if (got <= 0) return {};
    return std::string(reinterpret_cast<const char*>(head), static_cast<std::size_t>(got));
}

image_format format_of_head(std::string_view h) {
    using namespace std::string_view_literals;
    if (h.starts_with("\xFF\xD8"sv)) return image_format::jpeg;
    if (h.starts_with("\x89PNG\r\n\x1A\n"sv)) return image_format::png;
    if (h.starts_with("RIFF") && h.substr(8, 4) == "WEBP") return image_format::webp;
    if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) return image_format::gif;
    if (h.starts_with("\xFF\x0A"sv) || h.starts_with("\0\0\0\x0CJXL \x0D\x0A\x87\x0A"sv)) {
        return image_format::jxl;
    }
    if (h.starts_with("II*\0"sv) || h.starts_with("MM\0*"sv) || h.starts_with("II+\0"sv) ||
        h.starts_with("MM\0+"sv)) {
        return image_format::tiff;
    }
    if (h.size() >= 16 && h.substr(4, 4) == "ftyp") {
        // The major brand, then the compatible brands inside the box and the
        // head (the minor version between them is no brand); a box too small
        // for them, or of a 64-bit size, names none, as the library reads it.
        std::uint32_t box = 0;
        for (std::size_t i = 0; i < 4; ++i) box = box << 8 | static_cast<unsigned char>(h[i]);
        if (box < 16) return image_format::none;
        const std::size_t end = std::min<std::size_t>(box, h.size());
        image_format found = image_format::none;
        for (std::size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {
            const std::string_view brand = h.substr(at, 4);
            if (brand == "avif" || brand == "avis") return image_format::avif;
            for (const std::string_view heif :
                 {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"}) {
                if (brand == heif) found = image_format::heif;
            }
        }
        return found;
    }
    return image_format::none;
}

}  // namespace

image_format format_of(const char* path) {
    int error = 0;
    return format_of_head(head_of(path, error));
}

std::string_view format_name(image_format format) {
    switch (format) {
        case image_format::jpeg: return "JPEG";
        case image_format::png: return "PNG";
        case image_format::webp: return "WebP";
        case image_format::heif: return "HEIF";
        case image_format::avif: return "AVIF";
        case image_format::tiff: return "TIFF";
        case image_format::gif: return "GIF";
        case image_format::jxl: return "JPEG XL";
        case image_format::none: break;
    }
    return "";
}

bool library_handles(image_format format) {
    switch (format) {
        case image_format::jpeg:
        case image_format::png:
        case image_format::webp:
        case image_format::heif:
        case image_format::avif:
        case image_format::gif:
        case image_format::jxl: return true;
        case image_format::tiff:
        case image_format::none: break;
    }
    return false;
}

std::optional<std::string> signature_problem(const char* path) {
    struct stat st {};
    if (auto problem = open_check(path, st)) return problem;
    int error = 0;
    const std::string head = head_of(path, error);
    if (error != 0) return plain_reason(error);
    if (library_handles(format_of_head(head))) {
        return "could not be read a moment ago (too many open files, or the file changed)";
    }
    return std::nullopt;
}

std::optional<std::string_view> other_image_format(const char* path) {
    const image_format format = format_of(path);
    if (format == image_format::none || library_handles(format)) return std::nullopt;
    return format_name(format);
}

std::optional<std::string> load_problem(const char* path) {
    struct stat st {};
    if (auto problem = open_check(path, st)) return problem;
    if (st.st_size == 0) return "empty file";
    if (st.st_size > max_loaded_size) return "larger than 64 MiB";
    return std::nullopt;
}

std::string unhandled_reason(const char* path) {
    if (const auto format = other_image_format(path)) {
        return "not read: " + std::string(*format) + " (only " + std::string(handled_formats_and) +
               " are)";
    }
    return "not a " + std::string(handled_formats) + " file";
}

std::string read_error_reason(const char* path, std::string_view document) {
    if (document == unhandled_document) return unhandled_reason(path);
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
