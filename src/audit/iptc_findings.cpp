// The audit of Photoshop image resources (APP13) and of the IPTC-IIM
// datasets they carry: locations, names, dates, and the thumbnails.
#include <array>

#include "audit/internal.h"

namespace photometa::audit {
namespace {

inline constexpr std::uint16_t resource_iptc = 0x0404;
inline constexpr std::uint16_t resource_thumbnail_old = 0x0409;
inline constexpr std::uint16_t resource_thumbnail = 0x040C;
inline constexpr std::uint16_t resource_exif = 0x0422;
inline constexpr std::uint16_t resource_exif_more = 0x0423;
inline constexpr std::uint16_t resource_xmp = 0x0424;

// The walk uses these three on each dataset header: the byte that opens it, the one record whose
// datasets are reported, and the bit of the two-byte length field that marks a longer length form.
inline constexpr std::uint8_t iim_tag_marker = 0x1C;
inline constexpr std::uint8_t iim_application_record = 2;
inline constexpr std::uint16_t iim_extended_length = 0x8000;

// Maps a dataset number to the category and name its finding gets. The number counts only within
// the application record, since the same number in another record is not looked up.
struct dataset_rule {
    std::uint8_t number;
    audit_category category;
    const char* name;
};

// Datasets of the application record.
constexpr std::array datasets{
    dataset_rule{5, audit_category::text, "ObjectName"},
    dataset_rule{25, audit_category::text, "Keywords"},
    dataset_rule{26, audit_category::location, "ContentLocationCode"},
    dataset_rule{27, audit_category::location, "ContentLocationName"},
    dataset_rule{55, audit_category::time, "DateCreated"},
    dataset_rule{60, audit_category::time, "TimeCreated"},
    dataset_rule{62, audit_category::time, "DigitalCreationDate"},
    dataset_rule{63, audit_category::time, "DigitalCreationTime"},
    dataset_rule{65, audit_category::device, "OriginatingProgram"},
    dataset_rule{80, audit_category::device, "By-line"},
    dataset_rule{85, audit_category::device, "By-lineTitle"},
    dataset_rule{90, audit_category::location, "City"},
    dataset_rule{92, audit_category::location, "Sub-location"},
    dataset_rule{95, audit_category::location, "Province-State"},
    dataset_rule{100, audit_category::location, "Country-PrimaryLocationCode"},
    dataset_rule{101, audit_category::location, "Country-PrimaryLocationName"},
    dataset_rule{105, audit_category::text, "Headline"},
    dataset_rule{110, audit_category::device, "Credit"},
    dataset_rule{115, audit_category::device, "Source"},
    dataset_rule{116, audit_category::device, "CopyrightNotice"},
    dataset_rule{118, audit_category::device, "Contact"},
    dataset_rule{120, audit_category::text, "Caption-Abstract"},
    dataset_rule{122, audit_category::device, "Writer-Editor"},
};

// Which of the signatures matched makes no difference: the resource is read the same way after
// each of them.
bool is_resource_signature(byte_view r, std::uint64_t at) noexcept {
    for (const std::string_view sig : {"8BIM", "MeSa", "PHUT", "AgHg", "DCSR"}) {
        if (r.equals(at, sig)) return true;
    }
    return false;
}

}  // namespace

// Reads datasets one after another. Each length leads to the next tag, so after a bad one the walk
// cannot find its place again: it reports the rest as unreadable location data, because a city may
// lie there, and keeps the findings already made. `iim` must lie within `ctx.file`, as findings
// are placed by pointer.
void audit_iptc(const context& ctx, byte_view iim) {
    std::uint64_t at = 0;
    while (at < iim.size) {
        // Some writers pad the block with NULs.
        if (iim.data[at] == 0) {
            ++at;
            continue;
        }
        // Five bytes hold the marker, record, number and two-byte length, so the reads below need
        // this check first. A tag cut short at the end is reported here too.
        if (iim.data[at] != iim_tag_marker || !iim.contains(at, 5)) {
            ctx.unreadable(audit_category::location, "IPTC", "datasets",
                           "no dataset tag at byte " + std::to_string(at), iim.at(at),
                           iim.size - at);
            return;
        }
        const std::uint8_t record = iim.data[at + 1];
        const std::uint8_t number = iim.data[at + 2];
        std::uint64_t size = iim.u16(at + 3, true);
        std::uint64_t data_at = at + 5;
        if ((size & iim_extended_length) != 0) {
            // The low bits give how many bytes the length itself takes.
            const std::uint64_t bytes = size & ~std::uint64_t{iim_extended_length};
            // At most four length bytes keep `size` within 32 bits, so the sums with 64-bit
            // offsets cannot wrap. For example, a length field of 0x8004 followed by 00 01 00 00
            // gives 65536 bytes of data, starting 9 bytes after the tag.
            if (bytes == 0 || bytes > 4 || !iim.contains(data_at, bytes)) {
                ctx.unreadable(audit_category::location, "IPTC", "datasets", "bad length",
                               iim.at(at), iim.size - at);
                return;
            }
            size = 0;
            for (std::uint64_t i = 0; i < bytes; ++i) size = (size << 8) | iim.data[data_at + i];
            data_at += bytes;
        }
        if (!iim.contains(data_at, size)) {
            ctx.unreadable(audit_category::location, "IPTC", "datasets",
                           "a dataset runs past its block", iim.at(at), iim.size - at);
            return;
        }
        // Datasets of other records, or with numbers not in the table, give no finding, but their
        // bounds were checked above because the walk still has to step over them.
        if (record == iim_application_record) {
            for (const dataset_rule& d : datasets) {
                if (d.number != number) continue;
                // The text is read on past any NUL, so nothing behind one is hidden. The finding
                // covers the header as well: 4 bytes of data behind a plain header make 9.
                ctx.add(d.category, "IPTC", d.name, display_text(iim.at(data_at), size, false),
                        iim.at(at), data_at + size - at);
            }
        }
        at = data_at + size;
    }
}

// The resources past one that cannot be read are not read either, and may
// hold IPTC, EXIF or XMP: what stops the walk is unreadable location data.
void audit_photoshop(const context& ctx, byte_view r, int depth) {
    std::uint64_t at = 0;
    while (at < r.size) {
        // One to three bytes cannot hold a signature, so a NUL there ends the walk quietly. A
        // longer run of NULs is reported as a missing signature.
        if (r.size - at < 4 && r.data[at] == 0) return;  // padding
        // Seven bytes are the signature, the id and the name's length byte, all read below.
        if (!is_resource_signature(r, at) || !r.contains(at, 7)) {
            ctx.unreadable(audit_category::location, "Photoshop", "resources",
                           "no resource signature at byte " + std::to_string(at), r.at(at),
                           r.size - at);
            return;
        }
        const std::uint16_t id = r.u16(at + 4, true);
        // A Pascal name, padded so that length byte and name are even.
        const std::uint64_t name_len = r.u8(at + 6);
        std::uint64_t size_at = at + 6 + 1 + name_len;
        // An empty name takes 1 byte and gets 1 of padding, so the size is at `at` + 8; a 3-byte
        // name takes 4 and needs none, so it is at `at` + 10.
        if ((1 + name_len) % 2 != 0) ++size_at;
        if (!r.contains(size_at, 4)) {
            ctx.unreadable(audit_category::location, "Photoshop", "resources", "cut off", r.at(at),
                           r.size - at);
            return;
        }
        const std::uint64_t size = r.u32(size_at, true);
        const std::uint64_t data_at = size_at + 4;
        if (!r.contains(data_at, size)) {
            ctx.unreadable(audit_category::location, "Photoshop", "resource " + std::to_string(id),
                           "runs past its segment", r.at(at), r.size - at);
            return;
        }
        const byte_view data = r.sub(data_at, size);
        // A block that its own audit finds unreadable does not stop this walk, since the next
        // resource is found from `size` alone. Resources with other ids are passed over without a
        // finding.
        switch (id) {
            case resource_iptc: audit_iptc(ctx, data); break;
            case resource_thumbnail_old:
            case resource_thumbnail:
                ctx.add(audit_category::image, "Photoshop", "thumbnail", size_text(size), r.at(at),
                        data_at + size - at);
                break;
            case resource_exif:
            case resource_exif_more: audit_tiff(ctx, data, "Photoshop EXIF", depth); break;
            case resource_xmp:
                audit_xmp(ctx, data, "Photoshop XMP", "packet", r.at(at), data_at + size - at);
                break;
            default: break;
        }
        // Data of odd size is followed by a pad byte that `size` leaves out: 5 bytes of data move
        // the walk by 6. If the last pad byte is absent, `at` ends one past `r.size` and the loop
        // still stops.
        at = data_at + size + (size % 2);
    }
}

}  // namespace photometa::audit
