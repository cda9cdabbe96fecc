// The rows no library can beat (one read of the head, a plain copy), the
// parsing of photometa's JSON for the cross-checks, and the checks of strip
// outputs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "bench.h"
#include "photometa.h"

namespace bench {
namespace {

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice. A negative value from a failed open may be held and is left
// alone.
struct fd_guard {
    int fd;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
    // Gives up ownership before closing, so the destructor does not close again. The result
    // matters for outputs, since some write errors are reported only at close; the copies return
    // it as their own result.
    bool close() {
        const int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
};

// O_TRUNC empties a file that already exists and reuses it, so a copy never keeps the tail of a
// longer earlier output.
int open_output(const char* path) {
    return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// write may accept fewer bytes than asked, so the loop goes on from where it stopped. An error or
// a zero return gives false and leaves what was already written.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A file that can't be opened gives an empty vector, the same as an empty file; check_jpeg_strip
// reports that case for its output as "no output".
std::vector<std::uint8_t> load(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- a reader for the flat JSON object photometa writes ----

struct json_cursor {
    // A view, so the JSON text must outlive the cursor.
    std::string_view s;
    // Index of the next unread character, never beyond s.size().
    std::size_t i = 0;
    // Once false it stays false: string() and number() only ever clear it. A caller can therefore
    // read several values and test it once.
    bool ok = true;

    // Takes one character if it matches and otherwise moves nothing and leaves `ok` as it is, so
    // it also serves as a test. It skips no whitespace.
    bool eat(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    std::string string() {
        std::string out;
        if (!eat('"')) {
            ok = false;
            return out;
        }
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            // The escapes n, r and t become control characters; a quote or a backslash after a
            // backslash stands for itself and does not end the string.
            if (c == '\\' && i < s.size()) {
                const char e = s[i++];
                c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
            }
            out += c;
        }
        // The loop also ends when the text runs out; then there is no closing quote to take and
        // `ok` turns false.
        ok = ok && eat('"');
        return out;
    }
    double number() {
        // A number runs to the next comma or brace. If there is neither, substr clamps the count
        // to the end of the text. The copy into a string gives strtod the terminator it needs.
        const std::string text(s.substr(i, s.find_first_of(",}", i) - i));
        i += text.size();
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // The whole text must be used up: "12x" leaves `end` at the x and fails, and so does an
        // empty value.
        ok = ok && !text.empty() && *end == '\0';
        return v;
    }
};

// Two absent values are equal, one absent value never matches a present one, and a difference of
// exactly the tolerance still passes.
bool close_to(const std::optional<double>& a, const std::optional<double>& b, double tolerance) {
    if (a.has_value() != b.has_value()) return false;
    return !a || std::fabs(*a - *b) <= tolerance;
}

// Appends name=value, with a comma only if something is already there, so absent fields leave no
// gap. Strings are quoted, as in make="A", orientation=1.
template <typename T>
void put(std::string& out, const char* name, const std::optional<T>& v) {
    if (!v) return;
    if (!out.empty()) out += ", ";
    out += name;
    out += '=';
    if constexpr (std::is_same_v<T, std::string>) {
        out += '"' + *v + '"';
    } else {
        out += std::to_string(*v);
    }
}

// Where the entropy-coded data starts: the first start-of-scan marker, or the
// end when the walk finds none.
std::size_t scan_start(const std::vector<std::uint8_t>& d) {
    std::size_t p = 2;
    // Four bytes must remain so that the marker and its length can both be read. A byte other than
    // 0xFF where a marker is due ends the walk.
    while (p + 4 <= d.size() && d[p] == 0xFF) {
        if (d[p + 1] == 0xDA) return p;
        // The length counts its own two bytes but not the marker's two, so a length of 16 moves on
        // by 18.
        p += 2 + (static_cast<std::size_t>(d[p + 2]) << 8 | d[p + 3]);
    }
    return d.size();
}

// `bytes` holds the whole chunk with length, type, data and CRC, so comparing two of them covers
// the CRC as well.
struct png_chunk {
    std::string type;
    std::vector<std::uint8_t> bytes;
};

std::vector<png_chunk> png_chunks(const std::vector<std::uint8_t>& d) {
    std::vector<png_chunk> chunks;
    // Steps over the 8-byte PNG signature without checking it.
    std::size_t p = 8;
    while (p + 12 <= d.size()) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 4; ++i) n = n << 8 | d[p + i];
        // A chunk claiming more data than the file has ends the walk and is not listed. The 12 are
        // length, type and CRC, the size of an empty chunk.
        if (p + 12 + n > d.size()) break;
        chunks.push_back({std::string(d.begin() + static_cast<std::ptrdiff_t>(p + 4),
                                      d.begin() + static_cast<std::ptrdiff_t>(p + 8)),
                          {d.begin() + static_cast<std::ptrdiff_t>(p),
                           d.begin() + static_cast<std::ptrdiff_t>(p + 12 + n)}});
        p += 12 + n;
    }
    return chunks;
}

// Every type not named here counts as content, which check_png_strip requires to be kept
// unchanged.
bool is_metadata_chunk(const std::string& type) {
    return type == "tEXt" || type == "iTXt" || type == "zTXt" || type == "eXIf";
}

}  // namespace

// Rounding to six decimals moves a coordinate by at most 5e-7, and rounding to one moves an
// altitude by at most 0.05. The tolerances sit slightly above that to leave room for
// floating-point error. All other fields must match exactly.
bool same_fields(const photo_fields& a, const photo_fields& b) {
    // photometa prints six decimals of a coordinate and one of the altitude.
    return a.make == b.make && a.model == b.model && a.datetime == b.datetime &&
           a.software == b.software && a.orientation == b.orientation && a.width == b.width &&
           a.height == b.height && close_to(a.gps_lat, b.gps_lat, 5.1e-7) &&
           close_to(a.gps_lon, b.gps_lon, 5.1e-7) && close_to(a.gps_alt, b.gps_alt, 0.051);
}

std::string describe(const photo_fields& f) {
    std::string out;
    put(out, "make", f.make);
    put(out, "model", f.model);
    put(out, "datetime", f.datetime);
    put(out, "software", f.software);
    put(out, "orientation", f.orientation);
    put(out, "width", f.width);
    put(out, "height", f.height);
    put(out, "lat", f.gps_lat);
    put(out, "lon", f.gps_lon);
    put(out, "alt", f.gps_alt);
    return out.empty() ? "(nothing)" : out;
}

// Reads the object in one pass, each key choosing the field its value goes to. An unknown key
// gives nullopt, since the cursor has no way to skip a value of unknown kind.
std::optional<photo_fields> fields_from_json(std::string_view json) {
    photo_fields f;
    json_cursor c{json};
    if (!c.eat('{')) return std::nullopt;
    bool first = true;
    // `ok` is tested first, so a value that failed to parse ends the loop without reading further.
    while (c.ok && !c.eat('}')) {
        if (!first && !c.eat(',')) return std::nullopt;
        first = false;
        const std::string key = c.string();
        if (!c.eat(':')) return std::nullopt;
        // Checked before the value is read, so an error document is recognised whatever its value
        // looks like.
        if (key == "error") return std::nullopt;
        if (key == "make")
            f.make = c.string();
        else if (key == "model")
            f.model = c.string();
        else if (key == "datetime")
            f.datetime = c.string();
        else if (key == "software")
            f.software = c.string();
        else if (key == "orientation")
            f.orientation = static_cast<std::uint32_t>(c.number());
        else if (key == "width")
            f.width = static_cast<std::uint32_t>(c.number());
        else if (key == "height")
            f.height = static_cast<std::uint32_t>(c.number());
        else if (key == "gps_lat")
            f.gps_lat = c.number();
        else if (key == "gps_lon")
            f.gps_lon = c.number();
        else if (key == "gps_alt")
            f.gps_alt = c.number();
        else
            return std::nullopt;
    }
    // Text after the closing brace, even a newline, makes the result nullopt.
    return c.ok && c.i == json.size() ? std::optional(f) : std::nullopt;
}

// The static buffer keeps allocation out of the timing, and being thread_local it is not shared
// between threads. A failed open, a failed read and an empty file all return 0.
std::size_t read_head(const char* path) {
    static thread_local std::uint8_t head[64 * 1024];
    const fd_guard in{::open(path, O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return 0;
    const ssize_t got = ::read(in.fd, head, sizeof head);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::size_t read_first_page(const char* path) {
    static thread_local std::uint8_t page[4096];
    const fd_guard in{::open(path, O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return 0;
    const ssize_t got = ::pread(in.fd, page, sizeof page, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool copy_shifted_kernel(const char* from, const char* to, std::uint64_t skip) {
    const fd_guard in{::open(from, O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return false;
    struct stat st {};
    // Checked before the subtraction below, which is unsigned and would wrap, and before the
    // output is opened, so a skip beyond the end leaves `to` untouched.
    if (::fstat(in.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < skip) return false;
    fd_guard out{open_output(to)};
    if (out.fd < 0) return false;
    auto off = static_cast<loff_t>(skip);
    auto left = static_cast<std::size_t>(static_cast<std::uint64_t>(st.st_size) - skip);
    while (left > 0) {
        // The source is read at `off`, which the call advances; the null offset makes the output
        // use its own file position, starting at 0. With size 10000 and skip 4096, 5904 bytes land
        // at the front of the new file.
        const ssize_t n = ::copy_file_range(in.fd, &off, out.fd, nullptr, left, 0);
        if (n <= 0) return false;
        left -= static_cast<std::size_t>(n);
    }
    return out.close();
}

// Needs no file size: it reads until pread returns 0. A skip beyond the end therefore produces an
// empty file and true, where copy_shifted_kernel returns false.
bool copy_shifted_read_write(const char* from, const char* to, std::uint64_t skip) {
    static thread_local std::vector<std::uint8_t> buf(1 << 20);
    const fd_guard in{::open(from, O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return false;
    fd_guard out{open_output(to)};
    if (out.fd < 0) return false;
    for (auto off = static_cast<off_t>(skip);;) {
        const ssize_t got = ::pread(in.fd, buf.data(), buf.size(), off);
        if (got < 0) return false;
        if (got == 0) break;
        if (!write_all(out.fd, buf.data(), static_cast<std::size_t>(got))) return false;
        off += got;
    }
    return out.close();
}

bool copy_head_then_rest(const char* from, const char* to, std::uint64_t head) {
    static thread_local std::vector<std::uint8_t> buf;
    const fd_guard in{::open(from, O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return false;
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Rounds up to a whole page but not past the end: a head of 5000 gives 8192, or 6000 if the
    // file has only 6000 bytes, and then nothing is left for the kernel copy.
    const std::uint64_t page = std::min(size, (head + 4095) / 4096 * 4096);
    buf.resize(static_cast<std::size_t>(page));
    if (::pread(in.fd, buf.data(), buf.size(), 0) != static_cast<ssize_t>(page)) return false;
    fd_guard out{open_output(to)};
    if (out.fd < 0 || !write_all(out.fd, buf.data(), buf.size())) return false;
    // Both offsets start at the same place and advance together, so each byte keeps its source
    // offset.
    auto off_in = static_cast<loff_t>(page);
    auto off_out = static_cast<loff_t>(page);
    auto left = static_cast<std::size_t>(size - page);
    while (left > 0) {
        const ssize_t n = ::copy_file_range(in.fd, &off_in, out.fd, &off_out, left, 0);
        if (n <= 0) return false;
        left -= static_cast<std::size_t>(n);
    }
    return out.close();
}

bool copy_read_write(const char* from, const char* to) {
    static thread_local std::vector<std::uint8_t> buf(1 << 20);
    const fd_guard in{::open(from, O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return false;
    fd_guard out{open_output(to)};
    if (out.fd < 0) return false;
    for (;;) {
        const ssize_t got = ::read(in.fd, buf.data(), buf.size());
        if (got < 0) return false;
        if (got == 0) break;
        if (!write_all(out.fd, buf.data(), static_cast<std::size_t>(got))) return false;
    }
    return out.close();
}

bool copy_kernel(const char* from, const char* to) {
    const fd_guard in{::open(from, O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return false;
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return false;
    fd_guard out{open_output(to)};
    if (out.fd < 0) return false;
    auto left = static_cast<std::size_t>(st.st_size);
    while (left > 0) {
        // Null offsets make both descriptors use and advance their own positions. A return of 0
        // before `left` runs out means the source ended early, and counts as failure. An empty
        // source skips the loop and gives an empty output.
        const ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, left, 0);
        if (n <= 0) return false;
        left -= static_cast<std::size_t>(n);
    }
    return out.close();
}

std::string check_jpeg_strip(const char* source, const char* output, int level) {
    const auto src = load(source);
    const auto out = load(output);
    if (out.empty()) return "no output";
    // The two offsets may differ because a strip can shorten what comes before the scan; only the
    // bytes from there to the end must agree. Comparing the lengths first keeps std::equal inside
    // `out`.
    const std::size_t a = scan_start(src), b = scan_start(out);
    if (src.size() - a != out.size() - b ||
        !std::equal(src.begin() + static_cast<std::ptrdiff_t>(a), src.end(),
                    out.begin() + static_cast<std::ptrdiff_t>(b)))
        return "image data differs from the source's";

    // Stays empty at level 0, where no field may survive. Level 1 expects the source's fields
    // without the position, and level 2 also drops make, model and software but keeps the date,
    // orientation and size.
    photo_fields want;
    if (level > 0) {
        want = libexif_read(source, false);
        want.gps_lat = want.gps_lon = want.gps_alt = std::nullopt;
        if (level == 2) want.make = want.model = want.software = std::nullopt;
    }
    const photo_fields got = libexif_read(output, false);
    if (!same_fields(got, want)) return "left " + describe(got) + ", want " + describe(want);
    // Tested separately because a pointer can remain even when no coordinate can be read through
    // it.
    if (exif_has_gps(output) == 1) return "GPS pointer still present";
    return {};
}

std::string check_png_strip(const char* source, const char* output) {
    const auto src = png_chunks(load(source));
    const auto out = png_chunks(load(output));
    // Counts the leftover metadata chunks by type, so one message names them all, in the map's
    // sorted order.
    std::map<std::string, int> left;
    for (const auto& c : out) {
        if (is_metadata_chunk(c.type)) ++left[c.type];
    }
    if (!left.empty()) {
        std::string what = "still has";
        for (const auto& [type, n] : left) what += " " + std::to_string(n) + " " + type;
        return what;
    }
    std::vector<png_chunk> want;
    for (const auto& c : src) {
        if (!is_metadata_chunk(c.type)) want.push_back(c);
    }
    // Compares in order as far as both lists reach, so the first altered or missing chunk is
    // named. The count check afterwards catches chunks lost or added at the end.
    for (std::size_t i = 0; i < want.size() && i < out.size(); ++i) {
        if (out[i].type != want[i].type || out[i].bytes != want[i].bytes)
            return "chunk " + std::to_string(i) + " (" + want[i].type + ") changed";
    }
    if (out.size() != want.size())
        return std::to_string(out.size()) + " chunks, want " + std::to_string(want.size());
    return {};
}

std::string check_copy(const char* source, const char* output) {
    return load(source) == load(output) ? std::string{} : "copy differs from the source";
}

}  // namespace bench
