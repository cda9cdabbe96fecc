// The audit of EXIF data: in every directory the reader's-eye walk reaches,
// the tags that locate, identify or date, every tag of each GPS directory,
// and the embedded JPEGs (thumbnails), audited as JPEGs in their own right.
#include <algorithm>
#include <array>
#include <cstdio>

#include "audit/internal.h"
#include "tiff/exif_walk.h"
#include "tiff/maker_notes.h"
#include "util/utf8.h"

namespace photometa::audit {
namespace {

inline constexpr std::uint16_t tag_image_description = 0x010E;
inline constexpr std::uint16_t tag_artist = 0x013B;
inline constexpr std::uint16_t tag_host_computer = 0x013C;
inline constexpr std::uint16_t tag_copyright = 0x8298;
// The five XP tags are consecutive numbers, which is_xp_tag relies on.
inline constexpr std::uint16_t tag_xp_title = 0x9C9B;
inline constexpr std::uint16_t tag_xp_comment = 0x9C9C;
inline constexpr std::uint16_t tag_xp_author = 0x9C9D;
inline constexpr std::uint16_t tag_xp_keywords = 0x9C9E;
inline constexpr std::uint16_t tag_xp_subject = 0x9C9F;
inline constexpr std::uint16_t tag_date_time_original = 0x9003;
inline constexpr std::uint16_t tag_date_time_digitized = 0x9004;
inline constexpr std::uint16_t tag_offset_time = 0x9010;
inline constexpr std::uint16_t tag_offset_time_original = 0x9011;
inline constexpr std::uint16_t tag_offset_time_digitized = 0x9012;
inline constexpr std::uint16_t tag_user_comment = 0x9286;
inline constexpr std::uint16_t tag_image_unique_id = 0xA420;
inline constexpr std::uint16_t tag_lens_make = 0xA433;
inline constexpr std::uint16_t tag_lens_model = 0xA434;

// Ties a tag to the category and the name it is reported under; a tag without a row gets no
// finding from this table.
struct known_tag {
    std::uint16_t tag;
    audit_category category;
    const char* name;
};

// What a directory other than GPS may tell: readers show these tags wherever
// they stand, so every directory is read for all of them.
constexpr std::array known_tags{
    known_tag{tag_image_description, audit_category::text, "ImageDescription"},
    known_tag{tag_make, audit_category::device, "Make"},
    known_tag{tag_model, audit_category::device, "Model"},
    known_tag{tag_software, audit_category::device, "Software"},
    known_tag{tag_datetime, audit_category::time, "ModifyDate"},
    known_tag{tag_artist, audit_category::device, "Artist"},
    known_tag{tag_host_computer, audit_category::device, "HostComputer"},
    known_tag{tag_copyright, audit_category::device, "Copyright"},
    known_tag{tag_xp_title, audit_category::text, "XPTitle"},
    known_tag{tag_xp_comment, audit_category::text, "XPComment"},
    known_tag{tag_xp_author, audit_category::device, "XPAuthor"},
    known_tag{tag_xp_keywords, audit_category::text, "XPKeywords"},
    known_tag{tag_xp_subject, audit_category::text, "XPSubject"},
    known_tag{tag_date_time_original, audit_category::time, "DateTimeOriginal"},
    known_tag{tag_date_time_digitized, audit_category::time, "CreateDate"},
    known_tag{tag_offset_time, audit_category::time, "OffsetTime"},
    known_tag{tag_offset_time_original, audit_category::time, "OffsetTimeOriginal"},
    known_tag{tag_offset_time_digitized, audit_category::time, "OffsetTimeDigitized"},
    known_tag{tag_maker_note, audit_category::device, "MakerNote"},
    known_tag{tag_user_comment, audit_category::text, "UserComment"},
    known_tag{tag_image_unique_id, audit_category::device, "ImageUniqueID"},
    known_tag{tag_camera_owner_name, audit_category::device, "OwnerName"},
    known_tag{tag_body_serial_number, audit_category::device, "SerialNumber"},
    known_tag{tag_lens_make, audit_category::device, "LensMake"},
    known_tag{tag_lens_model, audit_category::device, "LensModel"},
    known_tag{tag_lens_serial_number, audit_category::device, "LensSerialNumber"},
};

// A range test, valid as long as XPTitle stays the lowest and XPSubject the highest of the XP
// tags.
bool is_xp_tag(std::uint16_t tag) noexcept {
    return tag >= tag_xp_title && tag <= tag_xp_subject;
}

// Windows' XP texts: UTF-16 little-endian whatever the TIFF's byte order,
// as UTF-8 up to the first NUL (unpaired surrogates as U+FFFD).
std::string utf16le_text(const std::uint8_t* p, std::uint64_t n) {
    std::string utf8;
    // Needs two bytes for each unit, so an odd last byte is dropped. The length test runs before a
    // character is added, so the text may pass max_value_bytes by one character, and a huge value
    // is not converted to its end.
    for (std::uint64_t i = 0; i + 1 < n && utf8.size() <= max_value_bytes;) {
        std::uint32_t c = read16(p + i, false);
        i += 2;
        if (c == 0) break;
        // A high surrogate counts as half of a pair only if a whole unit follows and is a low
        // surrogate.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && read16(p + i, false) >= 0xDC00 &&
            read16(p + i, false) <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (read16(p + i, false) - 0xDC00u);
            i += 2;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Only the lone half is replaced; the unit after it has not been consumed and is read
            // on its own in the next round.
            c = 0xFFFD;
        }
        append_utf8(utf8, c);
    }
    const auto bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    return display_text(bytes, utf8.size(), false);
}

// GPS tags 0 to 31, by number.
constexpr std::array<const char*, 32> gps_names{
    "GPSVersionID",       "GPSLatitudeRef",
    "GPSLatitude",        "GPSLongitudeRef",
    "GPSLongitude",       "GPSAltitudeRef",
    "GPSAltitude",        "GPSTimeStamp",
    "GPSSatellites",      "GPSStatus",
    "GPSMeasureMode",     "GPSDOP",
    "GPSSpeedRef",        "GPSSpeed",
    "GPSTrackRef",        "GPSTrack",
    "GPSImgDirectionRef", "GPSImgDirection",
    "GPSMapDatum",        "GPSDestLatitudeRef",
    "GPSDestLatitude",    "GPSDestLongitudeRef",
    "GPSDestLongitude",   "GPSDestBearingRef",
    "GPSDestBearing",     "GPSDestDistanceRef",
    "GPSDestDistance",    "GPSProcessingMethod",
    "GPSAreaInformation", "GPSDateStamp",
    "GPSDifferential",    "GPSHPositioningError",
};

// Six characters and the NUL, which the buffer of eight holds.
std::string hex16(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v));
    return buf;
}

// One audit of one block of TIFF data. run() drives it: it reports each directory's entries, then
// pointers that lead nowhere, then the embedded JPEGs. The methods are const and share nothing but
// these three members. The context is held by reference and the source as a view, so the struct
// must not outlive either.
struct tiff_audit {
    const context& ctx;
    tiff_view t;
    std::string_view source;

    // "EXIF" and "GPS" give "EXIF GPS".
    [[nodiscard]] std::string src(std::string_view dir) const {
        return std::string(source) + " " + std::string(dir);
    }

    // The value's bytes, or nullptr when they lie outside the TIFF data.
    [[nodiscard]] const std::uint8_t* value_bytes(const ifd_entry& e, std::uint64_t size) const {
        // TIFF keeps a value of up to four bytes in the entry itself; for a longer one the field
        // is an offset from the start of the TIFF data.
        if (size <= 4) return e.value_field();
        return t.bytes.contains(e.value, size) ? t.bytes.at(e.value) : nullptr;
    }

    // A short rendering: texts as text, a few numbers as numbers, anything
    // longer as its size.
    [[nodiscard]] std::string render(const ifd_entry& e, bool& outside) const {
        outside = false;
        // Held in 64 bits so that the product with a 32-bit count cannot wrap and slip past the
        // bounds test.
        const std::uint64_t unit = exif_type_size(e.type);
        const std::uint64_t size = unit * e.count;
        const std::uint8_t* p = value_bytes(e, size);
        // An unknown type has no size, so nothing of its value can be read; its number is reported
        // instead.
        if (unit == 0) return "type " + std::to_string(e.type);
        if (p == nullptr) {
            outside = true;
            return {};
        }
        // Must come before the switch, which would show these byte arrays as dotted numbers or as
        // a size.
        if (is_xp_tag(e.tag) && (e.type == type_byte || e.type == type_undefined))
            return utf16le_text(p, size);
        const bool be = t.big_endian;
        std::string out;
        const auto sep = [&] {
            if (!out.empty()) out += ' ';
        };
        switch (e.type) {
            case type_ascii: return display_text(p, size);
            case type_byte:
            case type_undefined:
                if (e.count > 8) return size_text(size);
                for (std::uint32_t i = 0; i < e.count; ++i) {
                    if (i != 0) out += '.';
                    out += std::to_string(p[i]);
                }
                return out;
            case type_short:
            case type_long:
                if (e.count > 4) return size_text(size);
                for (std::uint32_t i = 0; i < e.count; ++i) {
                    sep();
                    // The steps of 2 and 4 bytes match the type's size, and the order is that of
                    // the TIFF header.
                    out += std::to_string(e.type == type_short ? read16(p + 2 * i, be)
                                                               : read32(p + 4 * i, be));
                }
                return out;
            case type_rational:
            case type_srational:
                // Eight bytes each, numerator first: a latitude of 48/1, 51/1, 2952/100 gives "48
                // 51 29.52".
                if (e.count > 4) return size_text(size);
                for (std::uint32_t i = 0; i < e.count; ++i) {
                    sep();
                    const std::uint32_t n = read32(p + 8 * i, be), d = read32(p + 8 * i + 4, be);
                    char buf[48];
                    // The same 32 bits read as signed: 0xFFFFFFFF over 2 is -1/2 and prints as
                    // -0.5.
                    if (e.type == type_srational) {
                        const auto sn = static_cast<std::int32_t>(n);
                        const auto sd = static_cast<std::int32_t>(d);
                        // A zero denominator is shown as 0 and never divided by. The division is
                        // done in double, so the lowest integer over -1 cannot overflow.
                        std::snprintf(buf, sizeof buf, "%.10g",
                                      sd == 0 ? 0.0 : static_cast<double>(sn) / sd);
                    } else {
                        std::snprintf(buf, sizeof buf, "%.10g",
                                      d == 0 ? 0.0 : static_cast<double>(n) / d);
                    }
                    out += buf;
                }
                return out;
            // Types that have a size but no rendering here are reported by that size.
            default: return size_text(size);
        }
    }

    // Both outcomes point at the entry, not at its value, so a finding has a place in the data
    // even when the value lies outside it.
    void finding(audit_category category, std::string_view dir, std::string name,
                 const ifd_entry& e, bool size_only) const {
        const std::uint64_t size = exif_type_size(e.type) * e.count;
        bool outside = false;
        std::string value = size_only ? size_text(size) : render(e, outside);
        // render() sets `outside` itself; with size_only it is not called, so the bounds are
        // tested here.
        if (size_only && size > 4 && !t.bytes.contains(e.value, size)) outside = true;
        if (outside) {
            ctx.unreadable(category, src(dir), std::move(name), "value outside the EXIF data",
                           e.raw, entry_size);
        } else {
            ctx.add(category, src(dir), std::move(name), std::move(value), e.raw, entry_size);
        }
    }

    // How readers name a directory: by the role it was reached in first of
    // GPS, IFD0, Exif, Interop, then its place in IFD0's chain; anything
    // else was reached through SubIFDs.
    static std::string dir_name(const walked_ifd& d) {
        // The roles are bits and several may be set. GPS comes first, in step with directory(),
        // which treats a directory with that bit as GPS whatever else it is.
        if ((d.roles & role_gps) != 0) return "GPS";
        if ((d.roles & role_ifd0) != 0) return "IFD0";
        if ((d.roles & role_exif) != 0) return "ExifIFD";
        if ((d.roles & role_interop) != 0) return "InteropIFD";
        if (d.chain_index > 0) return "IFD" + std::to_string(d.chain_index);
        return "SubIFD";
    }

    // An XMP packet, IPTC datasets or Photoshop resources a directory holds,
    // audited as they are when they stand in the file, their sources
    // prefixed with the directory's ("EXIF IFD0 XMP").
    void embedded_block(const ifd_entry& e, std::string_view dir, int depth) const {
        // A copy, so the longer prefix applies to this block's findings and not to those that
        // follow in the directory.
        context inner = ctx;
        inner.prefix += src(dir) + " ";
        const std::string_view kind = embedded_block_kind(e.tag);
        // Written with its namespace because the method of the same name hides the type here.
        const photometa::embedded_block where = embedded_block_bytes(t, e);
        if (where.length == 0) return;
        const std::uint8_t* p = t.bytes.at(where.offset);
        // Bounds how deep blocks may nest: Photoshop resources are audited one level deeper. What
        // is left unread counts as location, since it might hold a place.
        if (depth >= max_embedded_depth) {
            inner.unreadable(audit_category::location, kind, "block",
                             "embedded too deep to be read", p, where.length);
            return;
        }
        const byte_view block{p, where.length};
        if (e.tag == tag_xmp_packet) {
            audit_xmp(inner, block, kind, "packet", p, where.length);
        } else if (e.tag == tag_iptc_block) {
            audit_iptc(inner, block);
        } else {
            audit_photoshop(inner, block, depth + 1);
        }
    }

    // The fields of a maker note that readers show as a place.
    void maker_note_location(const ifd_entry& e, std::string_view dir) const {
        // The camera's make from IFD0 is passed along with the note, whichever directory the note
        // stands in.
        for (const maker_note_place& place : maker_note_places(t, e, ifd0_make(t))) {
            const byte_view v = t.bytes.sub(place.offset, place.length);
            // Points at the place's own bytes inside the note, whereas finding() points at the
            // entry.
            ctx.add(audit_category::location, src(dir) + " MakerNote", place.name,
                    display_text(v.data, v.size), v.data, v.size);
        }
    }

    // `walked_jpeg`: whether the walk found a JPEG this directory names.
    void directory(const walked_ifd& d, bool walked_jpeg, std::string_view name, int depth) const {
        // Reports the entries of one directory: in a GPS directory each tag, elsewhere the known
        // tags, embedded blocks and maker note places. It then lists a thumbnail the walk did not
        // take up as a JPEG.
        const ifd_table table = d.table(t);
        const bool gps = (d.roles & role_gps) != 0;
        // Gathered during the loop and used after it, since the two tags need each other; if one
        // is repeated, the last entry counts.
        std::optional<ifd_entry> offset, length;
        for (std::uint32_t i = 0; i < table.count; ++i) {
            const ifd_entry e = table.entry(i);
            if (e.tag == tag_jpeg_offset) offset = e;
            if (e.tag == tag_jpeg_length) length = e;
            if (gps) {
                // The names are indexed by tag number, so the size test guards the lookup: tag 32
                // becomes "GPS tag 0x0020".
                const std::string tag =
                    e.tag < gps_names.size() ? gps_names[e.tag] : "GPS tag " + hex16(e.tag);
                finding(audit_category::location, name, tag, e, false);
                // In a GPS directory nothing else applies: each tag has already been reported as
                // location.
                continue;
            }
            for (const known_tag& k : known_tags) {
                // A maker note is reported by size alone; the places found inside it follow from
                // maker_note_location.
                if (k.tag == e.tag) finding(k.category, name, k.name, e, e.tag == tag_maker_note);
            }
            // In addition to the table above, as the block's contents bring findings of their own.
            if (is_embedded_block_tag(e.tag)) embedded_block(e, name, depth);
            if (e.tag == tag_maker_note) maker_note_location(e, name);
        }
        // A thumbnail that is not a JPEG is not walked, but readers still
        // give its bytes.
        if (gps || walked_jpeg || !offset || !length) return;
        // Read by the entry's type, since a SHORT fills just part of the four-byte field.
        const std::uint32_t off = ifd_entry_value(offset->raw, t.big_endian, offset->type);
        const std::uint32_t len = ifd_entry_value(length->raw, t.big_endian, length->type);
        if (!t.bytes.contains(off, len)) {
            ctx.unreadable(audit_category::image, src(name), "thumbnail", "outside the EXIF data",
                           offset->raw, entry_size);
            return;
        }
        // An empty thumbnail has no bytes to point at, so the offset's entry is marked instead.
        ctx.add(audit_category::image, src(name), "thumbnail", size_text(len),
                len == 0 ? offset->raw : t.bytes.at(off), len == 0 ? entry_size : len);
    }

    // Pointers to directories the walk could not read: a GPS pointer among
    // them may still hold a position for a reader more lenient still.
    void broken_pointers(const std::vector<std::uint32_t>& walked_offsets, const walked_ifd& d,
                         std::string_view name) const {
        // Covers the GPS and Exif pointers of one directory. The binary search requires
        // walked_offsets in ascending order, which run() sees to.
        const ifd_table table = d.table(t);
        for (std::uint32_t i = 0; i < table.count; ++i) {
            const ifd_entry e = table.entry(i);
            const bool gps = e.tag == tag_gps_ifd;
            if (!gps && e.tag != tag_exif_ifd) continue;
            // A pointer whose target was walked needs no report: that directory has had its own
            // findings.
            if (std::binary_search(walked_offsets.begin(), walked_offsets.end(), e.value)) continue;
            ctx.unreadable(gps ? audit_category::location : audit_category::device,
                           src(gps ? "GPS" : "ExifIFD"), "directory",
                           "outside the EXIF data (named in " + std::string(name) + ")", e.raw,
                           entry_size);
        }
    }

    void run(const exif_walk_result& w, int depth) const {
        // Without a single directory there is nothing to name or index, so the whole data is
        // marked as unread.
        if (w.directories.empty()) {
            ctx.unreadable(audit_category::device, src("IFD0"), "directory",
                           "outside the EXIF data", t.bytes.data, t.bytes.size);
            return;
        }
        // One flag for each directory, in the same order; the JPEGs name their directory by index
        // into it, and at() throws on an index out of range.
        std::vector<char> names_jpeg(w.directories.size(), 0);
        for (const walked_jpeg& j : w.jpegs) names_jpeg.at(j.named_by) = 1;
        std::vector<std::string> names;
        // The names run parallel to the directories and are kept, as both the pointer pass and the
        // JPEG pass look them up by index.
        names.reserve(w.directories.size());
        for (std::uint32_t i = 0; i < w.directories.size(); ++i) {
            names.push_back(dir_name(w.directories[i]));
            directory(w.directories[i], names_jpeg[i] != 0, names.back(), depth);
        }
        // A separate list is sorted because the directories themselves must keep their order for
        // the indexes in `names` and `named_by`.
        std::vector<std::uint32_t> offsets;
        offsets.reserve(w.directories.size());
        for (const walked_ifd& d : w.directories) offsets.push_back(d.offset);
        std::sort(offsets.begin(), offsets.end());
        // A second pass, since a pointer can be judged only when the offsets of all the walked
        // directories are known.
        for (std::size_t i = 0; i < w.directories.size(); ++i)
            broken_pointers(offsets, w.directories[i], names[i]);
        // Counted as location because the entries left unread might include a GPS pointer.
        if (w.over_budget) {
            ctx.unreadable(audit_category::location, source, "directories",
                           "more entries than the data can hold, the rest not read", t.bytes.data,
                           t.bytes.size);
        }
        // Each JPEG is listed and read as a JPEG, those at one offset once.
        // Embedded JPEGs lie inside the data, so a file's thumbnail and
        // preview read less than twice its size; past that (many overlapping
        // JPEGs, which only a hostile file names) the rest is not read, and
        // what it might hold counts as location.
        std::vector<const walked_jpeg*> by_offset;
        by_offset.reserve(w.jpegs.size());
        for (const walked_jpeg& j : w.jpegs) by_offset.push_back(&j);
        // At one offset the longest comes first, and that is the one read: of lengths 50 and 80 at
        // offset 100, the 80 bytes are audited and the 50 are only listed. The sort is stable, so
        // exact duplicates keep the walk's order.
        std::stable_sort(
            by_offset.begin(), by_offset.end(), [](const walked_jpeg* a, const walked_jpeg* b) {
                return a->offset != b->offset ? a->offset < b->offset : a->length > b->length;
            });
        // With 1000 bytes of data the budget is 2000: three JPEGs of 900 bytes at offsets 10, 20
        // and 30 would come to 2700, so the third is not read.
        const std::uint64_t budget = 2 * t.bytes.size;
        std::uint64_t spent = 0;
        const walked_jpeg* last = nullptr;
        bool over = false;
        for (const walked_jpeg* j : by_offset) {
            const std::string& named = names.at(j->named_by);
            const byte_view jpeg = t.bytes.sub(j->offset, j->length);
            // Listed before any test below, so a JPEG that is skipped or too deep still appears as
            // a thumbnail.
            ctx.add(audit_category::image, src(named), "thumbnail", size_text(j->length), jpeg.data,
                    jpeg.size);
            // Once the budget is passed, one finding has said so and the rest are listed without
            // repeating it.
            if (over || (last != nullptr && last->offset == j->offset)) continue;
            // Set before the limits are tested, so another JPEG at this offset does not bring a
            // second report of the same trouble.
            last = j;
            if (depth >= max_embedded_depth || spent + j->length > budget) {
                // Worked out again to tell the two reasons apart. When depth alone stopped it,
                // `over` stays false and the next offset gets its own report.
                over = spent + j->length > budget;
                ctx.unreadable(audit_category::location, src(named), "thumbnail",
                               over ? "more embedded images than the data holds, the rest not read"
                                    : "embedded too deep to be read",
                               jpeg.data, jpeg.size);
                continue;
            }
            spent += j->length;
            // The added level is what makes a JPEG within a JPEG's EXIF data come to an end at
            // max_embedded_depth.
            audit_embedded_jpeg(ctx, jpeg, "thumbnail ", depth + 1);
        }
    }
};

}  // namespace

// Walks the data first and audits the result, so the findings rest on the directories the walk
// reached. Without a TIFF header there are no directories to speak of, and the whole block becomes
// one unreadable finding.
void audit_tiff(const context& ctx, byte_view tiff, std::string_view source, int depth) {
    const exif_walk_result w = walk_exif(tiff);
    if (!w.has_header) {
        ctx.unreadable(audit_category::device, source, "TIFF header", "not a TIFF header",
                       tiff.data, tiff.size);
        return;
    }
    // The temporary lives until run() returns, and `w` and the caller's context outlast it, so its
    // reference and view stay valid.
    tiff_audit{ctx, w.tiff, source}.run(w, depth);
}

}  // namespace photometa::audit
