// GIF and JPEG XL: the signatures, the reads, the strips at every level on
// built files and on files the format's own tools made, and damaged files.
#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "gif/gif_blocks.h"
#include "gif_jxl_builder.h"
#include "io/sink.h"
#include "jxl/jxl_boxes.h"
#include "photometa.h"
#include "read/read.h"
#include "strip/strip.h"
#include "support.h"
#include "tiff/tiff.h"

namespace {

namespace pm = photometa;
namespace gif = test::gif;
namespace jxl = test::jxl;
using test::bytes;
using namespace std::string_view_literals;

// The length comes from the view, so embedded NUL bytes are copied too.
bytes text(std::string_view s) {
    return {s.begin(), s.end()};
}

// Compares as unsigned bytes, because char may be signed: a needle byte "\xFF" would otherwise be
// -1 and never equal the 255 in data. An empty needle is reported as found in data that isn't
// empty.
bool holds(const bytes& data, std::string_view needle) {
    return std::search(data.begin(), data.end(), needle.begin(), needle.end(),
                       [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) !=
           data.end();
}

// TIFF data with a camera's names and a GPS position.
bytes camera_tiff() {
    // IFD0 gets the two names and a pointer to a GPS directory. The index that pointer() returns
    // sends the next two tags there, latitude reference N and latitude 48 degrees 51 minutes 30.24
    // seconds (3024/100). "Cam" and the GPS tags are what the strip tests look for afterwards.
    test::tiff t;
    t.ascii(pm::tag_make, "Cam");
    t.ascii(pm::tag_model, "Model-1");
    const int gps = t.pointer(pm::tag_gps_ifd);
    t.ascii(1, "N", gps);
    t.rationals(2, {{48, 1}, {51, 1}, {3024, 100}}, gps);
    return test::build(t);
}

// The strip of a file in memory: exif_strip's result and the copy.
struct stripped {
    // 0 when the strip finished and its output was flushed, -1 otherwise. After -1 the copy may be
    // incomplete, so tests compare it only for input they expect to succeed.
    int result;
    bytes copy;
};
// Input without a GIF signature goes to the JPEG XL strip unchecked. A damaged GIF case must
// therefore keep its signature, or it would exercise the wrong format.
stripped strip(const bytes& in, int level) {
    stripped s{-1, {}};
    pm::output_sink sink = pm::memory_sink(s.copy);
    const pm::strip_status status = pm::is_gif(pm::view_of(in))
                                        ? pm::gif_strip(pm::view_of(in), sink, level)
                                        : pm::jxl_strip(pm::view_of(in), sink, level);
    // The flush runs only after a finished strip, and it has to come before the copy is looked at,
    // since the sink writes into s.copy.
    s.result = status == pm::strip_status::done && pm::sink_flush(sink) ? 0 : -1;
    return s;
}

// The whole file is in memory, so the count of further bytes the reader may ask for is dropped.
std::string read_of(const bytes& data) {
    std::uint64_t needed = 0;
    return pm::read_json(pm::view_of(data), needed);
}

// The tests below expect 1 for a position, 0 for none and -1 when the data can't be read. A
// failure must never come back as 0.
int gps_of(const bytes& data) {
    std::uint64_t needed = 0;
    return pm::file_has_gps(pm::view_of(data), needed);
}

// ---- signatures -------------------------------------------------------------------

// ---- GIF -----------------------------------------------------------------------------

bytes every_gif_block() {
    // The graphic control and the image come last, so that the level test can find them as one run
    // at the end of a copy. The blocks before them each carry a distinct text to search for.
    return gif::file({gif::application("NETSCAPE2.0", {1, 0, 0}),
                      gif::application("ICCRGBG1012", text("icc-profile-bytes")),
                      gif::extension(0xFE, text("a comment")),
                      gif::xmp("<x:xmpmeta><photoshop:City>Paris</photoshop:City></x:xmpmeta>"),
                      gif::application("OTHERAPP1.0", text("other")),
                      gif::extension(0x01, text("plain text")), gif::graphic_control(),
                      gif::image()});
}

TEST(GifStrip, EachLevelKeepsItsBlocks) {
    bytes in = every_gif_block();
    // These bytes follow the trailer, outside the GIF stream, and no level may carry them over.
    in.insert(in.end(), {'t', 'a', 'i', 'l'});
    struct row {
        std::string_view marker;
        std::array<bool, 4> stays;  // at levels 0 to 3
    };
    // Comments and XMP go at every level, while the loop count and the colour profile always stay.
    // Unknown application blocks and plain text go only at level 3.
    const row rows[] = {
        {"NETSCAPE2.0", {true, true, true, true}},   {"ICCRGBG1012", {true, true, true, true}},
        {"a comment", {false, false, false, false}}, {"Paris", {false, false, false, false}},
        {"OTHERAPP1.0", {true, true, true, false}},  {"plain text", {true, true, true, false}},
        {"tail", {false, false, false, false}},
    };
    for (int level = 0; level <= 3; ++level) {
        SCOPED_TRACE(level);
        const stripped s = strip(in, level);
        ASSERT_EQ(s.result, 0);
        for (const row& r : rows)
            EXPECT_EQ(holds(s.copy, r.marker), r.stays[static_cast<std::size_t>(level)])
                << r.marker;
        // The image blocks byte for byte, at the copy's end before the trailer.
        const bytes image = test::concat({gif::graphic_control(), gif::image(), {0x3B}});
        // Stops the test before the subtraction below could form an iterator ahead of the copy's
        // beginning.
        ASSERT_GE(s.copy.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), s.copy.end() - std::ssize(image)));
    }
    // The city in the XMP packet is not reported: a read of this GIF gives an empty object, and
    // its GPS answer is a plain 0, not a failure.
    EXPECT_EQ(read_of(in), "{}");
    EXPECT_EQ(gps_of(in), 0);
}

// The packet must end with its own text and not run on into the bytes stored after it. The second
// step of the walk shows that those bytes are skipped as well, since it lands on the GIF's closing
// block.
TEST(GifStrip, TheXmpPacketIsTakenWithoutItsTrailer) {
    const std::string packet = "<x:xmpmeta>a</x:xmpmeta>";
    const bytes in = gif::file({gif::xmp(packet)});
    pm::gif_start start = pm::gif_blocks(pm::view_of(in));
    pm::gif_block b;
    ASSERT_EQ(pm::next_gif_block(start.walk, b), pm::gif_item::block);
    const pm::byte_view p = pm::gif_xmp_packet(pm::view_of(in), b);
    // The view has no terminating NUL, so the string is built from its size.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data), p.size), packet);
    EXPECT_EQ(pm::next_gif_block(start.walk, b), pm::gif_item::block);
    EXPECT_EQ(b.kind, pm::gif_kind::trailer);
}

TEST(GifStrip, DamagedFilesAreRefusedAtEveryLevel) {
    const bytes whole = every_gif_block();
    struct damaged {
        const char* name;
        bytes data;
    };
    // The signature and screen descriptor take 13 bytes, so a cut at 16 leaves three bytes of the
    // colour table. The last case has the image separator and only four of the nine descriptor
    // bytes after it.
    const damaged cases[] = {
        {"cut in the colour table", bytes(whole.begin(), whole.begin() + 16)},
        {"cut in a sub-block", bytes(whole.begin(), whole.begin() + 40)},
        {"unknown block byte", test::concat({gif::header(), {0x99}})},
        {"image cut before its data", test::concat({gif::header(), {0x2C, 0, 0, 0, 0}})},
    };
    for (const damaged& d : cases) {
        SCOPED_TRACE(d.name);
        for (int level = 0; level <= 3; ++level) EXPECT_EQ(strip(d.data, level).result, -1);
        // A broken GIF still reads as "{}", unlike a broken compressed Exif box in JPEG XL, which
        // gives an error.
        EXPECT_EQ(read_of(d.data), "{}");
    }
    // A file that ends where a block would begin, without the trailer, is
    // copied as far as it goes.
    const bytes open_ended = gif::file({gif::image()}, false);
    // The copy has to equal the input, so no trailer is added to a file that came without one.
    EXPECT_EQ(strip(open_ended, 3).copy, open_ended);
}

// ---- JPEG XL -------------------------------------------------------------------------

// The box types of a container, in order.
std::vector<std::uint32_t> boxes_of(const bytes& data) {
    // The walk ends at the first answer that isn't a box, be it the end or damage. The list can
    // therefore be short for a broken file, and callers check the strip's result first.
    std::vector<std::uint32_t> types;
    pm::jxl_walk walk{pm::view_of(data), data.size(), 0};
    pm::jxl_box b;
    while (pm::next_jxl_box(walk, b) == pm::jxl_item::box) types.push_back(b.type);
    return types;
}

TEST(JxlStrip, EachLevelActsOnTheExifBoxes) {
    const bytes tiff = camera_tiff();
    // Camera data is present twice, in a plain Exif box and in a Brotli-compressed one, and so is
    // XMP. A strip that looked only at plain boxes would leave the second position in place.
    const bytes in = jxl::file(
        {jxl::exif(tiff, 2), jxl::brob("Exif", test::concat({{0, 0, 0, 0}, tiff})),
         jxl::box("xml ", text("<x:xmpmeta/>")), jxl::brob("xml ", text("<x:xmpmeta/>")),
         jxl::box("jumb", text("c2pa")), jxl::box("zzzz", text("other")), jxl::codestream()});
    EXPECT_NE(read_of(in).find("\"make\":\"Cam\""), std::string::npos) << read_of(in);
    EXPECT_EQ(gps_of(in), 1);
    const auto has = [](const std::vector<std::uint32_t>& v, std::string_view type) {
        return std::find(v.begin(), v.end(), pm::heif::fourcc(type)) != v.end();
    };
    for (int level = 0; level <= 3; ++level) {
        SCOPED_TRACE(level);
        const stripped s = strip(in, level);
        ASSERT_EQ(s.result, 0);
        const auto types = boxes_of(s.copy);
        EXPECT_EQ(has(types, "Exif"), level == 1 || level == 2);
        EXPECT_EQ(has(types, "brob"), level < 3) << "the compressed XMP stays";
        // Two brob boxes go in and one is left below level 3: the compressed Exif box is dropped
        // even at levels 1 and 2, where the plain one is kept and edited.
        EXPECT_EQ(std::count(types.begin(), types.end(), pm::jxl_brotli), level < 3 ? 1 : 0);
        for (std::string_view kept : {"xml ", "jumb", "zzzz"})
            EXPECT_EQ(has(types, kept), level < 3);
        EXPECT_TRUE(has(types, "jxlc"));
        EXPECT_TRUE(holds(s.copy, std::string_view("\xFF\x0A\xFA\x12\x34\x56\x78", 7)));
        EXPECT_EQ(gps_of(s.copy), 0);
        const std::string read = read_of(s.copy);
        // The camera's name is readable at level 1 only. Level 2 keeps the Exif box but takes the
        // name out of it, and levels 0 and 3 have no Exif box left.
        EXPECT_EQ(read.find("Cam") != std::string::npos, level == 1) << read;
    }
}

TEST(JxlStrip, AnExifBoxWithoutTiffDataWhereItSaysGoesAtLevelsOneAndTwo) {
    bytes bad = jxl::exif(camera_tiff());
    // Index 11 is the last byte of the big-endian four-byte offset that follows the 8-byte box
    // header, so the offset becomes at least 255.
    bad[8 + 3] = 0xFF;  // the offset now points past the box
    const bytes in = jxl::file({bad, jxl::codestream()});
    for (int level = 0; level <= 3; ++level) {
        const stripped s = strip(in, level);
        ASSERT_EQ(s.result, 0);
        // Level 1 normally keeps the name. It must vanish here because tags that can't be located
        // can't be edited, so the box has to go as a whole.
        EXPECT_FALSE(holds(s.copy, "Cam")) << level;
    }
}

TEST(JxlStrip, ABareCodestreamIsCopiedUnchanged) {
    // The letters at the end are image data that looks like a box type. Without a container there
    // are no boxes, and a search for the name alone would damage the image.
    const bytes in{0xFF, 0x0A, 0xFA, 1, 2, 3, 'E', 'x', 'i', 'f'};
    for (int level = 0; level <= 3; ++level) EXPECT_EQ(strip(in, level).copy, in);
    EXPECT_EQ(read_of(in), "{}");
}

TEST(JxlStrip, DamagedContainersAreRefused) {
    const bytes whole = jxl::file({jxl::exif(camera_tiff()), jxl::codestream()});
    bytes too_long = whole;
    // The codestream box is last and takes 15 bytes, 8 of header and 7 of data. This index is the
    // low byte of its size, so 15 turns into 127.
    too_long[whole.size() - 9 - 3] = 0x7F;  // the codestream box now runs past the end
    // The first case ends inside the last box, and the third has three stray bytes after it, too
    // few for a box header.
    const bytes cases[] = {bytes(whole.begin(), whole.end() - 3), too_long,
                           test::concat({whole, {0, 0, 0}})};
    for (const bytes& d : cases) {
        for (int level = 0; level <= 3; ++level) EXPECT_EQ(strip(d, level).result, -1);
    }
}

// Past the walk's limits a file is refused, never read as empty: a chain of
// more boxes than any encoder writes, and more Exif boxes than a strip blanks.
TEST(JxlStrip, FilesPastTheWalksLimitsAreRefused) {
    const bytes empty = jxl::box("zzzz", {});
    bytes chain = jxl::file({jxl::codestream()});
    chain.reserve(chain.size() + empty.size() * pm::jxl_most_boxes + 256);
    // These come on top of the boxes already in the file, so the limit is passed before the walk
    // can reach the Exif box appended next.
    for (std::uint32_t i = 0; i < pm::jxl_most_boxes; ++i) test::heif::append(chain, empty);
    test::heif::append(chain, jxl::exif(camera_tiff()));
    EXPECT_EQ(gps_of(chain), -1) << "an Exif box past the limit is no answer, never no GPS";
    for (int level = 0; level <= 3; ++level) EXPECT_EQ(strip(chain, level).result, -1) << level;

    bytes many_exif = jxl::file({});
    // The loop includes the limit itself, which makes one Exif box too many.
    for (std::uint32_t i = 0; i <= pm::jxl_most_exif_boxes; ++i)
        test::heif::append(many_exif, jxl::exif(camera_tiff()));
    test::heif::append(many_exif, jxl::codestream());
    // Level 0 drops the Exif boxes instead of editing them, so the limit on edited boxes doesn't
    // apply. Levels 1 and 2 must edit each one and refuse.
    EXPECT_EQ(strip(many_exif, 0).result, 0);
    EXPECT_EQ(strip(many_exif, 1).result, -1);
    EXPECT_EQ(strip(many_exif, 2).result, -1);
}

TEST(JxlRead, ACompressedExifBoxIsReadAndItsInflationBounded) {
    const bytes tiff = camera_tiff();
    const bytes in =
        jxl::file({jxl::brob("Exif", test::concat({{0, 0, 0, 0}, tiff})), jxl::codestream()});
    EXPECT_NE(read_of(in).find("\"make\":\"Cam\""), std::string::npos) << read_of(in);
    EXPECT_EQ(gps_of(in), 1);
    // A box that inflates past the cap is not read, and the inflater stops
    // there; nor is a damaged stream. Neither answers "no EXIF".
    bytes bomb_payload = test::concat({{0, 0, 0, 0}, tiff});
    // The added zeros take the payload past the cap yet compress to almost nothing, so the small
    // file gives no hint of the size to come.
    bomb_payload.resize(pm::brob_output_cap + 1024, 0);
    const bytes bomb = jxl::file({jxl::brob("Exif", bomb_payload), jxl::codestream()});
    EXPECT_LT(bomb.size(), 64u * 1024);
    bytes cut_stream = jxl::brotli(test::concat({{0, 0, 0, 0}, tiff}));
    cut_stream.resize(cut_stream.size() / 2);
    bytes cut_payload;
    // Assembled by hand, the type of the wrapped box and then the stream, because jxl::brob takes
    // uncompressed data and would produce an intact stream.
    jxl::append(cut_payload, "Exif");
    jxl::append(cut_payload, cut_stream);
    const bytes damaged = jxl::file({jxl::box("brob", cut_payload), jxl::codestream()});
    for (const bytes* f : {&bomb, &damaged}) {
        EXPECT_EQ(read_of(*f), R"({"error":"invalid EXIF data"})");
        EXPECT_EQ(gps_of(*f), -1);
    }
    std::vector<std::uint8_t> out;
    const bytes compressed = jxl::brotli(bomb_payload);
    EXPECT_EQ(pm::brotli_inflate(pm::view_of(compressed), pm::brob_output_cap, out),
              pm::inflate_result::too_large);
    // One byte over the cap is enough to tell a payload that is too large from one that fits
    // exactly.
    EXPECT_LE(out.size(), pm::brob_output_cap + 1);
    const bytes cut(compressed.begin(), compressed.begin() + 8);
    EXPECT_EQ(pm::brotli_inflate(pm::view_of(cut), 1024, out), pm::inflate_result::corrupt);
}

// Goes through the path-based calls, because the in-memory helpers hand over the whole file and
// never need a second load.
TEST(JxlRead, AnExifBoxBeyondTheFirstBlockIsFound) {
    test::temp_dir dir;
    const bytes in = jxl::file({jxl::box("jxlc", bytes(100'000, 7)), jxl::exif(camera_tiff())});
    const std::string path = dir.file("late.jxl", in);
    EXPECT_EQ(exif_has_gps(path.c_str()), 1);
    EXPECT_NE(std::string(exif_read(path.c_str())).find("Cam"), std::string::npos);
}

// ---- files made by the formats' own tools, checked by exiftool and by decoding ----------

// The decoded pixels of every frame.
std::string pixels(const std::string& path) {
    // A JPEG XL file is first decoded to a PNG beside it. For a GIF, -coalesce renders each frame
    // in full, so the comparison covers what is shown. A failed decode can leave an empty string,
    // so the caller checks that the original's pixels aren't empty before comparing.
    if (path.ends_with(".jxl")) {
        const std::string png = path + ".png";
        return test::run("djxl '" + path + "' '" + png + "' >/dev/null 2>&1 && convert '" + png +
                         "' rgba:- && rm -f '" + png + "'");
    }
    return test::run("convert '" + path + "' -coalesce rgba:- 2>/dev/null");
}

class GifJxlTools : public testing::Test {
   protected:
    void SetUp() override {
        for (const char* tool : {"convert", "gifsicle", "exiftool", "cjxl", "djxl"}) {
            if (!test::have(tool)) GTEST_SKIP() << tool << " missing";
        }
        // The commands are joined by &&, so "ok" is printed only if each one succeeded. The order
        // matters: a.gif is made before a.jpg gets its tags, and both JPEG XL files after, so the
        // camera tags reach only the latter.
        const std::string made = test::run(
            "cd '" + dir_.path.string() +
            "' && convert -size 48x32 gradient:red-blue a.jpg && convert -size 48x32 "
            "gradient:green-blue b.gif && convert a.jpg a.gif && gifsicle -w --loopcount=forever "
            "a.gif b.gif -o anim.gif && exiftool -q -overwrite_original -XMP:GPSLatitude=48.85 "
            "-XMP:City=Paris -Comment='secret place' anim.gif && exiftool -q -overwrite_original "
            "-Make=Canon -Model=EOS -Software=editor -GPSLatitude=48.85 -GPSLatitudeRef=N "
            "-GPSLongitude=2.35 -GPSLongitudeRef=E -DateTimeOriginal='2024:01:02 03:04:05' "
            "-XMP:City=Paris a.jpg && cjxl a.jpg compressed.jxl >/dev/null 2>&1 && "
            "cjxl --lossless_jpeg=0 --container=1 a.jpg plain.jxl >/dev/null 2>&1 && "
            "exiftool -q -overwrite_original -tagsfromfile a.jpg -exif:all -xmp:all plain.jxl && "
            "echo ok");
        if (made.find("ok") == std::string::npos) GTEST_SKIP() << "fixtures not made: " << made;
    }
    test::temp_dir dir_;
};

TEST_F(GifJxlTools, EveryLevelHoldsOnRealFiles) {
    for (const char* name : {"anim.gif", "plain.jxl", "compressed.jxl"}) {
        SCOPED_TRACE(name);
        const std::string in = dir_.path_of(name);
        const bool is_gif = std::string_view(name).ends_with(".gif");
        // The GIF's position is in its XMP only, which this call doesn't count.
        EXPECT_EQ(exif_has_gps(in.c_str()), is_gif ? 0 : 1);
        const std::string before = pixels(in);
        ASSERT_FALSE(before.empty());
        for (int level = 0; level <= 3; ++level) {
            SCOPED_TRACE(level);
            // The level goes in front of the name so that the extension survives, which pixels()
            // uses to choose the decoder.
            const std::string out = dir_.path_of(std::to_string(level) + name);
            ASSERT_EQ(exif_strip(in.c_str(), out.c_str(), level), 0);
            EXPECT_EQ(pixels(out), before) << "decoded pixels differ";
            EXPECT_EQ(exif_has_gps(out.c_str()), 0);
            const std::set<std::string> tags = test::exiftool_tags(out);
            for (const std::string& t : tags) {
                // rfind with position 0 matches only at the start, so this is a prefix test on the
                // tag's group.
                EXPECT_NE(t.rfind("GPS:", 0), 0U) << t;
                if (level == 0) {
                    EXPECT_NE(t.rfind("IFD0:", 0), 0U) << t;
                }
                if (level == 2) {
                    EXPECT_TRUE(t != "IFD0:Make" && t != "IFD0:Model") << t;
                }
                if (is_gif && level < 3) {
                    EXPECT_NE(t.rfind("XMP", 0), 0U) << t;
                }
                if (level == 3) {
                    // Level 3 is checked against a list of permitted groups, so a tag of an
                    // unforeseen kind fails the test too.
                    const bool kept = t.rfind("GIF:", 0) == 0 || t.rfind("Jpeg2000:", 0) == 0;
                    EXPECT_TRUE(kept) << t;
                }
            }
            if (is_gif) {
                EXPECT_TRUE(tags.count("GIF:AnimationIterations")) << "looping kept";
                EXPECT_EQ(test::run("exiftool -s3 -Comment '" + out + "'"), "");
            } else if (level < 3) {
                EXPECT_EQ(tags.count("XMP-photoshop:City"), std::string_view(name) == "plain.jxl")
                    << "XMP stays";
            }
            if (!is_gif && level == 1 && std::string_view(name) == "plain.jxl") {
                EXPECT_TRUE(tags.count("IFD0:Make"));
            }
        }
    }
}

}  // namespace
