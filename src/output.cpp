// Where stripped copies go: the buffered output sink (or, for strips that
// keep every byte where it was, the sink that writes the head and copies the
// rest at equal offsets), and the strip of one file to another, which
// replaces the source itself only through a complete temporary copy.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "heif/heif.h"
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

// Writes `a` and then `b`, in one call where the kernel takes them whole.
bool write_both(int fd, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    iovec parts[2] = {{const_cast<std::uint8_t*>(a.data()), a.size()},
                      {const_cast<std::uint8_t*>(b.data()), b.size()}};
    const ssize_t w = ::writev(fd, parts, 2);
    if (w < 0) return false;
    const auto done = static_cast<std::size_t>(w);
    if (done < a.size()) {
        return write_all(fd, a.data() + done, a.size() - done) && write_all(fd, b.data(), b.size());
    }
    return write_all(fd, b.data() + (done - a.size()), b.size() - (done - a.size()));
}

bool pwrite_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t off) noexcept {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (w <= 0) return false;
        p += w;
        off += static_cast<std::uint64_t>(w);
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
    if (n == 0) return true;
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
        std::uint64_t done = 0;
        if (sink.kernel_copies) {
            auto in = static_cast<loff_t>(sink.range_off);
            while (done < sink.range_len) {
                const ssize_t r =
                    ::copy_file_range(sink.source_fd, &in, sink.fd, nullptr,
                                      static_cast<std::size_t>(sink.range_len - done), 0);
                if (r <= 0) break;
                done += static_cast<std::uint64_t>(r);
            }
        }
        if (copy_through_buffer(sink.source_fd, sink.range_off + done, sink.fd, sink.written + done,
                                sink.range_len - done)) {
            sink.written += sink.range_len;
        } else {
            sink.failed = true;
        }
    }
    sink.range_len = 0;
    return !sink.failed;
}

// Bytes [off, off + n) of `from` to the same offsets of `to`: by the kernel
// (sharing extents where it can), through a buffer where it refuses or stops.
bool copy_at_same_offsets(int from, int to, std::uint64_t off, std::uint64_t n) noexcept {
    auto in = static_cast<loff_t>(off);
    auto out = static_cast<loff_t>(off);
    while (n > 0) {
        const ssize_t r = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(n), 0);
        if (r <= 0) break;
        n -= static_cast<std::uint64_t>(r);
    }
    if (n == 0) return true;
    const auto at = static_cast<std::uint64_t>(in);
    return ::lseek(to, static_cast<off_t>(at), SEEK_SET) >= 0 &&
           copy_through_buffer(from, at, to, at, n);
}

// Source bytes [off, off + n) to the same offsets of the output.
bool write_source_in_place(const output_sink& sink, std::uint64_t off, std::uint64_t n) noexcept {
    if (n == 0) return true;
    if (sink.source_bytes.contains(off, n))
        return pwrite_all(sink.fd, sink.source_bytes.at(off), static_cast<std::size_t>(n), off);
    return copy_at_same_offsets(sink.source_fd, sink.fd, off, n);
}

// The head [0, head) in one call when its source bytes are loaded and the
// pieces few (`done`); else it is left to the piece-by-piece writes.
bool write_head_at_once(const output_sink& sink, std::uint64_t head, bool& done) noexcept {
    constexpr std::size_t most_parts = 64;
    done = false;
    if (head == 0 || sink.pieces.size() > most_parts / 2 - 1 ||
        !sink.source_bytes.contains(0, head))
        return true;
    iovec parts[most_parts];
    std::size_t count = 0;
    std::uint64_t pos = 0;
    const auto add = [&](const std::uint8_t* p, std::uint64_t n) {
        if (n > 0) parts[count++] = {const_cast<std::uint8_t*>(p), static_cast<std::size_t>(n)};
    };
    for (const output_sink::piece& p : sink.pieces) {
        add(sink.source_bytes.at(pos), p.at - pos);
        add(sink.pending.data() + p.in_pending, p.len);
        pos = p.at + p.len;
    }
    add(sink.source_bytes.at(pos), head - pos);
    const ssize_t w = ::pwritev(sink.fd, parts, static_cast<int>(count), 0);
    done = w >= 0 && static_cast<std::uint64_t>(w) == head;
    return done;
}

// The same-layout output: first the head up to the page after the last piece
// written by value, then the rest file to file, so that on XFS and Btrfs the
// rest shares the source's extents whole (a clone needs page-aligned offsets)
// and no shared block is written over.
bool flush_same_layout(output_sink& sink) noexcept {
    const std::uint64_t end = sink.written;
    std::uint64_t head = 0;
    if (!sink.pieces.empty()) {
        const output_sink::piece& last = sink.pieces.back();
        head = std::min(end, (last.at + last.len + page_size - 1) / page_size * page_size);
    }
    bool done = false;
    if (!write_head_at_once(sink, head, done)) return false;
    std::uint64_t pos = 0;
    for (const output_sink::piece& p : done ? std::span<const output_sink::piece>{}
                                            : std::span<const output_sink::piece>{sink.pieces}) {
        if (!write_source_in_place(sink, pos, p.at - pos) ||
            !pwrite_all(sink.fd, sink.pending.data() + p.in_pending,
                        static_cast<std::size_t>(p.len), p.at)) {
            return false;
        }
        pos = p.at + p.len;
    }
    return (done || write_source_in_place(sink, pos, head - pos)) &&
           (head == end || copy_at_same_offsets(sink.source_fd, sink.fd, head, end - head));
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
    if (sink.same_layout) {  // kept for the flush
        // Many pieces would cost a write each and hold them all in memory: the
        // layout gives way to the plain copy, which batches them.
        constexpr std::size_t most_layout_pieces = 64;
        if (sink.pieces.size() >= most_layout_pieces) {
            sink.layout_broken = sink.failed = true;
            return;
        }
        try {
            sink.pieces.push_back({sink.written, bytes.size(), sink.pending.size()});
            sink.pending.insert(sink.pending.end(), bytes.begin(), bytes.end());
        } catch (...) {
            sink.failed = true;
            return;
        }
        sink.written += bytes.size();
        return;
    }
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
    if (sink.range_len == 0 && !sink.pending.empty() && bytes.size() >= sink_buffer_size) {
        // The buffered bytes and the large piece in one call.
        if (write_both(sink.fd, sink.pending, bytes)) {
            sink.written += sink.pending.size() + bytes.size();
        } else {
            sink.failed = true;
        }
        sink.pending.clear();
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
    if (sink.failed || n == 0 || is_discard(sink)) return;
    if (sink.same_layout) {  // the bytes stay where they are, or the layout breaks
        if (off == sink.written) {
            sink.written += n;
            sink.source_bytes = loaded;
        } else {
            sink.layout_broken = sink.failed = true;
        }
        return;
    }
    const bool in_memory = loaded.contains(off, n);
    if (sink.range_len > 0 && off == sink.range_off + sink.range_len) {
        sink.range_len += n;
        return;
    }
    // Loaded bytes go out from memory: a large piece in one write of its own.
    if (in_memory) {
        sink_write(sink, {loaded.at(off), static_cast<std::size_t>(n)});
        return;
    }
    if (sink.memory != nullptr && sink.whole_source.contains(off, n)) {
        sink_write(sink, {sink.whole_source.at(off), static_cast<std::size_t>(n)});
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
    if (sink.same_layout) {
        if (!sink.failed && !flush_same_layout(sink)) sink.failed = true;
        return !sink.failed;
    }
    return flush_pending(sink);
}

namespace {

// A file this small is read in one go: one read costs less than a read of
// its head and a copy of the rest.
constexpr std::uint64_t load_whole_up_to = 256 * 1024;

enum class image_kind { jpeg, png, heif };

// A source ready to strip: its head loaded, the file still open for the rest.
struct strip_source {
    loaded_file file;
    image_kind kind;
    int level;
    std::uint64_t jpeg_unchanged_until = 2;  // from load_jpeg_head
    copy_path path = copy_path::measured;
};

// The stripper's structural result, 0 or -1.
int run_stripper(output_sink& sink, const strip_source& src) noexcept {
    if (src.kind == image_kind::png)
        return png_strip(src.file.view(), src.file.size, src.file.fd.fd, sink, src.level);
    std::uint64_t needed = 0;
    if (src.kind == image_kind::heif)
        return heif_strip(src.file.view(), src.file.size, src.file.fd.fd, sink, src.level, needed);
    return jpeg_strip(src.file.view(), src.file.size, sink, src.level, needed,
                      src.jpeg_unchanged_until);
}

// Below this size a plain copy costs less than sharing the file's extents
// (measured on ext4, tmpfs and XFS: a clone's fixed cost is some 35 us).
constexpr std::uint64_t keep_layout_from = 1 << 20;

// What the kernel's copy is worth on the output's filesystem, as measured
// (48.6 MB photo, median of 30): on ext4 the buffered copy is as fast as a
// whole-file copy_file_range and a third faster than one at any other
// offset, so ext4 gets the buffered copy everywhere; on tmpfs the kernel's
// copy is some 10% faster in every form; XFS and Btrfs share extents at
// equal offsets and copy shifted ranges faster through the buffer. Other
// filesystems (NFS copies on the server) keep the layout and buffer shifts.
enum class fs_kind { ext4, tmpfs, other };

fs_kind filesystem_of(int fd) noexcept {
    constexpr unsigned long ext4_magic = 0xEF53;  // ext2 and ext3 too
    constexpr unsigned long tmpfs_magic = 0x01021994;
    struct statfs s {};
    if (::fstatfs(fd, &s) != 0) return fs_kind::other;
    const auto type = static_cast<unsigned long>(s.f_type);
    return type == ext4_magic    ? fs_kind::ext4
           : type == tmpfs_magic ? fs_kind::tmpfs
                                 : fs_kind::other;
}

// Whether the strip keeps every byte where it was (JPEG levels 1 and 2 keep
// each EXIF segment's length, a HEIF's items are rewritten in place) and its output is an empty
// file the source can be copied into at equal offsets, which XFS and Btrfs do by sharing extents.
bool keeps_layout(int fd, const strip_source& src, fs_kind where) noexcept {
    const bool in_place =
        src.kind == image_kind::heif || (src.kind == image_kind::jpeg && src.level != strip_all);
    if (!in_place) return false;
    if (src.path == copy_path::plain) return false;
    if (src.path == copy_path::measured &&
        (src.file.size < keep_layout_from || where == fs_kind::ext4))
        return false;
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && flags >= 0 &&
           (flags & O_APPEND) == 0;
}

// Runs the stripper into an open descriptor; true only when the structure
// was whole and every write succeeded. Where the layout is kept, the output
// is written at the flush: the head from memory, the rest file to file.
bool strip_into(int fd, const strip_source& src) noexcept {
    const fs_kind where = src.path == copy_path::plain ? fs_kind::other : filesystem_of(fd);
    if (keeps_layout(fd, src, where)) {
        output_sink sink = file_sink(fd, src.file.fd.fd);
        sink.same_layout = true;
        const int result = run_stripper(sink, src);
        if (!sink.layout_broken) return sink_flush(sink) && result == 0;
        // A layout that did not hold (nothing is written yet): start again plainly.
    }
    output_sink sink = file_sink(fd, src.file.fd.fd);
    sink.kernel_copies = where == fs_kind::tmpfs;
    const int result = run_stripper(sink, src);
    return sink_flush(sink) && result == 0;
}

// Loads what the stripper will read: for a JPEG the segments before the first
// scan. The PNG stripper reads its chunk headers itself.
bool load_for_strip(strip_source& src) noexcept {
    if (src.kind == image_kind::png) return true;
    if (src.kind == image_kind::heif) return load_heif_head(src.file, src.level);
    return load_jpeg_head(src.file, src.level, src.jpeg_unchanged_until);
}

// The target of an in-place strip: its directory, held open so that every
// later step names the file relative to it, and its name there.
struct target_place {
    unique_fd dir;
    std::string name;
};

// Resolves the path once: symbolic links on the way are followed here and
// never again, so a path swapped later cannot redirect the rename.
std::optional<target_place> resolve_target(const char* path) {
    char resolved[PATH_MAX];
    if (::realpath(path, resolved) == nullptr) return std::nullopt;
    const std::string_view full{resolved};
    const std::size_t slash = full.rfind('/');  // the resolved path is absolute
    if (slash == std::string_view::npos || slash + 1 == full.size()) return std::nullopt;
    const std::string dir{slash == 0 ? std::string_view{"/"} : full.substr(0, slash)};
    target_place place{unique_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)},
                       std::string{full.substr(slash + 1)}};
    if (place.dir.fd < 0) return std::nullopt;
    return place;
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name is, right now, the source itself as a regular file (not
// a symbolic link to it, not something put in its place).
bool names_source(const target_place& place, const struct stat& source) noexcept {
    struct stat st {};
    return ::fstatat(place.dir.fd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode) && same_file(st, source);
}

// A temporary name in the target's directory, removed unless renamed.
struct temporary_name {
    int dir = -1;
    std::string name;

    temporary_name() = default;
    temporary_name(const temporary_name&) = delete;
    temporary_name& operator=(const temporary_name&) = delete;
    ~temporary_name() {
        if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
    }
};

std::string random_name() {
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint8_t noise[12];
    if (::getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        // No entropy yet (early boot): the clock and the id differ between callers.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
                          (static_cast<std::uint64_t>(::gettid()) << 32) ^
                          reinterpret_cast<std::uintptr_t>(&now);
        for (std::uint8_t& b : noise) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            b = static_cast<std::uint8_t>(x >> 56);
        }
    }
    std::string name = ".photometa-";
    for (const std::uint8_t b : noise) name += letters[b % (sizeof letters - 1)];
    return name;
}

constexpr int name_attempts = 100;

// Gives the unnamed file a temporary name, just before the rename.
bool link_unnamed(int fd, temporary_name& temp) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    for (int i = 0; i < name_attempts; ++i) {
        std::string name = random_name();
        int rc = ::linkat(AT_FDCWD, proc_path.c_str(), temp.dir, name.c_str(), AT_SYMLINK_FOLLOW);
        if (rc != 0 && errno == ENOENT) {  // no /proc: the direct way, which needs privilege
            rc = ::linkat(fd, "", temp.dir, name.c_str(), AT_EMPTY_PATH);
        }
        if (rc == 0) {
            temp.name = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// A new named file, where the filesystem has no unnamed ones.
unique_fd create_named(temporary_name& temp) {
    for (int i = 0; i < name_attempts; ++i) {
        std::string name = random_name();
        unique_fd fd{
            ::openat(temp.dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        if (fd.fd >= 0) {
            temp.name = std::move(name);
            return fd;
        }
        if (errno != EEXIST) break;
    }
    return unique_fd{};
}

constexpr const char* access_list_name = "system.posix_acl_access";

// An access list in the kernel's xattr form: a little-endian version word (2),
// then entries of a 16-bit tag, 16-bit permissions and a 32-bit id.
constexpr std::uint32_t access_list_version = 2;
constexpr std::uint16_t list_owner = 0x01, list_group = 0x04, list_others = 0x20;
constexpr std::size_t list_header = 4, list_entry = 8;

std::uint16_t little16(const char* p) noexcept {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                      static_cast<unsigned char>(p[1]) << 8);
}

// Whether a list says no more than the mode bits do (owner, group, others):
// a file with it grants exactly what its mode grants.
bool mode_only_list(std::span<const char> value) noexcept {
    if (value.size() < list_header || (value.size() - list_header) % list_entry != 0 ||
        (little16(value.data()) | std::uint32_t{little16(value.data() + 2)} << 16) !=
            access_list_version) {
        return false;
    }
    for (std::size_t at = list_header; at < value.size(); at += list_entry) {
        const std::uint16_t tag = little16(value.data() + at);
        if (tag != list_owner && tag != list_group && tag != list_others) return false;
    }
    return true;
}

// The list that holds only the mode: the kernel stores it as no list at all.
std::array<char, list_header + 3 * list_entry> list_of_mode(mode_t mode) noexcept {
    std::array<char, list_header + 3 * list_entry> list{};
    list[0] = static_cast<char>(access_list_version);
    const std::uint16_t tags[3] = {list_owner, list_group, list_others};
    const unsigned shifts[3] = {6, 3, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        char* e = list.data() + list_header + i * list_entry;
        e[0] = static_cast<char>(tags[i]);
        e[2] = static_cast<char>((mode >> shifts[i]) & 7);
        std::memset(e + 4, 0xFF, 4);  // no id
    }
    return list;
}

// One attribute's value; nullopt when the file has none by that name (or
// the filesystem keeps none), `failed` when it could not be read.
std::optional<std::vector<char>> attribute_of(int fd, const char* name, bool& failed) {
    for (int attempt = 0; attempt < 4; ++attempt) {  // it may grow between the calls
        const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0) {
            failed = errno != ENODATA && errno != ENOTSUP;
            return std::nullopt;
        }
        std::vector<char> value(static_cast<std::size_t>(size));
        const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno != ERANGE) break;
    }
    failed = true;
    return std::nullopt;
}

// The names of a file's extended attributes, each ending in a zero byte.
bool attribute_names(int fd, std::vector<char>& names) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t listed = ::flistxattr(fd, nullptr, 0);
        if (listed < 0) {
            names.clear();
            return errno == ENOTSUP;
        }
        names.resize(static_cast<std::size_t>(listed));
        const ssize_t got = ::flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    return false;
}

bool lists_name(std::span<const char> names, std::string_view name) noexcept {
    for (std::size_t at = 0; at < names.size();) {
        const std::string_view n{names.data() + at};
        if (n == name) return true;
        at += n.size() + 1;
    }
    return false;
}

// Gives the copy the original's extended attributes, its access control
// list among them: without it a copy replacing a file could be readable by
// those the list kept out. A copy made in a directory with a default list
// starts with a list of its own, inherited from the directory; where the
// original has none, that list goes, as does any other attribute the
// original lacks. Attributes the caller may not set or remove (a security
// label the system chooses itself) are left as the system made them; the
// list itself must come out as the original's, or the strip fails.
bool copy_extended_attributes(int from, int to, mode_t mode) noexcept {
    try {
        std::vector<char> names;
        if (!attribute_names(from, names)) return false;
        for (std::size_t at = 0; at < names.size();) {
            const char* name = names.data() + at;
            at += std::strlen(name) + 1;
            const bool access_list = std::string_view{name} == access_list_name;
            bool failed = false;
            const auto value = attribute_of(from, name, failed);
            const bool copied =
                value && ::fsetxattr(to, name, value->data(), value->size(), 0) == 0;
            if (!copied && access_list && (failed || value)) return false;
        }
        std::vector<char> present;
        if (!attribute_names(to, present)) return false;
        for (std::size_t at = 0; at < present.size();) {
            const std::string_view name{present.data() + at};
            at += name.size() + 1;
            if (lists_name(names, name) || name.starts_with("security.")) continue;
            if (::fremovexattr(to, std::string{name}.c_str()) == 0 || errno == ENODATA) continue;
            if (name != access_list_name) continue;
            // Where the list cannot be removed, the list of the mode alone says the same.
            const auto list = list_of_mode(mode);
            if (::fsetxattr(to, access_list_name, list.data(), list.size(), 0) != 0) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Whether the copy grants exactly what the original does: the same mode
// bits, and the same access list or, where the original has none, none
// beyond the mode.
bool same_access(int from, int to, mode_t mode) {
    struct stat st {};
    if (::fstat(to, &st) != 0 || (st.st_mode & 07777) != (mode & 07777)) return false;
    bool failed = false;
    const auto original = attribute_of(from, access_list_name, failed);
    const auto copy = attribute_of(to, access_list_name, failed);
    if (failed) return false;
    if (original) return copy == original;
    return !copy || mode_only_list(*copy);
}

// The whole copy, owned as the original, with its permission bits and
// extended attributes, on the disk. The owner is set first: a change of
// owner clears set-id bits. The mode is set after the attributes, as
// setting a list rewrites the permission bits.
bool write_copy(int fd, const struct stat& source, const strip_source& src) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if ((st.st_uid != source.st_uid || st.st_gid != source.st_gid) &&
        ::fchown(fd, source.st_uid, source.st_gid) != 0) {
        return false;  // a strip never changes who owns a file
    }
    try {
        return strip_into(fd, src) &&
               copy_extended_attributes(src.file.fd.fd, fd, source.st_mode) &&
               ::fchmod(fd, source.st_mode & 07777) == 0 &&
               same_access(src.file.fd.fd, fd, source.st_mode) && ::fsync(fd) == 0;
    } catch (...) {
        return false;
    }
}

// The source is the destination: the stripped copy is made as a file
// without a name in the same directory (so a crash leaves nothing behind),
// reaches the disk, is named just before it replaces the original in one
// rename, and the directory is flushed. On any failure before the rename
// the original is untouched. Other hard links keep the original.
int strip_in_place(const char* path, const strip_source& src) {
    struct stat source {};
    if (::fstat(src.file.fd.fd, &source) != 0) return -1;
    const auto place = resolve_target(path);
    if (!place || !names_source(*place, source)) return -1;
    if (::faccessat(place->dir.fd, place->name.c_str(), W_OK, AT_EACCESS) != 0) return -1;

    temporary_name temp;
    temp.dir = place->dir.fd;
    unique_fd out{::openat(place->dir.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)};
    if (out.fd >= 0) {
        if (!write_copy(out.fd, source, src)) return -1;
        if (!link_unnamed(out.fd, temp)) out.close();
    }
    if (temp.name.empty()) {  // no unnamed files here, or no way to name one
        out = create_named(temp);
        if (out.fd < 0 || !write_copy(out.fd, source, src)) return -1;
    }
    if (!out.close()) return -1;
    if (!names_source(*place, source)) return -1;
    if (::renameat(place->dir.fd, temp.name.c_str(), place->dir.fd, place->name.c_str()) != 0)
        return -1;
    temp.name.clear();
    // The rename is done; a failed flush still says the result may not last.
    return ::fsync(place->dir.fd) == 0 ? 0 : -1;
}

// Opens the destination without blocking (a FIFO without a reader is
// refused) and without truncating it yet: it may turn out to be the source.
unique_fd open_destination(const char* path) noexcept {
    return unique_fd{::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666)};
}

// Ready for writing: blocking again, and emptied when it is a file.
bool prepare_destination(int fd, const struct stat& st) noexcept {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    return !S_ISREG(st.st_mode) || st.st_size == 0 || ::ftruncate(fd, 0) == 0;
}

}  // namespace

int strip_file(const char* in_path, const char* out_path, int level, copy_path path) noexcept {
    try {
        auto file = open_file(in_path, first_block, load_whole_up_to);
        if (!file) return -1;
        const byte_view head = file->view();
        if (!is_jpeg(head) && !is_png(head) && !is_heif(head)) return -1;
        const image_kind kind = is_jpeg(head)  ? image_kind::jpeg
                                : is_png(head) ? image_kind::png
                                               : image_kind::heif;
        strip_source src{std::move(*file), kind, level};
        src.path = path;
        if (!load_for_strip(src)) return -1;
        // The same name is the same file, whatever it resolves to meanwhile.
        if (std::strcmp(in_path, out_path) == 0) return strip_in_place(out_path, src);

        unique_fd out = open_destination(out_path);
        struct stat source {};
        struct stat st {};
        if (out.fd < 0 || ::fstat(out.fd, &st) != 0 || ::fstat(src.file.fd.fd, &source) != 0)
            return -1;
        if (same_file(st, source)) {
            out.close();
            return strip_in_place(out_path, src);
        }
        if (!prepare_destination(out.fd, st)) return -1;
        const bool written = strip_into(out.fd, src);
        return out.close() && written ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

}  // namespace photometa
