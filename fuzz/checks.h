// What must hold for any input, whatever its bytes: the fuzz targets call
// these on every input they generate, and the regression suite replays them
// on every saved input. Each check returns an empty text when all holds,
// else what failed. Header-only so that both builds share one copy.
#ifndef PHOTOMETA_FUZZ_CHECKS_H
#define PHOTOMETA_FUZZ_CHECKS_H

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jpeg/segments.h"
#include "strip/private.h"
#include "tiff/exif_walk.h"
#include "whole.h"

namespace checks {

using bytes = std::vector<std::uint8_t>;
using input = std::span<const std::uint8_t>;

inline constexpr std::size_t max_document = 2000;

// ---------------------------------------------------------------------------
// A strict reader for the JSON the library writes: no whitespace, UTF-8
// validated byte by byte, only objects, strings and numbers.
// ---------------------------------------------------------------------------
enum class kind { string, number, object };

struct member {
    std::string key;
    kind type;
    std::string raw;  // the value's text as written (a string without its quotes)
};

struct document {
    std::vector<member> members;
    std::string error;  // empty when the text parsed
};

struct json_reader {
    std::string_view text;
    std::size_t pos = 0;
    std::string error;

    bool fail(const std::string& what) {
        if (error.empty()) error = what + " at byte " + std::to_string(pos);
        return false;
    }
    [[nodiscard]] bool more() const { return pos < text.size(); }
    [[nodiscard]] unsigned char peek() const {
        return more() ? static_cast<unsigned char>(text[pos]) : 0;
    }

    // One UTF-8 sequence at pos: no overlong forms, no surrogates, nothing
    // above U+10FFFF, not cut off.
    bool utf8_sequence() {
        const unsigned char lead = peek();
        std::size_t length = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        } else {
            return fail("invalid UTF-8 lead byte");
        }
        ++pos;
        for (std::size_t i = 1; i < length; ++i, ++pos) {
            const unsigned char c = peek();
            if (!more() || c < lo || c > hi) return fail("invalid UTF-8 continuation");
            lo = 0x80;
            hi = 0xBF;
        }
        return true;
    }

    bool hex4(unsigned& value) {
        value = 0;
        for (int i = 0; i < 4; ++i, ++pos) {
            const unsigned char c = peek();
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10u;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10u;
            } else {
                return fail("bad \\u escape");
            }
            value = value * 16 + digit;
        }
        return true;
    }

    bool string(std::string& out) {
        if (peek() != '"') return fail("expected a string");
        ++pos;
        const std::size_t begin = pos;
        while (true) {
            if (!more()) return fail("unterminated string");
            const unsigned char c = peek();
            if (c == '"') break;
            if (c < 0x20) return fail("raw control byte in a string");
            if (c == '\\') {
                ++pos;
                const unsigned char e = peek();
                if (e == 'u') {
                    ++pos;
                    unsigned unit = 0;
                    if (!hex4(unit)) return false;
                    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone low surrogate");
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        if (text.substr(pos, 2) != "\\u") return fail("lone high surrogate");
                        pos += 2;
                        if (!hex4(unit)) return false;
                        if (unit < 0xDC00 || unit > 0xDFFF) return fail("bad surrogate pair");
                    }
                    continue;
                }
                if (std::string_view{"\"\\/bfnrt"}.find(static_cast<char>(e)) ==
                        std::string_view::npos ||
                    !more()) {
                    return fail("bad escape");
                }
                ++pos;
                continue;
            }
            if (c >= 0x80) {
                if (!utf8_sequence()) return false;
                continue;
            }
            ++pos;
        }
        out.assign(text.substr(begin, pos - begin));
        ++pos;
        return true;
    }

    bool digits() {
        const std::size_t begin = pos;
        while (peek() >= '0' && peek() <= '9') ++pos;
        return pos > begin || fail("expected a digit");
    }

    bool number(std::string& out) {
        const std::size_t begin = pos;
        if (peek() == '-') ++pos;
        if (peek() == '0') {
            ++pos;
        } else if (!digits()) {
            return false;
        }
        if (peek() == '.') {
            ++pos;
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos;
            if (peek() == '+' || peek() == '-') ++pos;
            if (!digits()) return false;
        }
        out.assign(text.substr(begin, pos - begin));
        return true;
    }

    // The top-level object; nested objects are read but not kept.
    bool object(std::vector<member>* members) {
        if (peek() != '{') return fail("expected an object");
        ++pos;
        if (peek() == '}') {
            ++pos;
            return true;
        }
        while (true) {
            member m;
            if (!string(m.key)) return false;
            if (peek() != ':') return fail("expected a colon");
            ++pos;
            const unsigned char c = peek();
            if (c == '"') {
                m.type = kind::string;
                if (!string(m.raw)) return false;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                m.type = kind::number;
                if (!number(m.raw)) return false;
            } else if (c == '{') {
                m.type = kind::object;
                if (!object(nullptr)) return false;
            } else {
                return fail("unexpected value");
            }
            if (members != nullptr) members->push_back(std::move(m));
            if (peek() == ',') {
                ++pos;
                continue;
            }
            if (peek() == '}') {
                ++pos;
                return true;
            }
            return fail("expected a comma or a closing brace");
        }
    }
};

inline document parse_json(std::string_view text) {
    document doc;
    json_reader r{text, 0, {}};
    if (r.object(&doc.members) && r.more()) r.fail("bytes after the document");
    doc.error = r.error;
    return doc;
}

inline bool has_member(const document& doc, std::string_view key) {
    return std::any_of(doc.members.begin(), doc.members.end(),
                       [&](const member& m) { return m.key == key; });
}

// A decimal number as the renderer writes it: optional minus, digits, and
// exactly `decimals` digits after a full stop (none and no point for 0).
inline bool is_fixed(std::string_view raw, std::size_t decimals, bool sign_allowed) {
    if (!raw.empty() && raw[0] == '-') {
        if (!sign_allowed) return false;
        raw.remove_prefix(1);
    }
    const std::size_t point = raw.find('.');
    const std::string_view whole = raw.substr(0, point);
    if (whole.empty() || (whole.size() > 1 && whole[0] == '0')) return false;
    if (whole.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (decimals == 0) return point == std::string_view::npos;
    if (point == std::string_view::npos) return false;
    const std::string_view fraction = raw.substr(point + 1);
    return fraction.size() == decimals &&
           fraction.find_first_not_of("0123456789") == std::string_view::npos;
}

// The text must be one of the library's documents: an error object, or the
// summary with its members in their fixed order, each of its fixed form.
inline std::string check_document(std::string_view text) {
    if (text.size() >= max_document) return "document of " + std::to_string(text.size()) + " bytes";
    const document doc = parse_json(text);
    if (!doc.error.empty()) return "invalid JSON (" + doc.error + "): " + std::string(text);
    if (text == photometa::json_error_open || text == photometa::json_error_not_jpeg ||
        text == photometa::json_error_invalid) {
        return {};
    }
    static constexpr std::array<std::string_view, 10> order{
        "make",    "model", "datetime", "gps_lat",     "gps_lon",
        "gps_alt", "width", "height",   "orientation", "software"};
    std::size_t next = 0;
    for (const member& m : doc.members) {
        const auto* found =
            std::find(order.begin() + static_cast<std::ptrdiff_t>(next), order.end(), m.key);
        if (found == order.end())
            return "member \"" + m.key + "\" unknown or out of order: " + std::string(text);
        next = static_cast<std::size_t>(found - order.begin()) + 1;
        const std::string_view key = m.key;
        bool ok = false;
        if (key == "make" || key == "model" || key == "datetime" || key == "software") {
            ok = m.type == kind::string;
        } else if (key == "gps_lat" || key == "gps_lon") {
            ok = m.type == kind::number && is_fixed(m.raw, 6, true);
        } else if (key == "gps_alt") {
            ok = m.type == kind::number && is_fixed(m.raw, 1, true);
        } else {
            ok = m.type == kind::number && is_fixed(m.raw, 0, false) && m.raw.size() <= 10 &&
                 std::stoull(m.raw) <= 0xFFFFFFFFull;
        }
        if (!ok) return "member \"" + m.key + "\" has a malformed value: " + std::string(text);
    }
    if (has_member(doc, "gps_lat") != has_member(doc, "gps_lon")) {
        return "one coordinate without the other: " + std::string(text);
    }
    return {};
}

// ---------------------------------------------------------------------------
// Reference walks, written from the file formats, not from the library.
// ---------------------------------------------------------------------------
struct range {
    std::size_t begin;
    std::size_t end;
};

// The EXIF segments a JPEG stripper meets before the first scan: whole
// segments only, the walk ending where the stripper's does.
// The EXIF segments before the first scan; with `with_lead`, each range also
// holds the junk and fill bytes before its marker, which leave with it at level 0.
inline std::vector<range> exif_segments(input data, bool with_lead = false) {
    std::vector<range> found;
    std::size_t pos = 2;
    while (pos + 2 <= data.size()) {
        const std::size_t item = pos;
        if (data[pos] != 0xFF) {  // junk: on to the next 0xFF
            while (pos < data.size() && data[pos] != 0xFF) ++pos;
            if (pos == data.size()) break;
        }
        while (pos + 1 < data.size() && data[pos + 1] == 0xFF) ++pos;  // fill
        if (pos + 2 > data.size()) break;                              // no marker follows
        const std::uint8_t m = data[pos + 1];
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8) || (m >= 0x30 && m <= 0x3F) ||
            m == 0x4F || m == 0x92) {
            pos += 2;
            continue;
        }
        if (m == 0xDA) {
            // The scan: its header, then entropy-coded bytes up to a 0xFF
            // followed by a byte other than 0x00, 0xFF and RST0-7.
            if (pos + 4 > data.size()) break;
            const std::size_t header = std::size_t{data[pos + 2]} << 8 | data[pos + 3];
            if (header < 2 || pos + 2 + header > data.size()) break;
            std::size_t at = pos + 2 + header;
            for (;;) {
                while (at < data.size() && data[at] != 0xFF) ++at;
                if (at + 1 >= data.size()) break;
                const std::uint8_t next = data[at + 1];
                if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                    at += 2;
                } else if (next == 0xFF) {
                    at += 1;
                } else {
                    break;
                }
            }
            if (at + 1 >= data.size()) break;
            // The fill before the marker is the next item's lead.
            while (at > pos + 2 + header && data[at - 1] == 0xFF) --at;
            pos = at;
            continue;
        }
        if (m == 0xD9 || pos + 4 > data.size()) break;
        const std::size_t length = std::size_t{data[pos + 2]} << 8 | data[pos + 3];
        if (length < 2 || pos + 2 + length > data.size()) break;
        if (m == 0xE1) {
            // "Exif\0" in any case after at most four bytes, and one byte more.
            for (std::size_t lead = 0; lead <= 4 && lead + 6 <= length - 2; ++lead) {
                const std::uint8_t* id = &data[pos + 4 + lead];
                if (std::tolower(id[0]) == 'e' && std::tolower(id[1]) == 'x' &&
                    std::tolower(id[2]) == 'i' && std::tolower(id[3]) == 'f' && id[4] == 0) {
                    found.push_back({with_lead ? item : pos, pos + 2 + length});
                    break;
                }
            }
        }
        pos += 2 + length;
    }
    return found;
}

// The chunks readers take as text, and as EXIF under any letter case.
inline bool is_removed_chunk(std::string_view type) {
    for (const std::string_view text : {"tEXt", "iTXt", "zTXt", "tXMP"})
        if (type == text) return true;
    std::string lower(type);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "exif" || lower == "zxif";
}

struct png_chunk {
    range extent;
    std::string_view type;
};

// Whole chunks after the signature; `rest` is where the walk stopped.
inline std::vector<png_chunk> png_chunks(input data, std::size_t* rest = nullptr) {
    std::vector<png_chunk> found;
    std::size_t pos = 8;
    while (pos + 12 <= data.size()) {
        const std::uint64_t n = std::uint64_t{data[pos]} << 24 |
                                std::uint64_t{data[pos + 1]} << 16 |
                                std::uint64_t{data[pos + 2]} << 8 | data[pos + 3];
        if (n + 12 > data.size() - pos) break;
        const auto size = static_cast<std::size_t>(n + 12);
        found.push_back({{pos, pos + size}, {reinterpret_cast<const char*>(&data[pos + 4]), 4}});
        pos += size;
    }
    if (rest != nullptr) *rest = pos;
    return found;
}

// ---------------------------------------------------------------------------
// The checks, one per behaviour
// ---------------------------------------------------------------------------
inline photometa::byte_view view(input data) {
    return {data.data(), data.size()};
}

// A copy in a heap block of exactly its size, so that AddressSanitizer sees
// any read past its end.
inline bytes exact(input data) {
    return bytes(data.begin(), data.end());
}

// The sizes of the head the file readers would hold while a walk asks for
// more, started from `first` bytes: each step loads what the walk asked for,
// at least twice what was there, at most the whole file.
template <class Walk>
std::size_t load_like_the_reader(input data, std::size_t first, Walk&& walk) {
    std::size_t len = std::min(first, data.size());
    for (;;) {
        const bytes head = exact(data.first(len));
        std::uint64_t needed = 0;
        walk(view(head), needed);
        if (len == data.size() || needed <= len) return len;
        len = static_cast<std::size_t>(
            std::min<std::uint64_t>(data.size(), std::max<std::uint64_t>(needed, 2 * len)));
    }
}

// Head sizes to try on an input: the smallest, and one the input chooses.
inline std::array<std::size_t, 2> first_blocks(input data) {
    return {1, data.empty() ? 1 : 1 + std::size_t{data.back()} % 128};
}

// The answer of a walk on a head of the file, as the reader takes it once
// it has loaded enough.
template <class Answer>
std::string check_partial(input data, const char* what, Answer&& answer) {
    const auto whole = answer(view(data), nullptr);
    for (const std::size_t first : first_blocks(data)) {
        const std::size_t len = load_like_the_reader(
            data, first,
            [&](photometa::byte_view head, std::uint64_t& needed) { answer(head, &needed); });
        const bytes head = exact(data.first(len));
        if (answer(view(head), nullptr) != whole) {
            return std::string(what) + ": a head of " + std::to_string(len) + " of " +
                   std::to_string(data.size()) + " bytes, loaded from " + std::to_string(first) +
                   ", answers differently from the whole file";
        }
    }
    return {};
}

inline std::string read_document(input data) {
    return photometa::read_json(view(data));  // copied: the next read overwrites it
}

// The read path: bytes to JSON.
inline std::string check_read(input data) {
    const std::string text = read_document(data);
    if (std::string failure = check_document(text); !failure.empty()) return "read: " + failure;
    const photometa::image_format format = photometa::format_of(view(data));
    if (!photometa::format_handled(format) && text != photometa::json_error_not_jpeg) {
        return "read: a file of no supported format gave " + text;
    }
    std::uint64_t walked = 0;
    std::vector<std::uint8_t> joined;
    // A walk that cannot answer (past its limits) fails the read instead.
    if (photometa::format_handled(format) &&
        !photometa::find_exif(format, view(data), walked, joined) &&
        text != (walked == photometa::walk_failed ? photometa::json_error_invalid
                                                  : photometa::json_empty)) {
        return "read: a file without EXIF data gave " + text;
    }
    if (read_document(data) != text) return "read: a second read differs from the first";
    return check_partial(data, "read", [](photometa::byte_view d, std::uint64_t* needed) {
        return std::string(needed != nullptr ? photometa::read_json(d, *needed)
                                             : photometa::read_json(d));
    });
}

// The text escaper, on the input taken as one text: its output must sit
// between JSON quotes, be UTF-8 and respect its capacity.
inline std::string check_escape(input data) {
    std::string src(reinterpret_cast<const char*>(data.data()), data.size());
    src.resize(std::strlen(src.c_str()));
    for (const std::size_t cap :
         {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{256}}) {
        std::vector<char> dst(cap + 16, '\x7F');
        const std::size_t n = photometa::json_escape(src.c_str(), dst.data(), cap);
        if (n >= cap || dst[n] != '\0' || std::strlen(dst.data()) != n) {
            return "escape: output length " + std::to_string(n) + " for capacity " +
                   std::to_string(cap);
        }
        if (cap >= 7 && n > cap - 3)
            return "escape: output too long for capacity " + std::to_string(cap);
        if (dst[cap] != '\x7F') return "escape: wrote past its capacity";
        const std::string quoted = "{\"k\":\"" + std::string(dst.data(), n) + "\"}";
        if (const document doc = parse_json(quoted); !doc.error.empty()) {
            return "escape: not a JSON string body (" + doc.error + ")";
        }
    }
    return {};
}

// The GPS test, and its agreement with the read path (which is stricter).
inline std::string check_gps(input data) {
    std::uint64_t ignored = 0;
    const int gps = photometa::file_has_gps(view(data), ignored);
    if (gps < -1 || gps > 1) return "gps: result " + std::to_string(gps);
    const photometa::image_format format = photometa::format_of(view(data));
    // -1 for a file of no supported format, or one whose walk cannot answer.
    if ((gps == -1) != (!photometa::format_handled(format) || ignored == photometa::walk_failed))
        return "gps: -1 does not match the signature";
    std::vector<std::uint8_t> joined;
    if (gps == 1 && !photometa::find_exif(format, view(data), ignored, joined))
        return "gps: 1 without EXIF data";
    const std::string text = read_document(data);
    const document doc = parse_json(text);
    if ((has_member(doc, "gps_lat") || has_member(doc, "gps_alt")) && gps != 1) {
        return "gps: the read shows a position but the test gives " + std::to_string(gps);
    }
    return check_partial(data, "gps", [](photometa::byte_view d, std::uint64_t* needed) {
        std::uint64_t unused = 0;
        return photometa::file_has_gps(d, needed != nullptr ? *needed : unused);
    });
}

// The input, in a block of exactly its size, with the signature put in front
// when it lacks one.
inline bytes with_signature(input data, std::span<const std::uint8_t> signature) {
    const bool has = data.size() >= signature.size() &&
                     std::equal(signature.begin(), signature.end(), data.begin());
    bytes out;
    out.reserve(data.size() + (has ? 0 : signature.size()));
    if (!has) out.insert(out.end(), signature.begin(), signature.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

struct strip_result {
    int result;
    bytes out;
};

inline strip_result run_jpeg_strip(input data, int level) {
    strip_result r{0, {}};
    photometa::output_sink sink = photometa::memory_sink(r.out);
    r.result = photometa::jpeg_strip(view(data), sink, level);
    if (!photometa::sink_flush(sink)) r.result = -2;
    return r;
}

inline strip_result run_png_strip(input data, int level) {
    strip_result r{0, {}};
    photometa::output_sink sink = photometa::memory_sink(r.out);
    r.result = photometa::png_strip(view(data), sink, level);
    if (!photometa::sink_flush(sink)) r.result = -2;
    return r;
}

// Scratch files in memory for the strip of a file whose tail is not loaded:
// the sink copies that tail from the source descriptor.
inline int scratch_fd(int which) {
    static const int fds[2] = {::memfd_create("photometa-source", MFD_CLOEXEC),
                               ::memfd_create("photometa-output", MFD_CLOEXEC)};
    return fds[which];
}

inline bool refill(int fd, input data) {
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

inline bytes contents(int fd) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    bytes out(size > 0 ? static_cast<std::size_t>(size) : 0);
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t r =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (r <= 0) break;
        done += static_cast<std::size_t>(r);
    }
    out.resize(done);
    return out;
}

// The strip as the file strip runs it, in memory: the loaded head grows as
// the reader grows it until the strip needs no more, each pass into a memory
// sink that takes the bytes not loaded from the whole input; the last pass
// is the result, `len` the head it had.
struct loaded_strip {
    std::size_t len;
    strip_result r;
};

inline loaded_strip run_jpeg_strip_loaded(input data, std::size_t first, int level) {
    loaded_strip last{0, {0, {}}};
    last.len =
        load_like_the_reader(data, first, [&](photometa::byte_view head, std::uint64_t& needed) {
            last.r = {0, {}};
            photometa::output_sink sink = photometa::memory_sink(last.r.out);
            sink.whole_source = view(data);
            const photometa::strip_status s =
                photometa::jpeg_strip(head, data.size(), sink, level, needed);
            last.r.result = photometa::result_of(s);
            if (!photometa::sink_flush(sink)) last.r.result = -2;
            if (s != photometa::strip_status::needs_more) needed = 0;
        });
    return last;
}

// The same strip into a file, as the file strip runs it: a pass that writes
// nothing grows the head, then the copy is written, with what is not loaded
// copied from the source file.
inline strip_result run_jpeg_strip_into_file(input data, std::size_t first, int level) {
    const std::size_t len =
        load_like_the_reader(data, first, [&](photometa::byte_view head, std::uint64_t& needed) {
            photometa::output_sink measure = photometa::discard_sink();
            if (photometa::jpeg_strip(head, data.size(), measure, level, needed) !=
                photometa::strip_status::needs_more) {
                needed = 0;
            }
        });
    const int source = scratch_fd(0), output = scratch_fd(1);
    if (source < 0 || output < 0 || !refill(source, data) || !refill(output, {})) return {-3, {}};
    const bytes head = exact(data.first(len));
    photometa::output_sink sink = photometa::file_sink(output, source);
    std::uint64_t needed = 0;
    strip_result r{
        photometa::result_of(photometa::jpeg_strip(view(head), data.size(), sink, level, needed)),
        {}};
    if (!photometa::sink_flush(sink)) r.result = -2;
    r.out = contents(output);
    return r;
}

// The strip of a file that loads it as its walk goes, `step` bytes of a scan
// at a time, writing each step as soon as the walk has passed it.
inline strip_result run_jpeg_stream_into_file(input data, std::size_t first, int level,
                                              std::uint64_t step) {
    const int source = scratch_fd(0), output = scratch_fd(1);
    if (source < 0 || output < 0 || !refill(source, data) || !refill(output, {})) return {-3, {}};
    const std::string path = "/proc/self/fd/" + std::to_string(source);
    auto file = photometa::open_file(path.c_str(), first);
    if (!file) return {-1, {}};
    photometa::output_sink sink = photometa::file_sink(output, file->fd.fd);
    strip_result r{photometa::result_of(photometa::jpeg_strip_file(*file, sink, level, step)), {}};
    if (!photometa::sink_flush(sink)) r.result = -2;
    r.out = contents(output);
    return r;
}

// Level private of a JPEG file written as its walk goes, through a window
// that loads `step` bytes at a time and lets go of what is written.
inline strip_result run_jpeg_private_stream(input data, std::uint64_t step) {
    const int source = scratch_fd(0), output = scratch_fd(1);
    if (source < 0 || output < 0 || !refill(source, data) || !refill(output, {})) return {-3, {}};
    const std::string path = "/proc/self/fd/" + std::to_string(source);
    auto file = photometa::open_file(path.c_str(), photometa::first_block);
    if (!file) return {-1, {}};
    photometa::output_sink sink = photometa::file_sink(output);
    photometa::private_plan plan;
    strip_result r{photometa::result_of(photometa::stream_private_jpeg(*file, plan, sink, step)),
                   {}};
    if (!photometa::sink_flush(sink)) r.result = -2;
    r.out = contents(output);
    return r;
}

// The input without the ranges (sorted, apart), in one block.
inline bytes without(input data, const std::vector<range>& ranges) {
    bytes out;
    out.reserve(data.size());
    std::size_t pos = 0;
    for (const range& r : ranges) {
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                   data.begin() + static_cast<std::ptrdiff_t>(r.begin));
        pos = r.end;
    }
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
    return out;
}

// The first byte of [0, n) outside the ranges (sorted, apart) where a and b
// differ, or n.
inline std::size_t first_change_outside(input a, input b, std::size_t n,
                                        const std::vector<range>& ranges) {
    std::size_t pos = 0;
    const auto compare = [&](std::size_t end) {
        end = std::min(end, n);
        if (pos >= end) return end;
        if (std::memcmp(&a[pos], &b[pos], end - pos) == 0) return end;  // the common case, fast
        const auto [x, y] = std::mismatch(a.begin() + static_cast<std::ptrdiff_t>(pos),
                                          a.begin() + static_cast<std::ptrdiff_t>(end),
                                          b.begin() + static_cast<std::ptrdiff_t>(pos));
        return static_cast<std::size_t>(x - a.begin());
    };
    for (const range& r : ranges) {
        const std::size_t end = std::min(r.begin, n);
        if (const std::size_t at = compare(end); at < end) return at;
        pos = std::max(pos, r.end);
    }
    return compare(n);
}

// Whether the file sink runs on this input too: on one input in 16, chosen
// by its bytes so that a saved input replays alike. The memory sink runs on all.
inline bool sampled_for_files(input data) {
    const std::string_view text{reinterpret_cast<const char*>(data.data()), data.size()};
    return std::hash<std::string_view>{}(text) % 16 == 0;
}

// The JPEG stripper at all three levels, on the input given a JPEG
// signature when it lacks one.
// With `every_sink`, the strip of a partly loaded file also runs into a file
// on every input (the regression suite); else on a sample (the fuzz target).
// Whether the reader's-eye walk finds a target of `level` in any EXIF block
// of a stripped JPEG up to the end of its main image; empty when it finds none.
inline std::string walk_finds_target(input jpeg, int level) {
    const photometa::byte_view data = view(jpeg);
    photometa::jpeg_walk walk{data, data.size};
    photometa::jpeg_segment seg;
    std::vector<photometa::exif_part> parts;
    std::vector<std::uint8_t> joined;
    for (;;) {
        const photometa::jpeg_item item = photometa::next_jpeg_item(walk, seg);
        if (item == photometa::jpeg_item::standalone) continue;
        if (item == photometa::jpeg_item::start_of_scan &&
            photometa::pass_scan(walk, seg) == photometa::scan_pass::next_marker)
            continue;
        if (item != photometa::jpeg_item::segment || !seg.whole(data.size)) return {};
        const auto tiff = photometa::exif_tiff_start(data, seg);
        if (!tiff) continue;
        if (photometa::collect_exif_block(walk, seg, *tiff, parts) !=
            photometa::block_result::complete)
            return {};
        const photometa::byte_view block = photometa::exif_block_bytes(data, parts, joined);
        if (photometa::exif_has_targets(block, level))
            return "the walk still finds a target in the EXIF block at " +
                   std::to_string(parts[0].marker);
    }
}

// The junk right after the signature, up to the first 0xFF: every level
// drops it (a reader takes a file without a marker there for TIFF-like data),
// level 0 also where the EXIF segments it drops leave junk there.
inline std::vector<range> leading_junk(input data) {
    if (data.size() <= 2 || data[2] == 0xFF) return {};
    std::size_t end = 2;
    while (end < data.size() && data[end] != 0xFF) ++end;
    return {{2, end}};
}

inline std::string check_jpeg_strip(input raw, bool every_sink = false) {
    static constexpr std::uint8_t soi[] = {0xFF, 0xD8};
    const bytes in = with_signature(raw, soi);
    // What the strip copies: the input without that junk.
    const bytes base = without(in, leading_junk(in));
    const std::vector<range> exif = exif_segments(base);
    const bool into_files = every_sink || sampled_for_files(in);
    std::array<strip_result, 3> runs;
    for (int level = 0; level <= 2; ++level) {
        const std::string at = "jpeg strip level " + std::to_string(level) + ": ";
        const strip_result& r = runs[static_cast<std::size_t>(level)] = run_jpeg_strip(in, level);
        if (r.result != 0 && r.result != -1) return at + "result " + std::to_string(r.result);
        if (r.result != runs[0].result) return at + "result differs from level 0";
        if (r.out.size() > base.size()) return at + "output longer than the input";
        if (r.out.size() < 2 || r.out[0] != 0xFF || r.out[1] != 0xD8) return at + "no signature";
        const bytes out = exact(r.out);

        if (level == 0) {
            // The input without its EXIF segments and the junk and fill bytes
            // before them; the output is a prefix of it.
            const bytes cut = without(in, exif_segments(in, true));
            const bytes expected = without(cut, leading_junk(cut));
            if (r.out.size() > expected.size() ||
                !std::equal(r.out.begin(), r.out.end(), expected.begin())) {
                return at + "output is not the input without its EXIF segments";
            }
            if (r.result == 0 && photometa::jpeg_find_exif(view(out))) {
                return at + "an EXIF segment is left before the first scan";
            }
            if (r.result == 0 && read_document(out) != photometa::json_empty) {
                return at + "the read of the output is " + read_document(out);
            }
        } else {
            for (const range& s : exif) {
                if (s.end > r.out.size()) return at + "an EXIF segment is cut short";
                if (!std::equal(base.begin() + static_cast<std::ptrdiff_t>(s.begin),
                                base.begin() + static_cast<std::ptrdiff_t>(s.begin + 10),
                                r.out.begin() + static_cast<std::ptrdiff_t>(s.begin))) {
                    return at + "an EXIF segment's marker, length or identifier changed";
                }
            }
            if (const std::size_t i = first_change_outside(r.out, base, r.out.size(), exif);
                i < r.out.size()) {
                return at + "byte " + std::to_string(i) + " outside the EXIF segments changed";
            }
            if (r.out.size() != runs[1].out.size()) return at + "length differs from level 1";
            if (r.result == 0) {
                if (photometa::jpeg_has_gps(view(out)) != 0) {
                    return at + "the GPS test on the output gives " +
                           std::to_string(photometa::jpeg_has_gps(view(out)));
                }
                const std::string text = read_document(out);
                const document doc = parse_json(text);
                for (const std::string_view key : {"gps_lat", "gps_lon", "gps_alt"}) {
                    if (has_member(doc, key)) return at + "the output still reads " + text;
                }
                if (level == 2) {
                    for (const std::string_view key : {"make", "model", "software"}) {
                        if (has_member(doc, key)) return at + "the output still reads " + text;
                    }
                }
                if (const std::string left = walk_finds_target(out, level); !left.empty())
                    return at + left;
            }
        }
        if (r.result == 0) {
            const strip_result again = run_jpeg_strip(out, level);
            if (again.result != 0 || again.out != r.out)
                return at + "stripping the output again changes it";
        }
        for (const std::size_t first : first_blocks(in)) {
            const loaded_strip loaded = run_jpeg_strip_loaded(in, first, level);
            const bool file_too = into_files;
            const strip_result file =
                file_too ? run_jpeg_strip_into_file(in, first, level) : strip_result{};
            for (const strip_result* got : {&loaded.r, file_too ? &file : nullptr}) {
                if (got == nullptr || (got->result == r.result && got->out == r.out)) continue;
                return at + "the strip of a file loaded from a head of " + std::to_string(first) +
                       " bytes (" + std::to_string(loaded.len) + " at last) into " +
                       (got == &file ? "a file" : "memory") + " gives " +
                       std::to_string(got->result) + " and " + std::to_string(got->out.size()) +
                       " bytes, the strip in memory " + std::to_string(r.result) + " and " +
                       std::to_string(r.out.size());
            }
            if (file_too && !in.empty()) {
                const std::uint64_t step = 13 + first % 61;
                const strip_result streamed = run_jpeg_stream_into_file(in, first, level, step);
                if (streamed.result != r.result || (r.result == 0 && streamed.out != r.out)) {
                    return at + "the strip that writes as it loads, from a head of " +
                           std::to_string(first) + " bytes in steps of " + std::to_string(step) +
                           ", gives " + std::to_string(streamed.result) + " and " +
                           std::to_string(streamed.out.size()) + " bytes, the strip in memory " +
                           std::to_string(r.result) + " and " + std::to_string(r.out.size());
                }
            }
        }
    }
    return {};
}

// The PNG stripper: the output is the input's whole chunks in order up to
// the first IEND, minus the metadata types, at every level alike.
inline std::string check_png_strip(input raw) {
    static constexpr std::uint8_t signature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    const bytes in = with_signature(raw, signature);
    bytes expected(in.begin(), in.begin() + 8);
    for (const png_chunk& c : png_chunks(in)) {
        if (is_removed_chunk(c.type)) continue;
        expected.insert(expected.end(), in.begin() + static_cast<std::ptrdiff_t>(c.extent.begin),
                        in.begin() + static_cast<std::ptrdiff_t>(c.extent.end));
        if (c.type == "IEND") break;  // nothing after it is kept
    }
    bytes first;
    for (int level = 0; level <= 2; ++level) {
        const std::string at = "png strip level " + std::to_string(level) + ": ";
        const strip_result r = run_png_strip(in, level);
        if (r.result != 0) return at + "result " + std::to_string(r.result);
        if (r.out.size() > in.size()) return at + "output longer than the input";
        std::size_t rest = 0;
        for (const png_chunk& c : png_chunks(r.out, &rest)) {
            if (is_removed_chunk(c.type))
                return at + "output holds a " + std::string(c.type) + " chunk";
        }
        if (rest != r.out.size()) return at + "output ends in a partial chunk";
        if (r.out != expected)
            return at + "output is not the input's chunks without the text and EXIF ones";
        if (level == 0) first = r.out;
        if (r.out != first) return at + "output differs from level 0";
    }
    return {};
}

}  // namespace checks

#endif  // PHOTOMETA_FUZZ_CHECKS_H
