// Level private: the EXIF data that changes how a photo shows, rebuilt on
// its own, and the strip that writes a copy only once its walk proves it.
#include "strip/private.h"
#include "io/rw.h"
#include "jpeg/segments.h"
#include "png/chunks.h"
#include "strip/strip.h"
#include "tiff/tiff.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace photometa {

namespace {

constexpr std::uint16_t mark_big_endian = 0x4D4D;     // "MM"
constexpr std::uint16_t mark_little_endian = 0x4949;  // "II"
constexpr std::uint16_t tag_color_space = 0xA001;
constexpr std::uint16_t tag_interop_index = 0x0001;
constexpr std::uint16_t uncalibrated = 0xFFFF;  // the colour space Adobe RGB files mark

// The first entry with `tag` in the directory at `dir`, if it passes the
// bounds rule.
std::optional<ifd_entry> find_entry(const tiff_view& t, std::uint32_t dir, std::uint16_t tag) {
    const auto table = ifd_table_at(t, dir);
    if (!table) return std::nullopt;
    for (std::uint32_t i = 0; i < table->count; ++i) {
        if (table->tag(i) == tag) return table->entry(i);
    }
    return std::nullopt;
}

// A SHORT or LONG entry's first value.
std::optional<std::uint32_t> number(const std::optional<ifd_entry>& e, bool big_endian) {
    if (!e || e->count == 0) return std::nullopt;
    if (e->type == type_short) return read16(e->value_field(), big_endian);
    if (e->type == type_long) return e->value;
    return std::nullopt;
}

bool is_r03(const tiff_view& t, const ifd_entry& e) {
    if (e.type != type_ascii || e.count < 3) return false;
    const std::uint8_t* text = e.value_field();
    if (e.count > 4) {
        if (!t.bytes.contains(e.value, 3)) return false;
        text = t.bytes.at(e.value);
    }
    return std::memcmp(text, "R03", 3) == 0;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v, bool be) {
    const auto hi = static_cast<std::uint8_t>(v >> 8), lo = static_cast<std::uint8_t>(v & 0xFF);
    out.push_back(be ? hi : lo);
    out.push_back(be ? lo : hi);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v, bool be) {
    put16(out, static_cast<std::uint16_t>(be ? v >> 16 : v & 0xFFFF), be);
    put16(out, static_cast<std::uint16_t>(be ? v & 0xFFFF : v >> 16), be);
}

// One entry whose value fits its four bytes: a SHORT, a LONG or four ASCII bytes.
void put_entry(std::vector<std::uint8_t>& out, std::uint16_t tag, std::uint16_t type,
               std::uint32_t value, bool be) {
    put16(out, tag, be);
    put16(out, type, be);
    if (type == type_ascii) {
        put32(out, 4, be);
        out.insert(out.end(), {'R', '0', '3', 0});
        return;
    }
    put32(out, 1, be);
    if (type == type_short) {
        put16(out, static_cast<std::uint16_t>(value), be);
        put16(out, 0, be);
    } else {
        put32(out, value, be);
    }
}

}  // namespace

shown_exif exif_that_shows(byte_view tiff, bool has_icc) noexcept {
    shown_exif shown;
    const std::uint16_t mark = tiff.u16(0, true);
    if (mark != mark_big_endian && mark != mark_little_endian) return shown;
    shown.big_endian = mark == mark_big_endian;
    const tiff_view t{tiff, shown.big_endian};
    const std::uint32_t ifd0 = tiff.u32(4, shown.big_endian);
    if (const auto o = number(find_entry(t, ifd0, tag_orientation), shown.big_endian);
        o && *o >= 2 && *o <= 8) {
        shown.orientation = static_cast<std::uint16_t>(*o);
    }
    if (has_icc) return shown;
    const auto exif = number(find_entry(t, ifd0, tag_exif_ifd), shown.big_endian);
    if (!exif) return shown;
    const auto space = number(find_entry(t, *exif, tag_color_space), shown.big_endian);
    const auto interop = number(find_entry(t, *exif, tag_interop_ifd), shown.big_endian);
    if (!space || *space != uncalibrated || !interop) return shown;
    const auto index = find_entry(t, *interop, tag_interop_index);
    shown.adobe_rgb = index && is_r03(t, *index);
    return shown;
}

std::vector<std::uint8_t> minimal_tiff(const shown_exif& shown) {
    const bool be = shown.big_endian;
    std::vector<std::uint8_t> out;
    put16(out, be ? mark_big_endian : mark_little_endian, true);
    put16(out, 42, be);
    put32(out, 8, be);
    const std::uint16_t in_ifd0 =
        static_cast<std::uint16_t>((shown.orientation != 0 ? 1 : 0) + (shown.adobe_rgb ? 1 : 0));
    const std::uint32_t exif_at = 8 + 2 + 12u * in_ifd0 + 4;
    const std::uint32_t interop_at = exif_at + 2 + 2 * 12 + 4;
    put16(out, in_ifd0, be);
    if (shown.orientation != 0) put_entry(out, tag_orientation, type_short, shown.orientation, be);
    if (shown.adobe_rgb) put_entry(out, tag_exif_ifd, type_long, exif_at, be);
    put32(out, 0, be);
    if (shown.adobe_rgb) {
        put16(out, 2, be);
        put_entry(out, tag_color_space, type_short, uncalibrated, be);
        put_entry(out, tag_interop_ifd, type_long, interop_at, be);
        put32(out, 0, be);
        put16(out, 1, be);
        put_entry(out, tag_interop_index, type_ascii, 0, be);
        put32(out, 0, be);
    }
    return out;
}

bool is_minimal_tiff(byte_view tiff, bool has_icc) {
    const shown_exif shown = exif_that_shows(tiff, has_icc);
    if (!shown.any()) return false;
    const std::vector<std::uint8_t> rebuilt = minimal_tiff(shown);
    return rebuilt.size() == tiff.size && std::memcmp(rebuilt.data(), tiff.data, tiff.size) == 0;
}

namespace {

// Smaller copies are proved in memory before they are written; larger ones
// are written, read back and proved, which spares building them in memory.
constexpr std::uint64_t prove_in_memory_up_to = 256 * 1024;

bool plan_copy(byte_view data, private_copy& copy) {
    if (is_jpeg(data)) return jpeg_private_copy(data, copy);
    if (is_png(data)) return png_private_copy(data, copy);
    return false;
}

bool prove(byte_view copy, bool png) {
    return png ? png_private_proof(copy) : jpeg_private_proof(copy);
}

// Emits the copy's pieces in order: `owned` takes the inserted block,
// `source` each range of the source (split where the block goes in).
template <class Owned, class Source>
void emit(const private_copy& copy, Owned&& owned, Source&& source) {
    std::uint64_t at = 0;
    bool inserted = copy.inserted.empty();
    for (const private_copy::range& r : copy.ranges) {
        if (!inserted && at + r.len > copy.inserted_at) {
            const std::uint64_t before = copy.inserted_at - at;
            source(r.off, before);
            owned();
            inserted = true;
            source(r.off + before, r.len - before);
        } else {
            source(r.off, r.len);
        }
        at += r.len;
    }
    if (!inserted) owned();
}

std::vector<std::uint8_t> built(byte_view data, const private_copy& copy) {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(copy.size()));
    emit(
        copy, [&] { out.insert(out.end(), copy.inserted.begin(), copy.inserted.end()); },
        [&](std::uint64_t off, std::uint64_t len) {
            out.insert(out.end(), data.at(off), data.at(off + len));
        });
    return out;
}

void write_pieces(output_sink& sink, byte_view data, const private_copy& copy) {
    emit(
        copy, [&] { sink_write(sink, copy.inserted); },
        [&](std::uint64_t off, std::uint64_t len) { sink_write_source(sink, data, off, len); });
}

// The whole source, and room for its copy, in a buffer of its own, in huge
// pages where the system grants them: a fresh buffer of tens of MiB costs
// more in page faults than in the reads that fill it.
struct whole_buffer {
    static constexpr std::uint64_t huge_page = 2 * 1024 * 1024;
    struct freer {
        void operator()(std::uint8_t* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, freer> bytes;
    std::uint8_t* data = nullptr;
    std::uint64_t capacity = 0;

    explicit whole_buffer(std::uint64_t size) noexcept {
        const std::uint64_t rounded = (size + huge_page - 1) / huge_page * huge_page;
        bytes.reset(static_cast<std::uint8_t*>(
            std::aligned_alloc(huge_page, static_cast<std::size_t>(rounded))));
        data = bytes.get();
        if (data == nullptr) return;
        capacity = size;
        (void)::madvise(data, static_cast<std::size_t>(rounded), MADV_HUGEPAGE);
    }
};

// Reads bytes [from, to) of the file open at `fd` to `buffer + from`.
bool read_range(int fd, std::uint8_t* buffer, std::uint64_t from, std::uint64_t to) noexcept {
    const auto n = static_cast<std::size_t>(to - from);
    return from >= to || read_at(fd, buffer + from, from, n) == n;
}

// The minimal EXIF block a copy may gain over its source.
constexpr std::uint64_t largest_insert = 4096;

// The copy written into the regular file at `out` (empty, at offset 0),
// then read back through `reader` into `buffer` (the source's, which is not
// read again once the copy is written) and proved; false when a step fails.
bool write_and_prove(int out, int reader, int source_fd, whole_buffer& buffer, std::uint64_t size,
                     const private_copy& copy, bool png) {
    output_sink sink = file_sink(out, source_fd);
    write_pieces(sink, {buffer.data, size}, copy);
    if (!sink_flush(sink)) return false;
    struct stat st {};
    if (::fstat(reader, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != copy.size() ||
        copy.size() > buffer.capacity)
        return false;
    return read_range(reader, buffer.data, 0, copy.size()) &&
           prove({buffer.data, copy.size()}, png);
}

}  // namespace

strip_status private_strip(byte_view data, output_sink& out) noexcept {
    try {
        private_copy copy;
        if (!plan_copy(data, copy)) return strip_status::malformed;
        const std::vector<std::uint8_t> bytes = built(data, copy);
        if (!prove(view_of(bytes), is_png(data))) return strip_status::unproved;
        sink_write(out, bytes);
        return strip_status::done;
    } catch (...) {  // an exhausted heap
        return strip_status::no_memory;
    }
}

// A failed write is told as a failed proof: either way no copy stands.
strip_status private_strip_file(int fd, const loaded_file& file) noexcept {
    try {
        if (file.complete() && file.size <= prove_in_memory_up_to) {
            output_sink sink = file_sink(fd, file.fd.fd);
            const strip_status result = private_strip(file.view(), sink);
            return sink_flush(sink) ? result : strip_status::unproved;
        }
        whole_buffer buffer(file.size + largest_insert);
        if (buffer.data == nullptr) return strip_status::no_memory;
        std::memcpy(buffer.data, file.data.get(), file.len);
        if (!read_range(file.fd.fd, buffer.data, file.len, file.size))
            return strip_status::unreadable;
        const byte_view data{buffer.data, file.size};

        struct stat st {};
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
                             ::lseek(fd, 0, SEEK_CUR) == 0;
        unique_fd reader;
        if (regular) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            reader = unique_fd{::open(self.c_str(), O_RDONLY | O_CLOEXEC)};
        }
        if (reader.fd < 0) {  // not a file that can be read back: proved in memory
            output_sink sink = file_sink(fd, file.fd.fd);
            const strip_status result = private_strip(data, sink);
            return sink_flush(sink) ? result : strip_status::unproved;
        }
        private_copy copy;
        if (!plan_copy(data, copy)) return strip_status::malformed;
        if (write_and_prove(fd, reader.fd, file.fd.fd, buffer, file.size, copy, is_png(data)))
            return strip_status::done;
        (void)::ftruncate(fd, 0);  // a copy not proved never stands as a result
        return strip_status::unproved;
    } catch (...) {  // an exhausted heap
        return strip_status::no_memory;
    }
}

}  // namespace photometa
