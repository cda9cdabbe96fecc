// The audit: what each source of a JPEG, PNG, WebP or HEIF reports, malformed parts
// reported as unreadable without losing the rest, and the audit's findings
// checked against exiftool's listing of files exiftool itself wrote.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../fuzz/audit_check.h"
#include "../fuzz/whole.h"
#include "audit/audit.h"
#include "audit/internal.h"
#include "gif_jxl_builder.h"
#include "heif_builder.h"
#include "png/chunks.h"
#include "support.h"
#include "tiff/exif_walk.h"
#include "webp/riff_chunks.h"

namespace {

namespace pm = photometa;
using pm::audit_category;
using test::bytes;
using test::have;
using test::run;

// ---- helpers ------------------------------------------------------------------

std::string describe(const pm::audit_report& r) {
    // Each finding becomes one line, such as "  location | EXIF GPS | GPSAltitude | 62.5 @40+12".
    // Besides explaining failures, this text is searched by tests for the reason given with an
    // unreadable part, such as "inflates past", so the value has to stay in it unaltered.
    std::ostringstream out;
    for (const pm::audit_finding& f : r.findings) {
        out << "  " << pm::audit_category_name(f.category) << " | " << f.source << " | " << f.name
            << " | " << f.value << " @" << f.offset << "+" << f.length << "\n";
    }
    return out.str();
}

pm::audit_report audit(const bytes& data) {
    return pm::audit_bytes(pm::view_of(data));
}

// Returns the first finding in report order whose source and name both match exactly, or null. The
// pointer leads into `r`, so it must not be kept beyond the report; passing a temporary report is
// fine only within the same full expression.
const pm::audit_finding* find(const pm::audit_report& r, std::string_view source,
                              std::string_view name) {
    for (const pm::audit_finding& f : r.findings) {
        if (f.source == source && f.name == name) return &f;
    }
    return nullptr;
}

// The finding (source, name) exists with this category and value.
void expect_finding(const pm::audit_report& r, std::string_view source, std::string_view name,
                    audit_category category, std::string_view value) {
    const pm::audit_finding* f = find(r, source, name);
    // ASSERT leaves this helper, not the test that called it. A test that goes on to dereference
    // the same finding therefore has to check the pointer itself.
    ASSERT_NE(f, nullptr) << "no " << source << " / " << name << " in\n" << describe(r);
    EXPECT_EQ(f->category, category) << source << " / " << name;
    EXPECT_EQ(f->value, value) << source << " / " << name;
}

void expect_unreadable(const pm::audit_report& r, std::string_view source) {
    // One matching finding is enough, whatever its name. The source is compared whole, so "EXIF"
    // is not satisfied by an unreadable "EXIF GPS", and both the flag and the "unreadable: "
    // prefix of the value are required, which keeps the two in step.
    const bool any = std::any_of(r.findings.begin(), r.findings.end(), [&](const auto& f) {
        return f.unreadable && f.source == source && f.value.starts_with("unreadable: ");
    });
    EXPECT_TRUE(any) << "no unreadable " << source << " in\n" << describe(r);
}

bytes text(std::string_view s) {
    return test::from_text(s);
}

// Most significant byte first, as JPEG, IIM and Photoshop fields are stored. Example: be16(0x040C)
// gives 04 0C. The MPF entries use the same order because that index is built as big-endian TIFF
// data.
bytes be16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The NUL belongs to the identifier. It is appended as a character because a string made from a
// plain literal would end before it.
const std::string xmp_head = std::string("http://ns.adobe.com/xap/1.0/") + '\0';

// Wraps a body in a full packet whose innermost open element is rdf:Description. `attributes`
// lands inside that element's start tag, so it can hold properties in attribute form as well as
// further xmlns declarations. Nothing is escaped, which lets tests pass broken markup through. The
// depth and namespace tests count on the exact shape: three open elements around the body and
// seven declared prefixes (x, rdf, exif, photoshop, aux, dc, Iptc4xmpExt). Changing either number
// shifts their limits.
std::string xmp_packet(std::string_view description_body, std::string_view attributes = {}) {
    return std::string(
               "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>"
               "<x:xmpmeta xmlns:x='adobe:ns:meta/'>"
               "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
               "<rdf:Description rdf:about=''"
               " xmlns:exif='http://ns.adobe.com/exif/1.0/'"
               " xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/'"
               " xmlns:aux='http://ns.adobe.com/exif/1.0/aux/'"
               " xmlns:dc='http://purl.org/dc/elements/1.1/'"
               " xmlns:Iptc4xmpExt='http://iptc.org/std/Iptc4xmpExt/2008-02-29/' ") +
           std::string(attributes) + ">" + std::string(description_body) +
           "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

// The packet has to fit one JPEG segment, whose length field has 16 bits. Longer packets go
// through extended_piece or into a PNG chunk.
bytes xmp_segment(std::string_view packet) {
    return test::segment(0xE1, text(xmp_head + std::string(packet)));
}

// Extended XMP pieces: [offset, offset + size) of `full`.
bytes extended_piece(std::string_view guid, std::string_view full, std::size_t offset,
                     std::size_t size) {
    // After the identifier come the GUID, the length of the complete packet and this piece's
    // offset in it, then the bytes. The full length is repeated in each piece, which is what lets
    // a reader tell when pieces disagree. substr shortens a size that reaches past the end, but
    // throws for an offset beyond it.
    return test::segment(
        0xE1,
        test::concat({text(std::string("http://ns.adobe.com/xmp/extension/") + '\0'), text(guid),
                      be32(static_cast<std::uint32_t>(full.size())),
                      be32(static_cast<std::uint32_t>(offset)), text(full.substr(offset, size))}));
}

// An IIM dataset of the application record.
bytes dataset(std::uint8_t number, std::string_view value) {
    // Example: dataset(90, "Paris") gives 1C 02 5A 00 05 and the five letters, ten bytes in all.
    // The length field has 16 bits, so values have to stay below 65,536 bytes.
    return test::concat(
        {{0x1C, 0x02, number}, be16(static_cast<std::uint16_t>(value.size())), text(value)});
}

// A Photoshop image resource with an empty name.
bytes resource(std::uint16_t id, const bytes& data) {
    // The head takes twelve bytes: signature, id, the two bytes of an empty name, and the size.
    bytes out = test::concat({text("8BIM"),
                              be16(id),
                              {0x00, 0x00},
                              be32(static_cast<std::uint32_t>(data.size())),
                              data});
    // Resources start on even positions. The padding byte is not counted in the size field: 41
    // bytes of data give a resource of 12 + 41 + 1 = 54 bytes that still says 41.
    if (data.size() % 2 != 0) out.push_back(0);
    return out;
}

bytes app13(std::initializer_list<bytes> resources) {
    // The identifier stands once, before the first resource. The blocks are joined without a
    // check, so the malformed cases can pass raw bytes in place of a resource.
    bytes payload = text(std::string("Photoshop 3.0") + '\0');
    for (const bytes& r : resources) payload.insert(payload.end(), r.begin(), r.end());
    return test::segment(0xED, payload);
}

test::tiff gps_tiff() {
    // The common EXIF sample: a make in IFD0 and a GPS directory with latitude and altitude but no
    // longitude. The audit prints the rationals as numbers, so 48/1, 51/1 and 3024/100 become "48
    // 51 30.24" and 125/2 becomes "62.5"; many tests compare with the former.
    test::tiff t;
    t.ascii(pm::tag_make, "Cam");
    const int gps = t.pointer(pm::tag_gps_ifd);
    t.ascii(1, "N", gps);
    t.rationals(2, {{48, 1}, {51, 1}, {3024, 100}}, gps);
    t.rationals(6, {{125, 2}}, gps);
    return t;
}

// A JPEG of `segments` then an APP2 MPF index naming `embedded` as image 2,
// placed right after the main image's end, then `tail`.
bytes with_mpf(const bytes& embedded, const bytes& tail = {}, std::uint32_t forced_offset = 0,
               const std::vector<bytes>& segments = {}, int entries_for_it = 1) {
    bytes head = test::soi;
    for (const bytes& seg : segments) head.insert(head.end(), seg.begin(), seg.end());
    // Builds the main image for a given offset and size. It is called twice, because both numbers
    // depend on the length of the result: the first call measures, the second fills them in. That
    // works since the numbers sit in fixed four-byte fields, so their values do not change the
    // length.
    const auto make = [&](std::uint32_t offset2, std::uint32_t main_size) {
        // Each entry takes sixteen bytes. The first is the main image, whose offset is 0; the
        // embedded image follows once, or `entries_for_it` times with the same offset and size
        // when a test wants repeated entries.
        bytes entries = test::concat({be32(0x20030000), be32(main_size), be32(0), be32(0)});
        for (int i = 0; i < entries_for_it; ++i) {
            entries = test::concat({entries, be32(0x00010001),
                                    be32(static_cast<std::uint32_t>(embedded.size())),
                                    be32(offset2), be32(0)});
        }
        test::tiff t;
        t.big_endian = true;
        t.text_bytes(0xB000, "0100");
        // This value stays 2 however many entries follow, so tests with more of them depend on the
        // audit going by the length of the entry table.
        t.long_value(0xB001, 2);
        t.dirs[0].push_back(test::entry{0xB002, 7, static_cast<std::uint32_t>(entries.size()),
                                        entries, -1, std::nullopt});
        const bytes payload = test::concat({text(std::string("MPF") + '\0'), test::build(t)});
        return test::concat(
            {head, test::segment(0xE2, payload), test::scan_and_image(), test::eoi});
    };
    // Built with zeros merely for its size, which equals that of the final main image.
    const bytes probe = make(0, 0);
    // The MPF offsets count from the TIFF header: after marker, length, "MPF\0".
    const auto tiff_at = static_cast<std::uint32_t>(head.size() + 4 + 4);
    // The embedded image starts where the main one ends. With no extra segments the TIFF header
    // lies at 2 + 4 + 4 = 10, so a main image of 200 bytes gives the offset 190.
    const auto offset2 = static_cast<std::uint32_t>(probe.size() - tiff_at);
    // A `forced_offset` of 0 means that none was asked for; other values replace the right offset,
    // to point outside the file for instance.
    const bytes main = make(forced_offset != 0 ? forced_offset : offset2,
                            static_cast<std::uint32_t>(probe.size()));
    return test::concat({main, embedded, tail});
}

// The TIFF data of `t` with an IFD1 linked from IFD0 that names a 5-byte
// thumbnail appended to the data.
bytes with_thumbnail(test::tiff t) {
    // `t` is taken by value, so the directory added below does not reach the caller's copy, which
    // can still be built without a thumbnail afterwards.
    const bool big_endian = t.big_endian;
    t.dirs.emplace_back();
    const int ifd1 = static_cast<int>(t.dirs.size()) - 1;
    // Added first and with the value 0, because the thumbnail's position is known only after the
    // layout. The patch below relies on this being IFD1's first entry.
    t.raw(0x0201, pm::type_long, 1, 0, ifd1);
    t.long_value(0x0202, 5, ifd1);
    test::tiff_layout l = test::layout(t);
    // Writes a number in the byte order of the TIFF data, over bytes the layout has already
    // placed. `at` throws if a position lies outside them.
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (std::size_t i = 0; i < 4; ++i)
            l.data.at(at + i) = static_cast<std::uint8_t>(v >> (big_endian ? 24 - 8 * i : 8 * i));
    };
    const std::uint32_t ifd1_at = l.dir_offset[static_cast<std::size_t>(ifd1)];
    // A directory is a two-byte count, twelve bytes per entry and then the link to the next one.
    // With ten entries in IFD0 the link lies 122 bytes after its start; pointing it at the new
    // directory makes that one IFD1.
    put32(l.dir_offset[0] + 2 + 12 * t.dirs[0].size(), ifd1_at);
    // Skips IFD1's count and the tag, type and count of its first entry (2 + 2 + 4 = 8 bytes) to
    // reach the value field. The value is the present end of the data, so this has to run before
    // the thumbnail is appended.
    put32(ifd1_at + 2 + 8, static_cast<std::uint32_t>(l.data.size()));
    // Begins and ends like a JPEG, which is enough for the audit to report a thumbnail of "5
    // bytes"; the length given in tag 0x0202 above has to match.
    const bytes thumb{0xFF, 0xD8, 0x01, 0xFF, 0xD9};
    l.data.insert(l.data.end(), thumb.begin(), thumb.end());
    return l.data;
}

// ---- EXIF ----------------------------------------------------------------------

TEST(AuditExif, EveryGpsTagIsLocationNotOnlyThePosition) {
    test::tiff t;
    // No latitude or longitude is written at all. A gate that looked merely for a position would
    // pass this file, though altitude and date already say something of the place and visit.
    const int gps = t.pointer(pm::tag_gps_ifd);
    t.rationals(6, {{125, 2}}, gps);         // altitude alone
    t.ascii(29, "2024:05:01", gps);          // date stamp
    t.raw(0x55, pm::type_short, 1, 7, gps);  // a tag without a name
    const pm::audit_report r = audit(test::jpeg({test::exif_segment(test::build(t))}));
    expect_finding(r, "EXIF GPS", "GPSAltitude", audit_category::location, "62.5");
    expect_finding(r, "EXIF GPS", "GPSDateStamp", audit_category::location, "2024:05:01");
    ASSERT_NE(find(r, "EXIF GPS", "GPS tag 0x0055"), nullptr) << describe(r);
    // Findings that share a label give it once: the altitude has a label of its own, while the
    // date stamp and the unnamed tag both fall under "EXIF GPS data".
    EXPECT_EQ(pm::audit_location_labels(r),
              (std::vector<std::string>{"EXIF altitude", "EXIF GPS data"}));
}

TEST(AuditExif, GpsDirectoriesFromEveryPointerOnceAndAnyTiffNumber) {
    // A GPS pointer in ExifIFD, one in IFD0 to the same directory, and a
    // header whose number after the byte order is not 42.
    test::tiff t;
    const int exif = t.pointer(pm::tag_exif_ifd);
    const int gps = t.pointer(pm::tag_gps_ifd, exif);
    t.ascii(1, "S", gps);
    // Gives IFD0 a second way to the directory that ExifIFD already points at, without making a
    // new one.
    t.pointer_to(pm::tag_gps_ifd, gps);
    bytes data = test::build(t);
    // The builder writes little-endian data unless told otherwise, so this byte is the low half of
    // the header's number and turns 42 into 43. The audit is expected to go by the byte order mark
    // and walk on.
    data[2] = 0x2B;
    const pm::audit_report r = audit(test::jpeg({test::exif_segment(data)}));
    expect_finding(r, "EXIF GPS", "GPSLatitudeRef", audit_category::location, "S");
    // The directory holds one tag, so one finding means that it was walked once although two
    // pointers lead to it. A walk that did not remember visited directories would give two.
    EXPECT_EQ(std::count_if(r.findings.begin(), r.findings.end(),
                            [](const auto& f) { return f.source == "EXIF GPS"; }),
              1)
        << describe(r);
    // A GPS pointer in IFD1.
    test::tiff t1;
    t1.ascii(pm::tag_make, "Cam");
    // Adds a directory that nothing links to yet; the GPS pointer goes into it.
    t1.dirs.emplace_back();
    const int gps1 = t1.pointer(pm::tag_gps_ifd, 1);
    t1.ascii(1, "N", gps1);
    test::tiff_layout l = test::layout(t1);
    // The link to the next directory follows IFD0's count and entries. Writing its lowest byte
    // alone relies on little-endian data and on IFD1 lying below offset 256, which this small
    // layout keeps.
    const std::size_t next_at = l.dir_offset[0] + 2 + 12 * t1.dirs[0].size();
    l.data.at(next_at) = static_cast<std::uint8_t>(l.dir_offset[1]);
    const pm::audit_report r1 = audit(test::jpeg({test::exif_segment(l.data)}));
    expect_finding(r1, "EXIF GPS", "GPSLatitudeRef", audit_category::location, "N");
}

TEST(AuditExif, DeviceTimeAndThumbnailAcrossTheDirectories) {
    // The same content in both byte orders has to give the same findings. The numbers inside the
    // directories are swapped, the UTF-16 text of XPAuthor is not.
    for (const bool big_endian : {false, true}) {
        test::tiff t;
        t.big_endian = big_endian;
        t.ascii(pm::tag_make, "Canon");
        t.ascii(pm::tag_model, "EOS R5");
        t.ascii(pm::tag_software, "Firmware 1.2");
        t.ascii(pm::tag_datetime, "2024:01:02 03:04:05");
        t.ascii(0x013B, "Ann Artist");
        t.ascii(0x013C, "ann-laptop");
        t.ascii(0x8298, "(c) Ann");
        // XPAuthor: UTF-16LE bytes whatever the byte order ("Zoë", NUL).
        t.dirs[0].push_back(test::entry{
            0x9C9D, pm::type_byte, 8, {'Z', 0, 'o', 0, 0xEB, 0, 0, 0}, -1, std::nullopt});
        const int exif = t.pointer(pm::tag_exif_ifd);
        t.ascii(0x9003, "2024:01:01 00:00:00", exif);
        t.ascii(0x9011, "+02:00", exif);
        t.ascii(0xA430, "Ann Owner", exif);
        t.ascii(0xA431, "SN-0042", exif);
        t.ascii(0xA433, "Canon", exif);
        t.ascii(0xA434, "RF 24-70", exif);
        t.ascii(0xA435, "LSN-7", exif);
        t.ascii(0xA420, "0123456789abcdef", exif);
        // A maker note is reported as a device finding by its size. These 300 equal letters hold
        // no directory that could yield more.
        t.text_bytes(0x927C, std::string(300, 'M'), exif);
        // The thumbnail goes in last, because its helper lays out the finished directories and
        // then patches them.
        const bytes data = with_thumbnail(t);
        const pm::audit_report r = audit(test::jpeg({test::exif_segment(data)}));
        SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
        expect_finding(r, "EXIF IFD0", "Make", audit_category::device, "Canon");
        expect_finding(r, "EXIF IFD0", "Model", audit_category::device, "EOS R5");
        expect_finding(r, "EXIF IFD0", "Software", audit_category::device, "Firmware 1.2");
        expect_finding(r, "EXIF IFD0", "Artist", audit_category::device, "Ann Artist");
        expect_finding(r, "EXIF IFD0", "HostComputer", audit_category::device, "ann-laptop");
        expect_finding(r, "EXIF IFD0", "Copyright", audit_category::device, "(c) Ann");
        // The code unit 0x00EB comes back as the two UTF-8 bytes C3 AB, and the closing NUL is
        // dropped.
        expect_finding(r, "EXIF IFD0", "XPAuthor", audit_category::device, "Zo\xC3\xAB");
        // Names follow exiftool, which calls the IFD0 date ModifyDate. The comparison with
        // exiftool's listing further down depends on this.
        expect_finding(r, "EXIF IFD0", "ModifyDate", audit_category::time, "2024:01:02 03:04:05");
        expect_finding(r, "EXIF ExifIFD", "DateTimeOriginal", audit_category::time,
                       "2024:01:01 00:00:00");
        expect_finding(r, "EXIF ExifIFD", "OffsetTimeOriginal", audit_category::time, "+02:00");
        expect_finding(r, "EXIF ExifIFD", "OwnerName", audit_category::device, "Ann Owner");
        expect_finding(r, "EXIF ExifIFD", "SerialNumber", audit_category::device, "SN-0042");
        expect_finding(r, "EXIF ExifIFD", "LensMake", audit_category::device, "Canon");
        expect_finding(r, "EXIF ExifIFD", "LensModel", audit_category::device, "RF 24-70");
        expect_finding(r, "EXIF ExifIFD", "LensSerialNumber", audit_category::device, "LSN-7");
        expect_finding(r, "EXIF ExifIFD", "ImageUniqueID", audit_category::device,
                       "0123456789abcdef");
        expect_finding(r, "EXIF ExifIFD", "MakerNote", audit_category::device, "300 bytes");
        expect_finding(r, "EXIF IFD1", "thumbnail", audit_category::image, "5 bytes");
        // Device, time and image data alone must not trip a location gate.
        EXPECT_FALSE(r.has(audit_category::location)) << describe(r);
        EXPECT_FALSE(r.has_unreadable()) << describe(r);
    }
}

TEST(AuditExif, MalformedPartsAreUnreadableAndTheRestIsKept) {
    // One bad entry per case, written next to a sound one in IFD0. `value` is the raw content of
    // the entry's value field and `source` is where the fault has to be reported.
    struct mangled_case {
        const char* what;
        std::uint16_t tag;
        std::uint32_t value;
        const char* source;
    };
    // A pointer outside the data, and a text whose value lies outside it.
    for (const mangled_case c :
         {mangled_case{"GPS pointer", pm::tag_gps_ifd, 0xFFFF0000, "EXIF GPS"},
          mangled_case{"Exif pointer", pm::tag_exif_ifd, 0x7FFFFFF0, "EXIF ExifIFD"},
          mangled_case{"Artist text", 0x013B, 0x00FFFFF0, "EXIF IFD0"}}) {
        SCOPED_TRACE(c.what);
        test::tiff t;
        t.ascii(pm::tag_model, "Kept");
        // The two pointers hold one long, used as an offset. The text claims 40 bytes: more than
        // the four that fit into an entry, so its value field is an offset too, and one far
        // outside the data.
        t.raw(c.tag, c.tag == 0x013B ? pm::type_ascii : pm::type_long, c.tag == 0x013B ? 40 : 1,
              c.value);
        const pm::audit_report r = audit(test::jpeg({test::exif_segment(test::build(t))}));
        expect_finding(r, "EXIF IFD0", "Model", audit_category::device, "Kept");
        expect_unreadable(r, c.source);
    }
    // Not a TIFF header at all.
    const pm::audit_report r =
        audit(test::jpeg({test::segment(0xE1, text(std::string("Exif\0\0", 6) + "XXXXXXXXXX"))}));
    // With no usable header there is no directory to name, so the fault is reported under plain
    // "EXIF".
    expect_unreadable(r, "EXIF");
}

// ---- every place a reader looks --------------------------------------------------

// A GPS directory holding a latitude reference, pointed at from `dir`.
void gps_in(test::tiff& t, int dir) {
    const int gps = t.pointer(pm::tag_gps_ifd, dir);
    t.ascii(1, "N", gps);
}

bytes png_with(std::string_view type, const bytes& data) {
    // The chunk under test stands before the image data. The header of zeros and the two bytes of
    // image data could not be decoded, so these tests also show that the audit goes by the chunk
    // structure and not by the picture.
    return test::concat({test::png_signature, test::chunk("IHDR", bytes(13, 0)),
                         test::chunk(type, data), test::chunk("IDAT", {1, 2}),
                         test::chunk("IEND", {})});
}

// A file, and the finding that must come out of it. `what` appears in failures, since many of
// these files differ in one pointer or identifier only.
struct place_case {
    std::string what;
    bytes file;
    std::string source;  // of the finding a reader's view must give
    std::string name;
    audit_category category;
    // Computed from `category`, which has to be declared before it. A case overrides it when its
    // own finding is no location but the same file holds one elsewhere.
    bool located = category == audit_category::location;  // the file holds a position
};

std::vector<place_case> reader_places() {
    std::vector<place_case> cases;
    const auto jpeg_of = [](const test::tiff& t) {
        return test::jpeg({test::exif_segment(test::build(t))});
    };
    // Makes a case from `where`, which adds the directories it needs and returns the index of the
    // one that shall hold the GPS pointer. The model in IFD0 ensures that the first directory is
    // not empty.
    const auto add_gps = [&](std::string what, const std::function<int(test::tiff&)>& where) {
        test::tiff t;
        t.ascii(pm::tag_model, "Kept");
        gps_in(t, where(t));
        cases.push_back(
            {std::move(what), jpeg_of(t), "EXIF GPS", "GPSLatitudeRef", audit_category::location});
    };
    add_gps("GPS in a SubIFD", [](test::tiff& t) { return t.pointer(pm::tag_sub_ifds); });
    // chain(0) links a new directory after IFD0 and returns its index, so chaining twice reaches
    // IFD2.
    add_gps("GPS in IFD2", [](test::tiff& t) { return t.chain(t.chain(0)); });
    add_gps("GPS in the Interop directory", [](test::tiff& t) {
        return t.pointer(pm::tag_interop_ifd, t.pointer(pm::tag_exif_ifd));
    });
    add_gps("GPS in an Exif directory named from the Exif directory",
            [](test::tiff& t) { return t.pointer(pm::tag_exif_ifd, t.pointer(pm::tag_exif_ifd)); });
    add_gps("GPS in an Exif directory named from IFD1",
            [](test::tiff& t) { return t.pointer(pm::tag_exif_ifd, t.chain(0)); });
    add_gps("GPS in a SubIFD's own chain",
            [](test::tiff& t) { return t.chain(t.pointer(pm::tag_sub_ifds)); });
    {
        // The GPS directory lies in the second segment of a split block.
        test::tiff t;
        t.ascii(pm::tag_make, "Cam");
        gps_in(t, 0);
        // The GPS directory was added second, so dir_offset[1] is where it starts. Cutting the
        // block there puts IFD0 into the first segment and the GPS directory into the next one,
        // and the pointer can be followed only if the audit joins them.
        const test::tiff_layout l = test::layout(t);
        cases.push_back({"one block split over two EXIF segments",
                         test::jpeg({test::split_exif_segments(l.data, l.dir_offset[1])}),
                         "EXIF GPS", "GPSLatitudeRef", audit_category::location});
    }
    // A camera make outside IFD0. The source has to name the directory that really holds the tag.
    for (const bool in_ifd2 : {false, true}) {
        test::tiff t;
        const int dir = in_ifd2 ? t.chain(t.chain(0)) : t.pointer(pm::tag_exif_ifd);
        t.ascii(pm::tag_make, "Cam", dir);
        cases.push_back({in_ifd2 ? "Make in IFD2" : "Make in the Exif directory", jpeg_of(t),
                         in_ifd2 ? "EXIF IFD2" : "EXIF ExifIFD", "Make", audit_category::device});
    }
    {
        // A thumbnail that is itself a JPEG with EXIF GPS and Make.
        test::tiff inner;
        // The inner file is complete in itself. Its findings carry the prefix "thumbnail " so that
        // they are not mistaken for those of the outer image.
        inner.ascii(pm::tag_make, "ThumbCam");
        gps_in(inner, 0);
        test::tiff t;
        t.ascii(pm::tag_model, "Kept");
        t.embed_jpeg(jpeg_of(inner), t.chain(0));
        const bytes file = jpeg_of(t);
        cases.push_back({"a thumbnail's own GPS", file, "thumbnail EXIF GPS", "GPSLatitudeRef",
                         audit_category::location});
        // The Make is a device finding, but the thumbnail's GPS directory is in the same file.
        // Hence `located` is set by hand; by default it would be false here.
        cases.push_back({"a thumbnail's own Make", file, "thumbnail EXIF IFD0", "Make",
                         audit_category::device, true});
    }
    // Spellings of the chunk type that differ in case or in the first letters. The source repeats
    // the type as it is spelled in the file.
    for (const std::string type :
         {"eXIf", "eXIF", "exif", "exIF", "EXIF", "zxIf", "zXIf", "ZXIF"}) {
        test::tiff t;
        gps_in(t, 0);
        cases.push_back({"PNG " + type, png_with(type, test::build(t)), "PNG " + type + " GPS",
                         "GPSLatitudeRef", audit_category::location});
    }
    // The same packet behind a short identifier, behind junk after the usual one, behind a byte
    // order mark and behind another namespace. The finding is expected under plain "XMP" in these
    // cases, so the packet has to be recognised by its content rather than by what precedes it.
    const std::string packet = xmp_packet("<exif:GPSLatitude>48,51.504N</exif:GPSLatitude>");
    for (const std::string& head :
         {std::string("XMP") + '\0', xmp_head + "\x01junk\n", std::string("\xEF\xBB\xBF"),
          std::string("http://ns.example.com/other/1.0/") + '\0'}) {
        cases.push_back({"XMP behind '" + head.substr(0, 12) + "'",
                         test::jpeg({test::segment(0xE1, text(head + packet))}), "XMP",
                         "exif:GPSLatitude", audit_category::location});
    }
    return cases;
}

TEST(AuditReaderWalk, EveryPlaceAReaderLooksIsAudited) {
    for (const place_case& c : reader_places()) {
        SCOPED_TRACE(c.what);
        const pm::audit_report r = audit(c.file);
        const pm::audit_finding* f = find(r, c.source, c.name);
        ASSERT_NE(f, nullptr) << describe(r);
        EXPECT_EQ(f->category, c.category);
        // Offsets count from the start of the file, also for findings inside a thumbnail or a
        // joined block. A range past the end would show that an inner offset was reported without
        // being moved.
        EXPECT_LE(f->offset + f->length, c.file.size());
        // What the command's --fail-on gate asks.
        EXPECT_EQ(r.has(audit_category::location), c.located) << describe(r);
    }
}

TEST(AuditReaderWalk, FindingsOfASplitBlockLieInTheSegmentsTheyCameFrom) {
    test::tiff t;
    t.ascii(pm::tag_make, "Cam");
    gps_in(t, 0);
    const test::tiff_layout l = test::layout(t);
    // Cut where the GPS directory begins, so the first segment holds IFD0 and the second the GPS
    // directory.
    const bytes segments = test::split_exif_segments(l.data, l.dir_offset[1]);
    const bytes file = test::jpeg({segments});
    const pm::audit_report r = audit(file);
    // The first segment ends here: its data starts at 12 and runs for dir_offset[1] bytes. If the
    // GPS directory began at 60 in the TIFF data, this would be 72.
    const std::uint64_t second = 2 + 4 + 6 + l.dir_offset[1];  // SOI, APP1 head, "Exif\0\0"
    const pm::audit_finding* make = find(r, "EXIF IFD0", "Make");
    const pm::audit_finding* gps = find(r, "EXIF GPS", "GPSLatitudeRef");
    ASSERT_TRUE(make != nullptr && gps != nullptr) << describe(r);
    // Make has to lie before the cut. The latitude reference must lie beyond it and still inside
    // the segments, so positions in the joined data have to be mapped back to the segment each
    // came from.
    EXPECT_LT(make->offset, second);
    EXPECT_GT(gps->offset, second);
    EXPECT_LE(gps->offset + gps->length, 2 + segments.size());
    EXPECT_FALSE(r.has_unreadable()) << describe(r);
}

TEST(AuditReaderWalk, ThumbnailsThatAreNotJpegsAreGivenByTheirSize) {
    test::tiff t;
    // The offset and length are valid, but the 17 characters do not start a JPEG. There is nothing
    // to walk, and that is no fault either.
    t.embed_jpeg(text("not a JPEG at all"), t.chain(0));
    expect_finding(audit(test::jpeg({test::exif_segment(test::build(t))})), "EXIF IFD1",
                   "thumbnail", audit_category::image, "17 bytes");
    test::tiff outside;
    const int ifd1 = outside.chain(0);
    // Here the range itself lies outside the data, which is a fault, unlike the bytes of an
    // unexpected kind above.
    outside.raw(pm::tag_jpeg_offset, pm::type_long, 1, 0x00FFFFF0, ifd1);
    outside.long_value(pm::tag_jpeg_length, 100, ifd1);
    expect_unreadable(audit(test::jpeg({test::exif_segment(test::build(outside))})), "EXIF IFD1");
}

TEST(AuditReaderWalk, JpegsPastTheReadBudgetCountAsLocation) {
    // Every directory names a JPEG start inside one run of start-of-image
    // markers, far more bytes than the data holds: the rest is not read.
    bytes run;
    // 4,000 bytes in which a start-of-image marker stands at each even position.
    for (int i = 0; i < 2000; ++i) run.insert(run.end(), {0xFF, 0xD8});
    test::tiff t;
    t.embed_jpeg(run, 0);
    std::vector<int> dirs{0};
    // 1,500 further directories, each linked from the one before and naming a JPEG start. Their
    // offsets are 0 for now, because the place of the run is known only after the layout.
    for (int i = 0; i < 1500; ++i) {
        dirs.push_back(t.chain(dirs.back()));
        t.raw(pm::tag_jpeg_offset, pm::type_long, 1, 0, dirs.back());
    }
    test::tiff_layout l = test::layout(t);
    // The run is the data of IFD0's first entry, so this is its offset in the TIFF data.
    const std::uint32_t run_at = l.data_offset[0][0];
    for (std::size_t i = 1; i < dirs.size(); ++i) {
        const std::size_t field = l.dir_offset[i] + 2 + 8;
        // Directory i starts two bytes further than the one before: directory 3 at run_at + 6, the
        // last at run_at + 3,000, still inside the 4,000 bytes. No two share a start, so
        // remembering visited offsets would not cut the work short, and the total read has to be
        // limited.
        const std::uint32_t at = run_at + 2 * static_cast<std::uint32_t>(i);
        for (std::size_t b = 0; b < 4; ++b)
            l.data[field + b] = static_cast<std::uint8_t>(at >> (8 * b));
    }
    const pm::audit_report r = audit(test::jpeg({test::exif_segment(l.data)}));
    EXPECT_TRUE(r.has(audit_category::location)) << "what was not read counts as location";
    EXPECT_TRUE(r.has_unreadable());
}

TEST(AuditReaderWalk, ThumbnailsInThumbnailsStopAtABoundedDepth) {
    test::tiff innermost;
    gps_in(innermost, 0);
    bytes jpeg = test::jpeg({test::exif_segment(test::build(innermost))});
    // Wraps the file five times, each time as the thumbnail of a new one. The position ends up
    // five thumbnails deep, past the depth the audit follows.
    for (int level = 0; level < 5; ++level) {
        test::tiff t;
        t.embed_jpeg(jpeg, t.chain(0));
        jpeg = test::jpeg({test::exif_segment(test::build(t))});
    }
    const pm::audit_report r = audit(jpeg);
    // Past the bound the position is not read, but the gate still trips.
    EXPECT_TRUE(r.has(audit_category::location)) << describe(r);
    // What lies too deep is reported rather than dropped; that is what makes the gate above trip.
    EXPECT_TRUE(r.has_unreadable()) << describe(r);
}

// ---- XMP -----------------------------------------------------------------------

TEST(AuditXmp, PropertiesByNamespaceWhateverThePrefix) {
    // Elements, attributes, a structure, an ordered array, and a namespace
    // bound to an unusual prefix.
    const std::string body =
        "<exif:GPSLatitude>48,51.504N</exif:GPSLatitude>"
        "<photoshop:City>Paris</photoshop:City>"
        "<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li><rdf:li>Bob</rdf:li></rdf:Seq></dc:creator>"
        "<Iptc4xmpExt:LocationCreated><rdf:Bag><rdf:li rdf:parseType='Resource'>"
        "<Iptc4xmpExt:City>Lyon</Iptc4xmpExt:City><Iptc4xmpExt:CountryName>France"
        "</Iptc4xmpExt:CountryName></rdf:li></rdf:Bag></Iptc4xmpExt:LocationCreated>"
        "<q:Model xmlns:q='http://ns.adobe.com/tiff/1.0/'>X100</q:Model>"
        "<exif:ExposureTime>1/60</exif:ExposureTime>";
    // Properties may stand as attributes of the description as well as elements inside it. Both
    // forms have to give the same kind of finding.
    const std::string attributes = "aux:SerialNumber='S-99' photoshop:Country='FR'";
    const pm::audit_report r = audit(test::jpeg({xmp_segment(xmp_packet(body, attributes))}));
    expect_finding(r, "XMP", "exif:GPSLatitude", audit_category::location, "48,51.504N");
    expect_finding(r, "XMP", "photoshop:City", audit_category::location, "Paris");
    expect_finding(r, "XMP", "photoshop:Country", audit_category::location, "FR");
    // A structure gives one finding under its own name, with the texts inside it joined by "; ".
    // The ordered array of creators below is joined the same way.
    expect_finding(r, "XMP", "Iptc4xmpExt:LocationCreated", audit_category::location,
                   "Lyon; France");
    expect_finding(r, "XMP", "dc:creator", audit_category::device, "Ann; Bob");
    // The packet binds the prefix q, but the name is reported with the customary prefix of the
    // namespace address. Matching on the prefix in the file would miss this property.
    expect_finding(r, "XMP", "tiff:Model", audit_category::device, "X100");
    expect_finding(r, "XMP", "aux:SerialNumber", audit_category::device, "S-99");
    // The packet is a finding of its own beside its properties, so it is listed even where no
    // property in it is known.
    ASSERT_NE(find(r, "XMP", "packet"), nullptr);
    EXPECT_EQ(find(r, "XMP", "exif:ExposureTime"), nullptr) << "an innocuous property is listed";
    EXPECT_FALSE(r.has_unreadable()) << describe(r);
    // The labels follow the packet's order and not that of the checks above. The country comes
    // first because it is an attribute of the description's start tag, ahead of the elements
    // inside.
    EXPECT_EQ(pm::audit_location_labels(r), (std::vector<std::string>{"XMP country", "XMP position",
                                                                      "XMP city", "XMP location"}));
}

TEST(AuditXmp, MalformedOrHostilePacketsAreUnreadable) {
    struct xmp_case {
        const char* what;
        std::string packet;
        bool keeps_city;  // the property before the fault is still reported
    };
    const std::string city = "<photoshop:City>Paris</photoshop:City>";
    // Each entity repeats the one before it ten times: a is 10 letters, b 100 and c 1,000. The
    // check below looks for four of these letters in a row, so even a partial expansion would be
    // noticed.
    const std::string laughs =
        "<?xml version='1.0'?><!DOCTYPE x [<!ENTITY a 'aaaaaaaaaa'>"
        "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'><!ENTITY c "
        "'&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>]>";
    // In the first case the closing tags and the packet end take 59 bytes, so cutting 60 also
    // takes the last character of the City end tag; the property must be reported even so. In the
    // entity cases `keeps_city` asks for the name alone, because the text cannot be resolved.
    const std::vector<xmp_case> cases{
        {"cut off", xmp_packet(city).substr(0, xmp_packet(city).size() - 60), true},
        {"mismatched tag", xmp_packet(city + "<photoshop:State>Ile</photoshop:Country>"), true},
        // A declaration before the packet start is skipped as readers skip
        // it, so the entity is undefined: the property is named, never expanded.
        {"entity expansion", laughs + xmp_packet("<photoshop:City>&c;</photoshop:City>"), true},
        {"external entity",
         "<!DOCTYPE x [<!ENTITY e SYSTEM 'file:///etc/passwd'>]>" +
             xmp_packet("<photoshop:City>&e;</photoshop:City>"),
         true},
        {"unbound prefix", xmp_packet(city + "<zz:Thing>1</zz:Thing>"), true},
        {"not XML", std::string("\x01\x02 not xml"), false},
    };
    for (const xmp_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A comment segment follows the packet, to show that a fault in the XMP ends that packet
        // and not the walk over the file.
        const pm::audit_report r =
            audit(test::jpeg({xmp_segment(c.packet), test::segment(0xFE, text("after"))}));
        expect_unreadable(r, "XMP");
        EXPECT_EQ(find(r, "XMP", "photoshop:City") != nullptr, c.keeps_city) << describe(r);
        // The segments after the bad one are still audited.
        expect_finding(r, "JPEG COM", "comment", audit_category::text, "after");
        for (const pm::audit_finding& f : r.findings) {
            // The password file named by the external entity customarily begins with "root:", so
            // finding that text in a value would mean that the entity had been read from disk.
            EXPECT_EQ(f.value.find("root:"), std::string::npos) << "a file was loaded";
            EXPECT_EQ(f.value.find("aaaa"), std::string::npos) << "an entity was expanded";
        }
    }
}

TEST(AuditXmp, ExtendedPacketOverSeveralSegmentsInAnyOrder) {
    // The GUID takes 32 characters and joins the parts: the main packet names it, and each
    // extended piece repeats it.
    const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
    const std::string full = xmp_packet(
        "<aux:LensSerialNumber>L-1</aux:LensSerialNumber><exif:GPSLongitude>2,17.67E"
        "</exif:GPSLongitude>" +
        std::string(200, ' '));
    // The division rounds down, so the last piece takes what remains. For 1,000 bytes the pieces
    // would be 333, 333 and 334 long.
    const std::size_t third = full.size() / 3;
    const bytes a = extended_piece(guid, full, 0, third);
    const bytes b = extended_piece(guid, full, third, third);
    const bytes c = extended_piece(guid, full, 2 * third, full.size() - 2 * third);
    const bytes main_xmp = xmp_segment(xmp_packet(
        "", "xmlns:xmpNote='http://ns.adobe.com/xmp/note/' xmpNote:HasExtendedXMP='" + guid + "'"));

    // The last piece comes first. The audit has to place pieces by their offsets, not by their
    // order in the file.
    const pm::audit_report whole = audit(test::jpeg({main_xmp, c, a, b}));
    expect_finding(whole, "XMP", "exif:GPSLongitude", audit_category::location, "2,17.67E");
    expect_finding(whole, "XMP", "aux:LensSerialNumber", audit_category::device, "L-1");
    ASSERT_NE(find(whole, "XMP", "extended packet"), nullptr) << describe(whole);
    EXPECT_FALSE(whole.has_unreadable()) << describe(whole);

    // A piece missing, or a piece claiming another full length.
    const pm::audit_report missing = audit(test::jpeg({main_xmp, a, c}));
    expect_unreadable(missing, "XMP");
    // The missing middle leaves a hole. Nothing is taken from a packet with holes, even from
    // pieces that did arrive, but the fault is reported.
    EXPECT_EQ(find(missing, "XMP", "exif:GPSLongitude"), nullptr);
    // The bytes and the offset are those of piece b; merely the full length is one too many. The
    // disagreement alone has to make the packet unreadable.
    const bytes liar = extended_piece(guid, full + "x", third, third);
    expect_unreadable(audit(test::jpeg({main_xmp, a, liar, c})), "XMP");
}

// The elements have no namespace and hold nothing but the next one, so `levels` is exactly the
// depth they add around `inner`.
std::string nested(std::size_t levels, std::string_view inner) {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += "<a>";
    out += inner;
    for (std::size_t i = 0; i < levels; ++i) out += "</a>";
    return out;
}

TEST(AuditXmp, NestingPastWhatXmpNeedsIsUnreadableAndKeepsWhatCameBefore) {
    // The packet, description and property take four levels of the 256.
    const std::string city = "<photoshop:City>Paris</photoshop:City>";
    const auto deep = [&](std::size_t levels) {
        return xmp_packet(city + "<dc:description>" + nested(levels, "words") +
                          "</dc:description>");
    };
    struct depth_case {
        const char* what;
        std::size_t levels;
        bool unreadable;
    };
    // The limit from both sides: 4 + 252 = 256 levels pass and 4 + 253 = 257 do not. The last case
    // goes far beyond, where a walk that called itself for each level would use a great deal of
    // stack.
    const std::vector<depth_case> cases{
        {"256 levels in all", 252, false},
        {"257 levels", 253, true},
        {"ten thousand levels", 10000, true},
    };
    for (const depth_case& c : cases) {
        SCOPED_TRACE(c.what);
        const pm::audit_report r = audit(test::jpeg({xmp_segment(deep(c.levels))}));
        expect_finding(r, "XMP", "photoshop:City", audit_category::location, "Paris");
        EXPECT_EQ(r.has_unreadable(), c.unreadable) << describe(r);
        // The reason is checked too, so the packet cannot be refused for some other fault and
        // still pass.
        EXPECT_EQ(describe(r).find("nesting deeper than 256 levels") != std::string::npos,
                  c.unreadable)
            << describe(r);
        // Below the limit the text at the bottom has to be reached, which shows that 256 levels
        // are really read and not just tolerated.
        if (!c.unreadable)
            expect_finding(r, "XMP", "dc:description", audit_category::text, "words");
    }

    // The same over extended XMP, whose packet is assembled from pieces.
    const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
    // Each level takes seven characters for its two tags, so 20,000 levels give 140,000 bytes and
    // a little more: three pieces of up to 60,000.
    const std::string full = deep(20000);
    const bytes main_xmp = xmp_segment(xmp_packet(
        "", "xmlns:xmpNote='http://ns.adobe.com/xmp/note/' xmpNote:HasExtendedXMP='" + guid + "'"));
    bytes pieces;
    // Small enough that the identifier, the GUID and the two numbers fit beside it into one
    // segment with its 16-bit length.
    constexpr std::size_t piece = 60000;
    for (std::size_t at = 0; at < full.size(); at += piece) {
        pieces = test::concat(
            {pieces, extended_piece(guid, full, at, std::min(piece, full.size() - at))});
    }
    const pm::audit_report r =
        audit(test::jpeg({main_xmp, pieces, test::segment(0xFE, text("after"))}));
    expect_unreadable(r, "XMP");
    // The city stands in the first piece, ahead of the deep part, so it has to survive the refusal
    // of the rest as it does in a plain packet.
    expect_finding(r, "XMP", "photoshop:City", audit_category::location, "Paris");
    EXPECT_NE(describe(r).find("nesting deeper than 256 levels"), std::string::npos) << describe(r);
    expect_finding(r, "JPEG COM", "comment", audit_category::text, "after");
}

TEST(AuditXmp, NamespaceDeclarationsPastWhatXmpNeedsAreUnreadable) {
    // The packet itself declares seven namespaces.
    const auto declaring = [](std::size_t count) {
        // Each element binds a prefix of its own to a namespace of its own: p0 to urn:0, p1 to
        // urn:1 and so on. No declaration repeats another, so they cannot be merged. The city
        // comes first and has to be kept.
        std::string body = "<photoshop:City>Paris</photoshop:City>";
        for (std::size_t i = 0; i < count; ++i) {
            const std::string n = std::to_string(i);
            body += "<p" + n + ":a xmlns:p" + n + "='urn:" + n + "'>1</p" + n + ":a>";
        }
        return xmp_packet(body);
    };
    struct declaration_case {
        const char* what;
        std::size_t count;
        bool unreadable;
    };
    // Seven declarations of the packet and 4,089 of the elements make 4,096, the most that is
    // taken; one more is refused.
    const std::vector<declaration_case> cases{
        {"4096 in all", 4089, false},
        {"4097", 4090, true},
    };
    for (const declaration_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Carried in a PNG because thousands of elements are too long for one JPEG segment. The
        // five zero bytes after the keyword end it, mark the text as not compressed and leave the
        // language and the translated keyword empty.
        const pm::audit_report r =
            audit(test::concat({test::png_signature, test::chunk("IHDR", bytes(13, 0)),
                                test::chunk("iTXt", test::concat({text("XML:com.adobe.xmp"),
                                                                  {0, 0, 0, 0, 0},
                                                                  text(declaring(c.count))})),
                                test::chunk("IEND", {})}));
        expect_finding(r, "XMP", "photoshop:City", audit_category::location, "Paris");
        EXPECT_EQ(r.has_unreadable(), c.unreadable) << describe(r);
        EXPECT_EQ(describe(r).find("more than 4096 namespace declarations") != std::string::npos,
                  c.unreadable)
            << describe(r);
    }
}

// ---- IPTC and Photoshop -------------------------------------------------------

TEST(AuditIptc, LocationAndPersonDatasetsAndThumbnails) {
    // City, sub-location, state and country give locations; the rest cover a person, a date and a
    // caption, so that each category of dataset appears.
    const bytes iim =
        test::concat({dataset(0, "\x00\x04"), dataset(90, "Paris"), dataset(92, "Tour Eiffel"),
                      dataset(95, "IDF"), dataset(101, "France"), dataset(80, "Ann"),
                      dataset(55, "20240102"), dataset(120, "A caption")});
    const pm::audit_report r =
        audit(test::jpeg({app13({resource(0x03ED, bytes(16, 0)), resource(0x0404, iim),
                                 resource(0x040C, bytes(41, 0xAB))})}));
    expect_finding(r, "IPTC", "City", audit_category::location, "Paris");
    expect_finding(r, "IPTC", "Sub-location", audit_category::location, "Tour Eiffel");
    expect_finding(r, "IPTC", "Province-State", audit_category::location, "IDF");
    expect_finding(r, "IPTC", "Country-PrimaryLocationName", audit_category::location, "France");
    expect_finding(r, "IPTC", "By-line", audit_category::device, "Ann");
    expect_finding(r, "IPTC", "DateCreated", audit_category::time, "20240102");
    expect_finding(r, "IPTC", "Caption-Abstract", audit_category::text, "A caption");
    // The thumbnail's size is that of its data. The padding byte after the odd 41 is not counted.
    expect_finding(r, "Photoshop", "thumbnail", audit_category::image, "41 bytes");
    EXPECT_FALSE(r.has_unreadable()) << describe(r);
    // One label per location dataset, in the order the datasets stand in the block. The by-line,
    // date and caption give none.
    EXPECT_EQ(
        pm::audit_location_labels(r),
        (std::vector<std::string>{"IPTC city", "IPTC sub-location", "IPTC state", "IPTC country"}));
}

TEST(AuditIptc, ResourcesSplitOverAdjoiningSegmentsAndEmbeddedExifAndXmp) {
    // One IPTC resource cut in two across APP13 segments, as Photoshop
    // writes large blocks.
    const bytes block = resource(0x0404, test::concat({dataset(90, "Paris"), dataset(80, "Ann")}));
    // The block is 30 bytes: a head of 12, ten for the city and eight for the by-line. Cutting at
    // 15 leaves three bytes of the first dataset in the first segment, so neither segment can be
    // understood alone.
    const bytes first(block.begin(), block.begin() + 15);
    const bytes rest(block.begin() + 15, block.end());
    // Both segments carry the identifier. When they are joined, the second one has to be left out,
    // or it would land in the middle of the dataset.
    const bytes id = text(std::string("Photoshop 3.0") + '\0');
    const bytes a = test::segment(0xED, test::concat({id, first}));
    const bytes b = test::segment(0xED, test::concat({id, rest}));
    const pm::audit_report split = audit(test::jpeg({a, b}));
    expect_finding(split, "IPTC", "City", audit_category::location, "Paris");
    expect_finding(split, "IPTC", "By-line", audit_category::device, "Ann");
    EXPECT_FALSE(split.has_unreadable()) << describe(split);
    const pm::audit_finding* city = find(split, "IPTC", "City");
    ASSERT_NE(city, nullptr);
    // A finding from a joined block spans the segments it was joined from: it starts at the first,
    // right after the two bytes of the start marker, and covers both.
    EXPECT_EQ(city->offset, 2u);
    EXPECT_EQ(city->length, a.size() + b.size());

    // EXIF and XMP kept as Photoshop resources are audited as such.
    const pm::audit_report inside = audit(test::jpeg(
        {app13({resource(0x0422, test::build(gps_tiff())),
                resource(0x0424,
                         text(xmp_packet("<photoshop:City>Tom &amp; Jerry</photoshop:City>")))})}));
    expect_finding(inside, "Photoshop EXIF GPS", "GPSLatitude", audit_category::location,
                   "48 51 30.24");
    // The value is the text after XML decoding, so the escaped ampersand in the packet comes back
    // as the plain character.
    expect_finding(inside, "Photoshop XMP", "photoshop:City", audit_category::location,
                   "Tom & Jerry");
}

TEST(AuditIptc, MalformedBlocksKeepWhatCameBefore) {
    const bytes city = dataset(90, "Paris");
    // A sound city dataset followed by one fault. `source` says which layer must report it: faults
    // between datasets belong to IPTC, faults between resources to Photoshop.
    struct iptc_case {
        const char* what;
        bytes segment;
        const char* source;
    };
    // The first case claims 0x1000 = 4,096 bytes for a dataset that has one. The third claims
    // nearly 2 GiB for a resource, so a length has to be compared with what is left before it is
    // added to a position.
    const std::vector<iptc_case> cases{
        {"dataset longer than its resource",
         app13({resource(0x0404, test::concat({city, {0x1C, 0x02, 92, 0x10, 0x00}, text("x")}))}),
         "IPTC"},
        {"junk between datasets", app13({resource(0x0404, test::concat({city, text("junk")}))}),
         "IPTC"},
        {"resource size past the segment",
         app13({resource(0x0404, city),
                test::concat({text("8BIM"), be16(0x040C), {0, 0}, be32(0x7FFFFFFF)})}),
         "Photoshop"},
        {"no resource signature", app13({resource(0x0404, city), text("XXXXXXXXXXXX")}),
         "Photoshop"},
    };
    for (const iptc_case& c : cases) {
        SCOPED_TRACE(c.what);
        const pm::audit_report r = audit(test::jpeg({c.segment}));
        expect_finding(r, "IPTC", "City", audit_category::location, "Paris");
        expect_unreadable(r, c.source);
        // What the walk stopped at may hide more datasets: a location gate trips.
        EXPECT_TRUE(std::any_of(r.findings.begin(), r.findings.end(), [](const auto& f) {
            return f.unreadable && f.category == audit_category::location;
        })) << describe(r);
    }
}

// ---- JPEG segments, MPF, what follows the image --------------------------------

TEST(AuditJpeg, CommentsAndOtherSegmentsByIdentifier) {
    // The last two bytes are the width and height of JFIF's own thumbnail. Both are 0, so the
    // segment holds no picture.
    const bytes jfif = test::segment(
        0xE0, test::concat({text(std::string("JFIF") + '\0'), {1, 1, 0, 0, 1, 0, 1, 0, 0}}));
    const pm::audit_report r =
        audit(test::jpeg({jfif, test::segment(0xFE, text("Shot by Ann\n")),
                          test::segment(0xEA, text(std::string("AROT") + '\0' + "1234")),
                          test::segment(0xEB, {0x01, 0x02})}));
    // The line break at the end of the comment is not part of the reported value.
    expect_finding(r, "JPEG COM", "comment", audit_category::text, "Shot by Ann");
    // The sizes count the whole segment with its marker and length field: 4 + 5 for "AROT" and its
    // NUL + 4 = 13. The segment below has 4 + 2 = 6 bytes, and none of them form a readable
    // identifier.
    expect_finding(r, "JPEG APP10", "AROT", audit_category::text, "13 bytes");
    expect_finding(r, "JPEG APP11", "(no identifier)", audit_category::text, "6 bytes");
    EXPECT_EQ(r.findings.size(), 3u) << "JFIF without a thumbnail is no finding\n" << describe(r);
}

TEST(AuditJpeg, ASourceRepeatedWithoutEndIsCountedNotListed) {
    // 300 comments, then one location: the location still shows, the
    // comments past the limit become one finding of their category.
    bytes file = test::soi;
    // The texts differ, c0 to c299, so they are dropped because of their number and not as
    // repetitions.
    for (int i = 0; i < 300; ++i) {
        const bytes com = test::segment(0xFE, text("c" + std::to_string(i)));
        file.insert(file.end(), com.begin(), com.end());
    }
    file = test::concat(
        {file, app13({resource(0x0404, dataset(90, "Paris"))}), test::scan_and_image(), test::eoi});
    const pm::audit_report r = audit(file);
    const auto comments = std::count_if(r.findings.begin(), r.findings.end(),
                                        [](const auto& f) { return f.source == "JPEG COM"; });
    // 256 comments are listed and one more finding sums up the remaining 300 - 256 = 44. The
    // summary keeps the source of what it counts, so it is included here.
    EXPECT_EQ(comments, 257);
    expect_finding(r, "JPEG COM", "more findings", audit_category::text, "44 more, not listed");
    // The limit applies to a source and not to the report: a flood of comments must not push a
    // later location out.
    expect_finding(r, "IPTC", "City", audit_category::location, "Paris");
}

// Past the strips' limit of 65,536 markers the audit reads no further: the
// rest counts as a place, so a location gate refuses the file, as the strips
// do.
TEST(AuditJpeg, AStreamOfTooManySegmentsCountsAsLocation) {
    // One count well within the limit and one past it. The comments are empty, so any location can
    // come only from the audit giving up.
    for (const int count : {1000, 70000}) {
        bytes file = test::soi;
        // The length field counts its own two bytes, so 2 is the smallest length possible: a
        // segment without content.
        const bytes empty_comment = {0xFF, 0xFE, 0x00, 0x02};
        for (int i = 0; i < count; ++i)
            file.insert(file.end(), empty_comment.begin(), empty_comment.end());
        file = test::concat({file, test::scan_and_image(), test::eoi});
        const pm::audit_report r = audit(file);
        EXPECT_EQ(r.has(audit_category::location), count > 65536) << count << describe(r);
        if (count > 65536) expect_unreadable(r, "JPEG");
    }
}

TEST(AuditJpeg, MpfEmbeddedImageIsAuditedOneLevelDeep) {
    // A JPEG that has an MPF index and an embedded image of its own, for the nesting check further
    // down.
    const bytes inner_mpf = with_mpf(test::jpeg({test::exif_segment(test::build(gps_tiff()))}));
    const bytes embedded = test::jpeg(
        {test::exif_segment(test::build(gps_tiff())), test::segment(0xFE, text("second"))});
    const bytes file = with_mpf(embedded);
    const pm::audit_report r = audit(file);
    ASSERT_NE(find(r, "MPF", "image 2"), nullptr) << describe(r);
    // The finding covers the embedded image alone, as its index entry says, and does not run to
    // the end of the file.
    EXPECT_EQ(find(r, "MPF", "image 2")->length, embedded.size());
    expect_finding(r, "MPF image 2 EXIF GPS", "GPSLatitude", audit_category::location,
                   "48 51 30.24");
    expect_finding(r, "MPF image 2 JPEG COM", "comment", audit_category::text, "second");
    // The embedded image lies behind the main image's end marker, where trailing data would also
    // be. Bytes named by the index have to be left out of the trailer.
    EXPECT_EQ(find(r, "trailer", "data after the end of the main image"), nullptr)
        << "the embedded image is not left-over data\n"
        << describe(r);
    // The labels carry the image number, so a position in the second image can be told from one in
    // the main image, which has none here.
    EXPECT_EQ(pm::audit_location_labels(r),
              (std::vector<std::string>{"MPF image 2 EXIF position", "MPF image 2 EXIF altitude"}));

    // An embedded image's own MPF index is named, not followed.
    const pm::audit_report nested = audit(with_mpf(inner_mpf));
    // The inner index is listed so that a reader knows of it, yet its images stay unopened. This
    // bounds the work when images are nested in images.
    ASSERT_NE(find(nested, "MPF image 2 MPF", "index"), nullptr) << describe(nested);
    EXPECT_EQ(find(nested, "MPF image 2 MPF image 2 EXIF GPS", "GPSLatitude"), nullptr);

    // An offset outside the file.
    expect_unreadable(audit(with_mpf(embedded, {}, 0x7FFFFF00)), "MPF");

    // Entries naming the same bytes again are listed, the bytes audited once;
    // past the limit, the rest is named in one finding.
    for (const int entries : {3, 100}) {
        SCOPED_TRACE(entries);
        const pm::audit_report again = audit(with_mpf(embedded, {}, 0, {}, entries));
        EXPECT_NE(find(again, "MPF", "image 3"), nullptr) << describe(again);
        // Image 3 names the same bytes as image 2. Auditing them again would repeat the findings
        // and let a small file cause a lot of work.
        EXPECT_EQ(find(again, "MPF image 3 EXIF GPS", "GPSLatitude"), nullptr) << describe(again);
        EXPECT_EQ(find(again, "MPF", "more images") != nullptr, entries > 64);
        // Gives 3 findings for 3 entries and 64 + 1 = 65 for 100, the extra one being "more
        // images".
        EXPECT_EQ(std::count_if(again.findings.begin(), again.findings.end(),
                                [](const auto& f) { return f.source == "MPF"; }),
                  std::min(entries, 64) + (entries > 64 ? 1 : 0));
    }
}

TEST(AuditJpeg, DataAfterTheEndOfTheMainImage) {
    // `value` is null where only the beginning of the text is checked. For the video and the plain
    // bytes it is compared whole.
    struct tail_case {
        const char* what;
        bytes tail;
        const char* value;
    };
    const std::vector<tail_case> cases{
        {"an appended JPEG", test::jpeg({test::exif_segment(test::build(gps_tiff()))}), nullptr},
        {"a video", test::concat({be32(24), text("ftypmp42"), bytes(12, 0)}),
         "video (MP4/QuickTime), 24 bytes"},
        {"other bytes", text("trailing"), "data, 8 bytes"},
    };
    for (const tail_case& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes file = test::concat({test::jpeg({}), c.tail});
        const pm::audit_report r = audit(file);
        const pm::audit_finding* f = find(r, "trailer", "data after the end of the main image");
        ASSERT_NE(f, nullptr) << describe(r);
        EXPECT_EQ(f->category, audit_category::image);
        // The trailer starts right behind the end marker of a JPEG without extra segments, and it
        // runs to the end of the file.
        EXPECT_EQ(f->offset, test::jpeg({}).size());
        EXPECT_EQ(f->length, c.tail.size());
        if (c.value != nullptr)
            EXPECT_EQ(f->value, c.value);
        else
            EXPECT_TRUE(f->value.starts_with("JPEG image")) << f->value;
    }
    // Entropy-coded data holding stuffed bytes, restart markers and a second
    // scan: the end of image is the real one.
    const bytes two_scans =
        test::concat({test::soi, test::scan_and_image(), test::scan_and_image(), test::eoi});
    EXPECT_TRUE(audit(two_scans).findings.empty()) << describe(audit(two_scans));
    // One byte behind the same image is enough to be reported.
    EXPECT_TRUE(audit(test::concat({two_scans, text("x")})).has(audit_category::image));
}

// ---- PNG -----------------------------------------------------------------------

TEST(AuditPng, TextChunksXmpExifAndTime) {
    const bytes ihdr = test::chunk("IHDR", bytes(13, 0));
    const bytes xmp_itxt = test::chunk(
        "iTXt", test::concat({text("XML:com.adobe.xmp"),
                              {0, 0, 0, 0, 0},
                              text(xmp_packet("<photoshop:City>Oslo</photoshop:City>"))}));
    const bytes file = test::concat(
        {test::png_signature, ihdr, test::chunk("tEXt", text(std::string("Author") + '\0' + "Ann")),
         test::chunk("tEXt", text(std::string("Comment") + '\0' + "caf\xE9")),
         test::chunk(
             "iTXt",
             test::concat(
                 {text("Title"), {0, 0}, text("en"), {0}, text("Titel"), {0}, text("Harbour")})),
         xmp_itxt, test::chunk("eXIf", test::build(gps_tiff())),
         test::chunk("tIME", {0x07, 0xE8, 5, 1, 12, 30, 0}), test::chunk("IDAT", {1, 2}),
         test::chunk("IEND", {}), text("tail")});
    const pm::audit_report r = audit(file);
    EXPECT_EQ(r.format, pm::image_format::png);
    expect_finding(r, "PNG tEXt", "Author", audit_category::device, "Ann");
    // tEXt is Latin-1 by the PNG standard, so the byte E9 comes back as the UTF-8 pair C3 A9.
    // Author, by contrast, names a person and is filed under device.
    expect_finding(r, "PNG tEXt", "Comment", audit_category::text, "caf\xC3\xA9");
    // The language "en" and the translated keyword "Titel" stand between the keyword and the text.
    // They have to be stepped over, or they would show up in the value.
    expect_finding(r, "PNG iTXt", "Title", audit_category::text, "Harbour");
    expect_finding(r, "XMP", "photoshop:City", audit_category::location, "Oslo");
    expect_finding(r, "PNG eXIf GPS", "GPSLatitude", audit_category::location, "48 51 30.24");
    expect_finding(r, "PNG eXIf IFD0", "Make", audit_category::device, "Cam");
    // 07 E8 is 2024, with the high byte first; month, day, hour, minute and second follow in a
    // byte each.
    expect_finding(r, "PNG tIME", "ModifyDate", audit_category::time, "2024-05-01 12:30:00");
    expect_finding(r, "trailer", "data after IEND", audit_category::image, "4 bytes");
    EXPECT_FALSE(r.has_unreadable()) << describe(r);
}

TEST(AuditPng, DraftExifAndBareXmpChunksAreAudited) {
    // exIf, the name before eXIf was registered, and tXMP holding a bare
    // packet: readers still take both.
    const bytes file =
        test::concat({test::png_signature, test::chunk("IHDR", bytes(13, 0)),
                      test::chunk("exIf", test::build(gps_tiff())),
                      test::chunk("tXMP", text(xmp_packet("", "exif:GPSLatitude='48,51.5N'"))),
                      test::chunk("IDAT", {1, 2}), test::chunk("IEND", {})});
    const pm::audit_report r = audit(file);
    // The source keeps the spelling of the chunk, so this differs from the registered eXIf in the
    // report as well.
    expect_finding(r, "PNG exIf GPS", "GPSLatitude", audit_category::location, "48 51 30.24");
    expect_finding(r, "PNG exIf IFD0", "Make", audit_category::device, "Cam");
    expect_finding(r, "XMP", "exif:GPSLatitude", audit_category::location, "48,51.5N");
    EXPECT_FALSE(r.has_unreadable()) << describe(r);
}

bytes deflated(const bytes& in) {
    // compressBound gives room for the worst case. compress then sets `n` to the length really
    // used, and the buffer is cut to it; left uncut, the stream would be followed by stray zeros.
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    bytes out(n);
    EXPECT_EQ(compress(out.data(), &n, in.data(), static_cast<uLong>(in.size())), Z_OK);
    out.resize(n);
    return out;
}

// ImageMagick's raw profile: name, length, hex.
std::string raw_profile(std::string_view name, const bytes& data) {
    // The length is in decimal and counts the bytes, not the hex digits. A reader can compare it
    // with the number of digits that follow.
    std::string out = "\n" + std::string(name) + "\n" + std::to_string(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Breaks the digits into lines of 36 bytes, or 72 characters, the first break coming right
        // after the length. Whoever decodes the text has to skip these breaks.
        if (i % 36 == 0) out += '\n';
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", data[i]);
        out += hex;
    }
    return out + "\n";
}

TEST(AuditPng, CompressedTextsAndRawProfilesAreInflated) {
    // This profile begins with the same "Exif" identifier as a JPEG segment, which has to be taken
    // off before the TIFF data is read.
    const bytes exif = test::concat({text(std::string("Exif\0\0", 6)), test::build(gps_tiff())});
    // The two zeros are the end of the keyword and the compression method, deflate. The compressed
    // stream follows directly.
    const auto ztxt = [](std::string_view keyword, const bytes& plain) {
        return test::chunk("zTXt", test::concat({text(keyword), {0, 0}, deflated(plain)}));
    };
    const bytes file = test::concat(
        {test::png_signature, test::chunk("IHDR", bytes(13, 0)),
         ztxt("Raw profile type exif", text(raw_profile("exif", exif))),
         test::chunk("tEXt", test::concat({text("Raw profile type iptc"),
                                           {0},
                                           text(raw_profile("iptc", dataset(90, "Bergen")))})),
         ztxt("Comment", text("deflated words")),
         test::chunk(
             "iTXt",
             test::concat({text("XML:com.adobe.xmp"),
                           {0, 1, 0, 0, 0},
                           deflated(text(xmp_packet("<photoshop:City>Oslo</photoshop:City>")))})),
         test::chunk("IEND", {})});
    const pm::audit_report r = audit(file);
    expect_finding(r, "PNG raw EXIF GPS", "GPSLatitude", audit_category::location, "48 51 30.24");
    // The IPTC profile is a bare run of datasets in an uncompressed tEXt chunk, so hex decoding is
    // tested apart from inflating.
    expect_finding(r, "IPTC", "City", audit_category::location, "Bergen");
    expect_finding(r, "PNG zTXt", "Comment", audit_category::text, "deflated words");
    expect_finding(r, "XMP", "photoshop:City", audit_category::location, "Oslo");
    EXPECT_FALSE(r.has_unreadable()) << describe(r);
    // Findings from inflated bytes lie on their chunk.
    const pm::audit_finding* city = find(r, "XMP", "photoshop:City");
    ASSERT_NE(city, nullptr);
    // A chunk starts with a four-byte length, so its type stands at offset 4. Reading "iTXt" there
    // shows that the finding starts at the chunk, since a position inside the inflated text would
    // mean nothing in the file.
    EXPECT_EQ(std::string(file.begin() + static_cast<std::ptrdiff_t>(city->offset) + 4,
                          file.begin() + static_cast<std::ptrdiff_t>(city->offset) + 8),
              "iTXt");

    // A stream that is not zlib, one cut off, and a bomb past 16 MiB.
    const bytes bomb = deflated(bytes(17 * 1024 * 1024, 'a'));
    // A zlib stream ends with a four-byte checksum. Dropping three bytes below leaves the text
    // complete but the stream unfinished, which still has to count as unreadable.
    const bytes good = deflated(text("hello"));
    const bytes bad = test::concat(
        {test::png_signature, test::chunk("IHDR", bytes(13, 0)),
         test::chunk("zTXt", test::concat({text("Comment"), {0, 0}, text("not zlib")})),
         test::chunk("zTXt",
                     test::concat({text("Comment"), {0, 0}, bytes(good.begin(), good.end() - 3)})),
         test::chunk("zTXt", test::concat({text("Comment"), {0, 0}, bomb})),
         test::chunk("IEND", {})});
    const pm::audit_report rb = audit(bad);
    const auto unreadable = std::count_if(rb.findings.begin(), rb.findings.end(),
                                          [](const auto& f) { return f.unreadable; });
    // One for each damaged chunk, so the first fault does not hide the two after it.
    EXPECT_EQ(unreadable, 3) << describe(rb);
    EXPECT_NE(describe(rb).find("inflates past"), std::string::npos) << describe(rb);
}

// ---- WebP ----------------------------------------------------------------------

bytes riff_chunk(std::string_view name, const bytes& data) {
    // RIFF sizes are little-endian and do not count the padding byte that follows odd data. The
    // text "odd" gives a size of 3 and a chunk of 8 + 3 + 1 = 12 bytes.
    const auto n = static_cast<std::uint32_t>(data.size());
    bytes out =
        test::concat({text(name),
                      {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)},
                      data});
    if (n % 2 != 0) out.push_back(0);
    return out;
}

// A RIFF WEBP of `chunks`, its size field `size_change` bytes off.
bytes webp(std::initializer_list<bytes> chunks, std::int64_t size_change = 0) {
    // The form type belongs to the RIFF data, so the size field covers these four bytes as well as
    // the chunks.
    bytes body = text("WEBP");
    for (const bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    bytes out = riff_chunk("RIFF", body);
    // Writes the size field again with the change applied. A positive change claims data that is
    // not there, a negative one leaves the end of the last chunk outside.
    const auto n = static_cast<std::uint32_t>(static_cast<std::int64_t>(body.size()) + size_change);
    for (int i = 0; i < 4; ++i)
        out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
}

const bytes webp_vp8x = riff_chunk("VP8X", {0x2C, 0, 0, 0, 63, 0, 0, 47, 0, 0});
// No decodable image: the audit of a WebP goes by its chunks.
const bytes webp_image = riff_chunk("VP8 ", text("not really a bitstream"));
const bytes webp_icc = riff_chunk("ICCP", text("a colour profile"));

// A case of the format tables: a file and the finding it must give.
struct format_case {
    // `value` is compared whole for a finding that was read, and as a beginning for one that is
    // unreadable, so the tables need not repeat the full reason.
    std::string what;
    bytes file;
    std::string source;
    std::string name;
    audit_category category;
    std::string value;
};

// Every finding lies inside the file, the audit from a file equals the one
// in memory whatever the head loaded first, and the expected finding is there.
void expect_cases(const std::vector<format_case>& cases, pm::image_format format) {
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.what);
        const pm::audit_report r = audit(c.file);
        EXPECT_EQ(r.status, pm::audit_status::audited);
        // Compared by the walk the format leads to rather than by the format itself, so that the
        // AVIF file can stand in the HEIF table.
        EXPECT_EQ(pm::walked_as(r.format), format);
        // An empty string means that the checks found nothing to object to; otherwise it tells
        // what failed.
        EXPECT_EQ(checks::check_audit(c.file), "");
        const pm::audit_finding* f = find(r, c.source, c.name);
        ASSERT_NE(f, nullptr) << describe(r);
        EXPECT_EQ(f->category, c.category);
        // The flag of the report decides how to compare. A case that expects "unreadable: ..."
        // still fails for a finding that was read, since the whole value is then compared.
        if (f->unreadable) {
            EXPECT_EQ(f->value.substr(0, c.value.size()), c.value);
        } else {
            EXPECT_EQ(f->value, c.value);
        }
    }
}

TEST(AuditWebp, ExifXmpAndOtherChunksGiveTheFindingsOfAJpeg) {
    const bytes tiff = test::build(gps_tiff());
    const bytes exif_prefixed = test::concat({text(std::string("Exif\0\0", 6)), tiff});
    const bytes xmp = text(xmp_packet("<photoshop:City>Oslo</photoshop:City>"));
    // Some rows hold more than one chunk for a reason. With two EXIF chunks the first is eight
    // zero bytes, and the second must still be audited. In the last row the size field claims 40
    // bytes more than the file has, yet the chunks before the end stay readable.
    const std::vector<format_case> cases = {
        {"EXIF chunk", webp({webp_vp8x, webp_image, riff_chunk("EXIF", tiff)}), "WebP EXIF GPS",
         "GPSLatitudeRef", audit_category::location, "N"},
        {"EXIF chunk behind Exif\\0\\0",
         webp({webp_vp8x, webp_image, riff_chunk("EXIF", exif_prefixed)}), "WebP EXIF IFD0", "Make",
         audit_category::device, "Cam"},
        {"EXIF chunk the flags do not name, in a simple file",
         webp({webp_image, riff_chunk("EXIF", tiff)}), "WebP EXIF GPS", "GPSLatitudeRef",
         audit_category::location, "N"},
        {"second EXIF chunk",
         webp({webp_vp8x, webp_image, riff_chunk("EXIF", bytes(8, 0)), riff_chunk("EXIF", tiff)}),
         "WebP EXIF GPS", "GPSLatitudeRef", audit_category::location, "N"},
        {"XMP chunk", webp({webp_vp8x, webp_image, riff_chunk("XMP ", xmp)}), "WebP XMP",
         "photoshop:City", audit_category::location, "Oslo"},
        {"chunk of no known kind, odd size",
         webp({webp_vp8x, webp_image, riff_chunk("ZZZZ", text("odd"))}), "WebP chunk", "ZZZZ",
         audit_category::text, "3 bytes"},
        {"data after the RIFF data", test::concat({webp({webp_image}), text("tail")}), "trailer",
         "data after the RIFF data", audit_category::image, "4 bytes"},
        {"EXIF that is not TIFF", webp({webp_image, riff_chunk("EXIF", text("not tiff"))}),
         "WebP EXIF", "TIFF header", audit_category::device, "unreadable: not a TIFF header"},
        {"a chunk past the end, after the EXIF",
         webp({webp_image, riff_chunk("EXIF", tiff), riff_chunk("XMP ", xmp)}, 40), "WebP",
         "chunks", audit_category::text, "unreadable: the RIFF data runs past"},
    };
    expect_cases(cases, pm::image_format::webp);
    // What shows the image gives nothing.
    const pm::audit_report plain =
        audit(webp({webp_vp8x, webp_icc, webp_image, riff_chunk("ALPH", {1, 2, 3})}));
    // A colour profile, transparency and the image itself are needed to show the picture, so they
    // are not reported even by their size.
    EXPECT_TRUE(plain.findings.empty()) << describe(plain);
}

TEST(AuditWebp, DamagedContainersKeepWhatCameBefore) {
    const bytes tiff = test::build(gps_tiff());
    bytes cut = webp({webp_image, riff_chunk("EXIF", tiff), riff_chunk("ZZZZ", bytes(40, 1))});
    // The EXIF chunk stands whole before the damaged one, so its position is expected to be found.
    cut.resize(cut.size() - 10);  // the last chunk runs past the file and the RIFF size
    bytes inside = webp({webp_image, riff_chunk("EXIF", tiff)});
    // The bytes are in the file, but the size field now ends the RIFF data three bytes before the
    // end of the EXIF chunk. The container's own limit counts, so the position is not expected
    // here.
    inside[4] = static_cast<std::uint8_t>(inside[4] - 3);  // the EXIF chunk runs past the RIFF data
    bytes tiny = webp({});
    // The form type alone takes four bytes, so subtracting it from this size without a check would
    // go below zero.
    tiny[4] = 2;  // a RIFF size shorter than its form type
    for (const auto& [what, file, gps] :
         {std::tuple{"a chunk cut off by the end", cut, true},
          std::tuple{"a chunk past the RIFF size", inside, false},
          std::tuple{"a RIFF size shorter than WEBP", tiny, false}}) {
        SCOPED_TRACE(what);
        const pm::audit_report r = audit(file);
        expect_unreadable(r, "WebP");
        // `gps` tells whether the EXIF chunk lay wholly within the limits; the fault has to be
        // reported in either case.
        EXPECT_EQ(find(r, "WebP EXIF GPS", "GPSLatitudeRef") != nullptr, gps) << describe(r);
        EXPECT_EQ(checks::check_audit(file), "");
    }
}

// ---- HEIF ----------------------------------------------------------------------

namespace hb = test::heif;

const std::string heif_xmp = xmp_packet("<photoshop:City>Oslo</photoshop:City>");

// An image item, the Exif item and an XMP item, their data one after the
// other in the mdat: [image][Exif][XMP].
hb::spec heif_standard(const bytes& exif_item) {
    // The spec is returned whole so that a test can change one detail before hb::file turns it
    // into bytes. Later code reaches the Exif item as items[1] and locations[1] and the XMP item
    // as items[2], so the order matters.
    hb::spec s;
    s.items = {{1, "hvc1"}, {2, "Exif"}, {3, "mime", "application/rdf+xml"}};
    s.mdat = bytes(16, 0xAA);
    hb::append(s.mdat, exif_item);
    hb::append(s.mdat, heif_xmp);
    // Each location gives the item's number, then its extents as offset and length in the mdat.
    // With an Exif item of 100 bytes the extents are 0 to 16, 16 to 116, and from 116 for the
    // length of the packet.
    s.locations = {{1, {{0, 16}}},
                   {2, {{16, exif_item.size()}}},
                   {3, {{16 + exif_item.size(), heif_xmp.size()}}}};
    return s;
}

hb::spec heif_standard() {
    return heif_standard(hb::exif_item(test::build(gps_tiff())));
}

TEST(AuditHeif, ExifAndXmpItemsGiveTheFindingsOfAJpeg) {
    const bytes tiff = test::build(gps_tiff());
    std::vector<format_case> cases;
    // Builds the file right away, so a spec can be changed further and used for the next case, as
    // the blocks with extents below do.
    const auto add = [&](std::string what, const hb::spec& s, std::string source, std::string name,
                         audit_category category, std::string value) {
        cases.push_back({std::move(what), hb::file(s), std::move(source), std::move(name), category,
                         std::move(value)});
    };
    add("Exif item", heif_standard(), "HEIF Exif GPS", "GPSLatitudeRef", audit_category::location,
        "N");
    add("XMP item", heif_standard(), "HEIF XMP", "photoshop:City", audit_category::location,
        "Oslo");
    add("Exif item behind Exif\\0\\0", heif_standard(hb::exif_item(tiff, true)), "HEIF Exif IFD0",
        "Make", audit_category::device, "Cam");
    {
        hb::spec s = heif_standard();
        s.major = "avif";
        s.compatible = {"mif1", "avif"};
        // Only the brands and the type of the image item change; the Exif item is found the same
        // way as in a HEIC file.
        s.items[0].type = "av01";
        add("AVIF", s, "HEIF Exif GPS", "GPSLatitudeRef", audit_category::location, "N");
    }
    {
        // The Exif item in two extents, the second first in the mdat.
        hb::spec s;
        const bytes item = hb::exif_item(tiff);
        // The second part is stored first. For an item of 101 bytes, half is 50: the mdat holds
        // bytes 50 to 100 and then 0 to 49, and the extents are offset 51 with length 50, then
        // offset 0 with length 51. Read in extent order they give the item back; read in file
        // order they do not.
        const std::size_t half = item.size() / 2;
        s.items = {{2, "Exif"}};
        s.mdat = bytes(item.begin() + static_cast<std::ptrdiff_t>(half), item.end());
        s.mdat.insert(s.mdat.end(), item.begin(), item.begin() + static_cast<std::ptrdiff_t>(half));
        s.locations = {{2, {{item.size() - half, half}, {0, item.size() - half}}}};
        s.form = {2, 8, 8, 4, 0};
        add("Exif item in two extents, iloc version 2 with 64-bit fields", s, "HEIF Exif GPS",
            "GPSLatitudeRef", audit_category::location, "N");
    }
    {
        hb::spec s = heif_standard();
        s.idat = hb::exif_item(tiff);
        // The last number selects the idat box as the place the offset counts from, instead of the
        // file. That field does not exist in version 0 of iloc, so the version is raised below.
        s.locations[1] = {2, {{0, s.idat->size()}}, 1};
        s.form.version = 1;
        add("Exif item in idat", s, "HEIF Exif GPS", "GPSLatitudeRef", audit_category::location,
            "N");
    }
    {
        hb::spec s = heif_standard();
        // The data of a protected item cannot be interpreted. Since it might hold a position, it
        // counts as location.
        s.items[1].protection = 1;
        add("protected Exif item", s, "HEIF Exif", "item", audit_category::location,
            "unreadable: protected");
    }
    {
        hb::spec s = heif_standard();
        s.items[2].content_encoding = "deflate";
        add("compressed XMP item", s, "HEIF XMP", "packet", audit_category::text,
            "unreadable: compressed");
    }
    {
        hb::spec s = heif_standard();
        // The item starts inside the file, but its length leads far beyond the end.
        s.locations[1].extents[0].length = 100000;
        add("Exif extent past the end of the file", s, "HEIF Exif", "item",
            audit_category::location, "unreadable: an extent the walk cannot place");
    }
    {
        hb::spec s = heif_standard();
        // Each of these extents lies inside the file, yet together they describe 1,000 x 40 =
        // 40,000 bytes, more than the file has. Checking them one by one would not catch it.
        s.locations[1].extents.assign(1000, {16, 40});
        add("overlapping extents longer than the file", s, "HEIF Exif", "item",
            audit_category::location, "unreadable: longer than the file");
        // Too many extents stop the reading of the whole item table, so the fault is reported for
        // "meta" rather than for the Exif item.
        s.locations[1].extents.assign(3000, {16, 40});
        add("more extents than the walk takes", s, "HEIF", "meta", audit_category::location,
            "unreadable: more items, extents or references than the walk takes");
    }
    // The item consists of its four-byte offset alone, which points 32,767 bytes ahead into
    // nothing.
    add("TIFF offset past the item", heif_standard(hb::be(0x7FFF, 4)), "HEIF Exif", "item",
        audit_category::location, "unreadable: its TIFF offset runs past the item");
    {
        hb::spec s = heif_standard();
        // Item 1 refers to 2, 2 to 3 and 3 back to 1. Following the references without remembering
        // the way would not end.
        s.extra_meta = hb::iref("dimg", {{1, 2}, {2, 3}, {3, 1}});
        add("item references in a loop", s, "HEIF", "meta", audit_category::location,
            "unreadable: the item structure is refused");
    }
    expect_cases(cases, pm::image_format::heif);

    // An XMP item a strip emptied in place, or padding alone, holds nothing;
    // an unknown property still makes the packet a finding.
    const std::string wrap = "<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'>";
    for (const auto& [packet, listed] :
         {std::pair{wrap + "</x:xmpmeta>" + std::string(30, ' ') + "<?xpacket end='w'?>", false},
          std::pair{std::string(40, ' '), false},
          std::pair{wrap + "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                           "<rdf:Description rdf:about='' xmlns:f='urn:f' f:note='x'/>"
                           "</rdf:RDF></x:xmpmeta>",
                    true}}) {
        hb::spec s;
        s.items = {{3, "mime", "application/rdf+xml"}};
        s.mdat = text(packet);
        s.locations = {{3, {{0, packet.size()}}}};
        const pm::audit_report r = audit(hb::file(s));
        EXPECT_EQ(find(r, "HEIF XMP", "packet") != nullptr, listed) << packet << describe(r);
        // The unknown property gives the packet alone and no finding of its own; the other two
        // give nothing whatever, not even an unreadable part.
        EXPECT_EQ(r.findings.size(), listed ? 1u : 0u) << describe(r);
    }
}

TEST(AuditHeif, TopLevelBoxesThatCannotBeWalkedAreUnreadable) {
    const bytes whole = hb::file(heif_standard());
    // The box after ftyp (meta) cut short by the end of the file.
    const bytes cut(whole.begin(), whole.begin() + 40);
    bytes oversized = whole;
    const std::size_t ftyp = hb::box("ftyp", {}).size() + 4 + 4 + 8;  // major, minor, two brands
    // Raises the top byte of the four-byte size, so that the box claims about 2 GiB while the file
    // stays as it was.
    oversized[ftyp] = 0x7F;                                           // meta's size past the end
    for (const auto& [what, file] : {std::pair{"meta cut by the end", cut},
                                     std::pair{"meta larger than the file", oversized}}) {
        SCOPED_TRACE(what);
        const pm::audit_report r = audit(file);
        // Without a readable meta there is no list of items, so the walk cannot tell whether Exif
        // or XMP exist. It has to assume they might, hence the location category.
        expect_finding(r, "HEIF", "boxes", audit_category::location,
                       "unreadable: a box runs past the end of the file, Exif and XMP not read");
        EXPECT_EQ(checks::check_audit(file), "");
    }
    // No meta at all: nothing to find.
    const bytes ftyp_box(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(ftyp));
    // The opposite case: the boxes are in order and none of them lists items, so there is no
    // metadata to miss and no fault to report.
    const pm::audit_report none = audit(test::concat({ftyp_box, hb::box("mdat", bytes(8, 1))}));
    EXPECT_EQ(none.format, pm::image_format::heif);
    EXPECT_TRUE(none.findings.empty()) << describe(none);
}

// ---- what the audit cannot read --------------------------------------------------

bytes cut_by(bytes file, std::size_t n) {
    // `n` must not exceed the size of the file, as the subtraction would wrap round.
    file.resize(file.size() - n);
    return file;
}

// A part the audit stops reading at (a container cut off, a packet past a
// limit, a block it cannot inflate) may hold a place as readers read it:
// it is unreadable location data, so a location gate never passes over it.
TEST(AuditUnreadable, WhatTheAuditCannotReadCountsAsLocation) {
    const std::string city = "<photoshop:City>Paris</photoshop:City>";
    bytes cut_stream = test::jxl::brotli(text(xmp_packet(city)));
    // Half a brotli stream: the box is whole, but its content cannot be inflated to the end.
    cut_stream.resize(cut_stream.size() / 2);
    // Spaces after the packet take the text past the inflate limit of 16 MiB, while the compressed
    // chunk stays small. The city stands at the very beginning, so stopping there must not look
    // like a complete reading.
    const bytes padded_xmp = text(xmp_packet(city) + std::string(17 * 1024 * 1024, ' '));
    const bytes png_head = test::concat({test::png_signature, test::chunk("IHDR", bytes(13, 0))});
    bytes extended_packets;
    const std::string full = xmp_packet(city);
    // Seventeen packets, each complete in one piece and under a GUID of its own: the character at
    // position 30 runs from A to Q. They cannot be joined into one, so their number alone goes
    // past the limit.
    for (int i = 0; i < 17; ++i) {
        std::string guid = "0123456789ABCDEF0123456789ABCD00";
        guid[30] = static_cast<char>('A' + i);
        extended_packets =
            test::concat({extended_packets, extended_piece(guid, full, 0, full.size())});
    }
    // The files fall into three groups: numbers or depths past a limit, content that cannot be
    // parsed or inflated, and containers cut off in the middle. The last group covers each of the
    // container formats that are audited here except HEIF, which has its own test.
    const std::vector<std::pair<const char*, bytes>> cases{
        {"extended XMP packets past the limit", test::jpeg({extended_packets})},
        {"MPF images past the limit",
         with_mpf(test::jpeg({test::exif_segment(test::build(gps_tiff()))}), {}, 0, {}, 100)},
        {"XMP nested past the limit", test::jpeg({xmp_segment(xmp_packet(nested(300, "x")))})},
        {"XMP that is not well formed",
         test::jpeg({xmp_segment(xmp_packet("<photoshop:State>Ile</photoshop:Country>" + city))})},
        {"compressed XMP past the inflate cap",
         test::concat({png_head,
                       test::chunk("iTXt", test::concat({text("XML:com.adobe.xmp"),
                                                         {0, 1, 0, 0, 0},
                                                         deflated(padded_xmp)})),
                       test::chunk("IEND", {})})},
        {"a JPEG XL XMP box that cannot be inflated",
         test::jxl::file({test::jxl::box("brob", test::concat({text("xml "), cut_stream})),
                          test::jxl::codestream()})},
        {"a JPEG segment cut off", cut_by(test::jpeg({xmp_segment(xmp_packet(city))}), 40)},
        {"a PNG chunk cut off",
         cut_by(test::concat({png_head, test::chunk("zTXt", bytes(200, 1))}), 10)},
        {"a WebP chunk cut off", cut_by(webp({webp_image, riff_chunk("XMP ", bytes(80, 1))}), 10)},
        {"a GIF block cut off",
         cut_by(test::gif::file({test::gif::xmp(xmp_packet(city))}, false), 20)},
        {"a JPEG XL box cut off",
         cut_by(test::jxl::file({test::jxl::codestream(), test::jxl::box("xml ", bytes(80, 1))}),
                10)},
    };
    for (const auto& [what, file] : cases) {
        SCOPED_TRACE(what);
        const pm::audit_report r = audit(file);
        // Both properties have to be on the same finding. Several of these files also hold a
        // readable city, which would satisfy a plain search for a location.
        EXPECT_TRUE(std::any_of(r.findings.begin(), r.findings.end(),
                                [](const pm::audit_finding& f) {
                                    return f.unreadable && f.category == audit_category::location;
                                }))
            << describe(r);
        // The labels are what is told to a user, so the unreadable part has to reach them too.
        EXPECT_FALSE(pm::audit_location_labels(r).empty()) << describe(r);
    }
}

// ---- the whole audit -------------------------------------------------------------

TEST(Audit, FilesThatAreNotJpegOrPngAndFilesThatCannotBeOpened) {
    // In memory, neither foreign bytes nor an empty buffer is a file that failed to open; both are
    // simply of no known format.
    EXPECT_EQ(audit(text("BM6....")).status, pm::audit_status::not_jpeg_or_png);
    EXPECT_EQ(audit({}).status, pm::audit_status::not_jpeg_or_png);
    const test::temp_dir dir;
    EXPECT_EQ(pm::audit_file(dir.path_of("missing.jpg").c_str()).status,
              pm::audit_status::cannot_open);
    // On disk an empty file counts as one that cannot be opened, unlike the empty buffer above.
    EXPECT_EQ(pm::audit_file(dir.file("empty.jpg", {}).c_str()).status,
              pm::audit_status::cannot_open);
    const pm::audit_report r =
        pm::audit_file(dir.file("c.jpg", test::jpeg({test::segment(0xFE, text("hi"))})).c_str());
    EXPECT_EQ(r.status, pm::audit_status::audited);
    EXPECT_EQ(r.format, pm::image_format::jpeg);
    expect_finding(r, "JPEG COM", "comment", audit_category::text, "hi");
}

TEST(Audit, CutAtEveryLengthNeverFailsAndStaysInsideTheFile) {
    // Main image, index, embedded image and tail, from which the next file borrows everything
    // behind the start marker.
    const bytes full =
        with_mpf(test::jpeg({test::exif_segment(test::build(gps_tiff()))}), text("tail"));
    // The new segments go in front of the MPF index. Its offsets count from its own TIFF header,
    // and header and embedded image move by the same distance, so the index stays right.
    const bytes all = test::concat(
        {test::soi, test::exif_segment(test::build(gps_tiff())),
         xmp_segment(xmp_packet("<photoshop:City>Paris</photoshop:City>")),
         app13({resource(0x0404, dataset(90, "Paris"))}), test::segment(0xFE, text("c")),
         std::vector<std::uint8_t>(full.begin() + 2, full.end())});
    // Runs from no bytes at all to the whole file, so each field is cut once at each of its bytes.
    for (std::size_t n = 0; n <= all.size(); ++n) {
        const bytes cut(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        const pm::audit_report r = audit(cut);
        for (const pm::audit_finding& f : r.findings) {
            // Positions are checked against the shortened copy: a finding may not claim bytes that
            // a length field promised but the cut removed.
            ASSERT_LE(f.offset + f.length, cut.size()) << f.source << " " << f.name;
        }
    }
    const pm::audit_report r = audit(all);
    // Confirms that the uncut file really reaches the EXIF, XMP, IPTC and MPF walks. Without this
    // the loop could pass on a file the audit hardly reads.
    EXPECT_TRUE(find(r, "EXIF GPS", "GPSLatitude") && find(r, "XMP", "photoshop:City") &&
                find(r, "IPTC", "City") && find(r, "MPF image 2 EXIF GPS", "GPSLatitude"))
        << describe(r);
}

// ---- against exiftool --------------------------------------------------------------

struct listed_tag {
    // One line of the listing, such as "[IFD0] Make : Cam", split into "IFD0", "Make" and "Cam".
    std::string group;
    std::string tag;
    std::string value;
};

// exiftool's own listing: "[Group] Tag : value" per line.
std::vector<listed_tag> exiftool_listing(const std::string& path) {
    std::vector<listed_tag> tags;
    // The options keep duplicate tags, print the specific group of each tag and use tag names
    // instead of descriptions. The path is put between single quotes for the shell, so it must not
    // contain one.
    std::istringstream lines(run("exiftool -a -G1 -s '" + path + "'"));
    for (std::string line; std::getline(lines, line);) {
        // Lines that do not start with a group, such as messages, are passed over.
        if (line.size() < 3 || line[0] != '[') continue;
        const std::size_t close = line.find(']');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        listed_tag t{line.substr(1, close - 1), {}, {}};
        // Reading a word skips the spaces that pad the columns.
        rest >> t.tag;
        // Takes the first separator after the group, so a value that itself contains " : " is kept
        // whole.
        if (const std::size_t colon = line.find(" : ", close); colon != std::string::npos)
            t.value = line.substr(colon + 3);
        tags.push_back(t);
    }
    return tags;
}

// The audit's (source, name) for a location, device, time, thumbnail or
// comment tag exiftool lists; nullopt for tags the audit does not promise.
std::optional<std::pair<std::string, std::string>> expected_finding(const listed_tag& t, bool png) {
    // The lambda compares the tag with a list of names. Each rule below first checks the group,
    // because exiftool uses the same tag name in several: Make occurs in IFD0 and in XMP-tiff.
    const auto in = [&](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), t.tag) != names.end();
    };
    // EXIF findings of a PNG carry the name of their chunk; the directory is appended to this
    // prefix.
    const std::string exif = png ? "PNG eXIf " : "EXIF ";
    // No list of names here: whatever exiftool finds in the GPS directory has to be in the audit
    // as well.
    if (t.group == "GPS") return std::pair{exif + "GPS", t.tag};
    if (t.group == "IFD0" &&
        in({"Make", "Model", "Software", "Artist", "HostComputer", "Copyright", "ModifyDate"}))
        return std::pair{exif + "IFD0", t.tag};
    if (t.group == "ExifIFD" &&
        in({"SerialNumber", "OwnerName", "LensMake", "LensModel", "LensSerialNumber",
            "ImageUniqueID", "DateTimeOriginal", "CreateDate", "OffsetTime", "OffsetTimeOriginal",
            "OffsetTimeDigitized"}))
        return std::pair{exif + "ExifIFD", t.tag};
    if (t.group == "IFD1" && t.tag == "ThumbnailImage")
        return std::pair{exif + "IFD1", "thumbnail"};
    if (t.group == "IPTC" &&
        in({"City", "Sub-location", "Province-State", "Country-PrimaryLocationName",
            "Country-PrimaryLocationCode", "By-line"}))
        return std::pair{"IPTC", t.tag};
    if (t.group == "File" && t.tag == "Comment") return std::pair{"JPEG COM", "comment"};
    if (t.group == "PNG" && in({"Author", "Comment"})) return std::pair{"PNG tEXt", t.tag};
    // Maps exiftool's XMP group to the prefix the audit writes, with the names that are promised.
    // A star at the end matches any continuation.
    struct xmp_group {
        std::string_view group, prefix;
        std::initializer_list<std::string_view> names;  // "GPS*" matches every GPS name
    };
    static const xmp_group xmp[] = {
        {"XMP-exif", "exif", {"GPS*"}},
        {"XMP-photoshop", "photoshop", {"City", "State", "Country"}},
        {"XMP-iptcCore", "Iptc4xmpCore", {"Location"}},
        {"XMP-iptcExt", "Iptc4xmpExt", {"LocationCreated*", "LocationShown*"}},
        {"XMP-tiff", "tiff", {"Make", "Model"}},
        {"XMP-aux", "aux", {"SerialNumber", "LensSerialNumber", "OwnerName"}},
        {"XMP-dc", "dc", {"Creator"}},
    };
    for (const xmp_group& g : xmp) {
        if (g.group != t.group) continue;
        for (const std::string_view n : g.names) {
            // With a star the tag has to begin with the part before it, otherwise it has to be
            // equal. LocationShownCity matches "LocationShown*" and is expected as
            // Iptc4xmpExt:LocationShown, while a GPS tag keeps its full name.
            if (n.ends_with('*') ? t.tag.starts_with(n.substr(0, n.size() - 1)) : t.tag == n) {
                // A structure's fields are listed flattened; the audit names the structure.
                std::string name = n.ends_with('*') && n != "GPS*"
                                       ? std::string(n.substr(0, n.size() - 1))
                                       : t.tag;
                // exiftool capitalises the name and the property itself is dc:creator. Setting bit
                // 0x20 turns an ASCII capital into its small letter, C into c.
                if (g.prefix == "dc") name[0] = static_cast<char>(name[0] | 0x20);
                return std::pair{"XMP", std::string(g.prefix) + ":" + name};
            }
        }
    }
    // Sizes, resolutions and the like, which the audit does not claim to list.
    return std::nullopt;
}

// `assignments` goes into a shell command as it stands, so values with spaces bring their own
// quotes. `base` selects the image to start from and is also the extension of the result.
struct exiftool_fixture {
    const char* name;
    const char* base;  // "jpg" or "png"
    const char* assignments;
};

// The names become file names, and one test refers to the first of them directly. The word THUMB
// is replaced by the path of a small JPEG before the command runs.
const std::vector<exiftool_fixture>& exiftool_fixtures() {
    static const std::vector<exiftool_fixture> fixtures{
        {"xmp-position-iptc-city", "jpg",
         "-XMP:GPSLatitude=48.8584 -XMP:GPSLongitude=2.2945 -IPTC:City=Paris"},
        {"locations", "jpg",
         "-XMP-photoshop:City=Rome -XMP-photoshop:State=Lazio -XMP-photoshop:Country=Italy "
         "-XMP-iptcCore:Location=Forum -XMP-iptcExt:LocationShownCity=Ostia "
         "-XMP-iptcExt:LocationCreatedCountryName=Italy -IPTC:Sub-location=Trastevere "
         "-IPTC:Province-State=RM -IPTC:Country-PrimaryLocationName=Italia "
         "-IPTC:Country-PrimaryLocationCode=ITA -EXIF:GPSAltitude=21 -EXIF:GPSLatitude=41.89 "
         "-EXIF:GPSLatitudeRef=N -EXIF:GPSDateStamp=2024:05:01"},
        {"devices-and-people", "jpg",
         "-EXIF:Make=Cam -EXIF:Model=M1 -EXIF:Software=fw -EXIF:Artist=Ann -EXIF:HostComputer=host "
         "-EXIF:Copyright=cc -EXIF:SerialNumber=B77 -EXIF:OwnerName=Bob -EXIF:LensMake=LM "
         "-EXIF:LensModel=LMod -EXIF:LensSerialNumber=LS1 -EXIF:ImageUniqueID=abcdef "
         "-XMP-tiff:Make=XCam -XMP-tiff:Model=XM -XMP-aux:SerialNumber=XS1 "
         "-XMP-aux:OwnerName=Own -XMP-aux:LensSerialNumber=XLS -XMP-dc:Creator=Carl "
         "-IPTC:By-line=Dora"},
        {"thumbnail-comment-dates", "jpg",
         "'-ThumbnailImage<=THUMB' -Comment=hello -EXIF:ModifyDate='2024:01:02 03:04:05' "
         "-EXIF:DateTimeOriginal='2024:01:01 00:00:00' -EXIF:OffsetTimeOriginal=+01:00"},
        {"png", "png",
         "-XMP:GPSLatitude=48.8584 -XMP-aux:SerialNumber=P1 -EXIF:GPSLatitude=1 -EXIF:Make=PCam "
         "-PNG:Author=Ann -PNG:Comment=hi"},
    };
    return fixtures;
}

// Makes the fixtures in `dir` with ImageMagick and exiftool; false when either is missing.
bool make_exiftool_fixtures(const test::temp_dir& dir) {
    // Both programs are looked for first, so a machine without them leads to a skip and not to
    // failing commands.
    if (!have("exiftool") || !have("convert")) return false;
    const std::string d = dir.path.string();
    // The quote is left open on purpose: appending "jpg'" or "png'" completes the file name and
    // closes it.
    const std::string base = "convert -size 16x16 xc:gray '" + d + "/base.";
    if (std::system((base + "jpg'").c_str()) != 0 || std::system((base + "png'").c_str()) != 0 ||
        std::system(("convert -size 8x8 xc:white '" + d + "/thumb.jpg'").c_str()) != 0) {
        return false;
    }
    for (const exiftool_fixture& f : exiftool_fixtures()) {
        std::string args = f.assignments;
        // The replacement stands inside the quotes that the assignment already has, so the path is
        // not quoted again.
        if (const std::size_t at = args.find("THUMB"); at != std::string::npos)
            args.replace(at, 5, d + "/thumb.jpg");
        const std::string out = d + "/" + f.name + "." + f.base;
        // The result is written to a new file, so the base image stays as it was for the next
        // fixture.
        const std::string command =
            "exiftool -q -q -o '" + out + "' " + args + " '" + d + "/base." + f.base + "'";
        // One failing command gives up on the whole set, and the tests are then skipped.
        if (std::system(command.c_str()) != 0) return false;
    }
    return true;
}

// The fixtures are made once for the suite: exiftool takes a while to start.
class AuditAgainstExiftool : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        // Kept by pointer so that the directory can be deleted when the suite ends; the tests need
        // its files until then.
        dir_ = new test::temp_dir;
        made_ = make_exiftool_fixtures(*dir_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // Runs before each test of the suite and skips it if the fixtures could not be made.
        if (!made_) GTEST_SKIP() << "exiftool or ImageMagick missing";
    }
    static inline test::temp_dir* dir_ = nullptr;
    static inline bool made_ = false;
};

TEST_F(AuditAgainstExiftool, NamesEverySourceExiftoolLists) {
    const test::temp_dir& dir = *dir_;
    for (const exiftool_fixture& f : exiftool_fixtures()) {
        SCOPED_TRACE(f.name);
        const std::string path = dir.path_of(std::string(f.name) + "." + f.base);
        const pm::audit_report r = pm::audit_file(path.c_str());
        ASSERT_EQ(r.status, pm::audit_status::audited);
        // The files were written by a sound tool, so anything unreadable here would be the audit's
        // own mistake.
        EXPECT_FALSE(r.has_unreadable()) << describe(r);
        // Counts the tags for which the audit promises a finding, for the check at the end of the
        // loop.
        std::size_t promised = 0;
        for (const listed_tag& t : exiftool_listing(path)) {
            const auto want = expected_finding(t, std::string_view(f.base) == "png");
            // Tags outside the promise are ignored, so new ones in exiftool's listing do not break
            // the test.
            if (!want) continue;
            ++promised;
            const pm::audit_finding* got = find(r, want->first, want->second);
            EXPECT_NE(got, nullptr)
                << "exiftool lists [" << t.group << "] " << t.tag << "; the audit has no "
                << want->first << " / " << want->second << " in\n"
                << describe(r);
            // Texts read as exiftool reads them (its GPS and binary values are converted).
            const bool text_value = t.group == "IFD0" || t.group == "ExifIFD" ||
                                    t.group == "IPTC" || t.group == "XMP-photoshop" ||
                                    t.group == "XMP-aux" || t.group == "XMP-tiff" ||
                                    t.group == "XMP-dc" || t.group == "PNG";
            // Here the values are compared as well. For the other groups the presence of the
            // finding is enough, because the two programs print coordinates and binary data
            // differently.
            if (got != nullptr && text_value) {
                EXPECT_EQ(got->value, t.value) << "[" << t.group << "] " << t.tag;
            }
        }
        // Guards against an empty comparison: if the listing could not be parsed, or a write had
        // silently done nothing, the loop above would pass without checking anything.
        EXPECT_GE(promised, 3u) << "exiftool listed too little to compare";
        // The fuzz target's checks, on a file exiftool wrote.
        EXPECT_EQ(checks::check_audit(test::read_bytes(path)), "");
    }
}

TEST_F(AuditAgainstExiftool, TheXmpPositionAndIptcCityOfAPlainEdit) {
    const test::temp_dir& dir = *dir_;
    const pm::audit_report r = pm::audit_file(dir.path_of("xmp-position-iptc-city.jpg").c_str());
    expect_finding(r, "IPTC", "City", audit_category::location, "Paris");
    // Latitude and longitude share the label "XMP position", so the three values written give two
    // labels, and nothing else in the file may add a third.
    EXPECT_EQ(pm::audit_location_labels(r), (std::vector<std::string>{"IPTC city", "XMP position"}))
        << describe(r);
}

// ---- what each strip level leaves ------------------------------------------------

// A row of the table: a source and how to know its findings, or, for what
// shows the image (which the audit does not list), how to find it in a copy.
struct table_row {
    const char* label;
    bool (*matches)(const pm::audit_finding&);
    bool (*found)(const bytes&) = nullptr;
};

// Searches the raw bytes anywhere in the file, so the texts looked for have to be ones that no
// other part of the fixture contains.
bool holds_text(const bytes& data, std::string_view what) {
    return std::search(data.begin(), data.end(), what.begin(), what.end()) != data.end();
}

// The orientation a JPEG's first EXIF segment or a PNG's eXIf chunk gives.
std::uint32_t orientation_of(const bytes& data) {
    std::optional<pm::byte_view> tiff;
    if (pm::is_jpeg(pm::view_of(data))) {
        tiff = pm::jpeg_find_exif(pm::view_of(data));
    } else {
        pm::png_walk walk{pm::view_of(data), data.size(), -1, pm::png_signature_size,
                          nullptr,           0,           0};
        pm::png_chunk c;
        // Stops at the first eXIf chunk, or when the walk gives anything but a chunk, which covers
        // both the end and a fault.
        while (!tiff && pm::next_png_chunk(walk, c) == pm::png_item::chunk) {
            if (c.type == pm::png_type_exif)
                tiff = pm::view_of(data).sub(c.data_offset(), c.length);
        }
    }
    pm::exif_data rec{};
    // 0 stands for no EXIF, unreadable EXIF or no orientation. EXIF numbers its orientations from
    // 1, so it cannot be confused with a real one.
    if (!tiff || pm::parse_tiff(*tiff, rec) != 0 || !rec.has_orientation) return 0;
    return rec.orientation;
}

bool is_exif_ifd0_device(const pm::audit_finding& f, bool basic) {
    // The device findings of IFD0 fill two rows of the table. `basic` selects Make, Model and
    // Software or, when false, the others such as Artist, so each finding belongs to exactly one
    // of the rows.
    const bool three = f.name == "Make" || f.name == "Model" || f.name == "Software";
    return f.source == "EXIF IFD0" && f.category == audit_category::device && three == basic;
}

// The rows appear in the table in this order. Sources are matched whole or from their beginning,
// so "EXIF GPS" does not also match "MPF image 2 EXIF GPS", which has a row of its own.
const table_row jpeg_rows[] = {
    {"EXIF GPS directory (every GPS tag)", [](const auto& f) { return f.source == "EXIF GPS"; }},
    {"EXIF Make, Model, Software (IFD0)",
     [](const auto& f) { return is_exif_ifd0_device(f, true); }},
    {"EXIF Artist, Copyright, HostComputer (IFD0)",
     [](const auto& f) { return is_exif_ifd0_device(f, false); }},
    {"EXIF serial numbers, owner name, lens (ExifIFD)",
     [](const auto& f) {
         // The maker note is a device finding of the same directory, but it has its own row and is
         // left out here.
         return f.source == "EXIF ExifIFD" && f.category == audit_category::device &&
                f.name != "MakerNote";
     }},
    {"EXIF maker note", [](const auto& f) { return f.name == "MakerNote"; }},
    {"EXIF dates (IFD0 DateTime, DateTimeOriginal)",
     [](const auto& f) {
         return f.source.starts_with("EXIF") && f.category == audit_category::time;
     }},
    {"EXIF thumbnail (IFD1)", [](const auto& f) { return f.source == "EXIF IFD1"; }},
    {"XMP (APP1)", [](const auto& f) { return f.source == "XMP" && f.name == "packet"; }},
    {"Extended XMP (APP1)",
     [](const auto& f) { return f.source == "XMP" && f.name == "extended packet"; }},
    {"IPTC-IIM: city, by-line, ... (APP13)", [](const auto& f) { return f.source == "IPTC"; }},
    {"Photoshop thumbnail (APP13)", [](const auto& f) { return f.source == "Photoshop"; }},
    {"Comment (COM)", [](const auto& f) { return f.source == "JPEG COM"; }},
    {"Other APP segments", [](const auto& f) { return f.source.starts_with("JPEG APP"); }},
    {"MPF index and embedded images (APP2)", [](const auto& f) { return f.source == "MPF"; }},
    {"EXIF GPS of an MPF embedded image",
     [](const auto& f) { return f.source == "MPF image 2 EXIF GPS"; }},
    {"Data after the end of the image", [](const auto& f) { return f.source == "trailer"; }},
    {"Orientation 6 (IFD0)", nullptr, [](const bytes& d) { return orientation_of(d) == 6; }},
    {"ICC profile (APP2)", nullptr,
     [](const bytes& d) {
         // The length is given because the identifier ends with a NUL: eleven characters and that
         // byte make 12.
         return holds_text(d, std::string_view{"ICC_PROFILE\0", 12});
     }},
};

// Where the bytes are searched, the fixture plants the words: "after IEND" in a chunk placed
// behind the end, "Gotham" as the name of the colour profile.
const table_row png_rows[] = {
    {"eXIf GPS directory", [](const auto& f) { return f.source == "PNG eXIf GPS"; }},
    {"eXIf Make, Model, Software",
     [](const auto& f) {
         return f.source == "PNG eXIf IFD0" && f.category == audit_category::device;
     }},
    {"tEXt, zTXt, iTXt texts",
     [](const auto& f) {
         return f.source == "PNG tEXt" || f.source == "PNG zTXt" || f.source == "PNG iTXt";
     }},
    {"XMP (iTXt XML:com.adobe.xmp)", [](const auto& f) { return f.source == "XMP"; }},
    {"tIME", [](const auto& f) { return f.source == "PNG tIME"; }},
    {"Data after IEND", [](const auto& f) { return f.source == "trailer"; }},
    {"A whole chunk after IEND", nullptr,
     [](const bytes& d) { return holds_text(d, "after IEND"); }},
    {"eXIf orientation 6", nullptr, [](const bytes& d) { return orientation_of(d) == 6; }},
    {"iCCP", nullptr, [](const bytes& d) { return holds_text(d, "iCCP"); }},
    {"iCCP profile name (free text)", nullptr,
     [](const bytes& d) { return holds_text(d, "Gotham"); }},
};

// A strip at a level, as the file strip picks it for the format.
using strip_at = int (*)(const bytes& in, pm::output_sink& out, int level);

int strip_jpeg(const bytes& in, pm::output_sink& out, int level) {
    // The private level has a function of its own for JPEG and PNG, with a different kind of
    // result that result_of turns into a number. The other levels share one function that takes
    // the level.
    return level == pm::strip_private ? pm::result_of(pm::private_strip(pm::view_of(in), out))
                                      : pm::jpeg_strip(pm::view_of(in), out, level);
}
int strip_png(const bytes& in, pm::output_sink& out, int level) {
    return level == pm::strip_private ? pm::result_of(pm::private_strip(pm::view_of(in), out))
                                      : pm::png_strip(pm::view_of(in), out, level);
}
int strip_webp(const bytes& in, pm::output_sink& out, int level) {
    return pm::webp_strip(pm::view_of(in), out, level);
}
int strip_heif(const bytes& in, pm::output_sink& out, int level) {
    return pm::heif_strip(pm::view_of(in), out, level);
}

// The orientation a WebP's first EXIF chunk gives.
std::uint32_t webp_orientation(const bytes& data) {
    std::uint64_t needed = 0;
    std::vector<std::uint8_t> joined;
    const auto tiff = pm::webp_find_exif(pm::view_of(data), needed, joined);
    pm::exif_data rec{};
    // 0 again means that no orientation was found, for whatever reason.
    if (!tiff || pm::parse_tiff(*tiff, rec) != 0 || !rec.has_orientation) return 0;
    return rec.orientation;
}

bool is_device(const pm::audit_finding& f, std::string_view source) {
    return f.source == source && f.category == audit_category::device;
}

// Artist and the maker note are left out of the device rows, as the labels do not mention them. If
// one stayed while the named tags went, the row would otherwise say "stays".
const table_row webp_rows[] = {
    {"EXIF GPS directory", [](const auto& f) { return f.source == "WebP EXIF GPS"; }},
    {"EXIF Make, Model, Software (IFD0)",
     [](const auto& f) { return is_device(f, "WebP EXIF IFD0") && f.name != "Artist"; }},
    {"EXIF serial numbers, owner name (ExifIFD)",
     [](const auto& f) { return is_device(f, "WebP EXIF ExifIFD") && f.name != "MakerNote"; }},
    {"EXIF dates (IFD0 DateTime, DateTimeOriginal)",
     [](const auto& f) {
         return f.source.starts_with("WebP EXIF") && f.category == audit_category::time;
     }},
    {"XMP chunk", [](const auto& f) { return f.source == "WebP XMP"; }},
    {"Chunks of no known kind", [](const auto& f) { return f.source == "WebP chunk"; }},
    {"EXIF orientation 6", nullptr, [](const bytes& d) { return webp_orientation(d) == 6; }},
    {"ICCP", nullptr, [](const bytes& d) { return holds_text(d, "ICCP"); }},
};

const table_row heif_rows[] = {
    {"Exif item GPS directory", [](const auto& f) { return f.source == "HEIF Exif GPS"; }},
    {"Exif item Make, Model, Software (IFD0)",
     [](const auto& f) { return is_device(f, "HEIF Exif IFD0") && f.name != "Artist"; }},
    {"Exif item serial numbers, owner name (ExifIFD)",
     [](const auto& f) { return is_device(f, "HEIF Exif ExifIFD") && f.name != "MakerNote"; }},
    {"Exif item dates (IFD0 DateTime, DateTimeOriginal)",
     [](const auto& f) {
         return f.source.starts_with("HEIF Exif") && f.category == audit_category::time;
     }},
    {"XMP item (made inert in place at `private`, as every item that does not show the image)",
     [](const auto& f) { return f.source == "HEIF XMP"; }},
    {"ICC profile (colr property)", nullptr,
     [](const bytes& d) { return holds_text(d, "colrprof"); }},
};

const table_row gif_rows[] = {
    {"Comment extension", [](const auto& f) { return f.source == "GIF comment"; }},
    {"XMP (application extension)", [](const auto& f) { return f.source == "GIF XMP"; }},
    {"Other application extensions", [](const auto& f) { return f.source == "GIF application"; }},
    {"Plain text extension", [](const auto& f) { return f.source == "GIF plain text"; }},
    {"Data after the trailer", [](const auto& f) { return f.source == "trailer"; }},
    {"NETSCAPE looping", nullptr, [](const bytes& d) { return holds_text(d, "NETSCAPE2.0"); }},
    {"ICC profile (ICCRGBG1012)", nullptr,
     [](const bytes& d) { return holds_text(d, "ICCRGBG1012"); }},
};

const table_row jxl_rows[] = {
    {"Exif box GPS directory", [](const auto& f) { return f.source == "JPEG XL Exif GPS"; }},
    {"Exif box Make, Model, Software (IFD0)",
     [](const auto& f) { return is_device(f, "JPEG XL Exif IFD0") && f.name != "Artist"; }},
    {"Exif box dates (IFD0 DateTime, DateTimeOriginal)",
     [](const auto& f) {
         return f.source.starts_with("JPEG XL Exif") && f.category == audit_category::time;
     }},
    {"Compressed Exif box (brob)", nullptr,
     [](const bytes& d) { return holds_text(d, "brobExif"); }},
    {"XMP box (xml, also compressed)", [](const auto& f) { return f.source == "JPEG XL XMP"; }},
    {"JUMBF box (jumb)", [](const auto& f) { return f.source == "JPEG XL JUMBF"; }},
    {"Boxes of no known kind", [](const auto& f) { return f.source == "JPEG XL box"; }},
    {"Codestream (its orientation included)", nullptr,
     [](const bytes& d) { return holds_text(d, "jxlc"); }},
};

int strip_gif(const bytes& in, pm::output_sink& out, int level) {
    return pm::result_of(pm::gif_strip(pm::view_of(in), out, level));
}
int strip_jxl(const bytes& in, pm::output_sink& out, int level) {
    return pm::result_of(pm::jxl_strip(pm::view_of(in), out, level));
}

// Strips the input at each level, audits the copies and writes a line per row saying what stays.
// The result is compared with the document character by character, so spacing and line ends count.
std::string markdown_table(const char* format, const table_row* rows, std::size_t n,
                           const bytes& input, strip_at strip) {
    std::string out = std::string("| ") + format +
                      " | `all` | `gps` | `gps-device` | `private` |\n|---|---|---|---|---|\n";
    std::array<bytes, 4> after;
    // The levels run from 0 to 3 in the order of the columns: all, gps, gps-device and private.
    for (int level = 0; level <= pm::strip_private; ++level) {
        bytes& stripped = after[static_cast<std::size_t>(level)];
        pm::output_sink sink = pm::memory_sink(stripped);
        EXPECT_EQ(strip(input, sink, level), 0) << format << " level " << level;
        // The sink may still hold bytes until it is flushed, so the copy is complete only after
        // this.
        EXPECT_TRUE(pm::sink_flush(sink));
    }
    const auto audited = [](const bytes& b) { return audit(b); };
    // Index 0 is the input and index i + 1 the copy of level i, hence the `which - 1` below.
    std::array<pm::audit_report, 5> reports{audited(input), audited(after[0]), audited(after[1]),
                                            audited(after[2]), audited(after[3])};
    for (std::size_t i = 0; i < n; ++i) {
        const auto in = [&](std::size_t which) {
            if (rows[i].found != nullptr)
                return rows[i].found(which == 0 ? input : after[which - 1]);
            const pm::audit_report& r = reports[which];
            return std::any_of(r.findings.begin(), r.findings.end(), rows[i].matches);
        };
        // A row whose subject is not in the input would read "removed" at each level and look like
        // a success. This check makes such a row fail.
        EXPECT_TRUE(in(0)) << "the fixture lacks " << rows[i].label << "\n" << describe(reports[0]);
        out += std::string("| ") + rows[i].label + " |";
        for (std::size_t level = 1; level < reports.size(); ++level)
            out += in(level) ? " stays |" : " removed |";
        out += "\n";
    }
    // What the private level promises beyond the rows: nothing that locates,
    // identifies, dates or describes.
    for (const pm::audit_finding& f : reports[4].findings) {
        EXPECT_TRUE(f.category == audit_category::image)
            << format << " private: " << f.source << " / " << f.name;
    }
    return out;
}

TEST(AuditLevels, TheReadmeTableIsWhatTheStripLeaves) {
    // The chunk after IEND is whole and is followed by loose bytes, so both rows about data behind
    // the end have something to find.
    const bytes png = test::concat(
        {test::png_signature, test::chunk("IHDR", bytes(13, 0)),
         test::chunk("tEXt", text(std::string("Author") + '\0' + "Ann")),
         test::chunk("iTXt",
                     test::concat({text("XML:com.adobe.xmp"),
                                   {0, 0, 0, 0, 0},
                                   text(xmp_packet("<photoshop:City>Oslo</photoshop:City>"))})),
         test::chunk("iCCP", text(std::string("Gotham") + '\0' + '\0' + "profile")),
         test::chunk("eXIf", test::build(gps_tiff().short_value(pm::tag_orientation, 6))),
         test::chunk("tIME", {0x07, 0xE8, 5, 1, 12, 30, 0}), test::chunk("IDAT", {1, 2}),
         test::chunk("IEND", {}), test::chunk("prVt", text("after IEND")), text("tail")});
    // The JPEG: MPF index and embedded image, trailing bytes after them.
    const bytes embedded = test::jpeg({test::exif_segment(test::build(gps_tiff()))});
    // Also used for the WebP, HEIF and JPEG XL files below, which gives the EXIF rows of the
    // formats the same content to work on.
    test::tiff t = gps_tiff();
    t.ascii(pm::tag_model, "M1");
    t.ascii(pm::tag_software, "fw 1.0");
    t.ascii(pm::tag_datetime, "2024:01:02 03:04:05");
    t.ascii(0x013B, "Ann");
    t.short_value(pm::tag_orientation, 6);
    const int exif = t.pointer(pm::tag_exif_ifd);
    t.ascii(0xA431, "SN-1", exif);
    t.ascii(0xA430, "Ann Owner", exif);
    t.ascii(0x9003, "2024:01:01 00:00:00", exif);
    t.text_bytes(0x927C, std::string(64, 'M'), exif);
    const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
    const std::string extended = xmp_packet("<aux:SerialNumber>X1</aux:SerialNumber>");
    // The MPF index is added behind the listed segments, then the embedded image and the trailing
    // text. The thumbnail is added to a copy of `t`, so the other formats get the data without it.
    const bytes jpeg = with_mpf(
        embedded, text("trailing"), 0,
        std::vector<bytes>{
            test::exif_segment(with_thumbnail(t)),
            test::segment(
                0xE2,
                test::concat({text(std::string("ICC_PROFILE") + '\0'), {1, 1}, bytes(40, 7)})),
            xmp_segment(xmp_packet("<photoshop:City>Paris</photoshop:City>")),
            extended_piece(guid, extended, 0, extended.size()),
            app13({resource(0x0404, dataset(90, "Paris")), resource(0x040C, bytes(20, 1))}),
            test::segment(0xFE, text("a comment")),
            test::segment(0xEA, text(std::string("AROT") + '\0'))});

    // The WebP: VP8X, ICCP, the image, EXIF with GPS, device, dates and an
    // orientation, XMP, a chunk of no known kind.
    const bytes webp_file =
        webp({riff_chunk("VP8X", {0x2C, 0, 0, 0, 63, 0, 0, 47, 0, 0}), webp_icc, webp_image,
              riff_chunk("EXIF", test::build(t)),
              riff_chunk("XMP ", text(xmp_packet("<photoshop:City>Oslo</photoshop:City>"))),
              riff_chunk("ZZZZ", text("note"))});
    // The HEIF: an image item with an ICC profile (colr), the Exif item and
    // an XMP item.
    hb::spec heif_spec = heif_standard(hb::exif_item(test::build(t)));
    // The property container holds the profile as its first property, and the association box ties
    // it to item 1, the image. Without that link the profile would belong to no item that shows
    // the picture.
    heif_spec.extra_meta = hb::box(
        "iprp",
        test::concat({hb::box("ipco", hb::box("colr", test::concat({text("prof"), bytes(40, 7)}))),
                      hb::full_box("ipma", 0, {0, 0, 0, 1, 0, 1, 1, 0x81})}));
    const bytes heif_file = hb::file(heif_spec);
    // The GIF: looping, an ICC profile, a comment, XMP, another application's
    // extension, a plain text, the image and data after the trailer.
    const bytes gif_file = test::concat(
        {test::gif::file({test::gif::application("NETSCAPE2.0", {1, 0, 0}),
                          test::gif::application("ICCRGBG1012", text("profile")),
                          test::gif::extension(0xFE, text("a comment")),
                          test::gif::xmp(xmp_packet("<photoshop:City>Oslo</photoshop:City>")),
                          test::gif::application("OTHERAPP1.0", text("note")),
                          test::gif::extension(0x01, text("plain text")),
                          test::gif::graphic_control(), test::gif::image()}),
         text("tail")});
    // The JPEG XL: Exif with GPS, device and dates, the same compressed, XMP
    // plain and compressed, JUMBF, a box of no known kind, the codestream.
    const bytes exif_box_tiff = test::concat({{0, 0, 0, 0}, test::build(t)});
    const bytes jxl_file = test::jxl::file(
        {test::jxl::box("Exif", exif_box_tiff), test::jxl::brob("Exif", exif_box_tiff),
         test::jxl::box("xml ", text(xmp_packet("<photoshop:City>Oslo</photoshop:City>"))),
         test::jxl::brob("xml ", text(xmp_packet("<photoshop:City>Bergen</photoshop:City>"))),
         test::jxl::box("jumb", text("c2pa manifest")), test::jxl::box("zzzz", text("note")),
         test::jxl::codestream()});

    // Each table ends with a line break and one more is added between them, which leaves the blank
    // line that Markdown needs to keep tables apart.
    const std::string table =
        markdown_table("JPEG", jpeg_rows, std::size(jpeg_rows), jpeg, strip_jpeg) + "\n" +
        markdown_table("PNG", png_rows, std::size(png_rows), png, strip_png) + "\n" +
        markdown_table("WebP", webp_rows, std::size(webp_rows), webp_file, strip_webp) + "\n" +
        markdown_table("HEIF", heif_rows, std::size(heif_rows), heif_file, strip_heif) + "\n" +
        markdown_table("GIF", gif_rows, std::size(gif_rows), gif_file, strip_gif) + "\n" +
        markdown_table("JPEG XL", jxl_rows, std::size(jxl_rows), jxl_file, strip_jxl);
    // If the document cannot be opened the text stays empty, and the search for the marker below
    // fails with the whole table in the message.
    std::ifstream readme(std::string(PHOTOMETA_SOURCE_DIR) + "/docs/levels.md");
    std::stringstream text_of;
    text_of << readme.rdbuf();
    const std::string doc = text_of.str();
    const std::string begin =
        "<!-- table made by AuditLevels.TheReadmeTableIsWhatTheStripLeaves -->\n";
    const std::string end = "<!-- end of table -->";
    const std::size_t at = doc.find(begin);
    ASSERT_NE(at, std::string::npos) << "README lacks the table; it is:\n" << table;
    const std::size_t stop = doc.find(end, at);
    ASSERT_NE(stop, std::string::npos);
    // Only what lies between the two markers is compared, so the prose around the table can change
    // freely. When a strip changes its behaviour, the printed table is what belongs between them.
    EXPECT_EQ(doc.substr(at + begin.size(), stop - at - begin.size()), table)
        << "README's table differs from what the strip leaves:\n"
        << table;
}

// ---- places readers read beyond the EXIF directories -------------------------------

inline constexpr std::string_view foo_ns = "xmlns:foo='http://example.com/foo/1.0/'";

bytes movie(const bytes& moov_children, std::string_view lead = {}) {
    // `lead` goes in front of the first box, for a mark that some motion photos put before their
    // video. The moov box comes last, so the walk has to step over the media data to reach it.
    return test::concat({text(lead), hb::box("ftyp", text("mp42\0\0\0\0isom")),
                         hb::box("mdat", bytes(16, 0)), hb::box("moov", moov_children)});
}

// A QuickTime user-data text: length, language, the text.
bytes user_text(std::string_view type, std::string_view value) {
    // The length counts the text alone, without the language code that stands between them.
    return hb::box(type, test::concat({hb::be(value.size(), 2), hb::be(0x15C7, 2), text(value)}));
}

bytes keyed_location() {
    // The key names what the value is, and the value lies in another box. The length of a key
    // entry includes its own eight bytes for length and type.
    const std::string key = "com.apple.quicktime.location.ISO6709";
    const bytes keys = hb::full_box(
        "keys", 0,
        test::concat({hb::be(1, 4), hb::be(key.size() + 8, 4), text("mdta"), text(key)}));
    const bytes item = hb::box(
        std::string_view("\0\0\0\1", 4),
        hb::box("data", test::concat({hb::be(1, 4), hb::be(0, 4), text("+48.8584+002.2945/")})));
    return hb::box(
        "meta", test::concat({hb::full_box("hdlr", 0,
                                           test::concat({bytes(4, 0), text("mdta"), bytes(13, 0)})),
                              keys, hb::box("ilst", item)}));
}

// A Canon CIFF block: a heap of one make-and-model record, its table at the end.
bytes ciff_block() {
    // Make and model, each ended by a NUL: 6 + 14 = 20 bytes, the length given explicitly because
    // of the NULs.
    const std::string make_model = std::string("Canon\0Canon EOS 10D\0", 20);
    bytes heap = text(make_model);
    const auto le16 = [](std::uint64_t v) { return bytes{std::uint8_t(v), std::uint8_t(v >> 8)}; };
    const auto le32 = [](std::uint64_t v) {
        return bytes{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                     std::uint8_t(v >> 24)};
    };
    // The heap's table stands after its data: one entry with its tag, the size 20 and the offset 0
    // in the heap. The last four bytes say where the table starts, again 20. A reader therefore
    // begins at the end of the block.
    heap = test::concat(
        {heap, le16(1), le16(0x080A), le32(make_model.size()), le32(0), le32(make_model.size())});
    // 26 is the length of this header: 2 + 4 + 8 + 4 + 8. The heap begins there.
    return test::concat(
        {text("II"), le32(26), text("HEAPJPGM"), le32(0x00010002), bytes(8, 0), heap});
}

std::vector<place_case> hidden_places() {
    const auto in_app1 = [](std::string_view body, std::string_view attributes = foo_ns) {
        return test::jpeg({xmp_segment(xmp_packet(body, attributes))});
    };
    const std::string city = "<photoshop:City>Gotham</photoshop:City>";
    // Puts a whole block of another format into the value of one EXIF tag, either in IFD0 or in
    // the Exif directory. The finding has to name the directory and the format inside.
    const auto exif_holding = [](std::uint16_t tag, const bytes& block, bool in_exif_ifd) {
        test::tiff t;
        t.ascii(pm::tag_model, "Kept");
        const int dir = in_exif_ifd ? t.pointer(pm::tag_exif_ifd) : 0;
        t.text_bytes(tag, std::string(block.begin(), block.end()), dir);
        return test::jpeg({test::exif_segment(test::build(t))});
    };
    const bytes jpeg_image = test::jpeg({});
    const std::string udta_path = "trailer video moov/udta";
    const std::string xyz = "\xC2\xA9xyz";  // as the audit names it
    const std::string xyz_box =
        "\xA9"
        "xyz";  // as the box is typed
    // Each file hides its finding behind a name, a box or a tag other than the usual ones. In the
    // loci box the two numbers are 16.16 fixed point with the longitude first: 150000 / 65536 is
    // about 2.289 and 3200000 / 65536 about 48.828. The video mark and the track put further steps
    // in front of the same user data text.
    std::vector<place_case> cases{
        {"XMP property of another namespace", in_app1("<foo:City>Gotham</foo:City>"), "XMP",
         "foo:City", audit_category::location},
        {"XMP attribute of another namespace",
         in_app1("", std::string(foo_ns) + " foo:Latitude='48.85'"), "XMP", "foo:Latitude",
         audit_category::location},
        {"XMP exif:GPS on an inner description",
         in_app1("<foo:Thing><rdf:Description exif:GPSLongitude='2,17.67E'/></foo:Thing>"), "XMP",
         "exif:GPSLongitude", audit_category::location},
        {"XMP place deep in structures and arrays",
         in_app1("<foo:Shot rdf:parseType='Resource'><foo:Info><rdf:Bag><rdf:li "
                 "rdf:parseType='Resource'><foo:Sublocation>Quai</foo:Sublocation></rdf:li>"
                 "</rdf:Bag></foo:Info></foo:Shot>"),
         "XMP", "foo:Sublocation", audit_category::location},
        {"XMP serial number of another namespace",
         in_app1("<foo:BodySerialNumber>SN-7</foo:BodySerialNumber>"), "XMP",
         "foo:BodySerialNumber", audit_category::device},
        {"WebP _PMX chunk",
         webp({webp_vp8x, webp_image,
               riff_chunk("_PMX", text(xmp_packet("<foo:City>Gotham</foo:City>", foo_ns)))}),
         "WebP _PMX", "foo:City", audit_category::location},
        {"WebP LIST/INFO software",
         webp({webp_vp8x, webp_image,
               riff_chunk("LIST",
                          test::concat({text("INFO"), riff_chunk("ISFT", text("LeakCam"))}))}),
         "WebP LIST INFO", "Software", audit_category::device},
        {"Canon CIFF in APP0", test::jpeg({test::segment(0xE0, ciff_block())}), "JPEG APP0 CIFF",
         "Model", audit_category::device},
        {"XMP inside IFD0", exif_holding(0x02BC, text(xmp_packet(city)), false), "EXIF IFD0 XMP",
         "photoshop:City", audit_category::location},
        {"IPTC inside IFD0", exif_holding(0x83BB, dataset(90, "Gotham"), false), "EXIF IFD0 IPTC",
         "City", audit_category::location},
        {"Photoshop inside the Exif directory",
         exif_holding(0x8649, resource(0x0404, dataset(90, "Gotham")), true), "EXIF ExifIFD IPTC",
         "City", audit_category::location},
        {"motion photo udta text",
         test::concat(
             {jpeg_image, movie(hb::box("udta", user_text(xyz_box, "+48.8584+002.2945/")))}),
         udta_path, xyz, audit_category::location},
        {"motion photo loci",
         test::concat(
             {jpeg_image,
              movie(hb::box("udta",
                            hb::full_box("loci", 0,
                                         test::concat({hb::be(0x15C7, 2), text("Here"), bytes{0, 0},
                                                       hb::be(150000, 4), hb::be(3200000, 4),
                                                       bytes(4, 0), bytes{0, 0}}))))}),
         udta_path, "loci", audit_category::location},
        {"motion photo keyed location", test::concat({jpeg_image, movie(keyed_location())}),
         "trailer video moov/meta/ilst", "com.apple.quicktime.location.ISO6709",
         audit_category::location},
        {"motion photo behind its mark, in a track",
         test::concat(
             {jpeg_image, movie(hb::box("trak", hb::box("udta", user_text(xyz_box, "+1+2/"))),
                                "MotionPhoto_Data")}),
         "trailer video moov/trak/udta", xyz, audit_category::location},
        {"motion photo XMP box",
         test::concat({jpeg_image,
                       movie(hb::box("uuid", test::concat({bytes{0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9,
                                                                 0x42, 0xE8, 0x9C, 0x71, 0x99, 0x94,
                                                                 0x91, 0xE3, 0xAF, 0xAC},
                                                           text(xmp_packet(city))})))}),
         "trailer video moov", "photoshop:City", audit_category::location},
    };
    {
        // A Panasonic maker note whose directory holds a city, inline.
        const std::string note = std::string("Panasonic\0\0\0", 12) +
                                 std::string("\x01\x00\x6D\x00\x02\x00\x04\x00\x00\x00", 10) +
                                 "Oslo" + std::string(4, '\0');
        test::tiff t;
        t.ascii(pm::tag_make, "Panasonic");
        t.text_bytes(pm::tag_maker_note, note, t.pointer(pm::tag_exif_ifd));
        cases.push_back({"a maker note's city", test::jpeg({test::exif_segment(test::build(t))}),
                         "EXIF ExifIFD MakerNote", "City", audit_category::location});
    }
    {
        // EXIF between the scans of a progressive JPEG.
        test::tiff t;
        gps_in(t, 0);
        // The segment stands after the first scan. A walk that ended with the start of the image
        // data would not reach it.
        cases.push_back(
            {"EXIF between scans",
             test::concat({test::soi, test::scan_and_image(), test::exif_segment(test::build(t)),
                           test::scan_and_image(), test::eoi}),
             "EXIF GPS", "GPSLatitudeRef", audit_category::location});
    }
    return cases;
}

// The audit of each original finds it where it is; a strip at levels 0 to 2
// that leaves it gives labels (the command's status 3) whenever it locates
// the photo, or names the camera at gps-device.
TEST(AuditHiddenPlaces, EachIsFoundAndAStripThatLeavesItSaysSo) {
    for (const place_case& c : hidden_places()) {
        SCOPED_TRACE(c.what);
        const pm::audit_report r = audit(c.file);
        const pm::audit_finding* f = find(r, c.source, c.name);
        ASSERT_NE(f, nullptr) << describe(r);
        EXPECT_EQ(f->category, c.category);
        EXPECT_LE(f->offset + f->length, c.file.size());
        EXPECT_EQ(r.has(audit_category::location), c.located) << describe(r);
        EXPECT_EQ(checks::check_audit(c.file), "");
        // The files here are JPEG or WebP, so two strips are enough. Another format added to the
        // list would need its own choice.
        const strip_at strip = r.format == pm::image_format::webp ? strip_webp : strip_jpeg;
        for (int level = 0; level <= 2; ++level) {
            bytes copy;
            pm::output_sink sink = pm::memory_sink(copy);
            // A strip may refuse a file. It then makes no copy that could keep something silently,
            // so there is nothing to check.
            if (strip(c.file, sink, level) != 0 || !pm::sink_flush(sink)) continue;
            const pm::audit_report after = audit(copy);
            const pm::audit_finding* left = find(after, c.source, c.name);
            // The strip removed it, which is as good as telling.
            if (left == nullptr) continue;
            // What is left has to be told if the file locates the photo, at each of the three
            // levels, or if it names the device and the level promised to remove that. A serial
            // number left at level 1 is within what that level says.
            const bool must_tell = c.located || (level == 2 && pm::names_device(*left));
            EXPECT_EQ(pm::audit_kept_labels(after, level).empty(), !must_tell)
                << "level " << level << "\n"
                << describe(after);
        }
    }
}

// The movie walk as a HEIF file's top-level boxes call it: only the boxes
// that may hold metadata are read, each finding placed in the file.
TEST(AuditHiddenPlaces, AMovieNamingMoreKeysThanTheWalkTakesIsUnreadableLocation) {
    // The location item names the last key, past the limit.
    const std::string key = "com.apple.quicktime.location.ISO6709";
    // One more key than the 4,096 that are taken, with the count stated truthfully.
    bytes keys = hb::be(4097, 4);
    for (int i = 0; i < 4097; ++i)
        keys = test::concat({keys, hb::be(key.size() + 8, 4), text("mdta"), text(key)});
    // The four bytes are 0x1001 = 4,097, the number of the last key. A walk that stops at its
    // limit cannot resolve this name, and so cannot know that the value is a location.
    const bytes item = hb::box(
        std::string_view("\0\0\x10\x01", 4),
        hb::box("data", test::concat({hb::be(1, 4), hb::be(0, 4), text("+48.8584+002.2945/")})));
    const bytes meta = hb::box(
        "meta", test::concat({hb::full_box("hdlr", 0,
                                           test::concat({bytes(4, 0), text("mdta"), bytes(13, 0)})),
                              hb::full_box("keys", 0, keys), hb::box("ilst", item)}));
    const pm::audit_report r = audit(test::concat({test::jpeg({}), movie(meta)}));
    // The value itself need not appear. It is enough that the report says something could not be
    // read and treats it as a place.
    EXPECT_TRUE(std::any_of(r.findings.begin(), r.findings.end(), [](const pm::audit_finding& f) {
        return f.unreadable && f.category == audit_category::location;
    })) << describe(r);
}

TEST(AuditHiddenPlaces, AMoviesTopLevelBoxesFromAnyContainer) {
    const std::string xyz_box =
        "\xA9"
        "xyz";
    const bytes file =
        test::concat({hb::box("ftyp", text("heic")), hb::box("mdat", bytes(64, 0xAA)),
                      hb::box("moov", hb::box("udta", user_text(xyz_box, "+1+2/"))),
                      hb::box("free", bytes(8, 0))});
    // Calls the walk directly with the pieces that the audit of a file would supply: a list that
    // collects the findings, a source to read from and a context that ties them to the file.
    pm::audit::finding_list found;
    pm::audit::byte_source src(pm::view_of(file));
    const pm::audit::context ctx{pm::view_of(file), 0, file.size(), &found, {}};
    pm::audit::audit_movie(ctx, src, 0, file.size(), "HEIF");
    pm::audit_report r;
    // The findings are taken out of the list only now, after the walk; the list is not used again.
    r.findings = std::move(found).finish();
    expect_finding(r, "HEIF moov/udta", "\xC2\xA9xyz", audit_category::location, "+1+2/");
    const pm::audit_finding* f = find(r, "HEIF moov/udta", "\xC2\xA9xyz");
    ASSERT_NE(f, nullptr);
    // The boxes add up to 100: 12 for ftyp, 72 for mdat, then the eight-byte heads of moov and
    // udta. The position is that of the box in the file, not in its parent.
    EXPECT_EQ(f->offset, 8 + 4 + 8 + 64 + 8 + 8) << "the entry's own box";
    // A box that runs past the end: what it might hold counts as location.
    bytes cut = file;
    // Takes four of the eight bytes of the last box, so its size leads past the end while the
    // boxes before it are whole.
    cut.resize(cut.size() - 4);
    pm::audit::finding_list cut_found;
    pm::audit::byte_source cut_src(pm::view_of(cut));
    pm::audit::audit_movie({pm::view_of(cut), 0, cut.size(), &cut_found, {}}, cut_src, 0,
                           cut.size(), "HEIF");
    r.findings = std::move(cut_found).finish();
    expect_unreadable(r, "HEIF");
}

TEST(AuditHiddenPlaces, NamesAreReadByTheirWordsNotTheirLetters) {
    const pm::audit_report r = audit(test::jpeg({xmp_segment(
        xmp_packet("<foo:Opacity>3</foo:Opacity><foo:Velocity>2</foo:Velocity><foo:CiAdrCity>Oslo"
                   "</foo:CiAdrCity><foo:Model>X1</foo:Model>",
                   foo_ns))}));
    EXPECT_EQ(find(r, "XMP", "foo:Opacity"), nullptr) << describe(r);
    EXPECT_EQ(find(r, "XMP", "foo:Velocity"), nullptr) << describe(r);
    expect_finding(r, "XMP", "foo:CiAdrCity", audit_category::location, "Oslo");
    expect_finding(r, "XMP", "foo:Model", audit_category::device, "X1");
    // The kept labels depend on the level: level 2 promised to remove the device, so the model is
    // told, while level 1 is about the place alone.
    EXPECT_EQ(pm::audit_kept_labels(r, 2), (std::vector<std::string>{"XMP city", "XMP model"}));
    EXPECT_EQ(pm::audit_kept_labels(r, 1), (std::vector<std::string>{"XMP city"}));
}

// A copy the audit cannot open is never taken for one that holds nothing.
TEST(AuditHiddenPlaces, ACopyThatCannotBeAuditedIsNeverCalledClean) {
    test::temp_dir dir;
    const pm::audit_report r = pm::audit_file(dir.path_of("gone.jpg").c_str());
    ASSERT_EQ(r.status, pm::audit_status::cannot_open);
    for (int level = 0; level <= 2; ++level) {
        // The labels name what a copy still holds, and an empty list would read as nothing left. A
        // copy that could not be opened therefore gives one label that says so.
        const auto labels = pm::audit_kept_labels(r, level);
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_NE(labels[0].find("not audited: no such file"), std::string::npos) << labels[0];
    }
}

// ---- the fuzz target's checks on every seed and saved finding --------------------

TEST(AuditReplay, TheFuzzChecksHoldOnEverySeedAndSavedInput) {
    const std::filesystem::path root = PHOTOMETA_SOURCE_DIR;
    std::size_t replayed = 0;
    for (const char* dir :
         {"fuzz/seeds/audit", "fuzz/seeds/jpeg", "fuzz/seeds/png", "fuzz/seeds/webp",
          "fuzz/seeds/heif", "fuzz/seeds/gif", "fuzz/seeds/jxl", "tests/crashers"}) {
        // A missing directory makes the iterator throw and the test fail, so a renamed seed folder
        // does not go unnoticed.
        for (const auto& e : std::filesystem::directory_iterator(root / dir)) {
            // The notes kept beside the inputs are not inputs.
            if (!e.is_regular_file() || e.path().extension() == ".md") continue;
            SCOPED_TRACE(e.path().string());
            const bytes data = test::read_bytes(e.path());
            EXPECT_EQ(checks::check_audit(data), "");
            // The JPEG and PNG checks run on each file whatever its format, so they also see bytes
            // they were not meant for and have to hold there too.
            EXPECT_EQ(checks::check_jpeg_private(data), "");
            EXPECT_EQ(checks::check_png_private(data), "");
            ++replayed;
        }
    }
    // Guards against folders that exist but are empty, in which case the loop would have checked
    // nothing.
    EXPECT_GT(replayed, 10u);
}

}  // namespace
