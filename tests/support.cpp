/*
 * Builds test inputs byte by byte (TIFF data, JPEG marker streams, PNG chunks) and handles the
 * temporary files and shell commands around them. The tiff methods only record entries in dirs and
 * links; no offset exists until layout() places the directories and writes the bytes. Values are
 * encoded as they are added, so big_endian must be set before the first entry. JPEG helpers wrap
 * the finished TIFF bytes in segments, and PNG chunks are written big-endian whatever the TIFF
 * uses.
 */
#include "support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace test {

bytes from_text(std::string_view text) {
    return {text.begin(), text.end()};
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// In one read where the size is known: reading byte by byte is slow in the
// sanitizer builds for the large files some tests write.
std::string run(const std::string& command) {
    // The exit status is dropped, so a command that fails yields whatever it printed before that,
    // possibly nothing.
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Takes the group from between the brackets and the tag from the first word after them, so "[IFD0]
// Orientation : 1" becomes "IFD0:Orientation". Lines without a ']' are skipped, and repeated tags
// collapse in the set. When the tool cannot run the result is empty too, so a caller has to check
// have() to tell the cases apart.
std::set<std::string> exiftool_tags(const std::string& path) {
    std::set<std::string> tags;
    std::istringstream lines(run("exiftool -a -G1 -s -q '" + path + "'"));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t close = line.find(']');
        if (close == std::string::npos) continue;
        const std::string group = line.substr(1, close - 1);
        if (group == "ExifTool" || group == "System" || group == "File" || group == "Composite")
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string tag;
        rest >> tag;
        tags.insert(group + ":" + tag);
    }
    return tags;
}

// Opening at the end makes tellg() the file size, which allows one allocation and one read. A file
// that cannot be opened gives an empty result, just like an empty file.
bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0) return {};
    bytes data(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), size);
    // Drops the zero-filled tail if fewer bytes arrived than the size promised.
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

void write_bytes(const std::filesystem::path& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    // A failed open also leaves the stream in a failed state, so this check after the write covers
    // it.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

temp_dir::temp_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "photometa-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer, and path can
    // be set only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

temp_dir::~temp_dir() {
    // The error_code overload reports failure without throwing a filesystem error, which would end
    // the program if it left a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// The name should be relative: joining an absolute path would replace the temporary directory
// instead of extending it.
std::string temp_dir::file(const std::string& name, const bytes& data) const {
    write_bytes(path / name, data);
    return path_of(name);
}

std::string temp_dir::path_of(const std::string& name) const {
    return (path / name).string();
}

// ---- TIFF ------------------------------------------------------------------

namespace {

void put16(bytes& out, std::uint16_t v, bool be) {
    if (be) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    } else {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
}

void put32(bytes& out, std::uint32_t v, bool be) {
    for (int i = 0; i < 4; ++i) {
        // For 0x01020304 the shifts 24, 16, 8, 0 give 01 02 03 04 in big-endian; 0, 8, 16, 24 give
        // 04 03 02 01 in little-endian.
        const int shift = be ? 24 - 8 * i : 8 * i;
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

}  // namespace

// The terminating NUL decides placement: "abc" takes four bytes and stays inline, "abcd" takes
// five and goes after the directories.
tiff& tiff::ascii(std::uint16_t tag, std::string_view text, int dir) {
    bytes payload = from_text(text);
    payload.push_back(0);
    dirs.at(static_cast<std::size_t>(dir))
        .push_back({tag, 2, static_cast<std::uint32_t>(payload.size()), payload, -1, std::nullopt});
    return *this;
}

// No NUL is added, so a test can store unterminated text or place NULs itself.
tiff& tiff::text_bytes(std::uint16_t tag, std::string_view raw, int dir) {
    dirs.at(static_cast<std::size_t>(dir))
        .push_back(
            {tag, 2, static_cast<std::uint32_t>(raw.size()), from_text(raw), -1, std::nullopt});
    return *this;
}

tiff& tiff::short_value(std::uint16_t tag, std::uint16_t value, int dir) {
    bytes payload;
    put16(payload, value, big_endian);
    dirs.at(static_cast<std::size_t>(dir)).push_back({tag, 3, 1, payload, -1, std::nullopt});
    return *this;
}

tiff& tiff::long_value(std::uint16_t tag, std::uint32_t value, int dir) {
    bytes payload;
    put32(payload, value, big_endian);
    dirs.at(static_cast<std::size_t>(dir)).push_back({tag, 4, 1, payload, -1, std::nullopt});
    return *this;
}

tiff& tiff::rationals(std::uint16_t tag, std::initializer_list<rational> values, int dir,
                      std::uint16_t type) {
    // The count is the number of fractions, not of 32-bit halves: two rationals give count 2 and a
    // 16-byte payload.
    bytes payload;
    for (const rational& r : values) {
        put32(payload, r.numerator, big_endian);
        put32(payload, r.denominator, big_endian);
    }
    dirs.at(static_cast<std::size_t>(dir))
        .push_back(
            {tag, type, static_cast<std::uint32_t>(values.size()), payload, -1, std::nullopt});
    return *this;
}

// Type, count and value are not checked against each other, so a test can describe an inconsistent
// entry, such as a huge count or an offset outside the data.
tiff& tiff::raw(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                std::uint32_t value_field, int dir) {
    dirs.at(static_cast<std::size_t>(dir)).push_back({tag, type, count, {}, -1, value_field});
    return *this;
}

// The new directory is appended before the entry that names it. Callers hold indexes rather than
// references, since growing dirs may move its elements.
int tiff::pointer(std::uint16_t tag, int dir) {
    dirs.emplace_back();
    const int index = static_cast<int>(dirs.size()) - 1;
    pointer_to(tag, index, dir);
    return index;
}

// The target is resolved only in layout(), so it may come earlier or later or form a loop. An
// index past the last directory makes layout() throw std::out_of_range.
tiff& tiff::pointer_to(std::uint16_t tag, int target, int dir) {
    dirs.at(static_cast<std::size_t>(dir)).push_back({tag, 4, 1, {}, target, std::nullopt});
    return *this;
}

// Layout depends on the number of targets: one offset fits in the value field itself, while two or
// more become an array that the field points at.
tiff& tiff::pointers_to(std::uint16_t tag, std::vector<int> targets, int dir) {
    const auto n = static_cast<std::uint32_t>(targets.size());
    dirs.at(static_cast<std::size_t>(dir))
        .push_back({tag, 4, n, {}, -1, std::nullopt, std::move(targets)});
    return *this;
}

int tiff::directory() {
    dirs.emplace_back();
    return static_cast<int>(dirs.size()) - 1;
}

tiff& tiff::link(int from, int to) {
    // Directories may have been added since the last link; the new slots start at -1, meaning no
    // next directory.
    links.resize(dirs.size(), -1);
    links.at(static_cast<std::size_t>(from)) = to;
    return *this;
}

int tiff::chain(int dir) {
    const int index = directory();
    link(dir, index);
    return index;
}

// Adds two entries, the offset and then the length. The flag keeps even a stream of four bytes or
// fewer out of the value field, which has to hold an offset here.
tiff& tiff::embed_jpeg(const bytes& jpeg, int dir) {
    entry offset{0x0201, 4, 1, jpeg, -1, std::nullopt};
    offset.points_at_payload = true;
    dirs.at(static_cast<std::size_t>(dir)).push_back(std::move(offset));
    return long_value(0x0202, static_cast<std::uint32_t>(jpeg.size()), dir);
}

// Header, then every directory in order (count, entries, link), then
// the out-of-line values in entry order.
tiff_layout layout(const tiff& t) {
    const bool be = t.big_endian;
    tiff_layout out;
    // First pass: directory offsets are fixed before any field is encoded, so pointers can go
    // forward or backward. Directories start after the 8-byte header, and each takes 2 + 12 *
    // entries + 4 bytes. With a single directory of two entries, it starts at 8 and out-of-line
    // values start at 38.
    std::uint32_t at = 8;
    for (const auto& dir : t.dirs) {
        out.dir_offset.push_back(at);
        at += static_cast<std::uint32_t>(2 + 12 * dir.size() + 4);
    }
    // Second pass: `at` now marks the end of the directories, so a value's offset is `at` plus
    // what values already holds. No padding is added, so a 5-byte value at 38 puts the next one at
    // 43.
    bytes values;
    std::vector<std::vector<bytes>> fields;
    for (const auto& dir : t.dirs) {
        auto& offsets = out.data_offset.emplace_back();
        auto& dir_fields = fields.emplace_back();
        for (const entry& e : dir) {
            bytes field;
            std::uint32_t placed = 0;
            // The order of these branches sets precedence: a forced payload offset comes first,
            // then a raw value field, then directory pointers, and the plain payload last.
            if (e.points_at_payload) {
                placed = at + static_cast<std::uint32_t>(values.size());
                values.insert(values.end(), e.payload.begin(), e.payload.end());
                put32(field, placed, be);
            } else if (e.value_field) {
                put32(field, *e.value_field, be);
            } else if (e.subdirs.size() == 1) {
                put32(field, out.dir_offset.at(static_cast<std::size_t>(e.subdirs[0])), be);
            } else if (!e.subdirs.empty()) {
                placed = at + static_cast<std::uint32_t>(values.size());
                for (const int s : e.subdirs)
                    put32(values, out.dir_offset.at(static_cast<std::size_t>(s)), be);
                put32(field, placed, be);
            } else if (e.subdir >= 0) {
                put32(field, out.dir_offset.at(static_cast<std::size_t>(e.subdir)), be);
            } else if (e.payload.size() <= 4) {
                field = e.payload;
                // Short values sit at the start of the field with zeros after them in both byte
                // orders; a big-endian SHORT of 1 becomes 00 01 00 00.
                field.resize(4, 0);
            } else {
                placed = at + static_cast<std::uint32_t>(values.size());
                values.insert(values.end(), e.payload.begin(), e.payload.end());
                put32(field, placed, be);
            }
            offsets.push_back(placed);
            dir_fields.push_back(field);
        }
    }
    bytes& d = out.data;
    d = be ? bytes{'M', 'M'} : bytes{'I', 'I'};
    put16(d, 42, be);
    put32(d, 8, be);
    // Third pass: the bytes must come out in the sizes and order the first pass assumed, or the
    // recorded offsets would be off.
    for (std::size_t i = 0; i < t.dirs.size(); ++i) {
        put16(d, static_cast<std::uint16_t>(t.dirs[i].size()), be);
        for (std::size_t j = 0; j < t.dirs[i].size(); ++j) {
            const entry& e = t.dirs[i][j];
            put16(d, e.tag, be);
            put16(d, e.type, be);
            put32(d, e.count, be);
            d.insert(d.end(), fields[i][j].begin(), fields[i][j].end());
        }
        // links can be shorter than dirs, or empty when link() was not called. A missing or
        // negative link is written as 0, which ends the chain.
        const int next = i < t.links.size() ? t.links[i] : -1;
        put32(d, next < 0 ? 0 : out.dir_offset.at(static_cast<std::size_t>(next)), be);
    }
    d.insert(d.end(), values.begin(), values.end());
    return out;
}

// ---- JPEG and PNG ------------------------------------------------------------

bytes split_exif_segments(const bytes& tiff_data, std::size_t at) {
    const bytes id{'E', 'x', 'i', 'f', 0, 0};
    const auto cut = tiff_data.begin() + static_cast<std::ptrdiff_t>(at);
    return concat({segment(0xE1, concat({id, bytes(tiff_data.begin(), cut)})),
                   segment(0xE1, concat({id, bytes(cut, tiff_data.end())}))});
}

bytes segment(std::uint8_t marker, const bytes& payload) {
    // The length counts its own two bytes, so the payload can be at most 65533 bytes for the value
    // to fit.
    const std::size_t length = payload.size() + 2;
    bytes out{0xFF, marker, static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

bytes exif_segment(const bytes& tiff_data) {
    return segment(0xE1, concat({{'E', 'x', 'i', 'f', 0, 0}, tiff_data}));
}

// The image bytes include a stuffed FF 00 and a restart marker FF D0, neither of which ends the
// scan, so a reader has to go past both to reach EOI.
bytes scan_and_image() {
    return concat({segment(0xDA, {0x01, 0x01, 0x00, 0x00, 0x3F, 0x00}),
                   {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78}});
}

// The parts are copied as given, so a caller can also pass malformed or non-segment bytes.
bytes jpeg(std::initializer_list<bytes> segments) {
    bytes out = soi;
    for (const bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
    return concat({out, scan_and_image(), eoi});
}

bytes chunk_with_crc(std::string_view type, const bytes& data) {
    bytes out = chunk(type, data);
    std::uint32_t c = 0xFFFFFFFFu;
    // The CRC covers type and data but not the length before them or the four CRC bytes at the
    // end. For an empty chunk of 12 bytes, that is indexes 4 to 7.
    for (std::size_t i = 4; i + 4 < out.size(); ++i) {
        c ^= out[i];
        // Bitwise CRC-32 with the reflected polynomial, lowest bit first, starting from all ones
        // and inverted at the end.
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    c ^= 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i)
        out[out.size() - 4 + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(c >> (24 - 8 * i));
    return out;
}

// The type is copied unchecked and should be four characters, because chunk_with_crc() relies on
// this layout and overwrites the last four bytes.
bytes chunk(std::string_view type, const bytes& data) {
    bytes out;
    put32(out, static_cast<std::uint32_t>(data.size()), true);
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put32(out, 0xC0FFEE00, true);
    return out;
}

}  // namespace test
