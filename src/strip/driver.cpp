// The strip of one file to another: the stripper picked by the format, the
// copy written the way measured fastest for the output, and the source
// replaced only through a complete copy when it is the destination itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "format/image_format.h"
#include "heif/exif_item.h"
#include "io/file.h"
#include "io/replace.h"
#include "io/rw.h"
#include "io/sink.h"
#include "strip/heif_private.h"
#include "strip/private.h"
#include "strip/strip.h"
#include "tiff/tiff.h"

namespace photometa {

namespace {

// A file this small is read in one go: one read costs less than a read of
// its head and a copy of the rest.
constexpr std::uint64_t load_whole_up_to = 256 * 1024;

// A source ready to strip: its head loaded, the file still open for the rest.
struct strip_source {
    loaded_file file;
    image_format kind;
    int level;
    std::uint64_t jpeg_unchanged_until = 2;  // from load_jpeg_head
    std::vector<noted_scan> jpeg_scans{};    // the same
    bool jpeg_measured = false;              // whether load_jpeg_head has run
    copy_path path = copy_path::measured;
    mutable status result = status::ok;  // of the last strip_into
    private_plan private_level{};        // level private: the copy planned, or proved
};

status of_strip(strip_status s) noexcept {
    switch (s) {
        case strip_status::done: return status::ok;
        case strip_status::malformed:
        case strip_status::needs_more: return status::damaged;
        case strip_status::unreadable: return status::io_error;
        case strip_status::no_memory: return status::out_of_memory;
        case strip_status::unproved: return status::unproved;
        case strip_status::bad_level: return status::invalid_argument;
    }
    return status::damaged;
}

// The stripper's status, or the sink's first failed write.
status finish(output_sink& sink, strip_status result) noexcept {
    const bool flushed = sink_flush(sink);
    if (result != strip_status::done) return of_strip(result);
    if (flushed) return status::ok;
    return sink.error != 0 ? status_of_errno(sink.error) : status::io_error;
}

// Level private of a JPEG or PNG builds and proves its copy whole; the
// other formats' strippers take the level themselves.
bool by_private_strip(const strip_source& src) noexcept {
    return src.level == strip_private &&
           (src.kind == image_format::jpeg || src.kind == image_format::png);
}

// What the stripper for a format did with `data` (of a file `size` long, read
// further through `fd` where it is not -1): the one dispatch for files and bytes.
strip_status strip_format(image_format kind, byte_view data, std::uint64_t size, int fd,
                          output_sink& sink, int level, std::uint64_t jpeg_unchanged_until,
                          std::span<const noted_scan> jpeg_scans = {}) noexcept {
    if (kind == image_format::png) return png_strip(data, size, fd, sink, level);
    if (kind == image_format::webp) return webp_strip(data, size, fd, sink, level);
    if (kind == image_format::gif) return gif_strip(data, sink, level);
    if (kind == image_format::jxl) return jxl_strip(data, sink, level);
    std::uint64_t needed = 0;
    if (kind == image_format::heif) return heif_strip(data, size, fd, sink, level, needed);
    return jpeg_strip(data, size, sink, level, needed, jpeg_unchanged_until, jpeg_scans);
}

// What the stripper for the source's format did.
strip_status run_stripper(output_sink& sink, const strip_source& src) noexcept {
    return strip_format(src.kind, src.file.view(), src.file.size, src.file.fd.fd, sink, src.level,
                        src.jpeg_unchanged_until, src.jpeg_scans);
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
// each EXIF segment's length, a HEIF's items are rewritten in place) and its
// output is an empty file the source can be copied into at equal offsets,
// which XFS and Btrfs do by sharing extents.
bool keeps_layout(int fd, const strip_source& src, fs_kind where) noexcept {
    const bool in_place = src.kind == image_format::heif ||
                          (src.kind == image_format::jpeg && src.level != strip_all);
    if (!in_place) return false;
    if (src.path == copy_path::plain) return false;
    // Neither ext4 nor tmpfs shares extents: a JPEG is streamed there (see
    // streams), a HEIF the walk loaded whole is written from memory, cheaper
    // than the kernel copying it again.
    if (src.path == copy_path::measured &&
        (src.file.size < keep_layout_from || where == fs_kind::ext4 ||
         (where == fs_kind::tmpfs && (src.kind == image_format::jpeg || src.file.complete()))))
        return false;
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && flags >= 0 &&
           (flags & O_APPEND) == 0;
}

// Whether a JPEG strip at levels 0 to 2 is one walk that loads the file a
// step at a time and writes each step while the cache still holds it. It
// must read every scan (EXIF segments may stand between them) but copies
// them as they are: read once and written from memory, they cost what a
// plain copy costs. Where the layout is kept, the walk only measures and
// the kernel shares the file's extents instead.
bool streams(const strip_source& src, bool layout) noexcept {
    return src.kind == image_format::jpeg && src.level != strip_private && !layout;
}

// Runs the stripper into an open descriptor; ok only when the structure
// was whole and every write succeeded. Where the layout is kept, the output
// is written at the flush: the head from memory, the rest file to file.
status copy_into(int fd, strip_source& src) noexcept;

// Level private of a HEIF is proved on the copy as written: a file loaded
// whole (a small one) gets its copy built and proved in memory before it is
// written, as does one whose output cannot be read back; a larger one is
// written, then its boxes and every byte the strip wrote are read back from
// the output and proved. A copy that fails its proof is truncated away.
// Up to this size reading the file whole costs less than reading back the copy.
constexpr std::uint64_t heif_prove_in_memory_up_to = 1 << 20;

status heif_private_in_memory(int fd, byte_view whole) noexcept {
    try {
        std::vector<std::uint8_t> copy;
        output_sink memory = memory_sink(copy);
        std::uint64_t needed = 0;
        const strip_status made = heif_strip(whole, whole.size, -1, memory, strip_private, needed);
        if (made != strip_status::done) return of_strip(made);
        output_sink sink = file_sink(fd);
        sink_write(sink, copy);
        return finish(sink, strip_status::done);
    } catch (...) {
        return status::out_of_memory;
    }
}

status heif_private_into(int fd, strip_source& src) noexcept {
    if (src.file.complete()) return heif_private_in_memory(fd, src.file.view());
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
                         ::lseek(fd, 0, SEEK_CUR) == 0;
    if (regular && src.file.size > heif_prove_in_memory_up_to) {
        const status written = copy_into(fd, src);
        if (written == status::ok && heif_private_proved_in_file(fd)) return status::ok;
        (void)::ftruncate(fd, 0);
        return written == status::ok ? status::unproved : written;
    }
    try {
        std::vector<std::uint8_t> whole(static_cast<std::size_t>(src.file.size));
        std::copy(src.file.data.get(), src.file.data.get() + src.file.len, whole.begin());
        const std::size_t rest = whole.size() - src.file.len;
        if (read_at(src.file.fd.fd, whole.data() + src.file.len, src.file.len, rest) != rest)
            return status::io_error;
        return heif_private_in_memory(fd, view_of(whole));
    } catch (...) {
        return status::out_of_memory;
    }
}

// Whether what is written to `fd` can be taken back: a regular file.
bool can_take_back(int fd) noexcept {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

status strip_into(int fd, strip_source& src) noexcept {
    if (by_private_strip(src) && src.private_level.streams && !can_take_back(fd)) {
        // A pipe or a device keeps whatever reaches it: the copy is proved whole first.
        const strip_status proved = prove_private_copy(src.file, src.private_level, false);
        if (proved != strip_status::done)
            return src.file.failure != status::ok ? src.file.failure : of_strip(proved);
    } else if (by_private_strip(src) && src.private_level.streams) {
        output_sink sink = file_sink(fd);
        const strip_status result = stream_private_jpeg(src.file, src.private_level, sink);
        status written = finish(sink, result);
        if (result == strip_status::unreadable && src.file.failure != status::ok)
            written = src.file.failure;
        // An unproved or unfinished copy: no part of it stands.
        if (written != status::ok) (void)::ftruncate(fd, 0);
        return written;
    }
    if (by_private_strip(src)) {  // proved already: written from the bytes the proof walked
        const byte_view proved = src.private_level.proved;
        output_sink sink = file_sink(fd);
        sink_write(sink, {proved.data, static_cast<std::size_t>(proved.size)});
        const status written = finish(sink, strip_status::done);
        if (written != status::ok) (void)::ftruncate(fd, 0);  // no part of a copy stands
        return written;
    }
    if (src.kind == image_format::heif && src.level == strip_private)
        return heif_private_into(fd, src);
    return copy_into(fd, src);
}

// The stripper's copy into `fd` by the way measured fastest.
status copy_into(int fd, strip_source& src) noexcept {
    // A small file loaded whole is written from memory wherever it goes.
    const bool from_memory = src.file.complete() && src.file.size < keep_layout_from;
    const fs_kind where =
        src.path == copy_path::plain || from_memory ? fs_kind::other : filesystem_of(fd);
    const bool layout = keeps_layout(fd, src, where);
    if (streams(src, layout)) {
        output_sink sink = file_sink(fd, src.file.fd.fd);
        sink.kernel_copies = where == fs_kind::tmpfs;
        const strip_status result = jpeg_strip_file(src.file, sink, src.level);
        if (result == strip_status::unreadable && src.file.failure != status::ok) {
            // A source that cannot be read to its end leaves no part of a copy.
            (void)sink_flush(sink);
            (void)::ftruncate(fd, 0);
            return src.file.failure;
        }
        return finish(sink, result);
    }
    if (src.kind == image_format::jpeg && !src.jpeg_measured) {
        if (!load_jpeg_head(src.file, src.level, src.jpeg_unchanged_until, &src.jpeg_scans))
            return src.file.failure != status::ok ? src.file.failure : status::io_error;
        src.jpeg_measured = true;
    }
    if (layout) {
        output_sink sink = file_sink(fd, src.file.fd.fd);
        sink.same_layout = true;
        const strip_status result = run_stripper(sink, src);
        if (!sink.layout_broken) return finish(sink, result);
        // A layout that did not hold (nothing is written yet): start again plainly.
    }
    output_sink sink = file_sink(fd, src.file.fd.fd);
    sink.kernel_copies = where == fs_kind::tmpfs;
    return finish(sink, run_stripper(sink, src));
}

// Loads what the stripper will read: for a JPEG the segments before the first
// scan; at level private the whole JPEG or PNG, whose copy is planned and
// proved here, before any output is opened, but for a JPEG whose first scan
// runs on past private_streams_from, whose segments before its image data
// are planned here and the rest as its copy is written. The PNG and WebP
// strippers read their chunk headers themselves.
bool load_for_strip(strip_source& src) noexcept {
    if (by_private_strip(src)) {
        const strip_status proved = prove_private_copy(src.file, src.private_level);
        if (proved != strip_status::done && src.file.failure == status::ok)
            src.file.failure = of_strip(proved);
        return proved == strip_status::done;
    }
    if (src.kind == image_format::png || src.kind == image_format::webp) return true;
    if (src.kind == image_format::heif) return load_heif_head(src.file, src.level);
    // GIF and JPEG XL copies are built whole and proved in memory.
    if (src.kind == image_format::gif || src.kind == image_format::jxl)
        return load_more(src.file, src.file.size);
    return true;  // a JPEG is walked as it is written (copy_into)
}

bool write_stripped(void* context, int fd) noexcept {
    auto& src = *static_cast<strip_source*>(context);
    src.result = strip_into(fd, src);
    return src.result == status::ok;
}

status strip_in_place(const char* path, strip_source& src) {
    src.result = status::ok;
    errno = 0;
    if (replace_in_place(path, src.file.fd.fd, {write_stripped, &src})) return status::ok;
    if (src.result != status::ok) return src.result;
    return errno != 0 ? status_of_errno(errno) : status::io_error;
}

// A copy under a name that does not exist yet: written without a name in
// its directory and named only when whole, never over a file that appeared
// meanwhile.
status strip_to_new(const char* out_path, strip_source& src) {
    const char* slash = std::strrchr(out_path, '/');
    const std::string dir =
        slash == nullptr
            ? "."
            : std::string(out_path,
                          slash == out_path ? 1 : static_cast<std::size_t>(slash - out_path));
    const char* name = slash == nullptr ? out_path : slash + 1;
    pending_copy copy;
    copy.dir.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (copy.dir.fd < 0) return status_of_errno(errno);
    struct stat st {};
    if (*name == '\0') return status::is_directory;
    if (::fstatat(copy.dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return status::exists;
    if (const int error = open_pending_copy(copy, 0666); error != 0) return status_of_errno(error);
    if (const status s = strip_into(copy.file.fd, src); s != status::ok) return s;
    if (::fsync(copy.file.fd) != 0) return status_of_errno(errno);
    const int placed = place_copy(copy, name, placement::no_clobber);
    if (placed == 0) {
        // The name reaches the disk where the directory can be read to flush it.
        const unique_fd readable{::openat(copy.dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (readable.fd >= 0) ::fsync(readable.fd);
        return status::ok;
    }
    return placed > 0 ? status_of_errno(placed) : status::changed;
}

}  // namespace

status strip_file_status(const char* in_path, const char* out_path, int level, strip_destination to,
                         copy_path path) noexcept {
    try {
        if (!level_named(level)) return status::invalid_argument;
        status why = status::ok;
        auto file = open_file(in_path, first_block, load_whole_up_to, why);
        if (!file) return why;
        const image_format format = format_of(file->view());
        if (!format_handled(format)) return status::unsupported_format;
        strip_source src{std::move(*file), walked_as(format), level};
        src.path = path;
        if (!load_for_strip(src))
            return src.file.failure != status::ok ? src.file.failure : status::io_error;
        if (to == strip_destination::new_file) return strip_to_new(out_path, src);
        // The same name is the same file, whatever it resolves to meanwhile.
        if (std::strcmp(in_path, out_path) == 0) return strip_in_place(out_path, src);

        unique_fd out = open_destination(out_path);
        if (out.fd < 0) return status_of_errno(errno);
        struct stat source {};
        struct stat st {};
        if (::fstat(out.fd, &st) != 0 || ::fstat(src.file.fd.fd, &source) != 0)
            return status_of_errno(errno);
        if (same_file(st, source)) {
            out.close();
            return strip_in_place(out_path, src);
        }
        if (!prepare_destination(out.fd, st)) return status_of_errno(errno);
        const status written = strip_into(out.fd, src);
        if (!out.close() && written == status::ok) return status_of_errno(errno);
        return written;
    } catch (const std::bad_alloc&) {
        return status::out_of_memory;
    } catch (...) {
        return status::io_error;
    }
}

status strip_bytes(byte_view data, int level, std::vector<std::uint8_t>& out) noexcept {
    out.clear();
    if (!level_named(level)) return status::invalid_argument;
    if (data.size == 0) return status::empty_file;
    if (data.size > max_file_size) return status::too_large;
    const image_format format = walked_as(format_of(data));
    if (!format_handled(format)) return status::unsupported_format;
    output_sink sink = memory_sink(out);
    sink.whole_source = data;
    const strip_status result =
        level == strip_private && (format == image_format::jpeg || format == image_format::png)
            ? private_strip(data, sink)
            : strip_format(format, data, data.size, -1, sink, level, 2);  // the SOI kept
    const status s = finish(sink, result);
    if (s != status::ok) out.clear();
    return s;
}

int strip_file(const char* in_path, const char* out_path, int level, copy_path path) noexcept {
    return strip_file_status(in_path, out_path, level, strip_destination::any, path) == status::ok
               ? 0
               : -1;
}

}  // namespace photometa
