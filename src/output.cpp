// Where stripped copies go: the buffered output sink, and the strip of one
// file to another, which replaces the source itself only through a complete
// temporary copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"

namespace photometa {

namespace {

constexpr std::size_t sink_buffer_size = 1 << 16;

bool write_all(int fd, const std::uint8_t* p, std::size_t n) noexcept {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool flush_pending(output_sink& sink) noexcept {
    if (!sink.failed && !sink.pending.empty() &&
        !write_all(sink.fd, sink.pending.data(), sink.pending.size())) {
        sink.failed = true;
    }
    sink.pending.clear();
    return !sink.failed;
}

}  // namespace

output_sink memory_sink(std::vector<std::uint8_t>& out) noexcept {
    output_sink sink;
    sink.memory = &out;
    return sink;
}

output_sink file_sink(int fd) noexcept {
    output_sink sink;
    sink.fd = fd;
    return sink;
}

// Small pieces gather in the buffer; a piece that does not fit goes out
// directly after it, so a large copy costs one write.
void sink_write(output_sink& sink, std::span<const std::uint8_t> bytes) noexcept {
    if (sink.failed || bytes.empty()) return;
    try {
        if (sink.memory != nullptr) {
            sink.memory->insert(sink.memory->end(), bytes.begin(), bytes.end());
            return;
        }
        if (sink.pending.capacity() == 0) sink.pending.reserve(sink_buffer_size);
        if (bytes.size() <= sink.pending.capacity() - sink.pending.size()) {
            sink.pending.insert(sink.pending.end(), bytes.begin(), bytes.end());
            return;
        }
    } catch (...) {
        sink.failed = true;
        return;
    }
    if (!flush_pending(sink)) return;
    if (bytes.size() < sink_buffer_size) {
        sink.pending.insert(sink.pending.end(), bytes.begin(), bytes.end());  // within capacity
    } else if (!write_all(sink.fd, bytes.data(), bytes.size())) {
        sink.failed = true;
    }
}

bool sink_flush(output_sink& sink) noexcept {
    if (sink.memory != nullptr) return !sink.failed;
    return flush_pending(sink);
}

namespace {

using stripper = int (*)(byte_view, output_sink&, int) noexcept;

// Runs the stripper into an open descriptor; true only when the structure
// was whole and every write succeeded.
bool strip_into(int fd, stripper strip, byte_view data, int level) noexcept {
    output_sink sink = file_sink(fd);
    const int result = strip(data, sink, level);
    return sink_flush(sink) && result == 0;
}

bool same_file(const char* a, const char* b) noexcept {
    struct stat sa {
    }, sb{};
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Removes the temporary copy unless it was renamed into place.
struct temporary_file {
    std::string path;
    bool committed = false;

    temporary_file() = default;
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() {
        if (!path.empty() && !committed) ::unlink(path.c_str());
    }
};

// The source is the destination: the stripped copy goes to a new file in the
// same directory, reaches the disk, takes the original's permission bits and
// then replaces it in one rename. On any failure the original is untouched.
int strip_in_place(const char* path, stripper strip, byte_view data, int level) {
    char resolved[PATH_MAX];
    const std::string target = ::realpath(path, resolved) != nullptr ? resolved : path;
    struct stat original {};
    if (::stat(target.c_str(), &original) != 0) return -1;

    const std::size_t slash = target.rfind('/');
    temporary_file temp;
    temp.path = (slash == std::string::npos ? std::string{} : target.substr(0, slash + 1)) +
                ".photometa-XXXXXX";
    unique_fd out{::mkostemp(temp.path.data(), O_CLOEXEC)};
    if (out.fd < 0) {
        temp.path.clear();
        return -1;
    }
    if (!strip_into(out.fd, strip, data, level)) return -1;
    if (::fchmod(out.fd, original.st_mode & 07777) != 0 || ::fsync(out.fd) != 0) return -1;
    if (!out.close()) return -1;
    if (::rename(temp.path.c_str(), target.c_str()) != 0) return -1;
    temp.committed = true;
    return 0;
}

}  // namespace

int strip_file(const char* in_path, const char* out_path, int level) noexcept {
    try {
        const auto file = read_file(in_path);
        if (!file) return -1;
        const byte_view data = file->view();
        const stripper strip = is_jpeg(data) ? jpeg_strip : is_png(data) ? png_strip : nullptr;
        if (strip == nullptr) return -1;
        if (same_file(in_path, out_path)) return strip_in_place(out_path, strip, data, level);

        unique_fd out{::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
        if (out.fd < 0) return -1;
        const bool written = strip_into(out.fd, strip, data, level);
        return out.close() && written ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

}  // namespace photometa
