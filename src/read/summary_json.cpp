// The JSON report: escaping of texts, rendering of an exif_data record and of
// the error documents into g_json_buf. The output is always valid UTF-8 and
// its numbers never depend on the host's locale.
#include <charconv>
#include <cstring>
#include <new>

#include "heif/exif_item.h"
#include "read/read.h"
#include "util/utf8.h"

namespace photometa {

char g_json_buf[json_buf_size];

namespace {

constexpr char replacement_char[] = "\xEF\xBF\xBD";  // U+FFFD

// The letter after the backslash for the bytes JSON escapes here; 0 for the
// other control bytes, which are dropped.
char escape_letter(unsigned char c) noexcept {
    switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        default: return 0;
    }
}

// Writes pieces into a fixed buffer. The renderer's worst case stays far below
// the buffer's size, so the bound only guards against a broken invariant.
struct json_writer {
    char* pos;
    char* end;
    bool first = true;

    void put(std::string_view text) noexcept {
        const auto room = static_cast<std::size_t>(end - pos);
        const std::size_t n = text.size() < room ? text.size() : room;
        std::memcpy(pos, text.data(), n);
        pos += n;
    }
    void separator() noexcept {
        if (!first) put(",");
        first = false;
    }
    void key(std::string_view name) noexcept {
        separator();
        put("\"");
        put(name);
        put("\":");
    }
    // A text escaped straight into place, with the 256 bytes of room an
    // escaped text is allowed.
    void text_member(std::string_view name, const char* value) noexcept {
        constexpr std::size_t escaped_cap = summary_text_cap;
        key(name);
        put("\"");
        const auto room = static_cast<std::size_t>(end - pos);
        if (room > 0) pos += json_escape(value, pos, room < escaped_cap ? room : escaped_cap);
        put("\"");
    }
    // Digits exactly as "%.<precision>f" and "%u" print them in the C locale.
    void number(double value, int precision) noexcept {
        char digits[400];
        const auto r = std::to_chars(digits, digits + sizeof digits, value,
                                     std::chars_format::fixed, precision);
        put({digits, r.ec == std::errc{} ? static_cast<std::size_t>(r.ptr - digits) : 0});
    }
    void number(std::uint32_t value) noexcept {
        char digits[16];
        const auto r = std::to_chars(digits, digits + sizeof digits, value);
        put({digits, static_cast<std::size_t>(r.ptr - digits)});
    }
};

}  // namespace

// Takes the source in units (an ASCII byte, a well-formed UTF-8 sequence, or
// the maximal subpart of an ill-formed one, which becomes U+FFFD) and stops
// before a unit once fewer than 7 bytes of room remain, so the output is
// never cut inside an escape or a sequence.
std::size_t json_escape(const char* src, char* dst, std::size_t cap) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    const auto* const end = s + std::strlen(src);
    std::size_t out = 0;
    while (s != end && out + 6 < cap) {
        const unsigned char c = *s;
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {  // the common case
            dst[out++] = static_cast<char>(c);
            ++s;
            continue;
        }
        if (c < 0x80) {
            ++s;
            const char escaped = escape_letter(c);
            if (escaped != 0) {
                dst[out++] = '\\';
                dst[out++] = escaped;
            }  // other control bytes are dropped
            continue;
        }
        const auto [n, valid, code] =
            next_utf8({reinterpret_cast<const char*>(s), static_cast<std::size_t>(end - s)});
        if (valid) {
            std::memcpy(dst + out, s, n);
            out += n;
        } else {
            std::memcpy(dst + out, replacement_char, 3);
            out += 3;
        }
        s += n;
    }
    dst[out] = '\0';
    return out;
}

namespace {

// The summary's members in their order, each only when it was read: the one
// rule for the JSON and the command's columns.
template <class Out>
void each_member(const exif_data& rec, Out& out) noexcept {
    if (rec.has_make && rec.make[0] != 0) out.text("make", rec.make);
    if (rec.has_model && rec.model[0] != 0) out.text("model", rec.model);
    if (rec.has_datetime && rec.datetime[0] != 0) out.text("datetime", rec.datetime);
    // A position is only written when both coordinates were really read: a
    // GPS directory without them must not place the photo at 0,0.
    if (rec.has_gps && rec.has_gps_lat && rec.has_gps_lon) {
        out.number("gps_lat", rec.gps_lat, 6);
        out.number("gps_lon", rec.gps_lon, 6);
    }
    if (rec.has_gps && rec.has_gps_alt) out.number("gps_alt", rec.gps_alt, 1);
    if (rec.has_width) out.count("width", rec.width);
    if (rec.has_height) out.count("height", rec.height);
    if (rec.has_orientation) out.count("orientation", rec.orientation);
    if (rec.has_software && rec.software[0] != 0) out.text("software", rec.software);
}

struct json_members {
    json_writer& w;
    void text(std::string_view name, const char* value) noexcept { w.text_member(name, value); }
    void number(std::string_view name, double value, int precision) noexcept {
        w.key(name);
        w.number(value, precision);
    }
    void count(std::string_view name, std::uint32_t value) noexcept {
        w.key(name);
        w.number(value);
    }
};

// The members as plain texts: a camera text as the JSON holds it, its
// escapes undone; numbers with the JSON's digits.
struct text_members {
    std::vector<std::pair<std::string_view, std::string>>& out;
    bool failed = false;

    void add(std::string_view name, std::string_view value) noexcept {
        try {
            out.emplace_back(name, value);
        } catch (...) {
            failed = true;
        }
    }
    void text(std::string_view name, const char* value) noexcept {
        char escaped[summary_text_cap];
        const std::size_t n = json_escape(value, escaped, sizeof escaped);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = escaped[i];
            if (c == '\\' && i + 1 < n) {
                const char e = escaped[++i];
                c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
            }
            escaped[kept++] = c;
        }
        add(name, {escaped, kept});
    }
    void number(std::string_view name, double value, int precision) noexcept {
        char digits[400];
        json_writer w{digits, digits + sizeof digits};
        w.number(value, precision);
        add(name, {digits, static_cast<std::size_t>(w.pos - digits)});
    }
    void count(std::string_view name, std::uint32_t value) noexcept {
        char digits[16];
        json_writer w{digits, digits + sizeof digits};
        w.number(value);
        add(name, {digits, static_cast<std::size_t>(w.pos - digits)});
    }
};

}  // namespace

std::size_t exif_data_json(const exif_data& rec, char* buf, std::size_t cap) noexcept {
    json_writer w{buf, buf + cap - 1};
    w.put("{");
    json_members members{w};
    each_member(rec, members);
    w.put("}");
    *w.pos = '\0';
    return static_cast<std::size_t>(w.pos - buf);
}

std::vector<std::pair<std::string_view, std::string>> summary_members(const exif_data& rec) {
    std::vector<std::pair<std::string_view, std::string>> out;
    text_members members{out};
    each_member(rec, members);
    if (members.failed) throw std::bad_alloc();
    return out;
}

const char* exif_data_to_json(const exif_data& rec) noexcept {
    exif_data_json(rec, g_json_buf, json_buf_size);
    return g_json_buf;
}

const char* json_set_document(std::string_view document) noexcept {
    std::memcpy(g_json_buf, document.data(), document.size());
    g_json_buf[document.size()] = '\0';
    return g_json_buf;
}

status read_record(byte_view data, std::uint64_t& needed, file_rest rest, exif_data& rec,
                   bool& found) noexcept {
    needed = signature_size;
    rec = exif_data{};
    found = false;
    const image_format format = format_of(data);
    if (!format_handled(format)) return status::unsupported_format;
    std::vector<std::uint8_t> joined;
    auto tiff = find_exif(format, data, needed, joined, rest);
    // A walk that could not answer never reads as a file without EXIF.
    if (needed == walk_failed) return status::damaged;
    if (!tiff) return status::ok;
    cut_short_view view;
    view.mark(tiff, needed, data.size);
    const int parsed = parse_tiff(*tiff, rec);
    view.settle(needed, data.size);
    if (parsed != 0) return status::damaged;
    found = true;
    return status::ok;
}

const char* read_json(byte_view data, std::uint64_t& needed, file_rest rest) noexcept {
    exif_data rec{};
    bool found = false;
    switch (read_record(data, needed, rest, rec, found)) {
        case status::ok: return found ? exif_data_to_json(rec) : json_set_document(json_empty);
        case status::unsupported_format: return json_set_document(json_error_not_jpeg);
        default: return json_set_document(json_error_invalid);
    }
}

}  // namespace photometa
