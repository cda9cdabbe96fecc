// The read side on whole files built in memory: the EXIF locator, the GPS
// test, the directory walks and the documents they produce.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../fuzz/whole.h"
#include "photometa.h"
#include "support.h"

namespace {

using test::bytes;
using test::concat;

// Gives the document as text. Failures come back in it as well, as an "error" member.
std::string read_doc(const bytes& file) {
    return photometa::read_json(photometa::view_of(file));
}
// Returns 1 for a GPS tag, 0 for none and -1 for data that is no image it knows. The needed count
// is not looked at, since the whole file is already in memory.
int gps_test(const bytes& file) {
    std::uint64_t needed = 0;
    return photometa::file_has_gps(photometa::view_of(file), needed);
}

// Checks the result code and returns the record in either case. The record starts zeroed, so a
// field the parser leaves alone reads as 0 or false.
photometa::exif_data parse(const bytes& tiff_data, int expected_result = 0) {
    photometa::exif_data rec{};
    EXPECT_EQ(photometa::parse_tiff(photometa::view_of(tiff_data), rec), expected_result);
    return rec;
}

// IFD0 with Make and a GPS pointer to a directory holding a latitude reference.
test::tiff tiff_with_gps(bool big_endian) {
    test::tiff t;
    t.big_endian = big_endian;
    t.ascii(photometa::tag_make, "Canon");
    // The latitude reference goes into the directory whose index pointer() returns. With no
    // coordinates there, the document shows the make alone.
    const int gps = t.pointer(photometa::tag_gps_ifd);
    t.ascii(1, "N", gps);
    return t;
}

const bytes exif_gps_le = test::exif_segment(test::build(tiff_with_gps(false)));
const bytes exif_plain =
    test::exif_segment(test::build(test::tiff{}.ascii(photometa::tag_make, "Nikon")));
// The explicit length 14 is needed because the text holds NULs; without it the string would end
// after "JFIF".
const bytes app0_jfif =
    test::segment(0xE0, test::from_text(std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14)));
const bytes app1_xmp = test::segment(0xE1, test::from_text("http://ns.adobe.com/xap/1.0/"));

struct locator_case {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    bytes file;
    // The expected result of gps_test: 1, 0 or -1.
    int gps;
    std::string document;
};

class Locator : public testing::TestWithParam<locator_case> {};

// Runs the GPS test and the read on the same file, because both must settle on the same EXIF
// segment. In "only_first_counts" the first segment has no GPS, so the answer is 0 even though a
// later one has it.
TEST_P(Locator, FindsTheFirstExifSegmentBeforeTheScan) {
    EXPECT_EQ(gps_test(GetParam().file), GetParam().gps);
    EXPECT_EQ(read_doc(GetParam().file), GetParam().document);
}

// An EXIF segment whose declared length runs past the end of the file.
bytes cut_off_exif() {
    bytes seg = exif_gps_le;
    // Sets the length to 0xFFF0, or 65520 bytes, far more than the file has. The expected document
    // is still the normal one: the data up to the end of the file is used.
    seg[2] = 0xFF;
    seg[3] = 0xF0;
    return concat({test::soi, seg});
}

const std::string canon = R"({"make":"Canon"})";

// An APP1 segment holding `identifier` and then the TIFF data of exif_gps_le.
bytes app1_with(std::string_view identifier) {
    // The first 10 bytes are the marker, the length and the usual six-byte identifier. Dropping
    // them lets each case put its own identifier before the same TIFF data.
    const bytes tiff(exif_gps_le.begin() + 10, exif_gps_le.end());
    return test::segment(0xE1, concat({test::from_text(identifier), tiff}));
}

// Identifiers with NULs are passed with their length, as in {"Exif\0\xff", 6}, because a plain
// literal would be cut at the first NUL. Four lead bytes are accepted and five are not. In
// "empty_tiff_view" the two readers differ: the segment is found, so the read reports invalid
// data, while the GPS test says 0.
INSTANTIATE_TEST_SUITE_P(
    Read, Locator,
    testing::Values(
        locator_case{"exif_first_le", test::jpeg({exif_gps_le}), 1, canon},
        locator_case{"exif_first_be",
                     test::jpeg({test::exif_segment(test::build(tiff_with_gps(true)))}), 1, canon},
        locator_case{"after_jfif", test::jpeg({app0_jfif, exif_gps_le}), 1, canon},
        locator_case{"after_other_app1", test::jpeg({app1_xmp, exif_gps_le}), 1, canon},
        locator_case{"only_first_counts", test::jpeg({exif_plain, exif_gps_le}), 0,
                     R"({"make":"Nikon"})"},
        locator_case{"short_app1_stepped_over",
                     test::jpeg({test::segment(0xE1, test::from_text("Exif")), exif_gps_le}), 1,
                     canon},
        locator_case{"exif_after_scan",
                     concat({test::soi, test::scan_and_image(), exif_gps_le, test::eoi}), 0, "{}"},
        locator_case{"exif_after_eoi", concat({test::soi, test::eoi, exif_gps_le}), 0, "{}"},
        locator_case{"standalone_markers",
                     test::jpeg({{0xFF, 0xD0, 0xFF, 0xD7, 0xFF, 0x00, 0xFF, 0x01}, exif_gps_le}), 1,
                     canon},
        // Fill and junk before a marker are passed over, as decoders do.
        locator_case{"stray_byte", test::jpeg({{0x00}, exif_gps_le}), 1, canon},
        // Markers without a length as readers take them; read with one, each
        // would hide the EXIF segment behind it.
        locator_case{
            "parameterless_markers",
            test::jpeg({{0xFF, 0x30, 0xFF, 0x3F, 0xFF, 0x4F, 0xFF, 0x92, 0xFF, 0xD8}, exif_gps_le}),
            1, canon},
        locator_case{"junk_bytes", test::jpeg({app0_jfif, {0x12, 0x34, 0x00}, exif_gps_le}), 1,
                     canon},
        locator_case{"fill_byte", test::jpeg({{0xFF}, exif_gps_le}), 1, canon},
        locator_case{"fill_run", test::jpeg({{0xFF, 0xFF, 0xFF}, app0_jfif, {0xFF}, exif_gps_le}),
                     1, canon},
        locator_case{"junk_to_the_end", test::jpeg({app0_jfif, {0x12, 0x34, 0x56, 0x78}}), 0, "{}"},
        locator_case{"junk_then_scan", test::jpeg({{0x12}, test::scan_and_image(), exif_gps_le}), 0,
                     "{}"},
        // The identifier as readers take it: any letter case, up to four lead
        // bytes, any byte after the NUL.
        locator_case{"identifier_lower_case", test::jpeg({app1_with({"exif\0\0", 6})}), 1, canon},
        locator_case{"identifier_upper_case", test::jpeg({app1_with({"EXIF\0\0", 6})}), 1, canon},
        locator_case{"identifier_second_byte_ff", test::jpeg({app1_with({"Exif\0\xff", 6})}), 1,
                     canon},
        locator_case{"identifier_after_four_bytes",
                     test::jpeg({app1_with({"\0\0\0\0Exif\0\0", 10})}), 1, canon},
        locator_case{"identifier_after_five_bytes", test::jpeg({app1_with({"abcdeExif\0\0", 11})}),
                     0, "{}"},
        locator_case{"identifier_without_its_nul", test::jpeg({app1_with({"Exif\1\0", 6})}), 0,
                     "{}"},
        locator_case{"length_below_two", test::jpeg({{0xFF, 0xE0, 0x00, 0x01}, exif_gps_le}), 0,
                     "{}"},
        locator_case{"segment_runs_past_the_data", cut_off_exif(), 1, canon},
        locator_case{"empty_tiff_view", test::jpeg({test::exif_segment({})}), 0,
                     R"({"error":"invalid EXIF data"})"},
        locator_case{"no_app1", test::jpeg({app0_jfif}), 0, "{}"},
        locator_case{"signature_only", test::soi, 0, "{}"},
        locator_case{"png_without_exif", concat({test::png_signature, test::chunk("IEND", {})}), 0,
                     "{}"},
        locator_case{"not_an_image", test::from_text(std::string_view("II*\0\x08\0\0\0", 8)), -1,
                     R"({"error":"not a JPEG file"})"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The GPS test reads any mark but "MM" as "II" and leaves the IFD0 offset to
// the bounds rule, where the read refuses.
TEST(GpsTest, IsLenientWhereTheReadRefuses) {
    bytes tiff_data = test::build(tiff_with_gps(false));
    // Neither "II" nor "MM". The data was built as little-endian, so reading it as "II" still
    // finds the GPS tag.
    tiff_data[0] = tiff_data[1] = 0;
    const bytes file = test::jpeg({test::exif_segment(tiff_data)});
    EXPECT_EQ(gps_test(file), 1);
    EXPECT_EQ(read_doc(file), R"({"error":"invalid EXIF data"})");

    bytes magic = test::build(tiff_with_gps(false));
    // Changes the magic number from 42 to 43. The GPS test does not overlook this: it finds
    // nothing and answers 0.
    magic[2] = 43;
    EXPECT_EQ(gps_test(test::jpeg({test::exif_segment(magic)})), 0);
}

TEST(GpsTest, OnlyTheTagOfIfd0Counts) {
    test::tiff pointer_nowhere;
    // The pointer leads far outside the data and the answer is still 1: the tag's presence in IFD0
    // counts, and the pointer is not followed.
    pointer_nowhere.raw(photometa::tag_gps_ifd, 4, 1, 0xFFFFFFF0);
    EXPECT_EQ(gps_test(test::jpeg({test::exif_segment(test::build(pointer_nowhere))})), 1);

    test::tiff in_exif_ifd;
    const int exif = in_exif_ifd.pointer(photometa::tag_exif_ifd);
    // The same tag inside the Exif directory does not count, as the GPS test looks at IFD0 alone.
    in_exif_ifd.pointer(photometa::tag_gps_ifd, exif);
    EXPECT_EQ(gps_test(test::jpeg({test::exif_segment(test::build(in_exif_ifd))})), 0);
}

TEST(GpsTest, EntryPointLoadsTheFile) {
    test::temp_dir dir;
    EXPECT_EQ(exif_has_gps(dir.file("gps.jpg", test::jpeg({exif_gps_le})).c_str()), 1);
    EXPECT_EQ(exif_has_gps(dir.file("plain.jpg", test::jpeg({exif_plain})).c_str()), 0);
    // An empty file is an error, -1, while the bare PNG signature is already an image without GPS,
    // 0. A TIFF file by itself is an error again.
    EXPECT_EQ(exif_has_gps(dir.file("empty.jpg", {}).c_str()), -1);
    EXPECT_EQ(exif_has_gps(dir.file("a.png", test::png_signature).c_str()), 0);
    EXPECT_EQ(
        exif_has_gps(dir.file("a.tif", test::from_text(std::string_view("II*\0", 4))).c_str()), -1);
}

// ---- the header and IFD0 ---------------------------------------------------------

TEST(TiffHeader, RefusedHeadersAreInvalidData) {
    const bytes good = test::build(test::tiff{});
    // Seven bytes are one short of the eight-byte TIFF header.
    bytes mark = good, magic = good, seven(good.begin(), good.begin() + 7);
    mark[0] = mark[1] = 'X';
    magic[2] = 41;
    for (const bytes& t : {seven, mark, magic}) parse(t, -1);

    // IFD0 at tiff_len is refused; at tiff_len - 1 it is accepted and reads nothing.
    bytes at_end = good;
    // The offset of IFD0 is four bytes, little-endian. Writing the lowest one is enough, because
    // the empty TIFF is shorter than 256 bytes.
    at_end[4] = static_cast<std::uint8_t>(good.size());
    parse(at_end, -1);
    at_end[4] = static_cast<std::uint8_t>(good.size() - 1);
    const auto rec = parse(at_end);
    // A single byte is left at that offset, too few for the two-byte entry count, so the directory
    // is skipped without an error.
    EXPECT_FALSE(rec.has_make || rec.has_gps || rec.has_orientation);
}

TEST(TiffHeader, EmptyIfd0GivesAnEmptyDocument) {
    EXPECT_EQ(read_doc(test::jpeg({test::exif_segment(test::build(test::tiff{}))})), "{}");
}

// IFD0 at offset 2 takes its count from the magic number 42 (in "II" order).
TEST(TiffHeader, Ifd0InsideTheHeaderIsWalked) {
    // The count sits at offsets 2 and 3, so the entries start at 4: 42 of 12 bytes each, then the
    // four bytes of the next-directory offset.
    bytes t(4 + 42 * 12 + 4, 0);
    const bytes header{'I', 'I', 42, 0, 2, 0, 0, 0};
    std::copy(header.begin(), header.end(), t.begin());
    const bytes orientation{0x12, 0x01, 3, 0, 1, 0, 0, 0, 3, 0, 0, 0};  // entry 1, at offset 16
    std::copy(orientation.begin(), orientation.end(), t.begin() + 16);
    EXPECT_EQ(read_doc(test::jpeg({test::exif_segment(t)})), R"({"orientation":3})");
    // One byte is missing from entry 41. The orientation in entry 1 is still complete, yet it is
    // not read: a directory that does not fit is refused whole.
    t.resize(4 + 42 * 12 - 1);  // the last entry cut: nothing is read
    EXPECT_EQ(read_doc(test::jpeg({test::exif_segment(t)})), "{}");
}

TEST(Ifd0, ValuesFollowTheirTypesInBothByteOrders) {
    test::tiff be;
    be.big_endian = true;
    be.short_value(photometa::tag_orientation, 6);
    // A short fills the first two bytes of the four-byte value field. Read as a long in this byte
    // order, 6 would come out as 393216.
    EXPECT_EQ(parse(test::build(be)).orientation, 6u);

    test::tiff le;
    const int exif = le.pointer(photometa::tag_exif_ifd);
    // One dimension is a long and the other a short; both types must give plain numbers.
    le.long_value(photometa::tag_pixel_x, 640, exif).short_value(photometa::tag_pixel_y, 480, exif);
    EXPECT_EQ(read_doc(test::jpeg({test::exif_segment(test::build(le))})),
              R"({"width":640,"height":480})");

    test::tiff zero;
    const int z = zero.pointer(photometa::tag_exif_ifd);
    zero.long_value(photometa::tag_pixel_x, 0, z);
    // A width of 0 is printed, so the document goes by whether the entry was met and not by its
    // value.
    EXPECT_EQ(read_doc(test::jpeg({test::exif_segment(test::build(zero))})), R"({"width":0})");
}

TEST(Ifd0, LaterEntriesWinAndTextFlagsAreSetWhenMet) {
    test::tiff t;
    t.text_bytes(photometa::tag_make, "");
    t.ascii(photometa::tag_model, "first model").ascii(photometa::tag_model, "second model");
    t.ascii(photometa::tag_software, "kept software");
    // The flag stays set but the text ends up empty: the second entry replaces the first although
    // its 40 bytes cannot be read.
    t.raw(photometa::tag_software, 2, 40, 0xFFFFFF00);  // a second text outside the data
    // Four bytes fit into the value field itself. 0x34333231 is stored as 31 32 33 34 in
    // little-endian order, which is the text "1234".
    t.raw(photometa::tag_datetime, 7, 4, 0x34333231);   // any type is read as bytes
    const auto rec = parse(test::build(t));
    EXPECT_TRUE(rec.has_make);
    EXPECT_STREQ(rec.make, "");
    EXPECT_STREQ(rec.model, "second model");
    EXPECT_TRUE(rec.has_software);
    EXPECT_STREQ(rec.software, "");
    EXPECT_STREQ(rec.datetime, "1234");
    // Make and software are missing because their texts are empty, even though their flags are
    // set.
    EXPECT_EQ(photometa::exif_data_to_json(rec),
              std::string(R"({"model":"second model","datetime":"1234"})"));
}

TEST(Ifd0, BadPointersLeaveTheRestReadable) {
    test::tiff t;
    // This pointer leads nowhere and is passed over; the second Exif pointer further down is still
    // followed and gives the height.
    t.raw(photometa::tag_exif_ifd, 4, 1, 0xFFFFFFFF);
    t.short_value(photometa::tag_orientation, 8);
    const int exif = t.pointer(photometa::tag_exif_ifd);
    t.pointer(photometa::tag_gps_ifd, exif);  // not followed from the Exif directory
    t.long_value(photometa::tag_pixel_y, 77, exif);
    const auto rec = parse(test::build(t));
    EXPECT_FALSE(rec.has_width);
    EXPECT_EQ(rec.height, 77u);
    EXPECT_EQ(rec.orientation, 8u);
    EXPECT_FALSE(rec.has_gps);
}

// Both pointers lead back to IFD0, directory 0. The walk must end, and the orientation read from
// IFD0 must survive its second reading as another kind of directory.
TEST(Ifd0, APointerBackToIfd0CannotLoop) {
    test::tiff t;
    t.short_value(photometa::tag_orientation, 2);
    t.pointer_to(photometa::tag_exif_ifd, 0).pointer_to(photometa::tag_gps_ifd, 0);
    const auto rec = parse(test::build(t));
    EXPECT_EQ(rec.orientation, 2u);
    EXPECT_TRUE(rec.has_gps);
}

// ---- GPS -------------------------------------------------------------------------

struct gps_fields {
    // The defaults describe a place to the north and east, above sea level, in little-endian data.
    const char* lat_ref = "N";
    const char* lon_ref = "E";
    std::uint8_t alt_ref = 0;
    bool big_endian = false;
};

bytes gps_photo(const gps_fields& f) {
    test::tiff t;
    t.big_endian = f.big_endian;
    const int g = t.pointer(photometa::tag_gps_ifd);
    // 35 degrees, 40 minutes and 300/10 = 30 seconds give 35 + 0.666667 + 0.008333 = 35.675. The
    // longitude is 139 + 45/60 = 139.75, and the altitude below is 617/5 = 123.4.
    t.ascii(1, f.lat_ref, g).rationals(2, {{35, 1}, {40, 1}, {300, 10}}, g);
    t.ascii(3, f.lon_ref, g).rationals(4, {{139, 1}, {45, 1}, {0, 1}}, g);
    // The altitude reference is a single byte, type 1, so the entry is added by hand.
    t.dirs[static_cast<std::size_t>(g)].push_back({5, 1, 1, {f.alt_ref}, -1, std::nullopt});
    t.rationals(6, {{617, 5}}, g);
    return test::jpeg({test::exif_segment(test::build(t))});
}

TEST(Gps, ReferencesSignTheValues) {
    struct row {
        gps_fields fields;
        std::string document;
    };
    // The last row shows how exact the match is: lower-case "s" and "w" and the character '1',
    // which is 49 and not 1, leave the values positive.
    const row rows[] = {
        {{"N", "E", 0, false}, R"({"gps_lat":35.675000,"gps_lon":139.750000,"gps_alt":123.4})"},
        {{"S", "W", 1, true}, R"({"gps_lat":-35.675000,"gps_lon":-139.750000,"gps_alt":-123.4})"},
        {{"s", "w", '1', false}, R"({"gps_lat":35.675000,"gps_lon":139.750000,"gps_alt":123.4})"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(read_doc(gps_photo(r.fields)), r.document) << r.fields.lat_ref;
    }
}

TEST(Gps, DecimalDegreesAreComputedInOrder) {
    bytes r(24, 0);
    const std::uint32_t parts[6] = {35, 1, 40, 1, 300, 10};
    // Writes the lowest byte of each big-endian number. For 300 that is just 44, so the two lines
    // below complete the fifth number at offsets 16 to 19: 1 * 256 + 44.
    for (int i = 0; i < 6; ++i)
        r[static_cast<std::size_t>(4 * i + 3)] = static_cast<std::uint8_t>(parts[i]);
    r[19] = 300 & 0xFF;
    r[18] = 300 >> 8;
    // Compared with ==, so the sum must be formed in this same order; another grouping could
    // differ in the last bit.
    EXPECT_EQ(photometa::gps_to_decimal(r.data(), true), (35.0 + 40.0 / 60.0) + 30.0 / 3600.0);
}

// A directory without usable coordinates must not report a position at 0,0.
TEST(Gps, NoPositionWithoutBothCoordinates) {
    test::tiff version_only;
    version_only.pointer(photometa::tag_gps_ifd);
    // The GPS directory is number 1, the first one added after IFD0. It holds nothing but the
    // version entry.
    version_only.dirs[1].push_back({0, 1, 4, {2, 3, 0, 0}, -1, std::nullopt});
    const bytes file = test::jpeg({test::exif_segment(test::build(version_only))});
    EXPECT_EQ(read_doc(file), "{}");
    // The GPS test answers 1 although the document is empty: the directory can exist without
    // giving a position.
    EXPECT_EQ(gps_test(file), 1);
    const auto rec = parse(test::build(version_only));
    EXPECT_TRUE(rec.has_gps);
    EXPECT_EQ(rec.gps_lat, 0.0);

    test::tiff signed_rationals;
    signed_rationals.ascii(photometa::tag_make, "Phone");
    const int s = signed_rationals.pointer(photometa::tag_gps_ifd);
    // Signed rationals are refused for the latitude. The valid longitude is then left out of the
    // document too, as half a position is none, while the altitude stands on its own.
    signed_rationals.rationals(2, {{35, 1}, {0, 1}, {0, 1}}, s, photometa::type_srational);
    signed_rationals.rationals(4, {{139, 1}, {0, 1}, {0, 1}}, s);
    signed_rationals.rationals(6, {{25, 2}}, s);
    EXPECT_EQ(read_doc(test::jpeg({test::exif_segment(test::build(signed_rationals))})),
              R"({"make":"Phone","gps_alt":12.5})");
}

TEST(Gps, RejectedFormsLeaveTheFieldsAsTheyWere) {
    test::tiff t;
    const int g = t.pointer(photometa::tag_gps_ifd);
    t.rationals(2, {{1, 1}, {2, 1}}, g);                                     // count 2
    t.rationals(4, {{1, 1}, {2, 1}, {3, 1}}, g, photometa::type_srational);  // type 10
    t.rationals(6, {{1, 1}, {2, 1}}, g);                                     // altitude count 2
    t.ascii(1, "S", g);
    const auto rec = parse(test::build(t));
    EXPECT_TRUE(rec.has_gps);
    EXPECT_FALSE(rec.has_gps_lat || rec.has_gps_lon || rec.has_gps_alt);
    EXPECT_EQ(rec.gps_lat, 0.0);
    // The reference is applied even when its coordinate was refused, so the untouched 0.0 becomes
    // -0.0. It equals 0.0, so only signbit can tell.
    EXPECT_TRUE(std::signbit(rec.gps_lat));  // negative zero under "S"
    EXPECT_FALSE(std::signbit(rec.gps_lon));
}

// A real zero under "S" and "W" keeps its minus sign in the document.
TEST(Gps, NegativeZeroIsPrintedWithItsSign) {
    test::tiff t;
    const int g = t.pointer(photometa::tag_gps_ifd);
    t.ascii(1, "S", g).rationals(2, {{0, 1}, {0, 1}, {0, 1}}, g);
    // The minutes are 0/0. They must count as zero; a plain division would give NaN and spoil the
    // whole longitude.
    t.ascii(3, "W", g).rationals(4, {{0, 1}, {0, 0}, {0, 1}}, g);
    EXPECT_EQ(read_doc(test::jpeg({test::exif_segment(test::build(t))})),
              R"({"gps_lat":-0.000000,"gps_lon":-0.000000})");
}

// The coordinate data ends exactly at the end of the TIFF view, or one byte past it.
TEST(Gps, CoordinateBoundsAreExact) {
    // Three little-endian rationals, 10/1, 30/1 and 0/1: 10 degrees and 30 minutes, or 10.5.
    const bytes le_values{10, 0, 0, 0, 1, 0, 0, 0, 30, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    for (const std::uint32_t past : {0u, 1u}) {
        test::tiff t;
        const int g = t.pointer(photometa::tag_gps_ifd);
        t.raw(2, photometa::type_rational, 3, 0, g);
        // The size is measured first with a zero in the value field. Setting the offset afterwards
        // does not change the size, so the appended values start exactly at base.
        const auto base = static_cast<std::uint32_t>(test::build(t).size());
        t.dirs[static_cast<std::size_t>(g)][0].value_field = base + past;
        const auto rec = parse(concat({test::build(t), le_values}));
        // With past = 0 the 24 bytes end with the data and are read. With past = 1 the last byte
        // would lie outside, and the coordinate is refused.
        EXPECT_EQ(rec.has_gps_lat, past == 0) << past;
        EXPECT_EQ(rec.gps_lat, past == 0 ? 10.5 : 0.0);
    }
}

TEST(Gps, DirectoryOutOfBoundsLeavesHasGpsClear) {
    test::tiff t;
    // In contrast to the GPS test, the parse sets has_gps only once the directory itself can be
    // reached.
    t.raw(photometa::tag_gps_ifd, 4, 1, 0x7FFFFFFF);
    EXPECT_FALSE(parse(test::build(t)).has_gps);
}

TEST(Gps, TwoPointersWalkTheDirectoryTwice) {
    test::tiff t;
    const int g = t.pointer(photometa::tag_gps_ifd);
    // A second pointer to the same directory, so its entries are handled twice. The latitude must
    // still be -10: a sign applied again to the stored value would turn it positive.
    t.pointer_to(photometa::tag_gps_ifd, g);
    t.ascii(1, "S", g).rationals(2, {{10, 1}, {0, 1}, {0, 1}}, g);
    t.ascii(3, "E", g).rationals(4, {{20, 1}, {0, 1}, {0, 1}}, g);
    EXPECT_EQ(read_doc(test::jpeg({test::exif_segment(test::build(t))})),
              R"({"gps_lat":-10.000000,"gps_lon":20.000000})");
}

}  // namespace
