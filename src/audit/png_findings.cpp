// The audit of a PNG: its text chunks (XMP in iTXt audited as XMP), EXIF in
// eXIf (under every name readers take it by), XMP in tXMP, the tIME stamp,
// and data after IEND.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "audit/internal.h"
#include "png/chunks.h"

namespace photometa::audit {
namespace {

// Compared whole and with case in text_chunk, so a keyword that differs in one letter is audited
// as ordinary text.
inline constexpr std::string_view xmp_keyword = "XML:com.adobe.xmp";
// Counts the keyword without its NUL, so keyword_of searches one byte more.
inline constexpr std::uint64_t max_keyword = 79;
inline constexpr std::uint64_t time_size = 7;

// The highest byte is the first letter: 0x65584966 becomes "eXIf". A byte outside printable ASCII
// becomes '?', so the name can go into a finding's source whatever the file holds.
std::string type_name(std::uint32_t type) {
    std::string name(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<char>((type >> (8 * (3 - i))) & 0xFF);
        name[static_cast<std::size_t>(i)] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

// Matches anywhere inside the keyword, not at word borders: "Timestamp" contains "time".
bool contains_word(std::string_view keyword, std::string_view word) noexcept {
    if (word.size() > keyword.size()) return false;
    for (std::size_t i = 0; i + word.size() <= keyword.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < word.size() && same; ++k) {
            // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves lower case alone. The
            // words searched for are plain lower-case letters, and no character but a letter can
            // fold onto one.
            const auto lower = [](char c) { return static_cast<char>(c | 0x20); };
            same = lower(keyword[i + k]) == lower(word[k]);
        }
        if (same) return true;
    }
    return false;
}

// The category a text's keyword suggests.
audit_category keyword_category(std::string_view keyword) noexcept {
    // The order of the three lists decides when a keyword fits several: "GPSDateStamp" holds both
    // "gps" and "date" and counts as a location.
    for (const std::string_view w : {"gps", "location", "city", "country", "latitude", "longitude"})
        if (contains_word(keyword, w)) return audit_category::location;
    for (const std::string_view w : {"author", "artist", "copyright", "source", "software", "make",
                                     "model", "owner", "serial", "creator", "host"})
        if (contains_word(keyword, w)) return audit_category::device;
    for (const std::string_view w : {"time", "date"})
        if (contains_word(keyword, w)) return audit_category::time;
    return audit_category::text;
}

// The keyword of a text chunk: up to its NUL (nullopt when there is none
// within the keyword's limit).
std::optional<std::string_view> keyword_of(byte_view data) noexcept {
    // At most 80 bytes are searched, 79 of keyword and the NUL. A keyword of 80 characters has its
    // NUL at index 80, outside the search, and is refused.
    const std::uint64_t limit = data.size < max_keyword + 1 ? data.size : max_keyword + 1;
    const void* nul = limit == 0 ? nullptr : std::memchr(data.data, 0, limit);
    if (nul == nullptr) return std::nullopt;
    const auto n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data.data);
    // The view points into the chunk's bytes and must not outlive them. A NUL at the very start
    // gives an empty keyword, not nullopt.
    return std::string_view(reinterpret_cast<const char*>(data.data), n);
}

// The offset just after the NUL that ends the text at `from`, or nullopt.
std::optional<std::uint64_t> after_nul(byte_view data, std::uint64_t from) noexcept {
    // Keeps the subtraction below from wrapping when `from` lies past the end.
    if (from >= data.size) return std::nullopt;
    const void* nul = std::memchr(data.at(from), 0, data.size - from);
    if (nul == nullptr) return std::nullopt;
    // May equal the data's size when the NUL is the last byte; what follows is then empty.
    return static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(nul) - data.data) + 1;
}

// How much a PNG's compressed texts may inflate to, in all and per chunk, and
// how many are inflated: bounds on a file of compressed bombs.
struct inflate_budget {
    // One budget is made in audit_png and passed to each text chunk, so many small streams draw on
    // the same total as a few big ones.
    std::uint64_t bytes = max_file_size;
    std::uint32_t streams = 1024;
};
inline constexpr std::uint64_t max_inflated_chunk = 16 * 1024 * 1024;

// The zlib stream `in` inflated; nullopt when it is malformed, cut off, or
// larger than the budget allows (`why` says which).
std::optional<std::vector<std::uint8_t>> inflate_text(byte_view in, inflate_budget& budget,
                                                      std::string& why) {
    if (budget.streams == 0 || budget.bytes == 0) {
        why = "past the audit's limit on compressed texts";
        return std::nullopt;
    }
    // Charged before inflating, so a stream that fails uses up its place too.
    --budget.streams;
    const std::uint64_t cap = std::min(budget.bytes, max_inflated_chunk);
    // Zeroed so that the allocator fields are null and zlib uses its own allocator.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
    std::vector<std::uint8_t> out;
    z.next_in = const_cast<Bytef*>(in.data);  // zlib's interface, never written through
    // avail_in is narrower than the view's size; the clamp keeps the cast from dropping high bits.
    z.avail_in = static_cast<uInt>(std::min<std::uint64_t>(in.size, UINT32_MAX));
    int status = Z_OK;
    while (status == Z_OK) {
        // Leaves status at Z_OK, so a stream stopped by the cap falls through to the failure below
        // and its partial text is dropped.
        if (out.size() >= cap) break;
        // The buffer doubles as it fills: steps of 4096, 4096, 8192, 16384, the last one cut to
        // what the cap leaves. A short text thus never costs the full cap in memory.
        const std::size_t step = static_cast<std::size_t>(
            std::min<std::uint64_t>(cap - out.size(), std::max<std::uint64_t>(4096, out.size())));
        const std::size_t before = out.size();
        out.resize(before + step);
        z.next_out = out.data() + before;
        z.avail_out = static_cast<uInt>(step);
        status = inflate(&z, Z_NO_FLUSH);
        // Cuts off the part zlib did not fill, as the next round appends at out.size() and the cap
        // and the budget are measured by it.
        out.resize(before + (step - z.avail_out));
        if (status == Z_BUF_ERROR && z.avail_in == 0) break;  // cut off
        // With input left, Z_BUF_ERROR means no more than a lack of progress in this call, so the
        // loop goes on with fresh output space.
        if (status == Z_BUF_ERROR) status = Z_OK;
    }
    inflateEnd(&z);
    // Output is charged even when the stream failed, since the work was done; the min keeps the
    // unsigned total from wrapping.
    budget.bytes -= std::min<std::uint64_t>(budget.bytes, out.size());
    // zlib gives Z_STREAM_END after the whole stream and its checksum have been read; anything
    // less is a failure.
    if (status == Z_STREAM_END) return out;
    why = out.size() >= cap ? "inflates past " + size_text(cap) : "bad compressed data";
    return std::nullopt;
}

int hex_digit(std::uint8_t c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ImageMagick's raw profile text: a newline, the profile's name, its length
// in decimal, then the bytes in hex over several lines.
std::optional<std::vector<std::uint8_t>> raw_profile_bytes(byte_view text) {
    // The read position, shared by the steps below: name, length and hex digits are consumed in
    // that order.
    std::uint64_t at = 0;
    const auto skip_space = [&] {
        while (at < text.size && (text.data[at] == '\n' || text.data[at] == ' ')) ++at;
    };
    skip_space();
    while (at < text.size && text.data[at] != '\n') ++at;  // the name
    skip_space();
    std::uint64_t length = 0;
    bool digits = false;
    while (at < text.size && text.data[at] >= '0' && text.data[at] <= '9') {
        length = length * 10 + (text.data[at++] - std::uint64_t{'0'});
        digits = true;
        // Tested after each digit, so the length is small before it is next multiplied and the
        // reserve below is bounded by the text. In a text of 100 bytes "999" passes at 9 and 99
        // and is refused at 999.
        if (length > text.size) return std::nullopt;  // two hex digits a byte
    }
    // Tells a missing length from a length of 0, which gives an empty profile.
    if (!digits) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(length));
    // The first digit of a pair, or -1 when none is waiting. It lives outside the loop's body so
    // that a pair may be split by a line break.
    int high = -1;
    // Stops once the declared number of bytes is out; text after that is not looked at.
    for (; at < text.size && out.size() < length; ++at) {
        const int d = hex_digit(text.data[at]);
        if (d < 0) {
            if (text.data[at] == '\n' || text.data[at] == ' ' || text.data[at] == '\r') continue;
            return std::nullopt;
        }
        if (high < 0) {
            high = d;
        } else {
            // '4' and 'd' give 4 * 16 + 13 = 77, the byte 0x4D.
            out.push_back(static_cast<std::uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    // The hex ran out before the declared length: a partial profile is refused whole.
    if (out.size() != length) return std::nullopt;
    return out;
}

// A prefix: text_chunk accepts whatever type follows it, and audit_raw_profile goes by the bytes
// instead.
inline constexpr std::string_view raw_profile = "Raw profile type ";
// The length is given because a view made from the bare literal would end at the first NUL and
// lose both.
inline constexpr std::string_view exif_header{"Exif\0\0", 6};
inline constexpr std::string_view xmp_header{"http://ns.adobe.com/xap/1.0/\0", 29};

// A raw profile's bytes by what they hold: EXIF, XMP, Photoshop resources or
// IPTC datasets; anything else by its size.
void audit_raw_profile(const context& ctx, std::string_view source, std::string name,
                       byte_view text) {
    const auto bytes = raw_profile_bytes(text);
    if (!bytes) {
        ctx.unreadable(audit_category::text, source, std::move(name), "bad raw profile",
                       ctx.file.data, ctx.file.size);
        return;
    }
    const byte_view b = view_of(*bytes);
    // The decoded bytes do not stand in the file, so the findings go through the context handed to
    // the callback, not through ctx.
    on_assembled(ctx, b, [&](const context& in, byte_view v) {
        // The Exif header is tested first and skipped, as the TIFF data begins after it; the next
        // case takes TIFF data with no header, by its byte order mark.
        if (v.equals(0, exif_header)) {
            audit_tiff(in, v.sub(exif_header.size(), v.size), "PNG raw EXIF");
        } else if (v.equals(0, "MM") || v.equals(0, "II")) {
            audit_tiff(in, v, "PNG raw EXIF");
        } else if (v.equals(0, xmp_header)) {
            audit_xmp(in, v.sub(xmp_header.size(), v.size), "XMP", "packet", v.data, v.size);
        } else if (v.equals(0, "<?xpacket") || v.equals(0, "<x:xmpmeta")) {
            audit_xmp(in, v, "XMP", "packet", v.data, v.size);
        } else if (v.equals(0, "8BIM")) {
            audit_photoshop(in, v);
        } else if (v.u8(0) == 0x1C) {
            // 0x1C is the marker byte that opens an IPTC dataset.
            audit_iptc(in, v);
        } else {
            in.add(audit_category::text, source, name, size_text(v.size), v.data, v.size);
        }
    });
}

// Finds the keyword, settles the category by it, locates the text by the chunk's type, inflates it
// if need be, and passes it to the XMP audit, the raw profile audit or a plain finding.
void text_chunk(const context& ctx, const png_chunk& c, byte_view data, inflate_budget& budget) {
    const std::string source = c.type == png_type_text   ? "PNG tEXt"
                               : c.type == png_type_itxt ? "PNG iTXt"
                                                         : "PNG zTXt";
    // The whole chunk, as set by audit_png, so a finding covers its length, type and checksum too
    // and not the text alone.
    const byte_view chunk_bytes = ctx.file;
    const auto keyword = keyword_of(data);
    if (!keyword) {
        ctx.unreadable(audit_category::text, source, "keyword", "no keyword", chunk_bytes.data,
                       chunk_bytes.size);
        return;
    }
    const auto key = reinterpret_cast<const std::uint8_t*>(keyword->data());
    std::string name = display_text(key, keyword->size());
    const bool is_xmp = *keyword == xmp_keyword;
    const bool is_profile = keyword->starts_with(raw_profile);
    const audit_category category = keyword_category(*keyword);
    // An unwanted text is counted without being inflated, which also spares the budget. XMP and
    // raw profiles go on regardless, since their keyword does not tell which categories they hold.
    if (!is_xmp && !is_profile && !ctx.wanted(category, source)) {
        ctx.count(category, source, chunk_bytes.data, chunk_bytes.size);
        return;
    }
    // The text and whether it is compressed. tEXt: keyword, text; zTXt:
    // keyword, method, compressed text; iTXt: keyword, compression flag and
    // method, language, translated keyword, text.
    const std::uint64_t after_key = keyword->size() + 1;
    byte_view text = data.sub(after_key, data.size);
    bool compressed = c.type == png_type_ztxt;
    if (c.type == png_type_ztxt) {
        // One byte further than in tEXt, past the compression method.
        text = data.sub(after_key + 1, data.size);
    } else if (c.type == png_type_itxt) {
        // For "Comment", "en" and "Kommentar": after_key is 8, the flag and method stand at 8 and
        // 9, the language starts at 10, the translated keyword at 13 and the text at 23.
        const auto after_language = after_nul(data, after_key + 2);
        const auto text_at = after_language ? after_nul(data, *after_language) : std::nullopt;
        if (!data.contains(after_key, 2) || !text_at) {
            ctx.unreadable(category, source, std::move(name), "bad iTXt layout", chunk_bytes.data,
                           chunk_bytes.size);
            return;
        }
        compressed = data.u8(after_key) != 0;
        text = data.sub(*text_at, data.size - *text_at);
    }
    // Declared out here because the view audited at the end points into it.
    std::vector<std::uint8_t> inflated;
    if (compressed) {
        std::string why;
        auto out = inflate_text(text, budget, why);
        if (!out) {
            // An XMP packet or a raw profile (EXIF, IPTC) not inflated may hold a place.
            ctx.unreadable(is_xmp || is_profile ? audit_category::location : category,
                           is_xmp ? "XMP" : source, is_xmp ? "packet" : std::move(name), why,
                           chunk_bytes.data, chunk_bytes.size);
            return;
        }
        inflated = std::move(*out);
    }
    const auto audit_text = [&](const context& in, byte_view t) {
        if (is_xmp) {
            audit_xmp(in, t, "XMP", "packet", in.file.data, in.file.size);
        } else if (is_profile) {
            audit_raw_profile(in, source, name, t);
        } else {
            in.add(category, source, name, display_text(t.data, t.size, false), in.file.data,
                   in.file.size);
        }
    };
    if (compressed) {
        on_assembled(ctx, view_of(inflated), audit_text);
    } else {
        // Uncompressed text stands in the file as it is, so the chunk's own context serves.
        audit_text(ctx, text);
    }
}

void time_chunk(const context& ctx, byte_view chunk_bytes, byte_view data) {
    // The fixed offsets read below need exactly these seven bytes.
    if (data.size != time_size) {
        ctx.unreadable(audit_category::time, "PNG tIME", "tIME", "not 7 bytes", chunk_bytes.data,
                       chunk_bytes.size);
        return;
    }
    char buf[40];
    // The year is two bytes, high byte first, the rest one each: 07 E8 02 1D 0C 1E 00 prints as
    // 2024-02-29 12:30:00. Values are printed unchecked, so a month of 13 shows as 13.
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u",
                  static_cast<unsigned>(data.u16(0, true)), static_cast<unsigned>(data.u8(2)),
                  static_cast<unsigned>(data.u8(3)), static_cast<unsigned>(data.u8(4)),
                  static_cast<unsigned>(data.u8(5)), static_cast<unsigned>(data.u8(6)));
    ctx.add(audit_category::time, "PNG tIME", "ModifyDate", buf, chunk_bytes.data,
            chunk_bytes.size);
}

}  // namespace

// Walks the chunks in file order up to IEND or the first one that cannot be read, hands each
// relevant chunk to its audit, then reports whatever bytes the walk left over.
void audit_png(const context& ctx, byte_source& src) {
    png_walk walk;
    walk.loaded = src.head();
    walk.size = src.size();
    walk.fd = src.fd();
    png_chunk c;
    inflate_budget budget;
    // Starts after the signature, so a file whose first chunk is unreadable has everything behind
    // the signature reported.
    std::uint64_t end = png_signature_size;
    bool iend = false;
    while (next_png_chunk(walk, c) == png_item::chunk) {
        // Moved on before the type is looked at, so that skipped chunks count as covered too.
        end = c.end();
        if (c.type == png_type_iend) {
            iend = true;
            break;
        }
        const bool exif = is_png_exif_type(c.type);
        if (c.type != png_type_text && c.type != png_type_itxt && c.type != png_type_ztxt &&
            !exif && c.type != png_type_xmp_bare && c.type != png_type_time) {
            continue;
        }
        // Only the chunks audited are read: the image data is passed over.
        const byte_view chunk_bytes = src.get(c.offset, c.end() - c.offset);
        // Eight bytes of length and type come before the data; taking c.length bytes leaves out
        // the checksum behind it.
        const byte_view data = chunk_bytes.sub(8, c.length);
        // A copy for this chunk: file and base are set together, so that positions within the
        // chunk's bytes can be told as positions in the file.
        context in = ctx;
        in.file = chunk_bytes;
        in.base = c.offset;
        if (exif) {
            audit_tiff(in, data, "PNG " + type_name(c.type));
            continue;
        }
        switch (c.type) {
            case png_type_text:
            case png_type_itxt:
            case png_type_ztxt: text_chunk(in, c, data, budget); break;
            case png_type_xmp_bare:
                audit_xmp(in, data, "XMP", "packet", chunk_bytes.data, chunk_bytes.size);
                break;
            // The filter above lets nothing but tIME get this far.
            default: time_chunk(in, chunk_bytes, data); break;
        }
    }
    if (end >= src.size()) return;
    // After IEND the rest is a trailer of known extent: with 1000 bytes and IEND ending at 900,
    // 100 bytes at 900. Without IEND the walk broke off, and the unread rest counts as location
    // because it might hold one.
    if (iend) {
        ctx.add_at(audit_category::image, "trailer", "data after IEND", size_text(src.size() - end),
                   end, src.size() - end);
    } else {
        ctx.add_at(audit_category::location, "PNG", "chunks",
                   "unreadable: a chunk runs past the end of the file", end, src.size() - end,
                   true);
    }
}

}  // namespace photometa::audit
