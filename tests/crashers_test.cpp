// Replays every saved fuzz finding and every seed through the checks the
// fuzz targets run, and through the exported functions, which must give
// what the in-memory core gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../fuzz/checks.h"
#include "../fuzz/gif_jxl_check.h"
#include "../fuzz/webp_check.h"
#include "../fuzz/whole.h"
#include "photometa.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// Turns files on disk into named test cases and compares, for each, the return codes and output
// bytes of the file functions with those of the in-memory functions. Two tables further down put
// parse_json and check_document themselves to the test, with texts they must accept or refuse.
// GoogleTest calls the directory scan while it registers the cases, before a test body runs, so a
// missing seed directory throws there instead of failing one test.
struct saved_input {
    std::string name;
    fs::path path;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// saved_input. Failures then show the path to replay.
void PrintTo(const saved_input& input, std::ostream* os) {
    *os << input.path;
}

// Builds each case name from the last two directory parts and the file name, so equal file names
// in different seed folders stay apart. For example, fuzz/seeds/png/a-1.png becomes
// seeds_png_a_1_png.
std::vector<saved_input> saved_inputs() {
    const fs::path root = PHOTOMETA_SOURCE_DIR;
    std::vector<saved_input> found;
    for (const fs::path& dir :
         {root / "tests/crashers", root / "fuzz/seeds/jpeg", root / "fuzz/seeds/png",
          root / "fuzz/seeds/webp", root / "fuzz/seeds/gif", root / "fuzz/seeds/jxl"}) {
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string file = e.path().filename().string();
            // Hidden files and Markdown notes may sit beside the inputs without becoming cases.
            if (!e.is_regular_file() || file.starts_with(".") || file.ends_with(".md")) continue;
            std::string name =
                dir.parent_path().filename().string() + "_" + dir.filename().string() + "_" + file;
            // GoogleTest accepts only letters, digits and underscores in parameter names, and they
            // must be unique: a-1.png and a_1.png in one folder would clash. The cast is needed
            // because isalnum is undefined for negative char values.
            std::replace_if(
                name.begin(), name.end(),
                [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
            found.push_back({name, e.path()});
        }
    }
    // Directory iteration has no specified order; sorting keeps the order of the cases the same
    // between runs and machines.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return found;
}

class Crashers : public testing::TestWithParam<saved_input> {};

// A check returns an empty string when it holds and a message otherwise. Each input goes through
// all of them whatever its format, so the PNG check also sees JPEG bytes. EXPECT rather than
// ASSERT lets the later checks run after a failure.
TEST_P(Crashers, EveryCheckHolds) {
    const test::bytes data = test::read_bytes(GetParam().path);
    EXPECT_EQ(checks::check_read(data), "");
    EXPECT_EQ(checks::check_escape(data), "");
    EXPECT_EQ(checks::check_gps(data), "");
    EXPECT_EQ(checks::check_jpeg_strip(data, /*every_sink=*/true), "");
    EXPECT_EQ(checks::check_png_strip(data), "");
    EXPECT_EQ(checks::check_webp(data), "");
    EXPECT_EQ(checks::check_gif(data), "");
    EXPECT_EQ(checks::check_jxl(data), "");
}

// The file functions load and write through descriptors, in pieces for
// large files; what they give must be what the core gives on the bytes.
TEST_P(Crashers, FileFunctionsAgreeWithTheCore) {
    const std::string path = GetParam().path.string();
    const test::bytes data = test::read_bytes(GetParam().path);
    const photometa::byte_view bytes{data.data(), data.size()};
    ASSERT_FALSE(data.empty());

    EXPECT_EQ(std::string(exif_read(path.c_str())), checks::read_document(data));
    // Required as an out-parameter by file_has_gps; only the returned answer is compared.
    std::uint64_t needed = 0;
    EXPECT_EQ(exif_has_gps(path.c_str()), photometa::file_has_gps(bytes, needed));
    EXPECT_EQ(exif_supported(path.c_str()),
              photometa::format_handled(photometa::format_of(bytes)) ? 1 : 0);

    test::temp_dir dir;
    // Covers the three public strip levels. Each level writes to its own name, so the check that
    // no output exists cannot be misled by a file from an earlier level.
    for (int level = 0; level <= 2; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::string out = dir.path_of("out" + std::to_string(level));
        const int result = exif_strip(path.c_str(), out.c_str(), level);
        if (photometa::is_webp(bytes)) {
            const checks::strip_result core = checks::run_webp_strip(data, level);
            EXPECT_EQ(result, core.result);
            // WebP output is compared only after success, unlike the JPEG, PNG, GIF and JPEG XL
            // branches below, which compare the bytes whatever the result.
            if (core.result == 0) {
                EXPECT_EQ(test::read_bytes(out), core.out);
            }
        } else if (photometa::is_jpeg(bytes) || photometa::is_png(bytes)) {
            const checks::strip_result core = photometa::is_jpeg(bytes)
                                                  ? checks::run_jpeg_strip(data, level)
                                                  : checks::run_png_strip(data, level);
            EXPECT_EQ(result, core.result);
            EXPECT_EQ(test::read_bytes(out), core.out);
        } else if (photometa::is_gif(bytes) || photometa::is_jxl(bytes)) {
            const checks::strip_result core = checks::run_strip(
                photometa::is_gif(bytes) ? photometa::gif_strip : photometa::jxl_strip, data,
                level);
            EXPECT_EQ(result, core.result);
            EXPECT_EQ(test::read_bytes(out), core.out);
        } else if (photometa::is_heif(bytes)) {
            std::vector<std::uint8_t> core;
            // strip_bytes reports a status where exif_strip returns a number, so ok maps to 0 and
            // anything else to -1 before comparing.
            const bool stripped =
                photometa::strip_bytes(bytes, level, core) == photometa::status::ok;
            EXPECT_EQ(result, stripped ? 0 : -1);
            if (stripped) {
                EXPECT_EQ(test::read_bytes(out), core);
            }
        } else {
            // Bytes with no recognised signature must be refused before an output file is created.
            EXPECT_EQ(result, -1);
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Saved, Crashers, testing::ValuesIn(saved_inputs()),
                         [](const auto& param_info) { return param_info.param.name; });

// The JSON reader is the oracle of the read checks: it must refuse what a
// strict parser refuses.
struct json_case {
    const char* name;
    // A view rather than a C string, so that a text can contain a NUL byte and still keep its full
    // length.
    std::string_view text;
    bool valid;
};

class JsonChecker : public testing::TestWithParam<json_case> {};

TEST_P(JsonChecker, AcceptsOnlyStrictJson) {
    EXPECT_EQ(checks::parse_json(GetParam().text).error.empty(), GetParam().valid);
}

using namespace std::literals;

// The sv suffix on raw_nul keeps all 11 bytes; a plain literal would end after 7 and test an
// unterminated string instead. The reader is stricter than JSON, since it refuses the space in "{
// }". Among the bad UTF-8 cases, C0 AF is a two-byte form of "/", ED A0 80 encodes the surrogate
// U+D800, and F4 90 80 80 is U+110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(
    Checks, JsonChecker,
    testing::Values(json_case{"empty_object", "{}", true},
                    json_case{"members", R"({"make":"a\"b\\c\n","gps_lat":-0.000000,"width":0})",
                              true},
                    json_case{"utf8", "{\"k\":\"caf\xC3\xA9 \xF0\x9F\x93\xB7\"}", true},
                    json_case{"escaped_pair", R"({"k":"\ud83d\udcf7"})", true},
                    json_case{"nothing", "", false}, json_case{"trailing_bytes", "{}x", false},
                    json_case{"whitespace", "{ }", false},
                    json_case{"unterminated", R"({"k":"abc)", false},
                    json_case{"raw_tab", "{\"k\":\"a\tb\"}", false},
                    json_case{"raw_nul", "{\"k\":\"a\0b\"}"sv, false},
                    json_case{"latin1", "{\"k\":\"caf\xE9\"}", false},
                    json_case{"cut_sequence", "{\"k\":\"\xE6\x97\"}", false},
                    json_case{"overlong", "{\"k\":\"\xC0\xAF\"}", false},
                    json_case{"surrogate", "{\"k\":\"\xED\xA0\x80\"}", false},
                    json_case{"above_unicode", "{\"k\":\"\xF4\x90\x80\x80\"}", false},
                    json_case{"bad_escape", R"({"k":"\x"})", false},
                    json_case{"lone_surrogate_escape", R"({"k":"\ud83d"})", false},
                    json_case{"leading_zero", R"({"k":01})", false},
                    json_case{"bare_point", R"({"k":1.})", false},
                    json_case{"missing_colon", R"({"k"1})", false},
                    json_case{"trailing_comma", R"({"k":1,})", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct document_case {
    const char* name;
    std::string_view text;
    bool valid;
};

class DocumentChecker : public testing::TestWithParam<document_case> {};

// 2000 letters plus 11 bytes of JSON around them give 2011 bytes. It is a named object at
// namespace scope because the case stores only a view of it.
const std::string long_make = R"({"make":")" + std::string(2000, 'x') + R"("})";

// The message is streamed as well, so a wrongly refused document shows the reason.
TEST_P(DocumentChecker, AcceptsOnlyTheLibrarysDocuments) {
    EXPECT_EQ(checks::check_document(GetParam().text).empty(), GetParam().valid)
        << checks::check_document(GetParam().text);
}

// The refused texts, apart from the overlong one, are well-formed JSON, so they test the rules on
// top of the syntax: known keys, in a fixed order, once each. Latitude and longitude come as a
// pair with six decimals, while altitude may stand alone. The width 4294967296 is 2^32, one more
// than an unsigned 32-bit value can hold.
INSTANTIATE_TEST_SUITE_P(
    Checks, DocumentChecker,
    testing::Values(
        document_case{"error", R"({"error":"invalid EXIF data"})", true},
        document_case{
            "full",
            R"({"make":"C","model":"M","datetime":"D","gps_lat":35.675000,"gps_lon":-139.750000,)"
            R"("gps_alt":-12.5,"width":640,"height":480,"orientation":6,"software":"S"})",
            true},
        document_case{"altitude_alone", R"({"gps_alt":0.0})", true},
        document_case{"order", R"({"model":"M","make":"C"})", false},
        document_case{"duplicate", R"({"make":"C","make":"C"})", false},
        document_case{"unknown", R"({"lens":"L"})", false},
        document_case{"one_coordinate", R"({"gps_lat":1.000000})", false},
        document_case{"five_decimals", R"({"gps_lat":1.00000,"gps_lon":1.000000})", false},
        document_case{"negative_width", R"({"width":-1})", false},
        document_case{"width_too_large", R"({"width":4294967296})", false},
        document_case{"quoted_number", R"({"width":"1"})", false},
        document_case{"other_error", R"({"error":"oops"})", false},
        document_case{"too_long", long_make, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
