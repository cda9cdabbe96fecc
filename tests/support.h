// Test helpers: temporary files, and a builder that assembles JPEG marker
// streams, EXIF segments and TIFF directories from a readable description.
#ifndef PHOTOMETA_TEST_SUPPORT_H
#define PHOTOMETA_TEST_SUPPORT_H

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace test {

using bytes = std::vector<std::uint8_t>;

bytes from_text(std::string_view text);
bytes concat(std::initializer_list<bytes> parts);
bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const bytes& data);

// The standard output of a shell command; empty when it cannot be started.
std::string run(const std::string& command);
// Whether a tool is on the PATH, for tests that skip without it.
bool have(const char* tool);
// exiftool's "Group:Tag" pairs for a file (-G1), without those about the
// file itself and exiftool's own.
std::set<std::string> exiftool_tags(const std::string& path);

// A fresh directory that is removed with everything in it at scope exit.
struct temp_dir {
    std::filesystem::path path;

    temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    ~temp_dir();

    // A path inside the directory, with `data` written to it.
    [[nodiscard]] std::string file(const std::string& name, const bytes& data) const;
    [[nodiscard]] std::string path_of(const std::string& name) const;
};

// ---- TIFF ------------------------------------------------------------------

struct rational {
    std::uint32_t numerator;
    std::uint32_t denominator;
};

// One directory entry. Its value is `payload` (already in the TIFF's byte
// order): inline when it fits in four bytes, else placed after the
// directories with the value field pointing at it. `subdir` makes the value
// field the offset of another directory of the same TIFF; `value_field`
// forces the four value bytes to a raw number instead.
struct entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    bytes payload;
    int subdir = -1;
    std::optional<std::uint32_t> value_field;
    std::vector<int> subdirs = {};  // several directory offsets, as LONGs after the directories
    // The payload is placed after the directories whatever its size, and the
    // value field points at it (a thumbnail's offset, 0x0201).
    bool points_at_payload = false;
};

struct tiff {
    bool big_endian = false;
    std::vector<std::vector<entry>> dirs{1};  // dirs[0] is IFD0
    std::vector<int> links;                   // per directory: the one its link names, or -1

    // Entry builders for directory `dir`; each returns *this to chain.
    tiff& ascii(std::uint16_t tag, std::string_view text, int dir = 0);  // count includes the NUL
    tiff& text_bytes(std::uint16_t tag, std::string_view raw, int dir = 0);  // count = raw size
    tiff& short_value(std::uint16_t tag, std::uint16_t value, int dir = 0);
    tiff& long_value(std::uint16_t tag, std::uint32_t value, int dir = 0);
    tiff& rationals(std::uint16_t tag, std::initializer_list<rational> values, int dir = 0,
                    std::uint16_t type = 5);
    tiff& raw(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value_field,
              int dir = 0);
    // A pointer entry in `dir` to a new directory; returns the new index.
    int pointer(std::uint16_t tag, int dir = 0);
    // A pointer entry to an existing directory.
    tiff& pointer_to(std::uint16_t tag, int target, int dir = 0);
    // One entry naming several directories (SubIFDs).
    tiff& pointers_to(std::uint16_t tag, std::vector<int> targets, int dir = 0);
    // A new directory that nothing names yet; returns its index.
    int directory();
    // Directory `from`'s link names `to` (IFD0 -> IFD1 -> IFD2 ...).
    tiff& link(int from, int to);
    // A new directory that `dir`'s link names; returns its index.
    int chain(int dir = 0);
    // A JPEG stream embedded in the data, named by 0x0201/0x0202 in `dir`.
    tiff& embed_jpeg(const bytes& jpeg, int dir);
};

// The encoded TIFF data and where the builder put things.
struct tiff_layout {
    bytes data;
    std::vector<std::uint32_t> dir_offset;                // per directory
    std::vector<std::vector<std::uint32_t>> data_offset;  // per entry: out-of-line value, or 0
};

tiff_layout layout(const tiff& t);
inline bytes build(const tiff& t) {
    return layout(t).data;
}

// ---- JPEG ------------------------------------------------------------------

// A marker segment: 0xFF, marker, big-endian length (payload + 2), payload.
bytes segment(std::uint8_t marker, const bytes& payload);
// An APP1 EXIF segment around the TIFF data.
bytes exif_segment(const bytes& tiff_data);
// One EXIF block split over two consecutive APP1 EXIF segments at byte `at`
// of the TIFF data, the second without a TIFF header, as readers join them.
bytes split_exif_segments(const bytes& tiff_data, std::size_t at);
// SOI, the given segments, a start-of-scan with a few image bytes, EOI.
bytes jpeg(std::initializer_list<bytes> segments);
// The start-of-scan segment and image bytes that jpeg() appends before EOI.
bytes scan_and_image();
inline const bytes soi{0xFF, 0xD8};
inline const bytes eoi{0xFF, 0xD9};

// ---- PNG -------------------------------------------------------------------

inline const bytes png_signature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// A chunk with a correct length and a placeholder CRC.
bytes chunk(std::string_view type, const bytes& data);
// The same with its CRC.
bytes chunk_with_crc(std::string_view type, const bytes& data);

}  // namespace test

#endif  // PHOTOMETA_TEST_SUPPORT_H
