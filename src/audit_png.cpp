// The audit of a PNG: its text chunks (XMP in iTXt audited as XMP), EXIF in
// eXIf, the tIME stamp, and data after IEND.
#include <cstdio>
#include <cstring>

#include "audit_internal.h"
#include "png_chunks.h"

namespace photometa::audit {
namespace {

// Compared whole and case-sensitively, unlike the words in keyword_category.
inline constexpr std::string_view xmp_keyword = "XML:com.adobe.xmp";
// The PNG limit on a keyword in bytes, its closing NUL not counted.
inline constexpr std::uint64_t max_keyword = 79;
// A two-byte year, then one byte each for month, day, hour, minute and second.
inline constexpr std::uint64_t time_size = 7;

// Matches `word` anywhere inside the keyword, letter case ignored, so "Timestamp" contains "time".
bool contains_word(std::string_view keyword, std::string_view word) noexcept {
    if (word.size() > keyword.size()) return false;
    for (std::size_t i = 0; i + word.size() <= keyword.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < word.size() && same; ++k) {
            // Setting bit 0x20 turns an ASCII capital into its small letter. Other characters
            // shift too, but none of them lands on a letter, so words made of letters match only
            // letters.
            const auto lower = [](char c) { return static_cast<char>(c | 0x20); };
            same = lower(keyword[i + k]) == lower(word[k]);
        }
        if (same) return true;
    }
    return false;
}

// The category a text's keyword suggests.
audit_category keyword_category(std::string_view keyword) noexcept {
    // The order of the three lists decides when a keyword fits several: "GPS Date" holds both
    // "gps" and "date" and is a location, not a time.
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
    // One byte more than the longest keyword, to leave room for the NUL: a 79-byte keyword has it
    // at index 79, the last one searched. With 80 bytes and no NUL the result is nullopt.
    const std::uint64_t limit = data.size < max_keyword + 1 ? data.size : max_keyword + 1;
    const void* nul = limit == 0 ? nullptr : std::memchr(data.data, 0, limit);
    if (nul == nullptr) return std::nullopt;
    const auto n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data.data);
    // The view points into the chunk's own bytes and lasts only as long as they do. A NUL in first
    // place gives an empty keyword, not nullopt.
    return std::string_view(reinterpret_cast<const char*>(data.data), n);
}

// The offset just after the NUL that ends the text at `from`, or nullopt.
std::optional<std::uint64_t> after_nul(byte_view data, std::uint64_t from) noexcept {
    // Also keeps the subtraction below from wrapping when an earlier field ended at or past the
    // end of the data.
    if (from >= data.size) return std::nullopt;
    const void* nul = std::memchr(data.at(from), 0, data.size - from);
    if (nul == nullptr) return std::nullopt;
    // Counted from the start of `data`, not from `from`, so results can be chained. It equals
    // data.size when the NUL is the last byte.
    return static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(nul) - data.data) + 1;
}

void text_chunk(const context& ctx, const png_chunk& c, byte_view chunk_bytes, byte_view data) {
    const std::string source = c.type == png_type_text   ? "PNG tEXt"
                               : c.type == png_type_itxt ? "PNG iTXt"
                                                         : "PNG zTXt";
    const auto keyword = keyword_of(data);
    if (!keyword) {
        ctx.unreadable(audit_category::text, source, "keyword", "no keyword", chunk_bytes.data,
                       chunk_bytes.size);
        return;
    }
    const auto key = reinterpret_cast<const std::uint8_t*>(keyword->data());
    std::string name = display_text(key, keyword->size());
    const audit_category category = keyword_category(*keyword);
    // The XMP keyword by itself falls under text, so filtering on it would drop a whole packet
    // before audit_xmp sees what it holds. Other unwanted chunks are only counted.
    if (*keyword != xmp_keyword && !ctx.wanted(category, source)) {
        ctx.count(category, source, chunk_bytes.data, chunk_bytes.size);
        return;
    }
    // keyword_of found the NUL inside the data, so this is at most data.size and the sizes
    // computed from it cannot wrap; a chunk that ends at the NUL has an empty text.
    const std::uint64_t after_key = keyword->size() + 1;
    if (c.type == png_type_text) {
        ctx.add(category, source, std::move(name),
                display_text(data.at(after_key), data.size - after_key, false), chunk_bytes.data,
                chunk_bytes.size);
        return;
    }
    if (c.type == png_type_ztxt) {
        // Compressed: the keyword tells what it is, its text is not read.
        ctx.add(category, source, std::move(name),
                "compressed, " + size_text(data.size - after_key), chunk_bytes.data,
                chunk_bytes.size);
        return;
    }
    // iTXt: keyword, compression flag and method, language, translated keyword, text.
    const std::uint64_t flag_at = after_key;
    // Skips the flag and method bytes. For the keyword "Title" the flag is at 6 and the language
    // starts at 8; with language and translated keyword both empty, their NULs are at 8 and 9 and
    // the text starts at 10.
    const auto after_language = after_nul(data, flag_at + 2);
    const auto text_at = after_language ? after_nul(data, *after_language) : std::nullopt;
    if (!data.contains(flag_at, 2) || !text_at) {
        ctx.unreadable(category, source, std::move(name), "bad iTXt layout", chunk_bytes.data,
                       chunk_bytes.size);
        return;
    }
    const bool compressed = data.u8(flag_at) != 0;
    const byte_view text = data.sub(*text_at, data.size - *text_at);
    if (*keyword == xmp_keyword) {
        // A compressed packet is recorded twice: once as present, with its size, and once as
        // unreadable, so that its unseen content does not pass for audited.
        if (compressed) {
            ctx.add(audit_category::text, "XMP", "packet", "compressed, " + size_text(text.size),
                    chunk_bytes.data, chunk_bytes.size);
            ctx.unreadable(audit_category::text, "XMP", "packet", "compressed XMP is not read",
                           chunk_bytes.data, chunk_bytes.size);
        } else {
            audit_xmp(ctx, text, "XMP", "packet", chunk_bytes.data, chunk_bytes.size);
        }
        return;
    }
    ctx.add(category, source, std::move(name),
            compressed ? "compressed, " + size_text(text.size)
                       : display_text(text.data, text.size, false),
            chunk_bytes.data, chunk_bytes.size);
}

void time_chunk(const context& ctx, byte_view chunk_bytes, byte_view data) {
    // The exact size is what lets the fixed offsets 0 to 6 below be read without further checks.
    if (data.size != time_size) {
        ctx.unreadable(audit_category::time, "PNG tIME", "tIME", "not 7 bytes", chunk_bytes.data,
                       chunk_bytes.size);
        return;
    }
    // Fields are printed as stored, with no range check, so a month of 13 shows as 13. The longest
    // result is 25 characters: five for the year, three for each other field and five separators.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u",
                  static_cast<unsigned>(data.u16(0, true)), static_cast<unsigned>(data.u8(2)),
                  static_cast<unsigned>(data.u8(3)), static_cast<unsigned>(data.u8(4)),
                  static_cast<unsigned>(data.u8(5)), static_cast<unsigned>(data.u8(6)));
    ctx.add(audit_category::time, "PNG tIME", "ModifyDate", buf, chunk_bytes.data,
            chunk_bytes.size);
}

}  // namespace

// Walks the chunks in file order, hands each audited one to its reader, then accounts for whatever
// bytes follow the last chunk reached.
void audit_png(const context& ctx, byte_source& src) {
    png_walk walk;
    walk.loaded = src.head();
    walk.size = src.size();
    walk.fd = src.fd();
    png_chunk c;
    // Starts past the signature, so a file whose first chunk cannot be walked is reported from
    // there.
    std::uint64_t end = png_signature_size;
    bool iend = false;
    while (next_png_chunk(walk, c) == png_item::chunk) {
        // Set before the type filter, so that skipped chunks move it forward too.
        end = c.end();
        if (c.type == png_type_iend) {
            iend = true;
            break;
        }
        if (c.type != png_type_text && c.type != png_type_itxt && c.type != png_type_ztxt &&
            c.type != png_type_exif && c.type != png_type_time) {
            continue;
        }
        // Only the chunks audited are read: the image data is passed over.
        const byte_view chunk_bytes = src.get(c.offset, c.end() - c.offset);
        // The data follows the four-byte length and four-byte type; the CRC after it is left out.
        const byte_view data = chunk_bytes.sub(8, c.length);
        // A copy, so that the chunk's bytes and their file offset replace the file view for this
        // chunk only; `ctx` itself still serves the reports after the loop.
        context in = ctx;
        in.file = chunk_bytes;
        in.base = c.offset;
        switch (c.type) {
            case png_type_text:
            case png_type_itxt:
            case png_type_ztxt: text_chunk(in, c, chunk_bytes, data); break;
            case png_type_exif: audit_tiff(in, data, "PNG eXIf"); break;
            default: time_chunk(in, chunk_bytes, data); break;
        }
    }
    if (end >= src.size()) return;
    // With IEND at 900 in a 1000-byte file, the trailer is 100 bytes at offset 900. Without IEND,
    // the walk stopped early and the rest is reported as unreadable.
    if (iend) {
        ctx.add_at(audit_category::image, "trailer", "data after IEND", size_text(src.size() - end),
                   end, src.size() - end);
    } else {
        ctx.add_at(audit_category::text, "PNG", "chunks",
                   "unreadable: a chunk runs past the end of the file", end, src.size() - end,
                   true);
    }
}

}  // namespace photometa::audit
