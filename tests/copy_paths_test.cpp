// The ways a file strip copies (the whole source copied first at equal
// offsets and the changed segments written over it, or the plain buffered
// copy) give the same bytes and the same result for every input, level and
// output: a distinct file, the source itself, on each filesystem at hand,
// and devices. A failed strip leaves the same partial output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../fuzz/whole.h"
#include "photometa.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace pm = photometa;
using test::bytes;

// Values stay at 252 or below, so no 0xFF marker byte arises in the filler. The pattern repeats
// only after 253 bytes, because 29 and 253 share no factor, so a copy shifted by any smaller
// distance shows. With seed 1 it begins 1, 30, 59.
bytes image_bytes(std::size_t n, std::uint8_t seed) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 29 + seed) % 253);
    return b;
}

// Device text goes in the main directory and a position, 33°52' S 151°12' E, in the GPS directory,
// so the levels meet both kinds of data. pointer() returns the number that later calls pass to
// place their tags in the GPS directory.
bytes gps_exif() {
    test::tiff t;
    t.ascii(pm::tag_make, "Maker").ascii(pm::tag_software, "Editor 2");
    const int g = t.pointer(pm::tag_gps_ifd);
    t.ascii(1, "S", g).rationals(2, {{33, 1}, {52, 1}, {0, 1}}, g);
    t.ascii(3, "E", g).rationals(4, {{151, 1}, {12, 1}, {0, 1}}, g);
    return test::exif_segment(test::build(t));
}

// The payload has to fit a JPEG segment, whose 16-bit length counts its own two bytes: at most
// 65533. The callers here stay at 60000 or below.
bytes comment(std::size_t n, std::uint8_t seed) {
    return test::segment(0xFE, image_bytes(n, seed));
}

struct input_case {
    std::string name;
    bytes data;
};

constexpr std::size_t large = 1536 * 1024;  // past the size from which layouts are kept

// Files whose strip keeps, cuts or breaks off the copy, small and large.
std::vector<input_case> built_cases() {
    const bytes exif = gps_exif();
    const bytes scan = test::scan_and_image();
    std::vector<input_case> cases = {
        {"large_photo", test::concat({test::soi, exif, scan, image_bytes(large, 1), test::eoi})},
        {"exif_past_the_first_page",
         test::concat({test::soi, comment(9000, 2), exif, scan, image_bytes(large, 3), test::eoi})},
        {"end_before_any_scan_then_junk",
         test::concat({test::soi, exif, test::eoi, image_bytes(large, 4)})},
        {"single_last_byte",
         [&] {
             // Thirty comments of 60000 bytes make 1,800,000, more than `large`. The lone 0xFF at
             // the end is a marker prefix with no code after it.
             bytes f = test::soi;
             f = test::concat({f, exif});
             for (int i = 0; i < 30; ++i) f = test::concat({f, comment(60000, 5)});
             f.push_back(0xFF);
             return f;
         }()},
        {"stray_byte",
         test::concat(
             {test::soi, exif, {0x00}, comment(20, 6), scan, image_bytes(large, 7), test::eoi})},
        {"malformed_segment",
         [&] {
             // The 27 comments make 1,620,000 bytes, again past `large`. A whole EXIF segment
             // stands ahead of the cut one, so a strip can have written output by the time it
             // meets the broken end.
             bytes f = test::concat({test::soi, exif, comment(60000, 8), comment(60000, 9)});
             for (int i = 0; i < 25; ++i) f = test::concat({f, comment(60000, 10)});
             f = test::concat({f, gps_exif()});
             f.resize(f.size() - 3);  // the last segment runs past the end
             return f;
         }()},
        {"large_png", test::concat({test::png_signature, test::chunk("IHDR", bytes(13, 1)),
                                    test::chunk("tEXt", test::from_text("Author\0me")),
                                    test::chunk("IDAT", image_bytes(large, 11)),
                                    test::chunk("eXIf", bytes(40, 2)), test::chunk("IEND", {})})},
    };
    for (const char* dir : {"fuzz/seeds/jpeg", "fuzz/seeds/png", "tests/crashers", "examples"}) {
        const fs::path path = fs::path(PHOTOMETA_SOURCE_DIR) / dir;
        // directory_iterator throws on a missing directory; skipping it just adds no cases.
        if (!fs::exists(path)) continue;
        for (const auto& entry : fs::directory_iterator(path)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || ext == ".md" || ext == ".c" || ext == ".txt") continue;
            cases.push_back({std::string(dir) + "/" + entry.path().filename().string(),
                             test::read_bytes(entry.path())});
        }
    }
    return cases;
}

// A directory of the test's own on tmpfs, removed at scope exit.
struct shm_dir {
    // Empty when no directory was made: the tests then skip, and the destructor removes nothing.
    std::string path;
    shm_dir() {
        // mkdtemp writes the final name over the X's, so it needs this writable string, and `path`
        // is set only after it succeeds.
        std::string pattern = "/dev/shm/photometa-test-XXXXXX";
        if (fs::is_directory("/dev/shm") && ::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    shm_dir(const shm_dir&) = delete;
    shm_dir& operator=(const shm_dir&) = delete;
    ~shm_dir() {
        // An exception leaving a destructor would end the program, so errors go into a code that
        // is dropped.
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

// An XFS filesystem with shared extents, loop-mounted from an image in the
// test's directory; `reason` says why there is none.
struct xfs_mount {
    std::string path;
    std::string reason;

    // Makes an image file, formats it and mounts it, stopping at the first step that fails with
    // `reason` set. `path` is filled in last, so the destructor unmounts only what was mounted.
    explicit xfs_mount(const fs::path& base) {
        if (::geteuid() != 0) {
            reason = "mounting needs root";
            return;
        }
        if (std::system("command -v mkfs.xfs >/dev/null 2>&1") != 0) {
            reason = "no mkfs.xfs (xfsprogs)";
            return;
        }
        const fs::path image = base / "xfs.img";
        const fs::path mount_point = base / "xfs";
        // resize_file works on an existing file, so an empty one is made first.
        test::write_bytes(image, {});
        fs::resize_file(image, 320u << 20);  // sparse; the smallest size mkfs.xfs takes
        fs::create_directory(mount_point);
        const std::string make =
            "mkfs.xfs -q -m reflink=1 '" + image.string() + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            reason = "mkfs.xfs failed";
            return;
        }
        const std::string mount =
            "mount -o loop '" + image.string() + "' '" + mount_point.string() + "' 2>/dev/null";
        if (std::system(mount.c_str()) != 0) {
            reason = "the loop mount was refused";
            return;
        }
        path = mount_point.string();
    }
    xfs_mount(const xfs_mount&) = delete;
    xfs_mount& operator=(const xfs_mount&) = delete;
    ~xfs_mount() {
        if (path.empty()) return;
        // If the plain unmount fails, for instance because the mount is busy, the lazy one
        // detaches it now and finishes once it is no longer in use.
        const std::string umount = "umount '" + path + "' 2>/dev/null || umount -l '" + path + "'";
        if (std::system(umount.c_str()) != 0) ADD_FAILURE() << "cannot unmount " << path;
    }
};

// `out` is empty both for an output with no bytes and for one that was not created.
struct outcome {
    int result;
    bytes out;
};

// The old output is removed first, so bytes left by an earlier level or path cannot pass for this
// run's. The output is read after a failure too, since partial output is compared as well.
outcome strip_to(const std::string& in, const std::string& out, int level, pm::copy_path path) {
    std::error_code ignored;
    fs::remove(out, ignored);
    const int result = pm::strip_file(in.c_str(), out.c_str(), level, path);
    return {result, fs::exists(out) ? test::read_bytes(out) : bytes{}};
}

// The plain copy is absent because it is the reference for these two.
constexpr pm::copy_path other_paths[] = {pm::copy_path::measured, pm::copy_path::same_layout};

const char* name_of(pm::copy_path path) {
    return path == pm::copy_path::measured ? "measured" : "same_layout";
}

// Every case at every level in directory `dir`: each path against the plain one.
void check_directory(const std::string& dir, const std::vector<input_case>& cases) {
    // Input and outputs lie in `dir`, so both sides of the copy are on one filesystem. The plain
    // result is made once per case and level, and the other paths are held against it, first to a
    // distinct file and then in place.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const input_case& c = cases[i];
        const std::string in = dir + "/in-" + std::to_string(i);
        test::write_bytes(in, c.data);
        for (const int level : {0, 1, 2}) {
            const outcome plain = strip_to(in, dir + "/plain", level, pm::copy_path::plain);
            for (const pm::copy_path path : other_paths) {
                SCOPED_TRACE(c.name + " level " + std::to_string(level) + " " + name_of(path));
                const outcome got = strip_to(in, dir + "/out", level, path);
                EXPECT_EQ(got.result, plain.result);
                EXPECT_TRUE(got.out == plain.out) << "distinct file";

                const std::string same = dir + "/same";
                // An in-place strip can change its source, so the file is written anew for each
                // path.
                test::write_bytes(same, c.data);
                EXPECT_EQ(pm::strip_file(same.c_str(), same.c_str(), level, path), plain.result);
                // The two ways differ on failure: a distinct file keeps the partial bytes, but in
                // place the original has to come through unchanged.
                EXPECT_TRUE(test::read_bytes(same) == (plain.result == 0 ? plain.out : c.data))
                    << "in place";
            }
        }
        fs::remove(in);
    }
    // Nothing but the outputs named here: no temporary file is left.
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "out" || name == "plain" || name == "same") << name;
    }
}

TEST(CopyPaths, SameBytesInTheTestDirectory) {
    test::temp_dir dir;
    check_directory(dir.path.string(), built_cases());
}

TEST(CopyPaths, SameBytesOnTmpfs) {
    const shm_dir dir;
    if (dir.path.empty()) GTEST_SKIP() << "no /dev/shm";
    check_directory(dir.path, built_cases());
}

TEST(CopyPaths, SameBytesOnXfsWithSharedExtents) {
    test::temp_dir dir;
    // Declared after `dir` and so destroyed before it: the filesystem is unmounted while the
    // directory that holds its image still exists.
    const xfs_mount xfs(dir.path);
    if (xfs.path.empty()) GTEST_SKIP() << xfs.reason;
    check_directory(xfs.path, built_cases());
}

// Source and output on different filesystems: the whole-file copy may be
// refused, and the plain copy takes over.
TEST(CopyPaths, SameBytesAcrossFilesystems) {
    test::temp_dir dir;
    const shm_dir shm;
    if (shm.path.empty()) GTEST_SKIP() << "no /dev/shm";
    const auto cases = built_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string in = dir.file("in-" + std::to_string(i), cases[i].data);
        for (const int level : {0, 1, 2}) {
            // The plain reference crosses filesystems as well. In-place strips are left out, as
            // one file has only one filesystem.
            const outcome plain = strip_to(in, shm.path + "/plain", level, pm::copy_path::plain);
            for (const pm::copy_path path : other_paths) {
                SCOPED_TRACE(cases[i].name + " level " + std::to_string(level) + " " +
                             name_of(path));
                const outcome got = strip_to(in, shm.path + "/out", level, path);
                EXPECT_EQ(got.result, plain.result);
                EXPECT_TRUE(got.out == plain.out);
            }
        }
    }
}

// Devices take the plain copy whatever is asked: the same result.
TEST(CopyPaths, DevicesGiveTheSameResults) {
    test::temp_dir dir;
    const auto cases = built_cases();
    // Writes to /dev/null succeed and writes to /dev/full fail for lack of space, so agreement is
    // tested on both outcomes.
    for (const char* device : {"/dev/null", "/dev/full"}) {
        if (!fs::exists(device)) continue;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const std::string in = dir.file("in-" + std::to_string(i), cases[i].data);
            for (const int level : {0, 1, 2}) {
                SCOPED_TRACE(cases[i].name + " level " + std::to_string(level) + " " + device);
                // strip_file is called directly because strip_to first removes its output path,
                // which with enough rights would delete the device node.
                const int plain = pm::strip_file(in.c_str(), device, level, pm::copy_path::plain);
                for (const pm::copy_path path : other_paths) {
                    EXPECT_EQ(pm::strip_file(in.c_str(), device, level, path), plain);
                }
                // The exported function takes no path argument, so whatever copy it picks has to
                // give the plain result too.
                EXPECT_EQ(exif_strip(in.c_str(), device, level), plain);
            }
        }
    }
}

}  // namespace
