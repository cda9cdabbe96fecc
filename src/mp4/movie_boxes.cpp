// The walk over a movie's metadata boxes; see movie_boxes.h.
#include "mp4/movie_boxes.h"

#include <array>
#include <cstdio>

#include "heif/boxes.h"

namespace photometa::mp4 {
namespace {

using heif::fourcc;

// Real movies nest metadata four or five boxes deep.
inline constexpr int max_depth = 16;
// Real movies name tens of keys: past these, items are named by their type
// and keys are cut, so a hostile `keys` box cannot cost more than its bytes.
inline constexpr std::uint32_t max_keys = 4096;
inline constexpr std::uint64_t max_key_bytes = 256;
inline constexpr std::uint8_t copyright_sign = 0xA9;
inline constexpr std::array<std::uint8_t, 16> xmp_uuid{
    0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8, 0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

std::string type_name(std::uint32_t type) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<std::uint8_t>(type >> shift);
        if (c == copyright_sign) {
            out += "\xC2\xA9";
        } else {
            out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
        }
    }
    return out;
}

// A 16.16 fixed-point number as text.
std::string fixed_text(std::uint32_t raw) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f",
                  static_cast<double>(static_cast<std::int32_t>(raw)) / 65536.0);
    return buf;
}

struct movie_walk {
    byte_view data;
    const movie_visit& visit;
    bool malformed = false;

    void entry(movie_entry_kind kind, const std::string& path, std::string key, byte_view value,
               const heif::box& b, std::string decoded = {}) {
        movie_entry e;
        e.kind = kind;
        e.path = path;
        e.key = std::move(key);
        e.value = value;
        e.decoded = std::move(decoded);
        e.offset = b.offset;
        e.length = b.size;
        visit(e);
    }

    [[nodiscard]] byte_view payload(const heif::box& b) const noexcept {
        return data.sub(b.payload(), b.end() - b.payload());
    }

    // The first `data` box of an item or a user-data entry: its value after
    // the type and locale words.
    [[nodiscard]] std::optional<byte_view> data_value(const heif::box& b) const noexcept {
        heif::box d;
        if (heif::read_box(data, b.payload(), b.end(), false, d) != heif::box_read::ok ||
            d.type != fourcc("data") || d.end() - d.payload() < 8) {
            return std::nullopt;
        }
        return data.sub(d.payload() + 8, d.end() - d.payload() - 8);
    }

    void loci(const heif::box& b, const std::string& path) {
        heif::field_reader r{data, b.payload() + 4, b.end()};
        r.u16();  // language
        const std::string_view name = r.text();
        r.u8();  // role
        const std::uint32_t longitude = r.u32();
        const std::uint32_t latitude = r.u32();
        const std::uint32_t altitude = r.u32();
        std::string decoded;
        if (r.ok) {
            decoded =
                fixed_text(latitude) + " " + fixed_text(longitude) + " " + fixed_text(altitude);
            if (!name.empty()) decoded += " " + std::string(name);
        }
        entry(movie_entry_kind::location, path, "loci", payload(b), b, std::move(decoded));
    }

    // An entry of a user-data box: a QuickTime text ("\xA9xyz": length,
    // language, text), an item-like `data` box, XMP, or anything else.
    void user_data(const heif::box& b, const std::string& path, int depth) {
        const byte_view p = payload(b);
        if (b.type == fourcc("XMP_")) {
            entry(movie_entry_kind::xmp, path, "XMP_", p, b);
        } else if (b.type == fourcc("loci")) {
            loci(b, path);
        } else if (b.type == fourcc("meta")) {
            box_at(b, path, depth);
        } else if (const auto value = data_value(b)) {
            entry(movie_entry_kind::item, path, type_name(b.type), *value, b);
        } else if ((b.type >> 24) == copyright_sign && p.size >= 4) {
            const std::uint64_t n = std::min<std::uint64_t>(p.u16(0, true), p.size - 4);
            entry(movie_entry_kind::text, path, type_name(b.type), p.sub(4, n), b);
        } else {
            entry(movie_entry_kind::other, path, type_name(b.type), p, b);
        }
    }

    // The keys of a `keys` box, in order (items name them from 1). Past the
    // limit the walk is not whole: an item named by a key it did not take
    // (a location among them) would lose its meaning.
    [[nodiscard]] std::vector<std::string> keys(const heif::box& b) {
        std::vector<std::string> found;
        heif::field_reader r{data, b.payload() + 4, b.end()};
        const std::uint32_t count = r.u32();
        if (count > max_keys) malformed = true;
        for (std::uint32_t i = 0; i < count && i < max_keys && r.ok && !r.at_end(); ++i) {
            const std::uint64_t start = r.pos;
            const std::uint32_t size = r.u32();
            r.u32();  // namespace
            if (!r.ok || size < 8 || size > b.end() - start) break;
            const byte_view key = data.sub(r.pos, std::min<std::uint64_t>(size - 8, max_key_bytes));
            found.emplace_back(reinterpret_cast<const char*>(key.data), key.size);
            r.pos = start + size;
        }
        return found;
    }

    void items(const heif::box& list, const std::string& path, const std::vector<std::string>& k) {
        for (std::uint64_t pos = list.payload(); pos < list.end();) {
            heif::box b;
            if (heif::read_box(data, pos, list.end(), false, b) != heif::box_read::ok) {
                malformed = true;
                return;
            }
            pos = b.end();
            const std::uint32_t index = b.type;
            std::string key = index >= 1 && index <= k.size() ? k[index - 1] : type_name(b.type);
            const auto value = data_value(b);
            entry(value ? movie_entry_kind::item : movie_entry_kind::other, path, std::move(key),
                  value.value_or(payload(b)), b);
        }
    }

    // The children of [begin, end), inside the box of type `parent`.
    void children(std::uint64_t begin, std::uint64_t end, std::uint32_t parent,
                  const std::string& path, int depth) {
        std::vector<std::string> meta_keys;
        if (parent == fourcc("meta")) {
            // The keys stand beside the item list, before or after it.
            for (std::uint64_t pos = begin; pos < end;) {
                heif::box b;
                if (heif::read_box(data, pos, end, false, b) != heif::box_read::ok) break;
                if (b.type == fourcc("keys")) meta_keys = keys(b);
                pos = b.end();
            }
        }
        for (std::uint64_t pos = begin; pos < end;) {
            heif::box b;
            if (heif::read_box(data, pos, end, true, b) != heif::box_read::ok) {
                malformed = true;
                return;
            }
            pos = b.end();
            if (parent == fourcc("meta") && b.type == fourcc("ilst")) {
                items(b, path + "/ilst", meta_keys);
            } else if (parent == fourcc("udta")) {
                user_data(b, path, depth);
            } else {
                box_at(b, path, depth);
            }
        }
    }

    void box_at(const heif::box& b, const std::string& around, int depth) {
        if (depth >= max_depth) {
            malformed = true;
            return;
        }
        const std::string path =
            around.empty() ? type_name(b.type) : around + "/" + type_name(b.type);
        switch (b.type) {
            case fourcc("moov"):
            case fourcc("trak"):
            case fourcc("mdia"):
            case fourcc("udta"): children(b.payload(), b.end(), b.type, path, depth + 1); return;
            case fourcc("meta"): {
                // QuickTime's form has no version and flags: its first child follows.
                std::uint64_t first = b.payload();
                if (!data.equals(first + 4, "hdlr")) first += 4;
                children(std::min(first, b.end()), b.end(), b.type, path, depth + 1);
                return;
            }
            case fourcc("loci"): loci(b, around); return;
            case fourcc("uuid"):
                if (data.equals(b.offset + b.header - 16,
                                std::string_view(reinterpret_cast<const char*>(xmp_uuid.data()),
                                                 xmp_uuid.size()))) {
                    entry(movie_entry_kind::xmp, around, "uuid XMP", payload(b), b);
                }
                return;
            default: return;
        }
    }
};

}  // namespace

bool holds_movie_metadata(std::uint32_t type) noexcept {
    return type == fourcc("moov") || type == fourcc("udta") || type == fourcc("meta") ||
           type == fourcc("uuid");
}

bool walk_movie_box(byte_view box_bytes, const movie_visit& visit) {
    heif::box b;
    if (heif::read_box(box_bytes, 0, box_bytes.size, true, b) != heif::box_read::ok) return false;
    movie_walk walk{box_bytes, visit};
    walk.box_at(b, {}, 0);
    return !walk.malformed;
}

}  // namespace photometa::mp4
