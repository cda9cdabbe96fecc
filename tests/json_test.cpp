// The JSON report: escaping, valid UTF-8, member order and number formats,
// the documents of the read entry point.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "../fuzz/whole.h"
#include "photometa.h"
#include "support.h"
#include "util/utf8.h"

namespace {

// Every call also checks the return contract: the returned length equals the length of the
// terminated text and stays below cap, even when the output is cut or empty. The cap passed must
// not exceed the 512 bytes of dst. The source goes in as a C string, so a NUL inside it would end
// the text early.
std::string escape(const std::string& src, std::size_t cap = 256) {
    char dst[512];
    const std::size_t n = photometa::json_escape(src.c_str(), dst, cap);
    EXPECT_EQ(n, std::strlen(dst));
    EXPECT_LT(n, cap);
    return dst;
}

TEST(JsonEscape, MapsAsciiByTheTable) {
    EXPECT_EQ(escape("a\"b\\c\td"), "a\\\"b\\\\c\\td");
    EXPECT_EQ(escape("line\nfeed\rreturn"), "line\\nfeed\\rreturn");
    EXPECT_EQ(escape("x\x01y\x1Fz\x7F"), "xyz\x7F");  // other controls are dropped; DEL stays
    EXPECT_EQ(escape("\x02\x03"), "");
    EXPECT_EQ(escape(""), "");
}

// Ill-formed UTF-8 becomes U+FFFD, one per maximal subpart, as Python's
// bytes.decode("utf-8", "replace") does.
TEST(JsonEscape, OutputIsAlwaysValidUtf8) {
    // The three bytes of U+FFFD in UTF-8. A row's output repeats them once for each broken unit,
    // so a wrong count fails as surely as a wrong byte.
    const std::string fffd = "\xEF\xBF\xBD";
    struct row {
        const char* name;
        std::string in;
        std::string out;
    };
    // The count depends on how far a sequence is still a possible prefix. F0 9F 93 could begin a
    // valid character, so its three bytes give one replacement. In E0 80 AF, 80 may not follow E0,
    // so E0 stands alone and 80 and AF are each a lone continuation: three replacements. The
    // literal before "A" is split because A is a hex digit and would otherwise be read as part of
    // the \x93 escape.
    const row rows[] = {
        {"two_byte", "Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"three_byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"four_byte", "\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},
        {"latin1", "Caf\xE9", "Caf" + fffd},
        {"latin1_before_ascii", "\xE9t\xE9", fffd + "t" + fffd},
        {"cut_three_byte", "\xE2\x82", fffd},
        {"cut_four_byte_then_ascii",
         "\xF0\x9F\x93"
         "A",
         fffd + "A"},
        {"lone_continuation", "\x80\xBF", fffd + fffd},
        {"overlong_two", "\xC0\xAF", fffd + fffd},
        {"overlong_three", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above_max", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"invalid_lead", "\xF5\xFE\xFF", fffd + fffd + fffd},
        {"max_scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    };
    for (const row& r : rows) EXPECT_EQ(escape(r.in), r.out) << r.name;
}

// Before each unit, the output must still have 7 bytes of room: never cut
// inside an escape or a sequence.
TEST(JsonEscape, StopsAtUnitBoundaries) {
    // With cap 256 a unit starts only while the length is at most 249. Each quote takes two bytes:
    // the 125th starts at 248 and ends at 250, where the 126th no longer fits, so 125 of the 127
    // come out.
    EXPECT_EQ(escape(std::string(127, '"')), [] {
        std::string s;
        for (int i = 0; i < 125; ++i) s += "\\\"";
        return s;
    }());
    EXPECT_EQ(escape(std::string(300, 'a')).size(), 250u);
    // The four-byte character starts at 249, the last position allowed, and is written whole up to
    // 253; the "b" is then refused. One more "a" in the next case moves its start to 250, and none
    // of it is written.
    EXPECT_EQ(escape(std::string(249, 'a') + "\xF0\x9F\x93\xB7" + "b").size(), 253u);
    EXPECT_EQ(escape(std::string(250, 'a') + "\xF0\x9F\x93\xB7").size(), 250u);
    std::string euros;
    for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";
    // Three bytes each: 83 characters reach 249, one more may start there, and the result ends at
    // 252.
    EXPECT_EQ(escape(euros).size(), 252u);
    // With cap 8 units may start at 0 and 1 only. With cap 6 not even the first has its 7 bytes,
    // and the result is an empty but still terminated string.
    EXPECT_EQ(escape("abcdefgh", 8), "ab");
    EXPECT_EQ(escape("abcdefgh", 6), "");
}

// Value-initialised afresh for each case, so no flag or text carries over and a test sets only the
// members it is about.
photometa::exif_data record() {
    photometa::exif_data rec{};
    return rec;
}

// The field arrives as a plain pointer, so the caller must pass the array's own sizeof as cap.
// Longer text is cut to cap - 1 bytes and terminated, and the "%s" keeps percent signs in the text
// from being read as formats.
void set_text(char* field, std::size_t cap, const std::string& text) {
    std::snprintf(field, cap, "%s", text.c_str());
}

// The one decoder every text goes through: a whole sequence, or the
// maximal subpart of a broken one (what one U+FFFD stands for).
TEST(Utf8, UnitsAtTheStartOfATextByTheTable) {
    // The length is how far a caller moves on to reach the next unit, for broken input too. The
    // code is compared only in valid rows; the 0 in the others is a filler.
    struct unit_case {
        const char* bytes;
        std::size_t length;
        bool valid;
        char32_t code;
    };
    // These lengths explain the replacement counts of the escape test: C0 AF has length 1 here, so
    // AF is decoded as a unit of its own and the pair gives two U+FFFD there.
    const unit_case cases[] = {
        {"A", 1, true, U'A'},
        {"\xC3\xA9x", 2, true, 0xE9},
        {"\xE2\x82\xAC", 3, true, 0x20AC},
        {"\xF0\x9F\x98\x80", 4, true, 0x1F600},
        {"\xF4\x8F\xBF\xBF", 4, true, 0x10FFFF},
        {"\xC0\xAF", 1, false, 0},          // overlong lead
        {"\xE0\x9F\x80", 1, false, 0},      // overlong three-byte form
        {"\xED\xA0\x80", 1, false, 0},      // a surrogate
        {"\xF4\x90\x80\x80", 1, false, 0},  // past U+10FFFF
        {"\xF5\x80", 1, false, 0},
        {"\x80", 1, false, 0},       // a lone continuation byte
        {"\xE2\x82", 2, false, 0},   // cut at the end of the text
        {"\xE2\x82x", 2, false, 0},  // cut by another character
        {"\xF0\x9F\x98", 3, false, 0},
    };
    for (const auto& c : cases) {
        const photometa::utf8_unit u = photometa::next_utf8(c.bytes);
        EXPECT_EQ(u.length, c.length) << testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(u.valid, c.valid) << testing::PrintToString(std::string(c.bytes));
        if (c.valid) {
            EXPECT_EQ(u.code, c.code);
        }
    }
}

TEST(JsonRender, MembersInTheirFixedOrder) {
    // The software text is set first but must come out last: the order belongs to the renderer,
    // not to the caller.
    auto rec = record();
    set_text(rec.software, sizeof rec.software, "fw 1.0");
    set_text(rec.make, sizeof rec.make, "Canon");
    set_text(rec.model, sizeof rec.model, "EOS");
    set_text(rec.datetime, sizeof rec.datetime, "2024:01:02 03:04:05");
    rec.has_make = rec.has_model = rec.has_datetime = rec.has_software = true;
    rec.has_gps = rec.has_gps_lat = rec.has_gps_lon = rec.has_gps_alt = true;
    rec.gps_lat = 35.6758;
    rec.gps_lon = -139.75;
    // Exactly halfway between 40.2 and 40.3 in binary, so it shows that ties go to the even digit:
    // 40.2.
    rec.gps_alt = 40.25;
    rec.has_width = rec.has_height = rec.has_orientation = true;
    rec.width = 4294967295u;
    rec.height = 1;
    rec.orientation = 6;
    EXPECT_STREQ(photometa::exif_data_to_json(rec),
                 R"({"make":"Canon","model":"EOS","datetime":"2024:01:02 03:04:05",)"
                 R"("gps_lat":35.675800,"gps_lon":-139.750000,"gps_alt":40.2,)"
                 R"("width":4294967295,"height":1,"orientation":6,"software":"fw 1.0"})");
}

TEST(JsonRender, OnlyPresentMembersWithSeparatorsBetween) {
    auto rec = record();
    set_text(rec.make, sizeof rec.make, "Canon");
    rec.has_make = true;
    rec.has_orientation = true;
    rec.orientation = 1;
    EXPECT_STREQ(photometa::exif_data_to_json(rec), R"({"make":"Canon","orientation":1})");

    // A text member needs both its flag and a non-empty text; this record and the next each lack
    // one of the two.
    auto flagged_but_empty = record();
    flagged_but_empty.has_model = flagged_but_empty.has_software = true;
    EXPECT_STREQ(photometa::exif_data_to_json(flagged_but_empty), "{}");

    auto text_without_flag = record();
    set_text(text_without_flag.model, sizeof text_without_flag.model, "ghost");
    EXPECT_STREQ(photometa::exif_data_to_json(text_without_flag), "{}");

    // Emptiness is judged on the stored text, before escaping. Both control characters are dropped
    // later, yet the member stays, with an empty value.
    auto controls = record();
    set_text(controls.make, sizeof controls.make, "\x01\x02");
    controls.has_make = true;
    EXPECT_STREQ(photometa::exif_data_to_json(controls), R"({"make":""})");

    auto altitude_only = record();
    altitude_only.has_gps = altitude_only.has_gps_alt = true;
    // Rounds to zero at one decimal but keeps its sign, as printf does.
    altitude_only.gps_alt = -0.04;
    EXPECT_STREQ(photometa::exif_data_to_json(altitude_only), R"({"gps_alt":-0.0})");
}

// Locale-free digits: exactly what "%.6f", "%.1f" and "%u" give in the C locale.
TEST(JsonRender, NumbersMatchCLocaleFormatting) {
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<std::uint32_t> u32;
    for (int i = 0; i < 20000; ++i) {
        auto rec = record();
        rec.has_gps = rec.has_gps_lat = rec.has_gps_lon = rec.has_gps_alt = true;
        // Between 1 and 1000, so the divisions below never see zero.
        const std::uint32_t d = u32(rng) % 1000 + 1;
        // Degrees, minutes and seconds added up as for a real position, but the seconds may be as
        // large as 4294967295 / 1, so values far above 90 are formatted too.
        rec.gps_lat = static_cast<double>(u32(rng) % 91) +
                      static_cast<double>(u32(rng) % 60) / 60.0 +
                      static_cast<double>(u32(rng)) / d / 3600.0;
        rec.gps_lon = -static_cast<double>(u32(rng)) / d;
        // Steps of 0.05: 5 / 20 is 0.25, a true tie that gives 0.2, while 1 / 20 is stored
        // slightly above 0.05 and gives 0.1.
        rec.gps_alt = static_cast<double>(u32(rng) % 100000) / 20.0;  // many exact .x5 ties
        char expected[256];
        // This snprintf follows the process locale, so the comparison holds only while that is the
        // C locale; a test that changes it must put it back.
        std::snprintf(expected, sizeof expected,
                      R"({"gps_lat":%.6f,"gps_lon":%.6f,"gps_alt":%.1f})", rec.gps_lat, rec.gps_lon,
                      rec.gps_alt);
        ASSERT_STREQ(photometa::exif_data_to_json(rec), expected);
    }
}

// Puts the process-wide locale back on every way out of a test, including the early return of a
// failed ASSERT. The name is copied because a later setlocale call may overwrite the string it
// returned.
struct locale_guard {
    std::string saved;
    locale_guard() : saved(std::setlocale(LC_ALL, nullptr)) {}
    ~locale_guard() { std::setlocale(LC_ALL, saved.c_str()); }
};

TEST(JsonRender, NumbersIgnoreTheHostLocale) {
    // Must be constructed before the switch below, or it would save the German locale.
    locale_guard guard;
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "the de_DE.UTF-8 locale is missing: scripts/bootstrap generates it";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5");  // the locale is really in force
    auto rec = record();
    rec.has_gps = rec.has_gps_lat = rec.has_gps_lon = rec.has_gps_alt = true;
    rec.gps_lat = 35.675;
    rec.gps_lon = 139.75;
    rec.gps_alt = 1.5;
    EXPECT_STREQ(photometa::exif_data_to_json(rec),
                 R"({"gps_lat":35.675000,"gps_lon":139.750000,"gps_alt":1.5})");
}

TEST(JsonRender, LongestDocumentStaysSmall) {
    auto rec = record();
    // Each quote doubles when escaped. Only 127 bytes are filled, so the zero byte left by
    // record() still ends the text.
    for (char* f : {rec.make, rec.model, rec.software}) std::memset(f, '"', 127);
    std::memset(rec.datetime, '\\', 63);
    rec.has_make = rec.has_model = rec.has_datetime = rec.has_software = true;
    rec.has_gps = rec.has_gps_lat = rec.has_gps_lon = rec.has_gps_alt = true;
    // About -4380866640.9: a sign, ten digits and the decimals, for long numbers in all three
    // members.
    rec.gps_lat = rec.gps_lon = rec.gps_alt = -4294967295.0 * 1.02;
    rec.has_width = rec.has_height = rec.has_orientation = true;
    rec.width = rec.height = rec.orientation = 4294967295u;
    EXPECT_LT(std::strlen(photometa::exif_data_to_json(rec)), 2000u);
}

// ---- the exported read ------------------------------------------------------------

TEST(ExifRead, DocumentsForEachOutcome) {
    test::temp_dir dir;
    test::tiff t;
    t.ascii(photometa::tag_make, "Canon");
    struct row {
        std::string path;
        const char* document;
    };
    // A JPEG or PNG without metadata is no error and gives an empty object; an error document is
    // for a path that yields no data, a file of another kind or an EXIF block that cannot be
    // parsed. An empty file and a directory get the same answer as a missing file.
    const row rows[] = {
        {dir.path_of("missing.jpg"), R"({"error":"cannot open file"})"},
        {dir.file("empty.jpg", {}), R"({"error":"cannot open file"})"},
        {dir.path, R"({"error":"cannot open file"})"},
        {dir.file("a.png", test::concat({test::png_signature, test::chunk("IEND", {})})), "{}"},
        {dir.file("a.tif", test::from_text(std::string_view("II*\0", 4))),
         R"({"error":"not a JPEG file"})"},
        {dir.file("plain.jpg", test::jpeg({})), "{}"},
        {dir.file("bad.jpg", test::jpeg({test::exif_segment(test::from_text("XX*\0\0\0\0\x08"))})),
         R"({"error":"invalid EXIF data"})"},
        {dir.file("canon.jpg", test::jpeg({test::exif_segment(test::build(t))})),
         R"({"make":"Canon"})"},
    };
    for (const row& r : rows) EXPECT_STREQ(exif_read(r.path.c_str()), r.document) << r.path;
}

TEST(ExifRead, EveryCallReusesTheOneBuffer) {
    test::temp_dir dir;
    test::tiff a, b;
    a.ascii(photometa::tag_model, "A");
    b.ascii(photometa::tag_model, "B");
    const std::string pa = dir.file("a.jpg", test::jpeg({test::exif_segment(test::build(a))}));
    const std::string pb = dir.file("b.jpg", test::jpeg({test::exif_segment(test::build(b))}));
    const char* first = exif_read(pa.c_str());
    // Has to be checked before the second read, which overwrites the text.
    EXPECT_STREQ(first, R"({"model":"A"})");
    const char* second = exif_read(pb.c_str());
    EXPECT_EQ(first, second);
    // The old pointer now shows the second photo, so a caller that needs a document longer must
    // copy it before the next call.
    EXPECT_STREQ(first, R"({"model":"B"})");
}

// The bundled sample photo, made with ImageMagick and exiftool, end to end.
TEST(ExifRead, SamplePhoto) {
    const std::string sample = std::string(PHOTOMETA_SOURCE_DIR) + "/examples/sample.jpg";
    EXPECT_STREQ(
        exif_read(sample.c_str()),
        R"({"make":"Canon","model":"Canon EOS 5D Mark IV","datetime":"2026:06:21 10:30:00",)"
        R"("gps_lat":35.658581,"gps_lon":139.745433,"gps_alt":333.5,"width":320,)"
        R"("height":240,"orientation":1,"software":"photometa sample 1.0"})");
    // The separate GPS query must agree with the position in the document above.
    EXPECT_EQ(exif_has_gps(sample.c_str()), 1);
}

}  // namespace
