// Places readers find a position or a city in that lie beside the EXIF
// directories: blocks EXIF entries carry (XMP, IPTC, Photoshop), a maker
// note's place fields, EXIF between a progressive JPEG's scans, TIFF data in
// the junk after the signature, PNG chunks after IEND and the iCCP profile
// name. Each is stripped at every level through the exported function and
// read back by exiftool; the image decodes to the same pixels.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "jpeg/segments.h"
#include "photometa.h"
#include "support.h"
#include "tiff/tiff.h"

namespace {

namespace pm = photometa;
using test::bytes;

constexpr int every_level[] = {EXIF_STRIP_ALL, EXIF_STRIP_GPS, EXIF_STRIP_GPS_DEVICE,
                               EXIF_STRIP_PRIVATE};

// exiftool's "[Group] Tag : value" lines of `path` that name a place, or
// (with `devices`) the camera.
std::vector<std::string> places_listed(const std::string& path, bool devices) {
    // A line is added once for each name it matches, so "City : Gotham" appears twice, by tag and
    // by value. Both tests just ask whether the list is empty, so repeats change no result. In the
    // command, -a keeps duplicate tags, -G1 prints the group and -ee also reads embedded data.
    std::vector<std::string> found;
    std::istringstream lines(test::run("exiftool -a -G1 -ee -s '" + path + "' 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 is a starts-with test. The tIME chunk placed after IEND holds a
        // date and no place, so its group name is what makes that case show up at all.
        if (line.rfind("[Trailer]", 0) == 0) found.push_back(line);
        // The leading space ties a name to the start of a tag, while the open end also lets longer
        // tags such as CountryCode match. "GPS" and "Gotham" have no space, so they match in a
        // group, a tag or a value.
        for (const char* name :
             {"GPS", " City", " State", " Country", " Landmark", " Location", "Gotham"}) {
            if (line.find(name) != std::string::npos) found.push_back(line);
        }
        if (!devices) continue;
        // Spaces on both sides demand the whole tag name: " Make " matches the Make tag but not
        // one that merely starts with those letters.
        for (const char* name : {" Make ", " Model ", " Software ", " SerialNumber "}) {
            if (line.find(name) != std::string::npos) found.push_back(line);
        }
    }
    return found;
}

// Raw RGBA carries no metadata, so two files with equal strings here have the same pixels whatever
// blocks surround the image data.
std::string decoded(const std::string& path) {
    return test::run("convert '" + path + "' rgba:- 2>/dev/null");
}

// Low byte first, as the little-endian maker notes below need it: 0x0039 becomes 39 00.
bytes le16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}
// High byte first, for the Photoshop resource size and the checksum that ends a zlib stream.
bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
// Built from iterators and not from a C string, so the zero bytes inside the binary blocks
// survive.
std::string text_of(const bytes& b) {
    return {b.begin(), b.end()};
}

const std::string xmp_packet =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
    "xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' "
    "xmlns:exif='http://ns.adobe.com/exif/1.0/' photoshop:City='Gotham' "
    "exif:GPSLatitude='48,51.5N'/></rdf:RDF></x:xmpmeta>";

// IPTC-IIM: the record version and City (2:90).
bytes iptc_city() {
    // Each data set is 0x1C, a record number, a data set number and a big-endian length. City is
    // 0x5A, which is 90, with length 6 for "Gotham". The result is 7 + 5 + 6 = 18 bytes.
    return test::concat({{0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x04},
                         {0x1C, 0x02, 0x5A, 0x00, 0x06},
                         test::from_text("Gotham")});
}

// A Photoshop resource block holding that IPTC data (resource 0x0404).
bytes photoshop_block() {
    bytes iptc = iptc_city();
    // The size is taken before the padding, because the length field counts the data without the
    // pad byte that brings it to an even length. The 18 bytes from iptc_city need no pad.
    const auto size = static_cast<std::uint32_t>(iptc.size());
    if (iptc.size() % 2 != 0) iptc.push_back(0);
    return test::concat({test::from_text("8BIM"), {0x04, 0x04, 0x00, 0x00}, be32(size), iptc});
}

// A Panasonic maker note: its header, then one entry, City (0x006D), inline.
std::string panasonic_note() {
    // The explicit length 12 keeps the three zero bytes that a plain literal would lose at the
    // first of them. "Rome" is exactly four bytes, so it fits the entry's value field; the last
    // four zeros end the directory chain.
    const bytes note = test::concat({test::from_text(std::string_view("Panasonic\0\0\0", 12)),
                                     le16(1),
                                     le16(0x006D),
                                     le16(7),
                                     {4, 0, 0, 0},
                                     test::from_text("Rome"),
                                     {0, 0, 0, 0}});
    return text_of(note);
}

// A Nikon maker note: its header, TIFF data of its own, LocationInfo (0x0039).
std::string nikon_note() {
    // The record is 4 + 1 + 3 + 1 + 5 + 65 = 79 bytes, which fits the single count byte written
    // below. A record longer than 255 bytes would need the count's other bytes too.
    const bytes location = test::concat({test::from_text("0100"),
                                         {1},
                                         test::from_text("FRA"),
                                         {0},
                                         test::from_text("Paris"),
                                         bytes(65, 0)});
    // Offsets count from "II", after the 10-byte header. The TIFF header takes 8 bytes, the entry
    // count 2, the one entry 12 and the next-directory offset 4, so the location record starts at
    // 26. Another entry would move it by 12.
    const bytes note = test::concat({test::from_text(std::string_view("Nikon\0\x02\x10\0\0", 10)),
                                     test::from_text("II*"),
                                     {0, 8, 0, 0, 0},
                                     le16(1),
                                     le16(0x0039),
                                     le16(7),
                                     {static_cast<std::uint8_t>(location.size()), 0, 0, 0},
                                     {26, 0, 0, 0},
                                     {0, 0, 0, 0},
                                     location});
    return text_of(note);
}

// A Samsung maker note: a plain directory, its version, then LocationName inline.
std::string samsung_note() {
    // There is no header, so the directory starts at byte 0 and nothing in the note spells out its
    // maker; the case pairs it with the make "SAMSUNG". "Rio" and its terminator fill the
    // four-byte value field.
    const bytes note = test::concat({le16(2),
                                     le16(0x0001),
                                     le16(7),
                                     {4, 0, 0, 0},
                                     test::from_text("0100"),
                                     le16(0x0031),
                                     le16(2),
                                     {4, 0, 0, 0},
                                     test::from_text(std::string_view("Rio\0", 4)),
                                     {0, 0, 0, 0}});
    return text_of(note);
}

test::tiff camera(const char* make) {
    test::tiff t;
    t.ascii(pm::tag_make, make).short_value(pm::tag_orientation, 1);
    return t;
}

// Takes its argument by value, so the caller's structure stays as it was. The latitude is 48
// degrees, 51 minutes, 30 seconds north, each written as a fraction over 1.
test::tiff with_gps(test::tiff t) {
    const int g = t.pointer(pm::tag_gps_ifd);
    t.ascii(0x0001, "N", g).rationals(0x0002, {{48, 1}, {51, 1}, {30, 1}}, g);
    return t;
}

// A real progressive JPEG, and where its first scan ends.
struct photo {
    bytes data;
    // Stays 0 when no scan is found; the test asserts on that before it relies on the offset.
    std::uint64_t after_first_scan = 0;
};

photo progressive_photo(const test::temp_dir& dir) {
    const std::string path = dir.path_of("photo.jpg");
    test::run("convert -size 48x32 gradient:red-blue -interlace JPEG '" + path + "'");
    photo p{test::read_bytes(path)};
    const pm::byte_view v = pm::view_of(p.data);
    pm::jpeg_walk walk{v, v.size};
    pm::jpeg_segment seg;
    for (;;) {
        const pm::jpeg_item item = pm::next_jpeg_item(walk, seg);
        if (item == pm::jpeg_item::start_of_scan) {
            // Passing over the scan's coded data leaves the walk at the next marker. That is a
            // point where a whole segment can be spliced in without cutting into compressed data.
            EXPECT_EQ(pm::pass_scan(walk, seg), pm::scan_pass::next_marker);
            p.after_first_scan = walk.pos;
            return p;
        }
        if (item != pm::jpeg_item::segment && item != pm::jpeg_item::standalone) return p;
    }
}

// `at` must not exceed the size of `data`; a value equal to the size appends.
bytes insert_at(const bytes& data, std::uint64_t at, const bytes& part) {
    bytes out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), part.begin(), part.end());
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
    return out;
}

struct jpeg_place {
    const char* name;
    // A function and not finished bytes, because the photo, and with it the scan offset, exists
    // only once the test runs, long after the parameters are registered.
    std::function<bytes(const photo&)> make;
};

std::vector<jpeg_place> jpeg_places() {
    const auto after_signature = [](const photo& p, const bytes& part) {
        // Offset 2 is just past the two-byte SOI marker.
        return insert_at(p.data, 2, part);
    };
    // A camera's EXIF block after the signature, holding `raw` as `tag` in
    // IFD0 or in the Exif directory.
    const auto block_with = [=](const char* make, std::uint16_t tag, std::string raw,
                                bool in_exif_ifd) {
        // Captures by copy, since this function runs after block_with and jpeg_places have
        // returned. `make` is copied as a pointer, which holds because the callers pass string
        // literals.
        return [=](const photo& p) {
            test::tiff t = camera(make);
            const int dir = in_exif_ifd ? t.pointer(pm::tag_exif_ifd) : 0;
            t.text_bytes(tag, raw, dir);
            return after_signature(p, test::exif_segment(test::build(t)));
        };
    };
    return {
        {"xmp_in_ifd0", block_with("Canon", 0x02BC, xmp_packet, false)},
        {"iptc_in_ifd0", block_with("Canon", 0x83BB, text_of(iptc_city()), false)},
        {"photoshop_in_exif_ifd", block_with("Canon", 0x8649, text_of(photoshop_block()), true)},
        {"panasonic_maker_note_city",
         block_with("Panasonic", pm::tag_maker_note, panasonic_note(), true)},
        {"nikon_maker_note_location",
         block_with("NIKON CORPORATION", pm::tag_maker_note, nikon_note(), true)},
        {"samsung_maker_note_location_name",
         block_with("SAMSUNG", pm::tag_maker_note, samsung_note(), true)},
        {"exif_between_scans",
         [](const photo& p) {
             // This block lies behind the first start-of-scan, so a walk that stops there would
             // copy it through unseen.
             return insert_at(p.data, p.after_first_scan,
                              test::exif_segment(test::build(with_gps(camera("LeakCam")))));
         }},
        {"tiff_in_junk_after_the_signature",
         [=](const photo& p) {
             const bytes tiff = test::build(with_gps(camera("LeakCam")));
             // The bytes 00 11 stand where a marker should start, and the EXIF header follows
             // without a marker or length of its own. Walking segments alone therefore does not
             // reveal this TIFF data.
             return after_signature(
                 p, test::concat(
                        {{0x00, 0x11}, test::from_text(std::string_view("Exif\0\0", 6)), tiff}));
         }},
    };
}

class JpegPlaces : public testing::TestWithParam<jpeg_place> {};

TEST_P(JpegPlaces, NoLevelLeavesThePlaceForExiftool) {
    if (!test::have("exiftool") || !test::have("convert")) GTEST_SKIP() << "exiftool, convert";
    const test::temp_dir dir;
    const photo p = progressive_photo(dir);
    ASSERT_NE(p.after_first_scan, 0u);
    const std::string in = dir.file("in.jpg", GetParam().make(p));
    // Without this check, a structure exiftool cannot read would pass every level below with an
    // empty list.
    ASSERT_FALSE(places_listed(in, false).empty()) << "exiftool shows the place";
    const std::string pixels = decoded(dir.file("plain.jpg", p.data));
    for (const int level : every_level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::string out = dir.path_of("out" + std::to_string(level) + ".jpg");
        ASSERT_EQ(exif_strip(in.c_str(), out.c_str(), level), 0);
        // The GPS level keeps the camera's names, so they count as leftovers only at the other
        // levels. Comparing with an empty vector makes a failure print the lines that remained.
        EXPECT_EQ(places_listed(out, level != EXIF_STRIP_GPS), std::vector<std::string>{});
        EXPECT_EQ(decoded(out), pixels);
    }
}

INSTANTIATE_TEST_SUITE_P(Structures, JpegPlaces, testing::ValuesIn(jpeg_places()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A real PNG with a chunk spliced in before its image data or after IEND.
struct png_place {
    const char* name;
    bytes chunk;
    bool after_iend;
    int first_level;  // levels below it keep the structure
};

// A zlib stream of `data` in one stored block.
bytes stored_zlib(const bytes& data) {
    // The two sums form the Adler-32 checksum that closes a zlib stream. For 132 zero bytes, a
    // stays 1 and b reaches 132, giving 0x00840001. The block's length field has 16 bits, so
    // `data` may hold at most 65535 bytes.
    std::uint32_t a = 1, b = 0;
    for (const std::uint8_t c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    const auto n = static_cast<std::uint16_t>(data.size());
    return test::concat({{0x78, 0x01, 0x01},
                         le16(n),
                         le16(static_cast<std::uint16_t>(~n)),
                         data,
                         be32(b << 16 | a)});
}

std::vector<png_place> png_places() {
    // In the iCCP chunk the first zero byte ends the profile name and the second is the
    // compression method. The length 39 is 37 characters plus those two, and "Gotham" in the name
    // is what places_listed finds.
    return {
        {"time_after_iend", test::chunk_with_crc("tIME", {0x07, 0xE8, 5, 1, 12, 30, 0}), true,
         EXIF_STRIP_ALL},
        {"iccp_profile_name",
         test::chunk_with_crc("iCCP",
                              test::concat({test::from_text(std::string_view(
                                                "Gotham 48.858N 2.294E LeakCam SNLEAK1\0\0", 39)),
                                            stored_zlib(bytes(132, 0))})),
         false, EXIF_STRIP_PRIVATE},
    };
}

class PngPlaces : public testing::TestWithParam<png_place> {};

TEST_P(PngPlaces, TheLevelLeavesNoPlaceForExiftool) {
    if (!test::have("exiftool") || !test::have("convert")) GTEST_SKIP() << "exiftool, convert";
    const test::temp_dir dir;
    const std::string plain = dir.path_of("plain.png");
    test::run("convert -size 16x12 gradient:red-blue '" + plain + "'");
    const bytes png = test::read_bytes(plain);
    const auto find = [&](std::string_view type) {
        const std::string text = text_of(png);
        // The search hits the chunk's type, which follows a four-byte length, so stepping back 4
        // gives the start of the chunk.
        return static_cast<std::uint64_t>(text.find(type) - 4);
    };
    const bytes& c = GetParam().chunk;
    const std::string in = dir.file(
        "in.png", GetParam().after_iend ? test::concat({png, c}) : insert_at(png, find("IDAT"), c));
    ASSERT_FALSE(places_listed(in, false).empty()) << "exiftool shows the structure";
    for (const int level : every_level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::string out = dir.path_of("out" + std::to_string(level) + ".png");
        ASSERT_EQ(exif_strip(in.c_str(), out.c_str(), level), 0);
        // A first_level of 0 means gone at every level; any other value is treated as gone at
        // EXIF_STRIP_PRIVATE alone.
        const bool removed = level == EXIF_STRIP_PRIVATE || GetParam().first_level == 0;
        // Checks both directions: a structure that should go must be absent, and one a lower level
        // keeps must still be listed.
        EXPECT_EQ(places_listed(out, false).empty(), removed);
        EXPECT_EQ(decoded(out), decoded(plain));
    }
}

INSTANTIATE_TEST_SUITE_P(Structures, PngPlaces, testing::ValuesIn(png_places()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
