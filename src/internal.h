// Internal interface of photometa: shared by the library's units and its
// tests, never installed. Every function here works on bytes already in
// memory, except the loader and the output sink.
#ifndef PHOTOMETA_INTERNAL_H
#define PHOTOMETA_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace photometa {

// ---------------------------------------------------------------------------
// Bounded view over untrusted bytes. Every walk reads through it: `contains`
// is the one bounds test, written so that it cannot overflow, and the reads
// load nothing outside the view (a read past the end gives 0; the walks test
// `contains` first, so that fallback is a safety net, not a behaviour).
// Offsets and lengths are 64-bit so sums of stored 32-bit values never wrap.
// ---------------------------------------------------------------------------
struct byte_view {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    // For a view that the end of the loaded bytes cut short of the data it
    // stands for: set by any failed bounds test, which the whole data might
    // have passed. A walk over such a view that never sets it answers as the
    // whole data would. Sub-views share it.
    bool* cut_short = nullptr;

    [[nodiscard]] constexpr bool contains(std::uint64_t off, std::uint64_t n) const noexcept {
        if (off <= size && n <= size - off) return true;
        if (cut_short != nullptr) *cut_short = true;
        return false;
    }
    [[nodiscard]] constexpr const std::uint8_t* at(std::uint64_t off) const noexcept {
        return data + off;
    }
    [[nodiscard]] std::uint8_t u8(std::uint64_t off) const noexcept {
        return contains(off, 1) ? data[off] : std::uint8_t{0};
    }
    [[nodiscard]] inline std::uint16_t u16(std::uint64_t off, bool big_endian) const noexcept;
    [[nodiscard]] inline std::uint32_t u32(std::uint64_t off, bool big_endian) const noexcept;
    // The bytes [off, off + n) clipped to the view.
    [[nodiscard]] byte_view sub(std::uint64_t off, std::uint64_t n) const noexcept;
    [[nodiscard]] bool equals(std::uint64_t off, std::string_view text) const noexcept;
};

inline byte_view view_of(std::span<const std::uint8_t> bytes) noexcept {
    return {bytes.data(), bytes.size()};
}

// ---------------------------------------------------------------------------
// File loader and signatures
// ---------------------------------------------------------------------------
inline constexpr std::uint64_t max_file_size = 67'108'864;  // 64 MiB, inclusive

// Owns one open file descriptor.
struct unique_fd {
    int fd = -1;

    unique_fd() noexcept = default;
    explicit unique_fd(int f) noexcept : fd(f) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            close();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    ~unique_fd();
    // Closes now; false when the close itself fails.
    bool close() noexcept;
};

// A file opened for reading with its first bytes loaded: `data` holds bytes
// [0, len) of a file of `size` bytes (1 to 64 MiB), and `fd` stays open so
// the rest can be loaded or copied when a walk needs it.
struct loaded_file {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t len = 0;
    std::uint64_t size = 0;
    unique_fd fd;

    [[nodiscard]] byte_view view() const noexcept { return {data.get(), len}; }
    [[nodiscard]] bool complete() const noexcept { return len == size; }
};

// How much of a file is loaded at first: one page, which holds the EXIF data
// a read answers from on nearly every photo, so a read costs one small read
// whatever the file's size.
inline constexpr std::uint64_t first_block = 4096;

// Opens a file of 1 to 64 MiB and loads its first `first` bytes (all of a
// smaller file, or of one of at most `whole_up_to` bytes); nullopt when it
// cannot be opened, has another size, the heap is exhausted or the read comes
// up short.
std::optional<loaded_file> open_file(const char* path, std::uint64_t first,
                                     std::uint64_t whole_up_to = 0) noexcept;
// Loads at least the first `wanted` bytes (all of a smaller file), rounded up
// to whole pages; from the second extension on at least twice what is loaded,
// so a walk that keeps asking for a little more costs few reads. False on an
// exhausted heap or a short read.
bool load_more(loaded_file& file, std::uint64_t wanted) noexcept;
// The whole file, with the file already closed again.
std::optional<loaded_file> read_file(const char* path) noexcept;

// Walks report in `needed` how many leading bytes of the file their answer
// depends on; a walk that ran to the end of its view needs everything.
inline constexpr std::uint64_t needs_everything = UINT64_MAX;

// Runs `walk(view, needed)` on the loaded part of `file`, loading more until
// it covers what the walk's answer depends on, so the answer is the one the
// whole file gives. False when loading more fails.
template <class Walk>
bool walk_loaded(loaded_file& file, Walk&& walk) noexcept {
    for (;;) {
        std::uint64_t needed = 0;
        walk(file.view(), needed);
        if (file.complete() || needed <= file.len) return true;
        if (!load_more(file, needed)) return false;
    }
}

bool is_jpeg(byte_view data) noexcept;
bool is_png(byte_view data) noexcept;
// Whether the file's first eight bytes hold a JPEG or PNG signature.
bool file_has_supported_signature(const char* path) noexcept;

// ---------------------------------------------------------------------------
// TIFF primitives
// ---------------------------------------------------------------------------
// Numbers are read byte by byte, so `p` needs no alignment.
constexpr std::uint16_t read16(const std::uint8_t* p, bool big_endian) noexcept {
    const auto b0 = static_cast<unsigned>(p[0]);
    const auto b1 = static_cast<unsigned>(p[1]);
    return static_cast<std::uint16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0);
}

constexpr std::uint32_t read32(const std::uint8_t* p, bool big_endian) noexcept {
    const std::uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    return big_endian ? (b0 << 24) | (b1 << 16) | (b2 << 8) | b3
                      : (b3 << 24) | (b2 << 16) | (b1 << 8) | b0;
}

inline std::uint16_t byte_view::u16(std::uint64_t off, bool big_endian) const noexcept {
    return contains(off, 2) ? read16(data + off, big_endian) : std::uint16_t{0};
}

inline std::uint32_t byte_view::u32(std::uint64_t off, bool big_endian) const noexcept {
    return contains(off, 4) ? read32(data + off, big_endian) : std::uint32_t{0};
}

inline constexpr std::uint16_t type_byte = 1;
inline constexpr std::uint16_t type_ascii = 2;
inline constexpr std::uint16_t type_short = 3;
inline constexpr std::uint16_t type_long = 4;
inline constexpr std::uint16_t type_rational = 5;
inline constexpr std::uint16_t type_undefined = 7;
inline constexpr std::uint16_t type_srational = 10;

inline constexpr std::uint16_t tag_make = 0x010F;
inline constexpr std::uint16_t tag_model = 0x0110;
inline constexpr std::uint16_t tag_orientation = 0x0112;
inline constexpr std::uint16_t tag_software = 0x0131;
inline constexpr std::uint16_t tag_datetime = 0x0132;
inline constexpr std::uint16_t tag_exif_ifd = 0x8769;
inline constexpr std::uint16_t tag_gps_ifd = 0x8825;
inline constexpr std::uint16_t tag_pixel_x = 0xA002;
inline constexpr std::uint16_t tag_pixel_y = 0xA003;

inline constexpr std::uint64_t entry_size = 12;

// Bytes per value of a TIFF 6.0 type; 0 for types it does not size.
constexpr std::uint64_t tiff_type_size(std::uint16_t type) noexcept {
    switch (type) {
        case 1:  // BYTE
        case 2:  // ASCII
        case 6:  // SBYTE
        case 7:  // UNDEFINED
            return 1;
        case 3:  // SHORT
        case 8:  // SSHORT
            return 2;
        case 4:   // LONG
        case 9:   // SLONG
        case 11:  // FLOAT
            return 4;
        case 5:   // RATIONAL
        case 10:  // SRATIONAL
        case 12:  // DOUBLE
            return 8;
        default: return 0;
    }
}

// One 12-byte directory entry, decoded; `raw` points at its bytes inside the
// TIFF view, so `value_field()` gives its four value bytes.
struct ifd_entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;  // the value field read as one 32-bit number
    const std::uint8_t* raw;

    [[nodiscard]] const std::uint8_t* value_field() const noexcept { return raw + 8; }
};

// The TIFF data inside an EXIF segment: all stored offsets count from its start.
struct tiff_view {
    byte_view bytes;
    bool big_endian = false;
};

std::uint32_t ifd_entry_value(const std::uint8_t* entry, bool big_endian,
                              std::uint16_t type) noexcept;
double rational_to_double(const std::uint8_t* p, bool big_endian) noexcept;
void read_ifd_string(byte_view tiff, std::uint32_t count, std::uint32_t value_offset,
                     const std::uint8_t* value_field, char* dst, std::size_t cap) noexcept;

// The directory bounds rule: the entry count of the directory at `dir_offset`
// when the count and all its entries lie inside the view, else nullopt.
inline std::optional<std::uint16_t> ifd_entry_count(byte_view tiff, bool big_endian,
                                                    std::uint32_t dir_offset) noexcept {
    if (!tiff.contains(dir_offset, 2)) return std::nullopt;
    const std::uint16_t n = tiff.u16(dir_offset, big_endian);
    if (!tiff.contains(std::uint64_t{dir_offset} + 2, entry_size * n)) return std::nullopt;
    return n;
}
// Entry `index` of a directory that passed the bounds rule (a zero entry
// outside the view, as a safety net).
inline ifd_entry ifd_entry_at(const tiff_view& tiff, std::uint32_t dir_offset,
                              std::uint32_t index) noexcept {
    const std::uint64_t off = std::uint64_t{dir_offset} + 2 + entry_size * index;
    static constexpr std::uint8_t zero_entry[entry_size] = {};
    if (!tiff.bytes.contains(off, entry_size)) return {0, 0, 0, 0, zero_entry};
    const std::uint8_t* p = tiff.bytes.at(off);
    const bool be = tiff.big_endian;
    return {read16(p, be), read16(p + 2, be), read32(p + 4, be), read32(p + 8, be), p};
}

// A directory that passed the bounds rule: its count and every entry lie in
// the view, so the entries are read from `first` without further tests.
struct ifd_table {
    const std::uint8_t* first = nullptr;
    std::uint16_t count = 0;
    bool big_endian = false;

    [[nodiscard]] std::uint16_t tag(std::uint32_t index) const noexcept {
        return read16(first + entry_size * index, big_endian);
    }
    [[nodiscard]] ifd_entry entry(std::uint32_t index) const noexcept {
        const std::uint8_t* p = first + entry_size * index;
        return {read16(p, big_endian), read16(p + 2, big_endian), read32(p + 4, big_endian),
                read32(p + 8, big_endian), p};
    }
};

// The table of the directory at `dir_offset`, or nullopt when the bounds
// rule refuses it.
inline std::optional<ifd_table> ifd_table_at(const tiff_view& tiff,
                                             std::uint32_t dir_offset) noexcept {
    const auto n = ifd_entry_count(tiff.bytes, tiff.big_endian, dir_offset);
    if (!n) return std::nullopt;
    return ifd_table{tiff.bytes.at(std::uint64_t{dir_offset} + 2), *n, tiff.big_endian};
}

// Positions of the TIFF data fall into twelve classes by their remainder
// modulo the entry size; a directory's entries all lie in one. Per-position
// arrays are laid out class by class and filled for a class when a
// directory in it is first asked about.
struct position_classes {
    static constexpr std::size_t classes = entry_size;
    std::uint64_t positions = 0;  // that can hold a whole entry
    std::size_t per_class = 0;

    explicit position_classes(std::uint64_t size) noexcept
        : positions(size < entry_size ? 0 : size - entry_size + 1),
          per_class(static_cast<std::size_t>(positions / entry_size) + 1) {}
    [[nodiscard]] std::size_t slot(std::uint64_t p) const noexcept {
        return static_cast<std::size_t>(p % entry_size) * per_class +
               static_cast<std::size_t>(p / entry_size);
    }
    [[nodiscard]] std::size_t slots() const noexcept { return classes * per_class; }
};

// ---------------------------------------------------------------------------
// EXIF location and GPS test
// ---------------------------------------------------------------------------

// JPEG markers that stand alone, without a length, as readers take them:
// TEM, the reserved 0x01, the restart markers, SOI, the codes reserved for
// markers without parameters (0x30 to 0x3F) and JPEG 2000's SOC and EPH.
// Read with a length, one of them could hide the segments behind it.
constexpr bool is_standalone_marker(std::uint8_t m) noexcept {
    return m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8) || (m >= 0x30 && m <= 0x3F) ||
           m == 0x4F || m == 0x92;
}

// The TIFF view of the first EXIF segment before the first scan, or nullopt.
std::optional<byte_view> jpeg_find_exif(byte_view data, std::uint64_t& needed) noexcept;

// For a walk over an EXIF segment that runs past the loaded bytes: the TIFF
// view is marked as cut short, and when no bounds test met the cut the
// answer depends on the loaded bytes only, however far the segment runs
// (a thumbnail at its end need not be loaded to read the camera's names).
struct cut_short_view {
    bool cut = false;
    bool marked = false;

    void mark(std::optional<byte_view>& tiff, std::uint64_t needed, std::uint64_t loaded) noexcept {
        if (!tiff || needed <= loaded) return;
        tiff->cut_short = &cut;
        marked = true;
    }
    void settle(std::uint64_t& needed, std::uint64_t loaded) const noexcept {
        if (marked && !cut) needed = loaded;
    }
};
std::optional<byte_view> jpeg_find_exif(byte_view data) noexcept;
bool ifd_has_gps_tag(byte_view tiff, bool big_endian, std::uint32_t dir_offset) noexcept;
// The GPS test on a loaded file: 1, 0, or -1 for a non-JPEG.
int jpeg_has_gps(byte_view data, std::uint64_t& needed) noexcept;
int jpeg_has_gps(byte_view data) noexcept;

// ---------------------------------------------------------------------------
// Summary record and directory walks
// ---------------------------------------------------------------------------
struct exif_data {
    char make[128];
    char model[128];
    char datetime[64];
    char software[128];
    std::uint32_t orientation;
    std::uint32_t width;
    std::uint32_t height;
    double gps_lat;
    double gps_lon;
    double gps_alt;
    bool has_gps;
    std::uint8_t gps_lat_ref;
    std::uint8_t gps_lon_ref;
    std::uint8_t gps_alt_ref;
    bool has_make;
    bool has_model;
    bool has_datetime;
    bool has_software;
    bool has_orientation;
    bool has_width;
    bool has_height;
    bool has_gps_alt;
    bool has_gps_lat;  // GPSLatitude read in its accepted form
    bool has_gps_lon;  // GPSLongitude read in its accepted form
};

// 0 when the header is valid and IFD0 was walked, -1 when the header is refused.
int parse_tiff(byte_view tiff, exif_data& rec) noexcept;
void parse_ifd0(const tiff_view& tiff, std::uint32_t dir_offset, exif_data& rec) noexcept;
void parse_exif_ifd(const tiff_view& tiff, std::uint32_t dir_offset, exif_data& rec) noexcept;
void parse_gps_ifd(const tiff_view& tiff, std::uint32_t dir_offset, exif_data& rec) noexcept;
double gps_to_decimal(const std::uint8_t* p, bool big_endian) noexcept;

// ---------------------------------------------------------------------------
// JSON report
// ---------------------------------------------------------------------------
inline constexpr std::size_t json_buf_size = 16'384;
extern char g_json_buf[json_buf_size];

inline constexpr std::string_view json_error_open{R"({"error":"cannot open file"})"};
inline constexpr std::string_view json_error_not_jpeg{R"({"error":"not a JPEG file"})"};
inline constexpr std::string_view json_error_invalid{R"({"error":"invalid EXIF data"})"};
inline constexpr std::string_view json_empty{"{}"};

// Escapes the NUL-terminated `src` into `dst` (room for `cap` bytes, cap >= 1);
// the output is valid UTF-8 and NUL-terminated. Returns its length.
std::size_t json_escape(const char* src, char* dst, std::size_t cap) noexcept;
const char* exif_data_to_json(const exif_data& rec) noexcept;
const char* json_set_document(std::string_view document) noexcept;
// The read of a loaded file, from the signature test on, into g_json_buf.
const char* read_json(byte_view data, std::uint64_t& needed) noexcept;
const char* read_json(byte_view data) noexcept;

// ---------------------------------------------------------------------------
// Output sink: where a stripper's copy goes. A memory buffer, an open file
// descriptor, or nothing (a measuring pass). Writes to a file are buffered,
// large ranges of the source and those not loaded are copied straight from
// the source file, adjoining ranges as one, and the first failure sticks.
// ---------------------------------------------------------------------------
struct output_sink {
    std::vector<std::uint8_t>* memory = nullptr;  // memory sink when set
    int fd = -1;                                  // file sink when >= 0
    int source_fd = -1;                           // the source, for ranges not loaded
    std::vector<std::uint8_t> pending;            // file sink's write buffer
    std::uint64_t range_off = 0;                  // a source range to copy after `pending`,
    std::uint64_t range_len = 0;                  // grown while the ranges written adjoin
    std::uint64_t written = 0;                    // bytes already in the file
    bool failed = false;
    // Same-layout mode, into an empty file: every source range lies at its own
    // offset, so nothing is written before the flush. Then the bytes up to the
    // page after the last piece written by value go out from memory (those
    // pieces are kept in `pending`), and the rest is copied file to file at
    // equal offsets, which XFS and Btrfs do by sharing extents. A source range
    // anywhere else breaks the layout (and fails).
    struct piece {
        std::uint64_t at;  // offset in the output
        std::uint64_t len;
        std::uint64_t in_pending;
    };
    bool same_layout = false;
    bool layout_broken = false;
    bool kernel_copies = false;  // source ranges by copy_file_range first, else the buffer
    std::vector<piece> pieces;
    byte_view source_bytes;  // the loaded part of the source
    byte_view whole_source;  // a memory sink's source, for ranges not loaded (the fuzz checks)
};

output_sink memory_sink(std::vector<std::uint8_t>& out) noexcept;
output_sink file_sink(int fd, int source_fd = -1) noexcept;
output_sink discard_sink() noexcept;
void sink_write(output_sink& sink, std::span<const std::uint8_t> bytes) noexcept;
// Writes bytes [off, off + n) of the source: from `loaded` where it holds
// them and they are few, else copied from the sink's source file.
void sink_write_source(output_sink& sink, byte_view loaded, std::uint64_t off,
                       std::uint64_t n) noexcept;
// Writes out what is buffered; false if any write has failed.
bool sink_flush(output_sink& sink) noexcept;

// ---------------------------------------------------------------------------
// Strippers
// ---------------------------------------------------------------------------
inline constexpr int strip_all = 0;
inline constexpr int strip_gps = 1;
inline constexpr int strip_gps_device = 2;

// Structural result of a strip: 0 when the copy ran to its end, -1 when the
// input is malformed. Write failures are the sink's.
int jpeg_strip(byte_view data, output_sink& out, int level) noexcept;
// The JPEG strip of a file of `size` bytes of which `data` holds the first:
// like the above, or `strip_needs_more` with `needed` set when the walk needs
// bytes that are not loaded (the output is then incomplete).
inline constexpr int strip_needs_more = 1;
int jpeg_strip(byte_view data, std::uint64_t size, output_sink& out, int level,
               std::uint64_t& needed, std::uint64_t unchanged_until = 2) noexcept;
// Loads at least the part of `file` that the JPEG stripper reads at `level`:
// every segment header before the first scan and the EXIF segments whole.
// `unchanged_until` is where the first item the strip changes or ends at
// begins: the strip copies the bytes before it as they are. False when
// loading fails.
bool load_jpeg_head(loaded_file& file, int level, std::uint64_t& unchanged_until) noexcept;
int png_strip(byte_view data, output_sink& out, int level) noexcept;
// The PNG strip of a file of `size` bytes of which `loaded` holds the first;
// chunk headers beyond it are read from `fd`. -1 also when such a read fails.
int png_strip(byte_view loaded, std::uint64_t size, int fd, output_sink& out, int level) noexcept;
// Blanks one EXIF segment copy in place at level 1 or 2 (segment = the whole
// L + 2 bytes from its 0xFF, its TIFF data from `tiff_start`); false on an
// exhausted heap.
bool blank_exif_segment(std::span<std::uint8_t> segment, std::uint64_t tiff_start,
                        int level) noexcept;
// Whether blanking at `level` would change the EXIF segment at all.
bool exif_segment_changes(byte_view segment, std::uint64_t tiff_start, int level) noexcept;

// How a file strip copies: the way measured to be fastest for the file and
// output, or one way forced (the tests compare each with the plain one).
enum class copy_path {
    measured,
    plain,        // through the write buffer, source ranges through a copy buffer
    same_layout,  // where the layout is kept, the whole source copied first at any size
};

// The file strip: picks the stripper, writes `out_path` (safely replacing it
// when it is the source itself). 0 or -1.
int strip_file(const char* in_path, const char* out_path, int level,
               copy_path path = copy_path::measured) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_INTERNAL_H
