// A builder of HEIF containers for the tests and the fuzz seeds: a ftyp, a
// meta box with items, locations and their data, and an mdat.
#ifndef PHOTOMETA_TEST_HEIF_BUILDER_H
#define PHOTOMETA_TEST_HEIF_BUILDER_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test::heif {

using bytes = std::vector<std::uint8_t>;

// Fills the result from its last byte back: be(0x0102, 4) puts 0x02 at index 3 and 0x01 at index
// 2, giving 00 00 01 02. Bytes of v above the lowest n are dropped, and n = 0 yields nothing,
// which is how iloc() leaves out a field of size 0. n must not exceed 8, or the shift would pass
// the width of v.
inline bytes be(std::uint64_t v, unsigned n) {
    bytes out(n);
    for (unsigned i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}
inline void append(bytes& to, const bytes& b) {
    to.insert(to.end(), b.begin(), b.end());
}
inline void append(bytes& to, std::string_view s) {
    to.insert(to.end(), s.begin(), s.end());
}

// The size counts the header too: 8 bytes, or 16 in the large form, where the 32-bit size is the
// marker 1 and the real size follows the type in 8 bytes. The sums hold only for a type of four
// characters.
inline bytes box(std::string_view type, const bytes& payload, bool large_size = false) {
    bytes out;
    if (large_size) {
        append(out, be(1, 4));
        append(out, type);
        append(out, be(16 + payload.size(), 8));
    } else {
        append(out, be(8 + payload.size(), 4));
        append(out, type);
    }
    append(out, payload);
    return out;
}
inline bytes full_box(std::string_view type, std::uint8_t version, const bytes& payload) {
    // The version byte and three zero flag bytes go in front of the payload, so box() counts them
    // in the size.
    bytes p{version, 0, 0, 0};
    append(p, payload);
    return box(type, p);
}

struct item_desc {
    std::uint32_t id;
    std::string type;  // "Exif", "hvc1", "mime", ...
    std::string content_type = {};
    std::string content_encoding = {};
    std::uint16_t protection = 0;
    std::uint8_t version = 2;  // 3 for 32-bit ids
};

struct extent_desc {
    std::uint64_t offset;  // in the mdat payload (method 0) or idat (method 1)
    std::uint64_t length;
    std::uint64_t index = 0;
};

struct location_desc {
    std::uint32_t id;
    std::vector<extent_desc> extents;
    std::uint8_t method = 0;
    std::uint64_t base = 0;
    std::uint16_t data_reference = 0;
};

struct iloc_form {
    // From version 1 on, each location has a method field; from version 2 on, ids and the item
    // count take 4 bytes instead of 2.
    std::uint8_t version = 1;
    unsigned offset_size = 4, length_size = 4, base_size = 0, index_size = 0;
};

struct spec {
    std::string major = "heic";
    std::vector<std::string> compatible = {"mif1", "heic"};
    std::vector<item_desc> items;
    std::vector<location_desc> locations;
    iloc_form form;
    bytes mdat;
    std::optional<bytes> idat;
    bytes extra_meta;       // further boxes inside meta (iref, ...)
    bytes extra_top;        // further top-level boxes after mdat
    bool absolute = false;  // method 0 offsets are file offsets as given
    bool large_mdat = false;
    bool mdat_to_end = false;  // mdat stored with size 0
    bool with_primary = true;  // a pitm naming the first item
};

inline bytes infe(const item_desc& d) {
    bytes p;
    append(p, be(d.id, d.version == 3 ? 4 : 2));
    append(p, be(d.protection, 2));
    if (d.version < 2) {  // no item type: the content type says what it holds
        p.push_back(0);
        append(p, d.content_type);
        p.push_back(0);
        return full_box("infe", d.version, p);
    }
    append(p, d.type);
    p.push_back(0);  // empty name
    if (d.type == "mime") {
        append(p, d.content_type);
        p.push_back(0);
        if (!d.content_encoding.empty()) {
            append(p, d.content_encoding);
            p.push_back(0);
        }
    }
    return full_box("infe", d.version, p);
}

inline bytes iloc(const spec& s, std::uint64_t mdat_base) {
    const iloc_form& f = s.form;
    bytes p;
    // Each size takes half a byte: offset and length sizes of 4 and 4 give 0x44.
    p.push_back(static_cast<std::uint8_t>(f.offset_size << 4 | f.length_size));
    p.push_back(static_cast<std::uint8_t>(f.base_size << 4 | (f.version >= 1 ? f.index_size : 0)));
    append(p, be(s.locations.size(), f.version < 2 ? 2 : 4));
    for (const location_desc& l : s.locations) {
        append(p, be(l.id, f.version < 2 ? 2 : 4));
        if (f.version >= 1) append(p, be(l.method, 2));
        append(p, be(l.data_reference, 2));
        // Only method 0 counts from the mdat, so other methods keep their offsets as given. With
        // the mdat payload at 300, an offset of 16 is written as 316 when there is no base field,
        // or as base 300 and offset 16 when there is one.
        const bool shift = l.method == 0 && !s.absolute;
        // The mdat's position goes into the base when there is one, else each offset.
        const std::uint64_t base = l.base + (shift && f.base_size > 0 ? mdat_base : 0);
        append(p, be(base, f.base_size));
        append(p, be(l.extents.size(), 2));
        for (const extent_desc& x : l.extents) {
            if (f.version >= 1 && f.index_size > 0) append(p, be(x.index, f.index_size));
            append(p, be(x.offset + (shift && f.base_size == 0 ? mdat_base : 0), f.offset_size));
            append(p, be(x.length, f.length_size));
        }
    }
    return full_box("iloc", f.version, p);
}

inline bytes file(const spec& s) {
    bytes ftyp_payload;
    append(ftyp_payload, s.major);
    append(ftyp_payload, be(0, 4));
    for (const std::string& b : s.compatible) append(ftyp_payload, b);
    const bytes ftyp = box("ftyp", ftyp_payload);
    const auto meta_for = [&](std::uint64_t mdat_base) {
        bytes m;
        bytes hdlr = be(0, 4);
        append(hdlr, "pict");
        append(hdlr, bytes(13, 0));
        append(m, full_box("hdlr", 0, hdlr));
        if (s.with_primary && !s.items.empty()) {
            const std::uint32_t id = s.items.front().id;
            append(m, full_box("pitm", id > 0xFFFF ? 1 : 0, be(id, id > 0xFFFF ? 4 : 2)));
        }
        bytes items = be(s.items.size(), 2);
        for (const item_desc& d : s.items) append(items, infe(d));
        append(m, full_box("iinf", 0, items));
        append(m, iloc(s, mdat_base));
        if (s.idat) append(m, box("idat", *s.idat));
        append(m, s.extra_meta);
        return full_box("meta", 0, m);
    };
    const std::uint64_t header = s.large_mdat ? 16 : 8;
    const std::uint64_t base = ftyp.size() + meta_for(0).size() + header;
    bytes out = ftyp;
    append(out, meta_for(base));
    bytes mdat = box("mdat", s.mdat, s.large_mdat);
    if (s.mdat_to_end) mdat[0] = mdat[1] = mdat[2] = mdat[3] = 0;
    append(out, mdat);
    append(out, s.extra_top);
    return out;
}

// Where the mdat payload of file(s) begins.
inline std::uint64_t mdat_start(const spec& s) {
    const bytes f = file(s);
    // Counts back from the end, which works for either size of mdat header.
    return f.size() - s.extra_top.size() - s.mdat.size();
}

// An iref with one reference of `type` per (from, to).
inline bytes iref(std::string_view type,
                  const std::vector<std::pair<std::uint16_t, std::uint16_t>>& refs) {
    bytes p;
    for (const auto& [from, to] : refs) {
        // Each reference is 6 bytes: a 16-bit source id, a count of 1 and a 16-bit target id,
        // matching version 0 of the iref box.
        bytes r = be(from, 2);
        append(r, be(1, 2));
        append(r, be(to, 2));
        append(p, box(type, r));
    }
    return full_box("iref", 0, p);
}

// An Exif item's bytes: the offset to the TIFF header, then the TIFF data.
inline bytes exif_item(const bytes& tiff, bool with_identifier = false) {
    // The offset counts from the end of its own 4-byte field, so the 6 identifier bytes make it 6.
    // The explicit length below keeps the two zero bytes that a plain C string would lose.
    bytes out = be(with_identifier ? 6 : 0, 4);
    if (with_identifier) append(out, std::string_view{"Exif\0\0", 6});
    append(out, tiff);
    return out;
}

}  // namespace test::heif

#endif  // PHOTOMETA_TEST_HEIF_BUILDER_H
