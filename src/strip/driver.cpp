// The strip of one file to another: the stripper picked by the format, the
// copy written the way measured fastest for the output, and the source
// replaced only through a complete copy when it is the destination itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>

#include "heif/exif_item.h"
#include "io/file.h"
#include "io/replace.h"
#include "io/sink.h"
#include "read/read.h"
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
    copy_path path = copy_path::measured;
    byte_view private_copy{};  // level private: the proved copy, in the file's buffer
};

// Level private of a JPEG or PNG builds and proves its copy whole; the
// other formats' strippers take the level themselves.
bool by_private_strip(const strip_source& src) noexcept {
    return src.level == strip_private &&
           (src.kind == image_format::jpeg || src.kind == image_format::png);
}

// What the stripper for the source's format did.
strip_status run_stripper(output_sink& sink, const strip_source& src) noexcept {
    if (src.kind == image_format::png)
        return png_strip(src.file.view(), src.file.size, src.file.fd.fd, sink, src.level);
    if (src.kind == image_format::webp)
        return webp_strip(src.file.view(), src.file.size, src.file.fd.fd, sink, src.level);
    std::uint64_t needed = 0;
    if (src.kind == image_format::heif)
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
    const bool in_place = src.kind == image_format::heif ||
                          (src.kind == image_format::jpeg && src.level != strip_all);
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
    if (by_private_strip(src)) {  // proved already: written from the bytes the proof walked
        output_sink sink = file_sink(fd);
        sink_write(sink, {src.private_copy.data, static_cast<std::size_t>(src.private_copy.size)});
        if (sink_flush(sink)) return true;
        (void)::ftruncate(fd, 0);  // no part of a copy stands as a result
        return false;
    }
    const fs_kind where = src.path == copy_path::plain ? fs_kind::other : filesystem_of(fd);
    if (keeps_layout(fd, src, where)) {
        output_sink sink = file_sink(fd, src.file.fd.fd);
        sink.same_layout = true;
        const strip_status result = run_stripper(sink, src);
        if (!sink.layout_broken) return sink_flush(sink) && result == strip_status::done;
        // A layout that did not hold (nothing is written yet): start again plainly.
    }
    output_sink sink = file_sink(fd, src.file.fd.fd);
    sink.kernel_copies = where == fs_kind::tmpfs;
    const strip_status result = run_stripper(sink, src);
    return sink_flush(sink) && result == strip_status::done;
}

// Loads what the stripper will read: for a JPEG the segments before the first
// scan; at level private the whole JPEG or PNG, whose copy is planned and
// proved here, before any output is opened. The PNG and WebP strippers read
// their chunk headers themselves.
bool load_for_strip(strip_source& src) noexcept {
    if (by_private_strip(src))
        return prove_private_copy(src.file, src.private_copy) == strip_status::done;
    if (src.kind == image_format::png || src.kind == image_format::webp) return true;
    if (src.kind == image_format::heif) return load_heif_head(src.file, src.level);
    return load_jpeg_head(src.file, src.level, src.jpeg_unchanged_until);
}

bool write_stripped(const void* context, int fd) noexcept {
    return strip_into(fd, *static_cast<const strip_source*>(context));
}

int strip_in_place(const char* path, const strip_source& src) {
    return replace_in_place(path, src.file.fd.fd, {write_stripped, &src}) ? 0 : -1;
}

}  // namespace

int strip_file(const char* in_path, const char* out_path, int level, copy_path path) noexcept {
    try {
        auto file = open_file(in_path, first_block, load_whole_up_to);
        if (!file) return -1;
        const image_format format = image_format_of(file->view());
        if (format == image_format::none) return -1;
        strip_source src{std::move(*file), format, level};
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
