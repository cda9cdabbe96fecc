// Resources and threads: no call leaves a descriptor or a stray file behind on
// any path, and the functions documented as safe to run at once give the same
// answers from many threads as from one (the tsan build runs this).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "photometa.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using test::bytes;

// A camera photo: device names, date, Exif directory and a GPS position.
bytes photo(std::uint32_t seed, bool big_endian = false) {
    // The seed varies the make, the width and the position, so photos of different seeds differ.
    // Seed 7 gives width 647 and 7°30' N 7°15' E. The remainders keep the degrees in range, at
    // most 89°30' and 179°15'.
    test::tiff t;
    t.big_endian = big_endian;
    t.ascii(0x010F, "Maker " + std::to_string(seed)).ascii(0x0110, "Model").ascii(0x0131, "fw");
    t.ascii(0x0132, "2024:05:01 12:00:00").short_value(0x0112, 1);
    const int exif = t.pointer(0x8769);
    t.long_value(0xA002, 640 + seed, exif).long_value(0xA003, 480, exif);
    const int gps = t.pointer(0x8825);
    t.ascii(1, "N", gps).rationals(2, {{seed % 90, 1}, {30, 1}, {0, 1}}, gps);
    t.ascii(3, "E", gps).rationals(4, {{seed % 180, 1}, {15, 1}, {0, 1}}, gps);
    return test::jpeg({test::exif_segment(test::build(t))});
}

// A photo whose EXIF segment lies behind more than the first block a read
// loads, so reads and strips load in pieces and copy the tail file to file.
bytes large_photo(std::uint32_t seed) {
    // Three APP2 segments of 60000 bytes put 180,000 bytes ahead of the EXIF segment.
    bytes padding;
    for (std::uint32_t i = 0; i < 3; ++i) {
        padding = test::concat(
            {padding, test::segment(0xE2, bytes(60000, static_cast<std::uint8_t>(seed + i)))});
    }
    const bytes small = photo(seed, true);
    const bytes image(200000, 0x5A);
    // Two bytes come off each end of the small photo, its SOI and EOI, so that its segments can
    // stand inside the new file's own pair.
    return test::concat(
        {test::soi, padding, bytes(small.begin() + 2, small.end() - 2), image, test::eoi});
}

// The text chunk is the metadata here and there is no position, which is why the GPS test further
// down expects 0.
bytes png() {
    return test::concat({test::png_signature, test::chunk("IHDR", bytes(13, 1)),
                         test::chunk("tEXt", test::from_text("Comment hello")),
                         test::chunk("IDAT", bytes(20, 2)), test::chunk("IEND", {})});
}

// The iterator holds a descriptor of its own on /proc/self/fd and counts it too. It does so in
// each call, so two counts can still be compared.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(Descriptors, NoCallLeavesADescriptorOrAFileBehind) {
    test::temp_dir dir;
    const bytes good = photo(7);
    // The segment announces 0x4000, or 16384, bytes, but only two follow the length.
    const bytes malformed = test::concat({test::soi, {0xFF, 0xE1, 0x40, 0x00, 'E', 'x'}});
    // A mix of good, cut, empty, foreign and missing sources, so that calls return at different
    // points and each way out has to release what it opened.
    std::vector<std::string> sources = {
        dir.file("good.jpg", good),
        dir.file("large.jpg", large_photo(3)),
        dir.file("image.png", png()),
        dir.file("empty.jpg", {}),
        dir.file("text.txt", test::from_text("not an image at all")),
        dir.file("malformed.jpg", malformed),
        dir.file("cut.jpg", bytes(good.begin(), good.begin() + 30)),
        dir.file("soi.jpg", test::soi),
        dir.path_of("missing.jpg"),
        dir.path_of(""),  // the directory itself
    };
    const std::string fifo = dir.path_of("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    sources.push_back(fifo);
    const std::string huge = dir.path_of("huge.jpg");
    {
        // Two signature bytes and then a hole: the file is recognised by its head but is too large
        // to load.
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "\xFF\xD8", 2), 2);
        ASSERT_EQ(::ftruncate(fd, 65 * 1024 * 1024), 0);  // sparse, over the 64 MiB limit
        ::close(fd);
    }
    sources.push_back(huge);
    // Made before the listing is taken, so `out` itself is part of the expected names.
    fs::create_directory(dir.path / "out");
    const std::string out = dir.path_of("out/copy");
    const std::set<std::string> before_files = listing(dir.path);

    // Counted once the fixtures are closed, so a later difference comes from the calls in the
    // loop.
    const std::size_t before = open_descriptors();
    for (int round = 0; round < 20; ++round) {
        for (const std::string& src : sources) {
            SCOPED_TRACE(src);
            (void)exif_supported(src.c_str());
            (void)exif_has_gps(src.c_str());
            (void)exif_read(src.c_str());
            // Levels -1 and 3 lie outside the three defined ones. Results are ignored in this
            // part, since only what the calls leave behind matters. The three strips after it aim
            // at outputs that cannot be written: a full device, a missing directory and a
            // directory.
            for (int level = -1; level <= 3; ++level)
                (void)exif_strip(src.c_str(), out.c_str(), level);
            (void)exif_strip(src.c_str(), "/dev/full", EXIF_STRIP_GPS);
            (void)exif_strip(src.c_str(), dir.path_of("no/such/dir/copy").c_str(), EXIF_STRIP_ALL);
            (void)exif_strip(src.c_str(), dir.path_of("out").c_str(),
                             EXIF_STRIP_ALL);  // a directory
        }
        // In place: a success, and failures that must leave the original and
        // no temporary file.
        test::write_bytes(dir.path / "inplace.jpg", good);
        const std::string inplace = dir.path_of("inplace.jpg");
        EXPECT_EQ(exif_strip(inplace.c_str(), inplace.c_str(), EXIF_STRIP_GPS), 0);
        test::write_bytes(dir.path / "inplace.jpg", malformed);
        EXPECT_EQ(exif_strip(inplace.c_str(), inplace.c_str(), EXIF_STRIP_GPS), -1);
        // A failed in-place strip has to leave the source as it was, byte for byte.
        EXPECT_EQ(test::read_bytes(inplace), malformed);
        // Not in the earlier listing, so it has to go before the names are compared.
        fs::remove(inplace);
    }
    EXPECT_EQ(open_descriptors(), before);

    // The last output is expected and is removed by name. A temporary file left beside it in
    // `out`, or beside the sources, then shows in the two checks below.
    fs::remove(out);
    EXPECT_EQ(listing(dir.path), before_files);
    EXPECT_TRUE(fs::is_empty(dir.path / "out"));
}

// Each thread strips and tests its own files over and over and must get, every
// time, what one thread got before. One more thread reads meanwhile, which
// the other functions must not disturb.
TEST(Concurrency, StripGpsTestAndSignatureTestRunSideBySide) {
    constexpr int threads = 8;
    constexpr int rounds = 20;
    test::temp_dir dir;

    // One thread's files with the answers they must give. Everything here is filled in before the
    // threads start and only read afterwards, so it needs no lock.
    struct work {
        std::string jpeg, large, png, inplace;
        int gps;
        std::vector<bytes> stripped;  // per level
        bytes large_stripped, png_stripped;
    };
    std::vector<work> jobs(threads);
    for (int t = 0; t < threads; ++t) {
        work& w = jobs[static_cast<std::size_t>(t)];
        const std::string n = std::to_string(t);
        const auto seed = static_cast<std::uint32_t>(t);
        // Odd threads get big-endian photos, so both byte orders are processed at the same time.
        const bytes original = photo(seed, t % 2 == 1);
        w.jpeg = dir.file("photo" + n + ".jpg", original);
        w.large = dir.file("large" + n + ".jpg", large_photo(seed));
        w.png = dir.file("image" + n + ".png", png());
        w.inplace = dir.file("inplace" + n + ".jpg", original);
        w.gps = exif_has_gps(w.jpeg.c_str());
        ASSERT_EQ(w.gps, 1);
        // Pushed in level order, so stripped[level] is the copy made at that level. The ASSERTs in
        // this loop may return early without harm, as no thread is running yet.
        for (int level = 0; level <= 2; ++level) {
            const std::string out = dir.path_of("expected" + n + "-" + std::to_string(level));
            ASSERT_EQ(exif_strip(w.jpeg.c_str(), out.c_str(), level), 0);
            w.stripped.push_back(test::read_bytes(out));
        }
        const std::string large_out = dir.path_of("expected-large" + n);
        ASSERT_EQ(exif_strip(w.large.c_str(), large_out.c_str(), EXIF_STRIP_GPS_DEVICE), 0);
        w.large_stripped = test::read_bytes(large_out);
        const std::string png_out = dir.path_of("expected-png" + n);
        ASSERT_EQ(exif_strip(w.png.c_str(), png_out.c_str(), EXIF_STRIP_ALL), 0);
        w.png_stripped = test::read_bytes(png_out);
    }
    const std::string read_path = dir.file("read.jpg", photo(99));
    // Copied into a string, so later exif_read calls cannot alter the expected text.
    const std::string expected_read = exif_read(read_path.c_str());

    std::mutex lock;
    std::vector<std::string> failures;
    // Threads append their messages under the mutex; the vector is looked at without it only after
    // the joins.
    const auto fail = [&](const std::string& what) {
        const std::lock_guard<std::mutex> guard(lock);
        failures.push_back(what);
    };
    std::atomic<bool> stop{false};

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread starts.
        // The rest is captured by reference, so these locals have to outlive the threads, which
        // the joins below ensure.
        pool.emplace_back([&, t] {
            const work& w = jobs[static_cast<std::size_t>(t)];
            const std::string n = std::to_string(t);
            for (int r = 0; r < rounds; ++r) {
                // Twenty rounds give levels 0 and 1 seven turns each and level 2 six.
                const int level = r % 3;
                // The name is the thread's own, so threads never write to one output. Three strips
                // of different lengths reuse it within a round, so bytes left from a longer output
                // would show in the next comparison.
                const std::string out = dir.path_of("out" + n);
                if (exif_supported(w.jpeg.c_str()) != 1 || exif_supported(w.png.c_str()) != 1) {
                    fail("supported, thread " + n);
                }
                if (exif_has_gps(w.jpeg.c_str()) != w.gps || exif_has_gps(w.png.c_str()) != 0) {
                    fail("gps, thread " + n);
                }
                // The output is read only if the strip succeeded, since || stops at the first true
                // side.
                if (exif_strip(w.jpeg.c_str(), out.c_str(), level) != 0 ||
                    test::read_bytes(out) != w.stripped[static_cast<std::size_t>(level)]) {
                    fail("jpeg strip, thread " + n);
                }
                if (exif_strip(w.large.c_str(), out.c_str(), EXIF_STRIP_GPS_DEVICE) != 0 ||
                    test::read_bytes(out) != w.large_stripped) {
                    fail("large jpeg strip, thread " + n);
                }
                // The level changes from round to round but the expected bytes stay those of
                // EXIF_STRIP_ALL: for this PNG the three levels have to give the same output.
                if (exif_strip(w.png.c_str(), out.c_str(), level) != 0 ||
                    test::read_bytes(out) != w.png_stripped) {
                    fail("png strip, thread " + n);
                }
                // Stripping at level 1 in place, again and again, settles on
                // the level 1 copy.
                if (exif_strip(w.inplace.c_str(), w.inplace.c_str(), EXIF_STRIP_GPS) != 0 ||
                    test::read_bytes(w.inplace) != w.stripped[1] ||
                    exif_has_gps(w.inplace.c_str()) != 0) {
                    fail("in-place strip, thread " + n);
                }
            }
        });
    }
    // The one thread that calls exif_read while the pool runs. It compares the text, not the
    // pointer, over and over until told to stop.
    std::thread reader([&] {
        while (!stop.load()) {
            if (exif_read(read_path.c_str()) != std::string_view(expected_read)) fail("read");
        }
    });
    // The order matters: the workers finish first and only then is the reader stopped, so reads
    // overlap the whole of their work. Each thread has to be joined, because destroying a joinable
    // std::thread ends the program.
    for (std::thread& th : pool) th.join();
    stop = true;
    reader.join();
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
}

}  // namespace
