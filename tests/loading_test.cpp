// Files are loaded in pieces: a read loads the head and more only when the
// EXIF segment lies beyond it, a strip copies what follows the first scan
// file to file. Every answer must be the one the whole file gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "../fuzz/whole.h"
#include "io/file.h"
#include "photometa.h"
#include "strip/private.h"
#include "strip/strip.h"
#include "support.h"

namespace {

using test::bytes;

// A segment of `n` payload bytes that no walk looks into.
bytes padding(std::uint8_t marker, std::size_t n) {
    // Steps of 7 run through all 256 byte values, 0xFF among them: at i = 146, 146 * 7 + 1 = 1023,
    // which the cast turns into 0xFF. A reader that searched for markers instead of skipping by
    // the segment's length would stumble here. With marker and length the segment takes n + 4
    // bytes.
    bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return test::segment(marker, payload);
}

bytes exif_with_gps() {
    test::tiff t;
    t.ascii(photometa::tag_make, "Far Away");
    const int g = t.pointer(photometa::tag_gps_ifd);
    t.ascii(1, "S", g).rationals(2, {{10, 1}, {30, 1}, {0, 1}}, g);
    t.ascii(3, "W", g).rationals(4, {{20, 1}, {15, 1}, {0, 1}}, g);
    bytes tiff_data = test::build(t);
    // Growing the built data leaves its offsets valid, since the filler goes behind whatever the
    // directories point at. The finished segment is 60010 bytes: 2 for the marker, 2 for the
    // length, 6 for the Exif identifier and the 60000 here.
    tiff_data.resize(60000, 0xAB);  // a large segment, as with an embedded thumbnail
    return test::exif_segment(tiff_data);
}

bytes big_image(std::size_t n) {
    bytes image(n);
    // The remainder keeps each byte between 0 and 254. Without a 0xFF the image data can't contain
    // a marker, so a scan made of it ends at the marker that follows.
    for (std::size_t i = 0; i < n; ++i) image[i] = static_cast<std::uint8_t>((i * 31) % 255);
    return image;
}

// Entropy-coded data of nothing but stuffed bytes, restart markers and fill,
// so that the end of each loaded piece falls inside one of them.
bytes stuffed_image(std::size_t n) {
    const std::uint8_t pattern[] = {0xFF, 0x00, 0xFF, 0xD3, 0xFF, 0xFF, 0x00};
    bytes image(n);
    for (std::size_t i = 0; i < n; ++i) image[i] = pattern[i % sizeof pattern];
    image.back() = 0x00;  // the marker after it is not run into fill
    return image;
}

struct file_case {
    const char* name;
    bytes file;
};

std::vector<file_case> cases() {
    const bytes exif = exif_with_gps();
    const bytes scan = test::scan_and_image();
    const bytes image = big_image(300000);
    return {
        {"exif_first", test::concat({test::soi, exif, scan, image, test::eoi})},
        {"exif_after_64k", test::concat({test::soi, padding(0xE2, 65000), padding(0xE2, 30000),
                                         exif, scan, image, test::eoi})},
        {"exif_straddles_64k",
         test::concat({test::soi, padding(0xE2, 40000), exif, scan, test::eoi})},
        {"identifier_straddles_64k",
         test::concat({test::soi, padding(0xE2, 65526), exif, scan, test::eoi})},
        {"many_small_segments",
         [&] {
             bytes f = test::soi;
             for (int i = 0; i < 3000; ++i) f = test::concat({f, padding(0xFE, 40)});
             return test::concat({f, exif, scan, image, test::eoi});
         }()},
        {"no_scan_runs_to_end",
         test::concat({test::soi, padding(0xE2, 65000), exif, padding(0xE3, 65000)})},
        {"cut_off_after_64k",
         [&] {
             bytes f = test::concat({test::soi, padding(0xE2, 65000), exif});
             f.resize(f.size() - 100);
             return f;
         }()},
        {"exif_after_scan", test::concat({test::soi, scan, image, exif, test::eoi})},
        {"trailing_after_eoi", test::concat({test::soi, exif, test::eoi, image})},
        {"exif_between_long_scans",
         test::concat({test::soi, scan, image, exif, scan, stuffed_image(400000), test::eoi})},
        {"exif_between_stuffed_scans",
         test::concat({test::soi, padding(0xFE, 3), scan, stuffed_image(300001), exif, scan,
                       stuffed_image(250003), exif, test::eoi})},
    };
}

TEST(PieceLoading, AnswersEqualThoseOfTheWholeFile) {
    test::temp_dir dir;
    for (const file_case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".jpg", c.file);
        const photometa::byte_view whole = photometa::view_of(c.file);
        const std::string expected_json = photometa::read_json(whole);
        EXPECT_EQ(exif_read(path.c_str()), expected_json);
        EXPECT_EQ(exif_has_gps(path.c_str()), photometa::jpeg_has_gps(whole));
        for (int level = 0; level <= 2; ++level) {
            bytes expected;
            photometa::output_sink sink = photometa::memory_sink(expected);
            // The result is compared, not required to be 0: a damaged case may be refused,
            // provided the file strip refuses it too.
            const int result = photometa::jpeg_strip(whole, sink, level);
            const std::string out = dir.path_of(std::string(c.name) + "-" + std::to_string(level));
            EXPECT_EQ(exif_strip(path.c_str(), out.c_str(), level), result) << level;
            EXPECT_EQ(test::read_bytes(out), expected) << level;
        }
    }
}

// The EXIF segment moved byte by byte across the end of the first block, so
// that its header, IFD0, the Exif and GPS directories and their values each
// lie before, across and after it in turn.
TEST(PieceLoading, ExifAcrossTheFirstBlock) {
    test::tiff t;
    t.ascii(photometa::tag_make, "Maker of a long name").ascii(photometa::tag_model, "Model 7");
    const int e = t.pointer(photometa::tag_exif_ifd);
    t.long_value(photometa::tag_pixel_x, 4000, e).long_value(photometa::tag_pixel_y, 3000, e);
    const int g = t.pointer(photometa::tag_gps_ifd);
    t.ascii(1, "N", g).rationals(2, {{52, 1}, {31, 1}, {1234, 100}}, g);
    t.ascii(3, "W", g).rationals(4, {{1, 1}, {5, 1}, {0, 1}}, g);
    t.rationals(6, {{1234, 10}}, g);
    const bytes exif = test::exif_segment(test::build(t));
    const bytes rest = test::concat({test::scan_and_image(), big_image(9000), test::eoi});
    test::temp_dir dir;
    const std::string path = dir.path_of("photo.jpg");
    constexpr std::uint64_t block = photometa::first_block;
    // Padding so that the segment starts from well before the block's end to past it.
    for (std::uint64_t start = block - exif.size() - 8; start <= block + 8; ++start) {
        // At first the segment ends 8 bytes before the block's end, at last it starts 8 bytes
        // after it. That makes exif.size() + 17 positions; a segment of 300 bytes would be tried
        // at 317.
        SCOPED_TRACE(start);
        // SOI takes 2 bytes and the padding's marker and length 4, so a payload of start - 6
        // places the EXIF marker exactly at start.
        const bytes file = test::concat({test::soi, padding(0xE2, start - 2 - 4), exif, rest});
        ASSERT_EQ(file.size() > start && file[start] == 0xFF && file[start + 1] == 0xE1, true);
        test::write_bytes(path, file);
        const photometa::byte_view whole = photometa::view_of(file);
        ASSERT_EQ(exif_read(path.c_str()), std::string(photometa::read_json(whole)));
        // A fixed 1, not the whole file's answer: the GPS directory is there at each start, so two
        // equal zeros must not pass.
        ASSERT_EQ(exif_has_gps(path.c_str()), 1);
        for (int level = 0; level <= 2; ++level) {
            bytes expected;
            photometa::output_sink sink = photometa::memory_sink(expected);
            ASSERT_EQ(photometa::jpeg_strip(whole, sink, level), 0);
            const std::string out = dir.path_of("out.jpg");
            // The name out.jpg is reused, so a strip has to replace what the round before left
            // there. Requiring 0 first keeps the comparison below from reading a stale file.
            ASSERT_EQ(exif_strip(path.c_str(), out.c_str(), level), 0);
            ASSERT_EQ(test::read_bytes(out), expected) << level;
        }
    }
}

TEST(PieceLoading, LargePngIsCopiedWhole) {
    test::temp_dir dir;
    const bytes idat = big_image(200000);
    const bytes png = test::concat({test::png_signature, test::chunk("IHDR", bytes(13, 1)),
                                    test::chunk("tEXt", test::from_text("Comment\0x")),
                                    test::chunk("IDAT", idat), test::chunk("IDAT", idat),
                                    test::chunk("eXIf", bytes(100, 2)), test::chunk("IEND", {})});
    const std::string path = dir.file("big.png", png);
    const std::string out = dir.path_of("out.png");
    ASSERT_EQ(exif_strip(path.c_str(), out.c_str(), EXIF_STRIP_ALL), 0);
    EXPECT_EQ(test::read_bytes(out),
              test::concat({test::png_signature, test::chunk("IHDR", bytes(13, 1)),
                            test::chunk("IDAT", idat), test::chunk("IDAT", idat),
                            test::chunk("IEND", {})}));
}

TEST(PieceLoading, KernelCopyFailuresAreReported) {
    test::temp_dir dir;
    const std::string path = dir.file("big.jpg", cases()[0].file);
    // /dev/full is a Linux device that can be opened but fails writes with ENOSPC, so the error
    // appears while the output is being written and has to come back as -1.
    EXPECT_EQ(exif_strip(path.c_str(), "/dev/full", EXIF_STRIP_GPS), -1);
    const std::string png = dir.file(
        "big.png", test::concat({test::png_signature, test::chunk("IDAT", big_image(200000))}));
    EXPECT_EQ(exif_strip(png.c_str(), "/dev/full", EXIF_STRIP_ALL), -1);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Every JPEG the fuzzers start from and every saved crasher.
std::vector<fs::path> corpus_files() {
    std::vector<fs::path> files;
    for (const char* dir : {"fuzz/seeds/jpeg", "tests/crashers"}) {
        const fs::path path = fs::path(PHOTOMETA_SOURCE_DIR) / dir;
        if (!fs::exists(path)) continue;
        for (const auto& entry : fs::directory_iterator(path)) {
            if (entry.is_regular_file() && entry.path().extension() != ".md")
                files.push_back(entry.path());
        }
    }
    return files;
}

// The contract the loader relies on: whenever a walk over the first bytes of
// a file says it needed no more than those, its answer is the whole file's.
TEST(PieceLoading, WalksOverAHeadAnswerAsTheWholeFile) {
    const auto files = corpus_files();
    // Without files the loop below would run zero times and the test would pass having checked
    // nothing.
    ASSERT_FALSE(files.empty());
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.filename().string());
        const bytes file = test::read_bytes(path);
        const photometa::byte_view whole = photometa::view_of(file);
        const std::string json = photometa::read_json(whole);
        const int gps = photometa::jpeg_has_gps(whole);
        std::vector<bytes> stripped(3);
        std::vector<int> strip_result(3);
        for (int level = 0; level <= 2; ++level) {
            photometa::output_sink sink =
                photometa::memory_sink(stripped[static_cast<std::size_t>(level)]);
            strip_result[static_cast<std::size_t>(level)] =
                photometa::jpeg_strip(whole, sink, level);
        }
        // Tries each possible head, from no bytes to the whole file. The work grows at least with
        // the square of the file size, so large corpus files would make this test slow.
        for (std::size_t len = 0; len <= file.size(); ++len) {
            const photometa::byte_view head{file.data(), len};
            std::uint64_t needed = 0;
            const std::string head_json = photometa::read_json(head, needed);
            if (needed <= len) {
                ASSERT_EQ(head_json, json) << len;
            }
            // The check runs from the other side here: a differing answer is accepted only if the
            // walk also asked for more bytes than it had. A walk that asks for more may still be
            // right already.
            if (photometa::jpeg_has_gps(head, needed) != gps) {
                ASSERT_GT(needed, len);
            }
            for (int level = 0; level <= 2; ++level) {
                const auto l = static_cast<std::size_t>(level);
                bytes out;
                photometa::output_sink sink = photometa::memory_sink(out);
                const photometa::strip_status result =
                    photometa::jpeg_strip(head, file.size(), sink, level, needed);
                if (result == photometa::strip_status::needs_more) {
                    ASSERT_GT(needed, len);
                    continue;
                }
                ASSERT_EQ(photometa::result_of(result), strip_result[l])
                    << len << " level " << level;
                // What the head reaches is written as the whole file's strip writes it; the
                // rest (a tail beyond the head) is left to the file copy.
                ASSERT_LE(out.size(), stripped[l].size());
                // std::equal reads out.size() bytes from the reference, which is why the sizes are
                // compared first.
                ASSERT_TRUE(std::equal(out.begin(), out.end(), stripped[l].begin())) << len;
                // A sink not marked as failed has to hold the complete copy, not merely a correct
                // beginning.
                if (!sink.failed) {
                    ASSERT_EQ(out, stripped[l]) << len;
                }
            }
        }
    }
}

// The strip of a JPEG file loads it as it walks and writes each step of a
// scan as soon as it has passed it: at levels 0 to 2 holding back a run of
// 0xFF that may be the next marker's fill, at level private through a
// window that lets go of what is written. Whatever byte a step ends on (a
// stuffed pair, a restart, fill before a removed EXIF segment, the EXIF
// segment between the scans), the copy is the whole file's.
TEST(PieceLoading, AStripWrittenAStepAtATimeIsTheWholeFilesCopy) {
    const bytes between_scans = test::concat({{0xFF, 0xFF, 0xFF}, exif_with_gps()});
    const bytes scan = test::segment(0xDA, {0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
    std::vector<bytes> files = {test::concat({test::soi,
                                              exif_with_gps(),
                                              scan,
                                              stuffed_image(5000),
                                              between_scans,
                                              scan,
                                              stuffed_image(3000),
                                              {0xFF, 0xFF},
                                              test::eoi,
                                              {1, 2, 3}})};
    // The EXIF block level private inserts after the JFIF segment.
    test::tiff turned;
    turned.short_value(photometa::tag_orientation, 6);
    const bytes jfif = test::segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0});
    files.push_back(
        test::concat({test::soi, jfif, test::exif_segment(test::build(turned)), exif_with_gps(),
                      scan, stuffed_image(9000), between_scans, test::segment(0xC4, {0, 1, 2}),
                      scan, stuffed_image(3000), test::eoi}));
    for (const fs::path& path : corpus_files()) {
        if (fs::file_size(path) > 0) files.push_back(test::read_bytes(path));
    }
    const test::temp_dir dir;
    for (const bytes& file : files) {
        const std::string source = dir.file("in.jpg", file);
        for (int level = 0; level <= photometa::strip_private; ++level) {
            const bool private_copy = level == photometa::strip_private;
            if (private_copy && !photometa::is_jpeg(photometa::view_of(file))) continue;
            bytes expected;
            photometa::output_sink memory = photometa::memory_sink(expected);
            const int whole = private_copy
                                  ? photometa::result_of(
                                        photometa::private_strip(photometa::view_of(file), memory))
                                  : photometa::jpeg_strip(photometa::view_of(file), memory, level);
            for (const std::uint64_t step : {1U, 2U, 3U, 7U, 4096U}) {
                auto loaded = photometa::open_file(source.c_str(), 16);
                ASSERT_TRUE(loaded.has_value());
                const std::string out = dir.path_of("out.jpg");
                const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                ASSERT_GE(fd, 0);
                photometa::output_sink sink = photometa::file_sink(fd, loaded->fd.fd);
                photometa::private_plan plan;
                const int result = photometa::result_of(
                    private_copy ? photometa::stream_private_jpeg(*loaded, plan, sink, step)
                                 : photometa::jpeg_strip_file(*loaded, sink, level, step));
                EXPECT_TRUE(photometa::sink_flush(sink));
                ::close(fd);
                ASSERT_EQ(result, whole) << "level " << level << ", step " << step;
                if (whole == 0) {
                    ASSERT_EQ(test::read_bytes(out), expected)
                        << "level " << level << ", step " << step;
                }
            }
        }
    }
}

}  // namespace
