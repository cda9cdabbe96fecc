// The library frame: signatures, the loader's limits, the version text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "../fuzz/whole.h"
#include "photometa.h"
#include "support.h"

namespace {

using test::bytes;

// Checks how files are recognised, loaded and refused, using small or sparse files in temporary
// directories. exif_supported needs just the head of a file, while exif_has_gps depends on the
// loader, so the two can answer differently for one oversized file. The later tests call read_file
// and the signature functions directly to pin their exact limits.
struct signature_case {
    const char* name;
    bytes content;
    int supported;
};

class SignatureTest : public testing::TestWithParam<signature_case> {};

TEST_P(SignatureTest, SupportedAnswersBySignatureOnly) {
    test::temp_dir dir;
    EXPECT_EQ(exif_supported(dir.file("f", GetParam().content).c_str()), GetParam().supported);
}

const bytes png8{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The cases sit on the edges of each signature: two bytes are enough for JPEG, and seven of the
// eight PNG bytes are not. In eoi_first the JPEG marker FF D8 is present but at offset 2, so a
// match must be at the start. The explicit length 4 keeps the NUL in the TIFF header.
INSTANTIATE_TEST_SUITE_P(
    Frame, SignatureTest,
    testing::Values(signature_case{"empty", {}, 0}, signature_case{"one_ff", {0xFF}, 0},
                    signature_case{"soi_only", {0xFF, 0xD8}, 1},
                    signature_case{"eoi_first", {0xFF, 0xD9, 0xFF, 0xD8}, 0},
                    signature_case{"png_seven", bytes(png8.begin(), png8.end() - 1), 0},
                    signature_case{"png_eight", png8, 1},
                    signature_case{"png_and_more", test::concat({png8, {1, 2, 3}}), 1},
                    signature_case{"tiff", test::from_text(std::string_view("II*\0", 4)), 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A null path must give the same answers as a path that cannot be opened.
TEST(Frame, MissingPathsAnswerAsFailures) {
    const char* missing = "/nonexistent/photometa/none.jpg";
    EXPECT_EQ(exif_supported(missing), 0);
    EXPECT_EQ(exif_has_gps(missing), -1);
    EXPECT_STREQ(exif_read(missing), R"({"error":"cannot open file"})");
    EXPECT_EQ(exif_strip(missing, "/nonexistent/out.jpg", EXIF_STRIP_ALL), -1);
    EXPECT_EQ(exif_supported(nullptr), 0);
    EXPECT_EQ(exif_has_gps(nullptr), -1);
    EXPECT_STREQ(exif_read(nullptr), R"({"error":"cannot open file"})");
}

TEST(Frame, SupportedLooksOnlyAtTheHeadOfLargeFiles) {
    test::temp_dir dir;
    const std::string path = dir.file("big.jpg", {0xFF, 0xD8});
    // Growing the file this way writes no data, and the two signature bytes stay at the front.
    std::filesystem::resize_file(path, photometa::max_file_size + 1);
    EXPECT_EQ(exif_supported(path.c_str()), 1);
    EXPECT_EQ(exif_has_gps(path.c_str()), -1);  // the loader refuses it
}

// Sparse files keep the 64 MiB edge fast.
TEST(Frame, LoaderSizeLimitsAreInclusive) {
    test::temp_dir dir;
    const std::string path = dir.file("f", {0xFF, 0xD8, 0xFF});
    {
        const auto loaded = photometa::read_file(path.c_str());
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->len, 3u);
        EXPECT_EQ(loaded->data.get()[2], 0xFF);
    }
    std::filesystem::resize_file(path, photometa::max_file_size);
    {
        const auto loaded = photometa::read_file(path.c_str());
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->len, photometa::max_file_size);
    }
    // One byte over the limit is refused, where exactly max_file_size loaded above. A size of zero
    // is refused too, so a loaded file has at least one byte.
    std::filesystem::resize_file(path, photometa::max_file_size + 1);
    EXPECT_FALSE(photometa::read_file(path.c_str()));
    std::filesystem::resize_file(path, 0);
    EXPECT_FALSE(photometa::read_file(path.c_str()));
    EXPECT_FALSE(photometa::read_file(dir.path.c_str()));  // a directory has no size to load
}

// Opening a FIFO for reading normally waits for a writer, and none ever comes here. A blocking
// open would therefore show as a hanging test, not as a failed expectation.
TEST(Frame, LoaderNeverBlocksOnAFifo) {
    test::temp_dir dir;
    const std::string path = dir.path_of("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(photometa::read_file(path.c_str()));
    EXPECT_EQ(exif_supported(path.c_str()), 0);
}

TEST(Frame, SignatureChecksLookAtTheirBytesOnly) {
    const bytes jpeg_head{0xFF, 0xD8, 0x00};
    EXPECT_TRUE(photometa::is_jpeg(photometa::view_of(jpeg_head)));
    EXPECT_FALSE(photometa::is_jpeg(photometa::view_of(bytes{0xFF})));
    EXPECT_TRUE(photometa::is_png(photometa::view_of(png8)));
    EXPECT_FALSE(photometa::is_png(photometa::view_of(bytes(png8.begin(), png8.end() - 1))));
}

TEST(Frame, VersionIsStaticText) {
    const char* first = exif_version();
    EXPECT_STREQ(first, PHOTOMETA_VERSION_TEXT);
    EXPECT_STREQ(first, "1.1.0");
    // Compares addresses, not text: both calls must return the same storage.
    EXPECT_EQ(first, exif_version());
}

}  // namespace
