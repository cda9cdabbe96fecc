// The audit: what each source of a JPEG or PNG reports, malformed parts
// reported as unreadable without losing the rest, and the audit's findings
// checked against exiftool's listing of files exiftool itself wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audit.h"
#include "internal.h"
#include "support.h"

namespace {

namespace pm = photometa;
using pm::audit_category;
using test::bytes;

// ---- helpers ------------------------------------------------------------------

std::string describe(const pm::audit_report& r) {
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
    ASSERT_NE(f, nullptr) << "no " << source << " / " << name << " in\n" << describe(r);
    EXPECT_EQ(f->category, category) << source << " / " << name;
    EXPECT_EQ(f->value, value) << source << " / " << name;
}

void expect_unreadable(const pm::audit_report& r, std::string_view source) {
    const bool any = std::any_of(r.findings.begin(), r.findings.end(), [&](const auto& f) {
        return f.unreadable && f.source == source && f.value.starts_with("unreadable: ");
    });
    EXPECT_TRUE(any) << "no unreadable " << source << " in\n" << describe(r);
}

bytes text(std::string_view s) {
    return test::from_text(s);
}

bytes be16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

const std::string xmp_head = std::string("http://ns.adobe.com/xap/1.0/") + '\0';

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

bytes xmp_segment(std::string_view packet) {
    return test::segment(0xE1, text(xmp_head + std::string(packet)));
}

// Extended XMP pieces: [offset, offset + size) of `full`.
bytes extended_piece(std::string_view guid, std::string_view full, std::size_t offset,
                     std::size_t size) {
    return test::segment(
        0xE1,
        test::concat({text(std::string("http://ns.adobe.com/xmp/extension/") + '\0'), text(guid),
                      be32(static_cast<std::uint32_t>(full.size())),
                      be32(static_cast<std::uint32_t>(offset)), text(full.substr(offset, size))}));
}

// An IIM dataset of the application record.
bytes dataset(std::uint8_t number, std::string_view value) {
    return test::concat(
        {{0x1C, 0x02, number}, be16(static_cast<std::uint16_t>(value.size())), text(value)});
}

// A Photoshop image resource with an empty name.
bytes resource(std::uint16_t id, const bytes& data) {
    bytes out = test::concat({text("8BIM"),
                              be16(id),
                              {0x00, 0x00},
                              be32(static_cast<std::uint32_t>(data.size())),
                              data});
    if (data.size() % 2 != 0) out.push_back(0);
    return out;
}

bytes app13(std::initializer_list<bytes> resources) {
    bytes payload = text(std::string("Photoshop 3.0") + '\0');
    for (const bytes& r : resources) payload.insert(payload.end(), r.begin(), r.end());
    return test::segment(0xED, payload);
}

test::tiff gps_tiff() {
    test::tiff t;
    t.ascii(pm::tag_make, "Cam");
    const int gps = t.pointer(pm::tag_gps_ifd);
    t.ascii(1, "N", gps);
    t.rationals(2, {{48, 1}, {51, 1}, {3024, 100}}, gps);
    t.rationals(6, {{125, 2}}, gps);
    return t;
}

// A JPEG whose APP2 MPF index names `embedded` as image 2, placed right
// after the main image's end, then `tail`.
bytes with_mpf(const bytes& embedded, const bytes& tail = {}, std::uint32_t forced_offset = 0) {
    const auto make = [&](std::uint32_t offset2, std::uint32_t main_size) {
        bytes entries = test::concat(
            {be32(0x20030000), be32(main_size), be32(0), be32(0), be32(0x00010001),
             be32(static_cast<std::uint32_t>(embedded.size())), be32(offset2), be32(0)});
        test::tiff t;
        t.big_endian = true;
        t.text_bytes(0xB000, "0100");
        t.long_value(0xB001, 2);
        t.dirs[0].push_back(test::entry{0xB002, 7, static_cast<std::uint32_t>(entries.size()),
                                        entries, -1, std::nullopt});
        const bytes payload = test::concat({text(std::string("MPF") + '\0'), test::build(t)});
        return test::jpeg({test::segment(0xE2, payload)});
    };
    const bytes probe = make(0, 0);
    // The MPF offsets count from the TIFF header: after SOI, marker, length, "MPF\0".
    const std::uint32_t tiff_at = 2 + 4 + 4;
    const auto offset2 = static_cast<std::uint32_t>(probe.size() - tiff_at);
    const bytes main = make(forced_offset != 0 ? forced_offset : offset2,
                            static_cast<std::uint32_t>(probe.size()));
    return test::concat({main, embedded, tail});
}

// ---- EXIF ----------------------------------------------------------------------

TEST(AuditExif, EveryGpsTagIsLocationNotOnlyThePosition) {
    test::tiff t;
    const int gps = t.pointer(pm::tag_gps_ifd);
    t.rationals(6, {{125, 2}}, gps);         // altitude alone
    t.ascii(29, "2024:05:01", gps);          // date stamp
    t.raw(0x55, pm::type_short, 1, 7, gps);  // a tag without a name
    const pm::audit_report r = audit(test::jpeg({test::exif_segment(test::build(t))}));
    expect_finding(r, "EXIF GPS", "GPSAltitude", audit_category::location, "62.5");
    expect_finding(r, "EXIF GPS", "GPSDateStamp", audit_category::location, "2024:05:01");
    ASSERT_NE(find(r, "EXIF GPS", "GPS tag 0x0055"), nullptr) << describe(r);
    EXPECT_EQ(pm::audit_location_labels(r),
              (std::vector<std::string>{"EXIF altitude", "EXIF GPS data"}));
}

TEST(AuditExif, DeviceTimeAndThumbnailAcrossTheDirectories) {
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
        const int exif = t.pointer(pm::tag_exif_ifd);
        t.ascii(0x9003, "2024:01:01 00:00:00", exif);
        t.ascii(0x9011, "+02:00", exif);
        t.ascii(0xA430, "Ann Owner", exif);
        t.ascii(0xA431, "SN-0042", exif);
        t.ascii(0xA433, "Canon", exif);
        t.ascii(0xA434, "RF 24-70", exif);
        t.ascii(0xA435, "LSN-7", exif);
        t.ascii(0xA420, "0123456789abcdef", exif);
        t.text_bytes(0x927C, std::string(300, 'M'), exif);
        // IFD1, linked from IFD0, with a 5-byte thumbnail appended to the data.
        t.dirs.emplace_back();
        const int ifd1 = static_cast<int>(t.dirs.size()) - 1;
        t.raw(0x0201, pm::type_long, 1, 0, ifd1);
        t.long_value(0x0202, 5, ifd1);
        test::tiff_layout l = test::layout(t);
        const auto put32 = [&](std::size_t at, std::uint32_t v) {
            for (std::size_t i = 0; i < 4; ++i)
                l.data.at(at + i) =
                    static_cast<std::uint8_t>(v >> (big_endian ? 24 - 8 * i : 8 * i));
        };
        const std::uint32_t ifd1_at = l.dir_offset[static_cast<std::size_t>(ifd1)];
        put32(l.dir_offset[0] + 2 + 12 * t.dirs[0].size(), ifd1_at);
        put32(ifd1_at + 2 + 8, static_cast<std::uint32_t>(l.data.size()));
        const bytes thumb{0xFF, 0xD8, 0x01, 0xFF, 0xD9};
        l.data.insert(l.data.end(), thumb.begin(), thumb.end());

        const pm::audit_report r = audit(test::jpeg({test::exif_segment(l.data)}));
        SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
        expect_finding(r, "EXIF IFD0", "Make", audit_category::device, "Canon");
        expect_finding(r, "EXIF IFD0", "Model", audit_category::device, "EOS R5");
        expect_finding(r, "EXIF IFD0", "Software", audit_category::device, "Firmware 1.2");
        expect_finding(r, "EXIF IFD0", "Artist", audit_category::device, "Ann Artist");
        expect_finding(r, "EXIF IFD0", "HostComputer", audit_category::device, "ann-laptop");
        expect_finding(r, "EXIF IFD0", "Copyright", audit_category::device, "(c) Ann");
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
        EXPECT_FALSE(r.has(audit_category::location)) << describe(r);
        EXPECT_FALSE(r.has_unreadable()) << describe(r);
    }
}

TEST(AuditExif, MalformedPartsAreUnreadableAndTheRestIsKept) {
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
        t.raw(c.tag, c.tag == 0x013B ? pm::type_ascii : pm::type_long, c.tag == 0x013B ? 40 : 1,
              c.value);
        const pm::audit_report r = audit(test::jpeg({test::exif_segment(test::build(t))}));
        expect_finding(r, "EXIF IFD0", "Model", audit_category::device, "Kept");
        expect_unreadable(r, c.source);
    }
    // Not a TIFF header at all.
    const pm::audit_report r =
        audit(test::jpeg({test::segment(0xE1, text(std::string("Exif\0\0", 6) + "XXXXXXXXXX"))}));
    expect_unreadable(r, "EXIF");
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
    const std::string attributes = "aux:SerialNumber='S-99' photoshop:Country='FR'";
    const pm::audit_report r = audit(test::jpeg({xmp_segment(xmp_packet(body, attributes))}));
    expect_finding(r, "XMP", "exif:GPSLatitude", audit_category::location, "48,51.504N");
    expect_finding(r, "XMP", "photoshop:City", audit_category::location, "Paris");
    expect_finding(r, "XMP", "photoshop:Country", audit_category::location, "FR");
    expect_finding(r, "XMP", "Iptc4xmpExt:LocationCreated", audit_category::location,
                   "Lyon; France");
    expect_finding(r, "XMP", "dc:creator", audit_category::device, "Ann; Bob");
    expect_finding(r, "XMP", "tiff:Model", audit_category::device, "X100");
    expect_finding(r, "XMP", "aux:SerialNumber", audit_category::device, "S-99");
    ASSERT_NE(find(r, "XMP", "packet"), nullptr);
    EXPECT_EQ(find(r, "XMP", "exif:ExposureTime"), nullptr) << "an innocuous property is listed";
    EXPECT_FALSE(r.has_unreadable()) << describe(r);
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
    const std::string laughs =
        "<?xml version='1.0'?><!DOCTYPE x [<!ENTITY a 'aaaaaaaaaa'>"
        "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'><!ENTITY c "
        "'&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>]>";
    const std::vector<xmp_case> cases{
        {"cut off", xmp_packet(city).substr(0, xmp_packet(city).size() - 60), true},
        {"mismatched tag", xmp_packet(city + "<photoshop:State>Ile</photoshop:Country>"), true},
        {"entity expansion", laughs + xmp_packet("<photoshop:City>&c;</photoshop:City>"), false},
        {"external entity",
         "<!DOCTYPE x [<!ENTITY e SYSTEM 'file:///etc/passwd'>]>" +
             xmp_packet("<photoshop:City>&e;</photoshop:City>"),
         false},
        {"unbound prefix", xmp_packet(city + "<zz:Thing>1</zz:Thing>"), true},
        {"not XML", std::string("\x01\x02 not xml"), false},
    };
    for (const xmp_case& c : cases) {
        SCOPED_TRACE(c.what);
        const pm::audit_report r =
            audit(test::jpeg({xmp_segment(c.packet), test::segment(0xFE, text("after"))}));
        expect_unreadable(r, "XMP");
        EXPECT_EQ(find(r, "XMP", "photoshop:City") != nullptr, c.keeps_city) << describe(r);
        // The segments after the bad one are still audited.
        expect_finding(r, "JPEG COM", "comment", audit_category::text, "after");
        for (const pm::audit_finding& f : r.findings) {
            EXPECT_EQ(f.value.find("root:"), std::string::npos) << "a file was loaded";
        }
    }
}

TEST(AuditXmp, ExtendedPacketOverSeveralSegmentsInAnyOrder) {
    const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
    const std::string full = xmp_packet(
        "<aux:LensSerialNumber>L-1</aux:LensSerialNumber><exif:GPSLongitude>2,17.67E"
        "</exif:GPSLongitude>" +
        std::string(200, ' '));
    const std::size_t third = full.size() / 3;
    const bytes a = extended_piece(guid, full, 0, third);
    const bytes b = extended_piece(guid, full, third, third);
    const bytes c = extended_piece(guid, full, 2 * third, full.size() - 2 * third);
    const bytes main_xmp = xmp_segment(xmp_packet(
        "", "xmlns:xmpNote='http://ns.adobe.com/xmp/note/' xmpNote:HasExtendedXMP='" + guid + "'"));

    const pm::audit_report whole = audit(test::jpeg({main_xmp, c, a, b}));
    expect_finding(whole, "XMP", "exif:GPSLongitude", audit_category::location, "2,17.67E");
    expect_finding(whole, "XMP", "aux:LensSerialNumber", audit_category::device, "L-1");
    ASSERT_NE(find(whole, "XMP", "extended packet"), nullptr) << describe(whole);
    EXPECT_FALSE(whole.has_unreadable()) << describe(whole);

    // A piece missing, or a piece claiming another full length.
    const pm::audit_report missing = audit(test::jpeg({main_xmp, a, c}));
    expect_unreadable(missing, "XMP");
    EXPECT_EQ(find(missing, "XMP", "exif:GPSLongitude"), nullptr);
    const bytes liar = extended_piece(guid, full + "x", third, third);
    expect_unreadable(audit(test::jpeg({main_xmp, a, liar, c})), "XMP");
}

// ---- IPTC and Photoshop -------------------------------------------------------

TEST(AuditIptc, LocationAndPersonDatasetsAndThumbnails) {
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
    expect_finding(r, "Photoshop", "thumbnail", audit_category::image, "41 bytes");
    EXPECT_FALSE(r.has_unreadable()) << describe(r);
    EXPECT_EQ(
        pm::audit_location_labels(r),
        (std::vector<std::string>{"IPTC city", "IPTC sub-location", "IPTC state", "IPTC country"}));
}

TEST(AuditIptc, MalformedBlocksKeepWhatCameBefore) {
    const bytes city = dataset(90, "Paris");
    struct iptc_case {
        const char* what;
        bytes segment;
        const char* source;
    };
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
    }
}

// ---- JPEG segments, MPF, what follows the image --------------------------------

TEST(AuditJpeg, CommentsAndOtherSegmentsByIdentifier) {
    const bytes jfif = test::segment(
        0xE0, test::concat({text(std::string("JFIF") + '\0'), {1, 1, 0, 0, 1, 0, 1, 0, 0}}));
    const pm::audit_report r =
        audit(test::jpeg({jfif, test::segment(0xFE, text("Shot by Ann\n")),
                          test::segment(0xEA, text(std::string("AROT") + '\0' + "1234")),
                          test::segment(0xEB, {0x01, 0x02})}));
    expect_finding(r, "JPEG COM", "comment", audit_category::text, "Shot by Ann");
    expect_finding(r, "JPEG APP10", "AROT", audit_category::text, "13 bytes");
    expect_finding(r, "JPEG APP11", "(no identifier)", audit_category::text, "6 bytes");
    EXPECT_EQ(r.findings.size(), 3u) << "JFIF without a thumbnail is no finding\n" << describe(r);
}

TEST(AuditJpeg, MpfEmbeddedImageIsAuditedOneLevelDeep) {
    const bytes inner_mpf = with_mpf(test::jpeg({test::exif_segment(test::build(gps_tiff()))}));
    const bytes embedded = test::jpeg(
        {test::exif_segment(test::build(gps_tiff())), test::segment(0xFE, text("second"))});
    const bytes file = with_mpf(embedded);
    const pm::audit_report r = audit(file);
    ASSERT_NE(find(r, "MPF", "image 2"), nullptr) << describe(r);
    EXPECT_EQ(find(r, "MPF", "image 2")->length, embedded.size());
    expect_finding(r, "MPF image 2 EXIF GPS", "GPSLatitude", audit_category::location,
                   "48 51 30.24");
    expect_finding(r, "MPF image 2 JPEG COM", "comment", audit_category::text, "second");
    EXPECT_EQ(find(r, "trailer", "data after the end of the main image"), nullptr)
        << "the embedded image is not left-over data\n"
        << describe(r);
    EXPECT_EQ(pm::audit_location_labels(r),
              (std::vector<std::string>{"MPF image 2 EXIF position", "MPF image 2 EXIF altitude"}));

    // An embedded image's own MPF index is named, not followed.
    const pm::audit_report nested = audit(with_mpf(inner_mpf));
    ASSERT_NE(find(nested, "MPF image 2 MPF", "index"), nullptr) << describe(nested);
    EXPECT_EQ(find(nested, "MPF image 2 MPF image 2 EXIF GPS", "GPSLatitude"), nullptr);

    // An offset outside the file.
    expect_unreadable(audit(with_mpf(embedded, {}, 0x7FFFFF00)), "MPF");
}

TEST(AuditJpeg, DataAfterTheEndOfTheMainImage) {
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
         test::chunk("zTXt", text(std::string("Raw profile type exif") + '\0' + '\0' + "zz")),
         test::chunk(
             "iTXt",
             test::concat(
                 {text("Title"), {0, 0}, text("en"), {0}, text("Titel"), {0}, text("Harbour")})),
         xmp_itxt, test::chunk("eXIf", test::build(gps_tiff())),
         test::chunk("tIME", {0x07, 0xE8, 5, 1, 12, 30, 0}), test::chunk("IDAT", {1, 2}),
         test::chunk("IEND", {}), text("tail")});
    const pm::audit_report r = audit(file);
    EXPECT_EQ(r.format, pm::audit_format::png);
    expect_finding(r, "PNG tEXt", "Author", audit_category::device, "Ann");
    expect_finding(r, "PNG tEXt", "Comment", audit_category::text, "caf\xC3\xA9");
    expect_finding(r, "PNG zTXt", "Raw profile type exif", audit_category::text,
                   "compressed, 3 bytes");
    expect_finding(r, "PNG iTXt", "Title", audit_category::text, "Harbour");
    expect_finding(r, "XMP", "photoshop:City", audit_category::location, "Oslo");
    expect_finding(r, "PNG eXIf GPS", "GPSLatitude", audit_category::location, "48 51 30.24");
    expect_finding(r, "PNG eXIf IFD0", "Make", audit_category::device, "Cam");
    expect_finding(r, "PNG tIME", "ModifyDate", audit_category::time, "2024-05-01 12:30:00");
    expect_finding(r, "trailer", "data after IEND", audit_category::image, "4 bytes");
    EXPECT_FALSE(r.has_unreadable()) << describe(r);
}

// ---- the whole audit -------------------------------------------------------------

TEST(Audit, FilesThatAreNotJpegOrPngAndFilesThatCannotBeOpened) {
    EXPECT_EQ(audit(text("GIF89a....")).status, pm::audit_status::not_jpeg_or_png);
    EXPECT_EQ(audit({}).status, pm::audit_status::not_jpeg_or_png);
    const test::temp_dir dir;
    EXPECT_EQ(pm::audit_file(dir.path_of("missing.jpg").c_str()).status,
              pm::audit_status::cannot_open);
    EXPECT_EQ(pm::audit_file(dir.file("empty.jpg", {}).c_str()).status,
              pm::audit_status::cannot_open);
    const pm::audit_report r =
        pm::audit_file(dir.file("c.jpg", test::jpeg({test::segment(0xFE, text("hi"))})).c_str());
    EXPECT_EQ(r.status, pm::audit_status::audited);
    EXPECT_EQ(r.format, pm::audit_format::jpeg);
    expect_finding(r, "JPEG COM", "comment", audit_category::text, "hi");
}

TEST(Audit, CutAtEveryLengthNeverFailsAndStaysInsideTheFile) {
    const bytes full =
        with_mpf(test::jpeg({test::exif_segment(test::build(gps_tiff()))}), text("tail"));
    const bytes all = test::concat(
        {test::soi, test::exif_segment(test::build(gps_tiff())),
         xmp_segment(xmp_packet("<photoshop:City>Paris</photoshop:City>")),
         app13({resource(0x0404, dataset(90, "Paris"))}), test::segment(0xFE, text("c")),
         std::vector<std::uint8_t>(full.begin() + 2, full.end())});
    for (std::size_t n = 0; n <= all.size(); ++n) {
        const bytes cut(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        const pm::audit_report r = audit(cut);
        for (const pm::audit_finding& f : r.findings) {
            ASSERT_LE(f.offset + f.length, cut.size()) << f.source << " " << f.name;
        }
    }
    const pm::audit_report r = audit(all);
    EXPECT_TRUE(find(r, "EXIF GPS", "GPSLatitude") && find(r, "XMP", "photoshop:City") &&
                find(r, "IPTC", "City") && find(r, "MPF image 2 EXIF GPS", "GPSLatitude"))
        << describe(r);
}

}  // namespace
