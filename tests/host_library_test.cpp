// The host library as a host sees it: each failure named by its status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "photometa.h"
#include "photometa_host.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

// PHOTOMETA_SOURCE_DIR has to expand to a string literal, because it is joined to the text after
// it at compile time.
const std::string sample_jpg = PHOTOMETA_SOURCE_DIR "/examples/sample.jpg";
const std::string not_image = PHOTOMETA_SOURCE_DIR "/examples/not-an-image.txt";

// A temporary directory that lives as long as the object. Paths handed out by file() stop being
// valid when it goes out of scope, so it is declared before whatever uses them.
struct scratch {
    fs::path dir;
    scratch() {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char name[] = "/tmp/photometa-host-XXXXXX";
        dir = ::mkdtemp(name);
    }
    ~scratch() { fs::remove_all(dir); }
    std::string file(const std::string& name, const bytes& content) const {
        const fs::path p = dir / name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned. Empty content still creates a file, of zero
        // length.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return p.string();
    }
};

// A file that cannot be opened gives an empty vector, not an error, so a caller that depends on a
// fixture has to check for that.
bytes contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An EXIF segment whose TIFF header is refused.
const bytes damaged_jpeg = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x10, 'E', 'x', 'i', 'f',  0,
                            0,    'X',  'X',  0,    0,    0,    0,   0,   0,   0xFF, 0xD9};
const bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B};
// An image format the library recognises and refuses.
const bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(HostLibrary, NamesWhatFailedForEveryCall) {
    scratch s;
    const std::string empty = s.file("empty.jpg", {});
    const std::string large = s.file("large.jpg", {0xFF, 0xD8});
    // One byte past the limit: 64 << 20 is 67,108,864, so the file is 67,108,865 bytes long.
    // Growing it keeps the two bytes already written, which is why its row still expects the JPEG
    // format beside "too large".
    fs::resize_file(large, (std::uint64_t{64} << 20) + 1);
    // One status per call, because the calls can differ on one file: bad.jpg is damaged to the
    // read, while the GPS check and the audit both succeed.
    const struct {
        std::string path;
        photometa_status read, gps, audit;
        int format;
    } cases[] = {
        {"/nonexistent/photometa", PHOTOMETA_NOT_FOUND, PHOTOMETA_NOT_FOUND, PHOTOMETA_NOT_FOUND,
         PHOTOMETA_FORMAT_UNKNOWN},
        {s.dir.string(), PHOTOMETA_IS_DIRECTORY, PHOTOMETA_IS_DIRECTORY, PHOTOMETA_IS_DIRECTORY,
         PHOTOMETA_FORMAT_UNKNOWN},
        {"/dev/null", PHOTOMETA_NOT_REGULAR_FILE, PHOTOMETA_NOT_REGULAR_FILE,
         PHOTOMETA_NOT_REGULAR_FILE, PHOTOMETA_FORMAT_UNKNOWN},
        {empty, PHOTOMETA_EMPTY_FILE, PHOTOMETA_EMPTY_FILE, PHOTOMETA_EMPTY_FILE,
         PHOTOMETA_FORMAT_UNKNOWN},
        {large, PHOTOMETA_TOO_LARGE, PHOTOMETA_TOO_LARGE, PHOTOMETA_TOO_LARGE,
         PHOTOMETA_FORMAT_JPEG},
        {not_image, PHOTOMETA_UNSUPPORTED_FORMAT, PHOTOMETA_UNSUPPORTED_FORMAT,
         PHOTOMETA_UNSUPPORTED_FORMAT, PHOTOMETA_FORMAT_UNKNOWN},
        {s.file("a.tif", tiff), PHOTOMETA_UNSUPPORTED_FORMAT, PHOTOMETA_UNSUPPORTED_FORMAT,
         PHOTOMETA_UNSUPPORTED_FORMAT, PHOTOMETA_FORMAT_TIFF},
        {s.file("bad.jpg", damaged_jpeg), PHOTOMETA_DAMAGED, PHOTOMETA_OK, PHOTOMETA_OK,
         PHOTOMETA_FORMAT_JPEG},
        {sample_jpg, PHOTOMETA_OK, PHOTOMETA_OK, PHOTOMETA_OK, PHOTOMETA_FORMAT_JPEG},
    };
    for (const auto& c : cases) {
        const char* path = c.path.c_str();
        char* json = nullptr;
        EXPECT_EQ(photometa_read(path, &json), c.read) << path;
        // A string comes back exactly when the read succeeds. The free below therefore also runs
        // with null, for the rows that fail.
        EXPECT_EQ(json == nullptr, c.read != PHOTOMETA_OK) << path;
        if (json != nullptr) {
            EXPECT_STREQ(json, exif_read(path));
        }
        photometa_free(json);
        // Starts at -1 so that a result the call never wrote cannot pass for 0, "no GPS".
        int gps = -1;
        EXPECT_EQ(photometa_has_gps(path, &gps), c.gps) << path;
        if (c.gps == PHOTOMETA_OK) {
            EXPECT_EQ(gps, exif_has_gps(path)) << path;
        }
        // The string was freed above. Without this reset, an audit that fails without storing
        // anything would leave the old pointer to be freed twice.
        json = nullptr;
        EXPECT_EQ(photometa_audit(path, &json), c.audit) << path;
        photometa_free(json);
        int format = -1;
        // The table has no status for this call, so only the format is compared, and it is
        // expected even for paths that cannot be read.
        photometa_format_of(path, &format);
        EXPECT_EQ(format, c.format) << path;
        // Seven of the nine rows get here. bad.jpg is left out because its audit succeeds, so
        // there is no failure text to look for.
        if (c.read != PHOTOMETA_OK && c.read != PHOTOMETA_DAMAGED) {
            EXPECT_EQ(photometa_strip(path, (s.dir / "out").c_str(), EXIF_STRIP_ALL, 0), c.read)
                << path;
            // exif_audit returns text and no status, so the failure is recognised by finding the
            // status wording inside it.
            EXPECT_NE(std::string(exif_audit(path)).find(photometa_status_text(c.read)),
                      std::string::npos)
                << path;
        }
    }
}

TEST(HostLibrary, StripsToANewFileOnly) {
    scratch s;
    const std::string taken = s.file("taken.jpg", {'k', 'e', 'e', 'p'});
    EXPECT_EQ(photometa_strip(sample_jpg.c_str(), taken.c_str(), EXIF_STRIP_GPS,
                              PHOTOMETA_STRIP_NEW_FILE),
              PHOTOMETA_EXISTS);
    // A refusal must also leave the existing file as it was, not truncated.
    EXPECT_EQ(contents(taken), (bytes{'k', 'e', 'e', 'p'}));
    const std::string fresh = (s.dir / "fresh.jpg").string();
    ASSERT_EQ(photometa_strip(sample_jpg.c_str(), fresh.c_str(), EXIF_STRIP_GPS,
                              PHOTOMETA_STRIP_NEW_FILE),
              PHOTOMETA_OK);
    EXPECT_EQ(exif_has_gps(fresh.c_str()), 0);
    // Levels run from 0 to 3, so 4 is refused, and on the next line so is the flag value 2.
    EXPECT_EQ(photometa_strip(sample_jpg.c_str(), fresh.c_str(), 4, 0), PHOTOMETA_INVALID_ARGUMENT);
    EXPECT_EQ(photometa_strip(sample_jpg.c_str(), fresh.c_str(), 1, 2), PHOTOMETA_INVALID_ARGUMENT);
    // The input exists here: "not found" also covers a missing output directory.
    EXPECT_EQ(photometa_strip(sample_jpg.c_str(), "/nonexistent/dir/out.jpg", 1, 0),
              PHOTOMETA_NOT_FOUND);
}

// The calls on bytes answer as the calls on the same file do.
TEST(HostLibrary, BytesAnswerAsTheFile) {
    const bytes photo = contents(sample_jpg);
    char* json = nullptr;
    ASSERT_EQ(photometa_read_bytes(photo.data(), photo.size(), &json), PHOTOMETA_OK);
    EXPECT_STREQ(json, exif_read(sample_jpg.c_str()));
    photometa_free(json);
    int gps = 0;
    EXPECT_EQ(photometa_has_gps_bytes(photo.data(), photo.size(), &gps), PHOTOMETA_OK);
    EXPECT_EQ(gps, 1);
    // Bytes have no path, so the caller's label "upload" fills the "file" field of the report.
    ASSERT_EQ(photometa_audit_bytes(photo.data(), photo.size(), "upload", &json), PHOTOMETA_OK);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test: 0
    // on a match, npos otherwise.
    EXPECT_EQ(std::string(json).rfind(R"({"file":"upload","findings":[{"category":"location")", 0),
              0u);
    photometa_free(json);
    // Every level removes the location, the lowest included. Each pass gets its own buffer,
    // released with the same call as the JSON strings.
    for (int level = 0; level <= 3; ++level) {
        void* out = nullptr;
        size_t size = 0;
        ASSERT_EQ(photometa_strip_bytes(photo.data(), photo.size(), level, &out, &size),
                  PHOTOMETA_OK);
        EXPECT_EQ(photometa_has_gps_bytes(out, size, &gps), PHOTOMETA_OK);
        EXPECT_EQ(gps, 0) << level;
        photometa_free(out);
    }
    int format = -1;
    EXPECT_EQ(photometa_format_of_bytes(gif.data(), gif.size(), &format), PHOTOMETA_OK);
    EXPECT_EQ(format, PHOTOMETA_FORMAT_GIF);
    // json still holds the pointer freed above. The failing reads are checked by status alone, and
    // it is neither read nor freed until the GIF read stores a new string.
    EXPECT_EQ(photometa_read_bytes(damaged_jpeg.data(), damaged_jpeg.size(), &json),
              PHOTOMETA_DAMAGED);
    EXPECT_EQ(photometa_read_bytes(tiff.data(), tiff.size(), &json), PHOTOMETA_UNSUPPORTED_FORMAT);
    // Null with size 0 counts as an empty file, not as an invalid argument.
    EXPECT_EQ(photometa_read_bytes(nullptr, 0, &json), PHOTOMETA_EMPTY_FILE);
    void* out = nullptr;
    size_t size = 0;
    EXPECT_EQ(photometa_strip_bytes(tiff.data(), tiff.size(), 3, &out, &size),
              PHOTOMETA_UNSUPPORTED_FORMAT);
    EXPECT_EQ(out, nullptr);
    // Compressed Exif running to the end that cannot be inflated: no answer,
    // never "no GPS", from bytes as from the file.
    const bytes jxl = {0,   0,   0,   12,  'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A,
                       0,   0,   0,   20,  'f', 't', 'y', 'p', 'j',  'x',  'l',  ' ',
                       0,   0,   0,   0,   'j', 'x', 'l', ' ', 0,    0,    0,    0,
                       'b', 'r', 'o', 'b', 'E', 'x', 'i', 'f', 0xFF, 0xFF, 0xFF, 0xFF};
    scratch dir;
    // exif_has_gps has only its return value, so -1 stands for "no answer" where the newer call
    // returns a status.
    EXPECT_EQ(exif_has_gps(dir.file("cut.jxl", jxl).c_str()), -1);
    EXPECT_EQ(photometa_has_gps_bytes(jxl.data(), jxl.size(), &gps), PHOTOMETA_DAMAGED);
    EXPECT_EQ(photometa_read_bytes(jxl.data(), jxl.size(), &json), PHOTOMETA_DAMAGED);
    // A GIF has no EXIF: an empty summary, and a copy of what shows it.
    EXPECT_EQ(photometa_read_bytes(gif.data(), gif.size(), &json), PHOTOMETA_OK);
    EXPECT_STREQ(json, "{}");
    photometa_free(json);
    ASSERT_EQ(photometa_strip_bytes(gif.data(), gif.size(), 3, &out, &size), PHOTOMETA_OK);
    EXPECT_EQ(bytes(static_cast<std::uint8_t*>(out), static_cast<std::uint8_t*>(out) + size), gif);
    photometa_free(out);
}

// A HEIF whose item list declares more items than the walk takes: the walk
// cannot answer, so neither call may say "no GPS" or "no EXIF".
TEST(HostLibrary, AWalkThatCannotAnswerFailsBytesAndFileAlike) {
    const std::string path =
        PHOTOMETA_SOURCE_DIR "/tests/crashers/gps-heif-item-count-past-the-limit-c4d49180.heic";
    const bytes heif = contents(path);
    // A missing fixture would read as empty bytes and fail below with a misleading status, so the
    // test stops here.
    ASSERT_FALSE(heif.empty());
    int gps = -1;
    EXPECT_EQ(photometa_has_gps_bytes(heif.data(), heif.size(), &gps), PHOTOMETA_DAMAGED);
    EXPECT_EQ(photometa_has_gps(path.c_str(), &gps), PHOTOMETA_DAMAGED);
    char* json = nullptr;
    EXPECT_EQ(photometa_read_bytes(heif.data(), heif.size(), &json), PHOTOMETA_DAMAGED);
    photometa_free(json);
    json = nullptr;
    EXPECT_EQ(photometa_read(path.c_str(), &json), PHOTOMETA_DAMAGED);
    photometa_free(json);
    EXPECT_EQ(exif_has_gps(path.c_str()), -1);
}

TEST(HostLibrary, NamesEveryStatusAndFormat) {
    // Relies on the codes being consecutive. A status added after PHOTOMETA_CHANGED is not covered
    // until this bound moves.
    for (int s = PHOTOMETA_OK; s <= PHOTOMETA_CHANGED; ++s)
        EXPECT_STRNE(photometa_status_text(s), "unknown status") << s;
    EXPECT_STREQ(photometa_status_text(PHOTOMETA_TOO_LARGE), "larger than 64 MiB");
    EXPECT_STREQ(photometa_status_text(99), "unknown status");
    EXPECT_STREQ(photometa_status_text(-1), "unknown status");
    // Indexed by format number, so the order must follow the constants. A new last format needs an
    // entry here as well as a new loop bound, or names[f] reads past the end.
    const char* names[] = {"", "JPEG", "PNG", "WebP", "HEIF", "AVIF", "TIFF", "GIF", "JPEG XL"};
    for (int f = 0; f <= PHOTOMETA_FORMAT_JXL; ++f) {
        EXPECT_STREQ(photometa_format_name(f), names[f]);
        // TIFF has a name but is not supported, so it gives 0 just as format 0 does, and the rest
        // give 1.
        EXPECT_EQ(photometa_format_supported(f), f != 0 && f != PHOTOMETA_FORMAT_TIFF ? 1 : 0) << f;
    }
    EXPECT_STREQ(photometa_format_name(99), "");
}

}  // namespace
