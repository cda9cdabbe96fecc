// The audit library as a host sees it: through its one C function.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "photometa_audit.h"

namespace {

// PHOTOMETA_SOURCE_DIR has to be a string literal: the path is joined from adjacent literals when
// the file is compiled.
const std::string sample_jpg = PHOTOMETA_SOURCE_DIR "/examples/sample.jpg";
const std::string sample_png = PHOTOMETA_SOURCE_DIR "/examples/sample.png";
const std::string not_image = PHOTOMETA_SOURCE_DIR "/examples/not-an-image.txt";

TEST(AuditLibrary, AnswersEveryPathWithOneDocument) {
    struct {
        std::string path;
        std::string expected;  // the whole document, or a part of it
        bool whole;
    } cases[] = {
        {"/nonexistent/photometa", R"({"file":"/nonexistent/photometa","error":"no such file"})",
         true},
        {PHOTOMETA_SOURCE_DIR, R"("error":"is a directory"})", false},
        {"/dev/null", R"("error":"not a regular file"})", false},
        {not_image, R"("error":"not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"})", false},
        {sample_jpg, R"({"category":"location","source":"EXIF GPS","name":"GPSLatitude")", false},
        {"bad\xff\n", R"({"file":"bad\udcff\n","error":"no such file"})", true},
    };
    for (const auto& c : cases) {
        const char* doc = exif_audit(c.path.c_str());
        ASSERT_NE(doc, nullptr) << c.path;
        if (c.whole) {
            EXPECT_EQ(std::string(doc), c.expected) << c.path;
        } else {
            EXPECT_NE(std::string(doc).find(c.expected), std::string::npos)
                << c.path << ": " << doc;
        }
    }
    EXPECT_EQ(std::string(exif_audit(nullptr)), R"({"file":"","error":"no such file"})");
}

// Each thread's text stays its own while other threads audit other files.
TEST(AuditLibrary, ThreadsKeepTheirOwnText) {
    // Copied into strings at once, so the wanted texts do not depend on how long the library keeps
    // what it returned.
    const std::string jpg = exif_audit(sample_jpg.c_str());
    const std::string png = exif_audit(sample_png.c_str());
    // Were the two texts equal, a thread handed the other's text would go unnoticed.
    ASSERT_NE(jpg, png);
    std::vector<std::thread> threads;
    // Each thread writes its own element, so the counters need no lock; they are read after the
    // joins.
    std::vector<int> wrong(8, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            const std::string& mine = t % 2 == 0 ? sample_jpg : sample_png;
            const std::string& want = t % 2 == 0 ? jpg : png;
            for (int i = 0; i < 200; ++i) {
                const char* doc = exif_audit(mine.c_str());
                // Gives other threads a chance to audit before the text is compared, as a shared
                // buffer would then be overwritten.
                std::this_thread::yield();
                if (want != doc) ++wrong[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
