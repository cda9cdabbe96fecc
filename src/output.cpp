// Where stripped copies go: the buffered output sink, and the strip of one
// file to another, which replaces the source itself only through a complete
// temporary copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "internal.h"

namespace photometa {

namespace {

constexpr std::size_t sink_buffer_size = 1 << 16;
constexpr std::uint64_t page_size = 4096;

bool write_all(int fd, const std::uint8_t* p, std::size_t n) noexcept {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Copies n bytes of `from` at `off` to the end of `to` through a buffer. On
// ext4 this is as fast as copy_file_range at its best and steadier: the
// kernel's copy slows by up to half when the two offsets do not fall alike
// on its page-cache folios, which a stripped copy's offsets rarely do. The
// buffer's place within a page keeps it clear of both the source's and the
// destination's (`to_off`): a copy whose destination lies just ahead of its
// source modulo the page size runs at half speed (4K aliasing).
bool copy_through_buffer(int from, std::uint64_t off, int to, std::uint64_t to_off,
                         std::uint64_t n) noexcept {
    constexpr std::uint64_t largest_buffer = 2 << 20;
    const auto buffer_size = static_cast<std::size_t>(std::min(n, largest_buffer));
    const std::unique_ptr<std::uint8_t[]> raw(new (std::nothrow)
                                                  std::uint8_t[buffer_size + page_size]);
    if (!raw) return false;
    const auto base = reinterpret_cast<std::uintptr_t>(raw.get());
    std::uint64_t want = (off + page_size / 2) % page_size;
    if ((to_off + page_size - want) % page_size < page_size / 8) {
        want = (want + page_size - page_size / 4) % page_size;
    }
    std::uint8_t* buffer = raw.get() + (want + page_size - base % page_size) % page_size;
    while (n > 0) {
        const std::size_t chunk = n < buffer_size ? static_cast<std::size_t>(n) : buffer_size;
        const ssize_t r = ::pread(from, buffer, chunk, static_cast<off_t>(off));
        if (r <= 0 || !write_all(to, buffer, static_cast<std::size_t>(r))) return false;
        off += static_cast<std::uint64_t>(r);
        n -= static_cast<std::uint64_t>(r);
    }
    return true;
}

// Writes out the buffered bytes, then the pending source range.
bool flush_pending(output_sink& sink) noexcept {
    if (!sink.failed && !sink.pending.empty()) {
        if (write_all(sink.fd, sink.pending.data(), sink.pending.size())) {
            sink.written += sink.pending.size();
        } else {
            sink.failed = true;
        }
    }
    sink.pending.clear();
    if (!sink.failed && sink.range_len > 0) {
        if (copy_through_buffer(sink.source_fd, sink.range_off, sink.fd, sink.written,
                                sink.range_len)) {
            sink.written += sink.range_len;
        } else {
            sink.failed = true;
        }
    }
    sink.range_len = 0;
    return !sink.failed;
}

bool is_discard(const output_sink& sink) noexcept {
    return sink.memory == nullptr && sink.fd < 0;
}

}  // namespace

output_sink memory_sink(std::vector<std::uint8_t>& out) noexcept {
    output_sink sink;
    sink.memory = &out;
    return sink;
}

output_sink file_sink(int fd, int source_fd) noexcept {
    output_sink sink;
    sink.fd = fd;
    sink.source_fd = source_fd;
    return sink;
}

output_sink discard_sink() noexcept {
    return {};
}

// Small pieces gather in the buffer; a piece that does not fit goes out
// directly after it, so a large write costs one system call.
void sink_write(output_sink& sink, std::span<const std::uint8_t> bytes) noexcept {
    if (sink.failed || bytes.empty() || is_discard(sink)) return;
    try {
        if (sink.memory != nullptr) {
            sink.memory->insert(sink.memory->end(), bytes.begin(), bytes.end());
            return;
        }
        if (sink.pending.capacity() == 0) sink.pending.reserve(sink_buffer_size);
        if (sink.range_len == 0 && bytes.size() <= sink.pending.capacity() - sink.pending.size()) {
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
    } else if (write_all(sink.fd, bytes.data(), bytes.size())) {
        sink.written += bytes.size();
    } else {
        sink.failed = true;
    }
}

// Small loaded ranges are buffered like any bytes; the others are kept as one
// range of the source, grown while the next range adjoins it (a PNG's run of
// image chunks), and copied file to file.
void sink_write_source(output_sink& sink, byte_view loaded, std::uint64_t off,
                       std::uint64_t n) noexcept {
    constexpr std::uint64_t copy_as_range_from = 1 << 16;
    if (sink.failed || n == 0 || is_discard(sink)) return;
    const bool in_memory = loaded.contains(off, n);
    if (sink.range_len > 0 && off == sink.range_off + sink.range_len) {
        sink.range_len += n;
        return;
    }
    if (in_memory && (sink.memory != nullptr || sink.source_fd < 0 || n < copy_as_range_from)) {
        sink_write(sink, {loaded.at(off), static_cast<std::size_t>(n)});
        return;
    }
    if (sink.memory != nullptr || sink.source_fd < 0) {  // bytes this sink cannot reach
        sink.failed = true;
        return;
    }
    if (sink.range_len > 0 && !flush_pending(sink)) return;
    sink.range_off = off;
    sink.range_len = n;
}

bool sink_flush(output_sink& sink) noexcept {
    if (sink.memory != nullptr || is_discard(sink)) return !sink.failed;
    return flush_pending(sink);
}

namespace {

enum class image_kind { jpeg, png };

// A source ready to strip: its head loaded, the file still open for the rest.
struct strip_source {
    loaded_file file;
    image_kind kind;
    int level;
};

// Runs the stripper into an open descriptor; true only when the structure
// was whole and every write succeeded.
bool strip_into(int fd, const strip_source& src) noexcept {
    output_sink sink = file_sink(fd, src.file.fd.fd);
    int result = -1;
    if (src.kind == image_kind::jpeg) {
        std::uint64_t needed = 0;
        result = jpeg_strip(src.file.view(), src.file.size, sink, src.level, needed);
    } else {
        result = png_strip(src.file.view(), src.file.size, src.file.fd.fd, sink, src.level);
    }
    return sink_flush(sink) && result == 0;
}

// Loads what the stripper will read: for a JPEG the segments before the first
// scan, found by a pass that writes nothing. The PNG stripper reads its chunk
// headers itself.
bool load_for_strip(strip_source& src) noexcept {
    if (src.kind == image_kind::png) return true;
    return walk_loaded(src.file, [&](byte_view data, std::uint64_t& needed) {
        output_sink measure = discard_sink();
        if (jpeg_strip(data, src.file.size, measure, src.level, needed) != strip_needs_more)
            needed = 0;
    });
}

// The destination's permission bits when it is the very file that was
// loaded (same device and inode, whatever the paths say), else nullopt.
std::optional<mode_t> mode_if_source(int source_fd, const char* out_path) noexcept {
    struct stat source {};
    struct stat out {};
    if (::fstat(source_fd, &source) != 0 || ::stat(out_path, &out) != 0) return std::nullopt;
    if (source.st_dev != out.st_dev || source.st_ino != out.st_ino) return std::nullopt;
    return out.st_mode & 07777;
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
int strip_in_place(const char* path, mode_t mode, const strip_source& src) {
    char resolved[PATH_MAX];
    const std::string target = ::realpath(path, resolved) != nullptr ? resolved : path;

    const std::size_t slash = target.rfind('/');
    temporary_file temp;
    temp.path = (slash == std::string::npos ? std::string{} : target.substr(0, slash + 1)) +
                ".photometa-XXXXXX";
    unique_fd out{::mkostemp(temp.path.data(), O_CLOEXEC)};
    if (out.fd < 0) {
        temp.path.clear();
        return -1;
    }
    if (!strip_into(out.fd, src)) return -1;
    if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0) return -1;
    if (!out.close()) return -1;
    if (::rename(temp.path.c_str(), target.c_str()) != 0) return -1;
    temp.committed = true;
    return 0;
}

}  // namespace

int strip_file(const char* in_path, const char* out_path, int level) noexcept {
    try {
        auto file = open_file(in_path, first_block);
        if (!file) return -1;
        const byte_view head = file->view();
        if (!is_jpeg(head) && !is_png(head)) return -1;
        strip_source src{std::move(*file), is_jpeg(head) ? image_kind::jpeg : image_kind::png,
                         level};
        if (!load_for_strip(src)) return -1;
        if (const auto mode = mode_if_source(src.file.fd.fd, out_path)) {
            return strip_in_place(out_path, *mode, src);
        }

        unique_fd out{::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
        if (out.fd < 0) return -1;
        const bool written = strip_into(out.fd, src);
        return out.close() && written ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

}  // namespace photometa
