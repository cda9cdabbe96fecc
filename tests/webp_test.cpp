// WebP: the RIFF chunk walk, the stripper at every level, the reads of an
// EXIF chunk, and the signatures exif_supported tells apart (WebP, HEIF and
// AVIF among them). The last group strips files made by cwebp, img2webp and
// exiftool and checks them with exiftool and dwebp.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../fuzz/whole.h"
#include "audit/audit.h"
#include "photometa.h"
#include "support.h"
#include "tiff/exif_walk.h"
#include "webp/riff_chunks.h"

namespace {

namespace pm = photometa;
using test::bytes;
using test::have;
using test::run;
using namespace std::literals;

constexpr int level_private = EXIF_STRIP_PRIVATE;

// ---- building containers ------------------------------------------------------

void put_le32(bytes& b, std::size_t off, std::uint32_t v) {
    // Lowest byte first, the order RIFF sizes use: 0x0102 is stored as 02 01 00 00. at() throws if
    // the buffer ends before the fourth byte, so a wrong offset fails the test at once.
    for (std::size_t i = 0; i < 4; ++i) b.at(off + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

// The inverse of put_le32. The offset goes unchecked here, so the caller must have four bytes from
// it on.
std::uint32_t le32(const bytes& b, std::size_t off) {
    return pm::read32(b.data() + off, false);
}

// One chunk as it lies in the file: a four-character name, the size, the data. The size counts the
// data alone, without the pad byte that brings an odd length to an even one: "profile" has 7
// bytes, so the size says 7 while the chunk takes 8 + 7 + 1 = 16.
bytes riff_chunk(std::string_view name, const bytes& data) {
    bytes c = test::from_text(name);
    // Growing the name to 8 bytes makes room for the size, so the name must have exactly four
    // characters; that is why "VP8 " and "XMP " carry a space.
    c.resize(8);
    put_le32(c, 4, static_cast<std::uint32_t>(data.size()));
    c.insert(c.end(), data.begin(), data.end());
    if (data.size() % 2 != 0) c.push_back(0);
    return c;
}

bytes webp(std::initializer_list<bytes> chunks) {
    // The sv suffix keeps the zero bytes in the text; a plain C string would end at the first one.
    bytes f = test::from_text("RIFF\0\0\0\0WEBP"sv);
    for (const bytes& c : chunks) f.insert(f.end(), c.begin(), c.end());
    // The RIFF size leaves out the name and the size field themselves, hence the 8. It can be set
    // only after the last chunk is in place.
    put_le32(f, 4, static_cast<std::uint32_t>(f.size() - 8));
    return f;
}

// The 10 bytes of a VP8X chunk: flags, three reserved bytes, then width and height less one in 24
// bits each, so 63 and 47 stand for a canvas of 64 by 48. With its header the chunk takes 18
// bytes, which damaged() counts on.
bytes vp8x(std::uint8_t flags) {
    return riff_chunk("VP8X", {flags, 0, 0, 0, 63, 0, 0, 47, 0, 0});
}

// Stands in for the bitstream: the stripper never looks inside.
const bytes image = riff_chunk("VP8 ", test::from_text("not really a bitstream"));

// The TIFF block behind most EXIF chunks here: a make, a model and a latitude of 35 degrees 30
// minutes north. An orientation of 1 is left out altogether, so the default block has no
// orientation tag to keep.
test::tiff camera_tiff(std::uint16_t orientation = 1) {
    test::tiff t;
    t.ascii(pm::tag_make, "Canon");
    t.ascii(pm::tag_model, "EOS R5");
    if (orientation != 1) t.short_value(pm::tag_orientation, orientation);
    const int gps = t.pointer(pm::tag_gps_ifd);
    t.ascii(1, "N", gps);
    t.rationals(2, {{35, 1}, {30, 1}, {0, 1}}, gps);
    return t;
}

// Shared by the tests as the standard payload; what they expect of reads, make and model in the
// JSON and a GPS answer of 1, follows from camera_tiff().
const bytes exif_data = test::build(camera_tiff());
const bytes xmp_packet = test::from_text("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");

// The full extended form with metadata and an unknown chunk.
bytes camera_webp(const bytes& exif_payload = exif_data) {
    // The order matters to the tests: VP8X is chunk 0 and EXIF is chunk 3, and they index the
    // walked data by those numbers. The last payload has an odd length, so the container ends in a
    // pad byte.
    return webp({vp8x(pm::vp8x_icc | pm::vp8x_exif | pm::vp8x_xmp),
                 riff_chunk("ICCP", test::from_text("profile")), image,
                 riff_chunk("EXIF", exif_payload), riff_chunk("XMP ", xmp_packet),
                 riff_chunk("ZZZZ", test::from_text("odd"))});
}

// Two parallel lists: data[i] is the payload of the chunk called names[i].
struct walked {
    std::vector<std::string> names;
    std::vector<bytes> data;
};

// The chunks of a container that must be whole, as the stripper leaves it.
walked chunks_of(const bytes& f) {
    walked w;
    EXPECT_TRUE(pm::is_webp(pm::view_of(f)));
    // The ULL widens the sum to 64 bits, so a size near the top of 32 bits can't wrap round to a
    // matching value.
    EXPECT_EQ(le32(f, 4) + 8ULL, f.size()) << "RIFF size";
    pm::riff_walk walk = pm::webp_chunks(pm::view_of(f));
    pm::riff_chunk c;
    pm::riff_item item;
    // The loop stops at a clean end and at a damaged chunk alike; the check after it tells the two
    // apart.
    while ((item = pm::next_riff_chunk(walk, c)) == pm::riff_item::chunk) {
        w.names.emplace_back(reinterpret_cast<const char*>(f.data() + c.offset), 4);
        // The data's own size bounds the copy, so a pad byte isn't part of what the tests compare.
        w.data.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(c.data_offset()),
                            f.begin() + static_cast<std::ptrdiff_t>(c.data_offset() + c.size));
    }
    EXPECT_EQ(item, pm::riff_item::end);
    return w;
}

// What webp_strip returned and what it wrote, kept together because a refusal must also leave the
// output empty.
struct strip_result {
    int rc;
    bytes out;
};

// Strips in memory. The return code isn't judged here, as some callers expect -1.
strip_result strip(const bytes& in, int level) {
    bytes out;
    pm::output_sink sink = pm::memory_sink(out);
    const int rc = pm::webp_strip(pm::view_of(in), sink, level);
    // The flush has to come before out is read: bytes the sink may still hold would otherwise be
    // missing from the result.
    EXPECT_TRUE(pm::sink_flush(sink));
    return {rc, out};
}

std::string read_doc(const bytes& f) {
    return pm::read_json(pm::view_of(f));
}

// 1 when the file has GPS data, 0 when it has none, -1 when that can't be told. The count in
// needed is dropped, since the whole file is already in memory.
int gps_of(const bytes& f) {
    std::uint64_t needed = 0;
    return pm::file_has_gps(pm::view_of(f), needed);
}

// ---- the levels on a built container -------------------------------------------

struct level_case {
    int level;
    std::vector<std::string> names;
    // The flag byte expected in the VP8X chunk of the copy.
    std::uint8_t flags;
};

class WebpLevels : public testing::TestWithParam<level_case> {};

// Each level is judged on the same input: which chunks remain, whether the flag byte announces
// just those, and whether the position is gone.
TEST_P(WebpLevels, KeepTheirChunksAndAnnounceThem) {
    const level_case& c = GetParam();
    const bytes in = camera_webp();
    const strip_result r = strip(in, c.level);
    // A fatal check, as the chunk indexes below mean nothing after a refusal.
    ASSERT_EQ(r.rc, 0);
    const walked w = chunks_of(r.out);
    EXPECT_EQ(w.names, c.names);
    EXPECT_EQ(w.data.at(0).at(0), c.flags) << "VP8X flags";
    EXPECT_EQ(gps_of(r.out), 0);
    // These two levels edit the EXIF data where it lies instead of dropping the chunk, so the
    // file's length must not change.
    if (c.level == pm::strip_gps || c.level == pm::strip_gps_device) {
        EXPECT_EQ(r.out.size(), in.size()) << "the EXIF chunk keeps its size";
        // Asks the EXIF walk itself whether anything the level should remove is left, which
        // catches tags that the JSON doesn't show.
        EXPECT_FALSE(pm::exif_has_targets(pm::view_of(w.data.at(3)), c.level));
        const bool device = c.level == pm::strip_gps_device;
        EXPECT_EQ(read_doc(r.out), device ? "{}" : R"({"make":"Canon","model":"EOS R5"})");
    }
}

// The flags add up from 0x20 for the profile, 0x08 for EXIF and 0x04 for XMP: 0x2C with all three,
// 0x24 once EXIF is dropped, 0x20 with the profile alone. The private level also drops the unknown
// ZZZZ chunk, and the EXIF chunk as a whole because this input has no orientation.
INSTANTIATE_TEST_SUITE_P(
    Container, WebpLevels,
    testing::Values(level_case{0, {"VP8X", "ICCP", "VP8 ", "XMP ", "ZZZZ"}, 0x24},
                    level_case{1, {"VP8X", "ICCP", "VP8 ", "EXIF", "XMP ", "ZZZZ"}, 0x2C},
                    level_case{2, {"VP8X", "ICCP", "VP8 ", "EXIF", "XMP ", "ZZZZ"}, 0x2C},
                    level_case{level_private, {"VP8X", "ICCP", "VP8 "}, 0x20}),
    [](const auto& param_info) { return "level_" + std::to_string(param_info.param.level); });

TEST(WebpStrip, FlagsFollowTheChunksNotTheInput) {
    // The input's flags claim nothing; the copy announces what it holds.
    const bytes in =
        webp({vp8x(0x10), image, riff_chunk("EXIF", exif_data), riff_chunk("XMP ", xmp_packet)});
    // 0x10 is the alpha bit, which isn't tied to a metadata chunk and so passes through. With EXIF
    // and XMP kept the byte becomes 0x10 + 0x08 + 0x04 = 0x1C; at level 0, with EXIF gone, 0x14.
    EXPECT_EQ(chunks_of(strip(in, 1).out).data.at(0).at(0), 0x10 | pm::vp8x_exif | pm::vp8x_xmp);
    EXPECT_EQ(chunks_of(strip(in, 0).out).data.at(0).at(0), 0x10 | pm::vp8x_xmp);
}

TEST(WebpStrip, ToleratesAnExifPrefixAsReadersDo) {
    // The explicit length of 6 keeps the two zero bytes. This is the prefix EXIF data has in a
    // JPEG's APP1 segment; with it the TIFF header starts 6 bytes into the chunk, and offsets must
    // be counted from there.
    const bytes prefixed = test::concat({test::from_text(std::string("Exif\0\0", 6)), exif_data});
    const bytes in = camera_webp(prefixed);
    EXPECT_EQ(gps_of(in), 1);
    EXPECT_EQ(read_doc(in), R"({"make":"Canon","model":"EOS R5"})");
    // The two levels that edit the chunk in place; a prefix taken for TIFF data would leave the
    // tags untouched or damage the chunk.
    for (const int level : {1, 2}) {
        const strip_result r = strip(in, level);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.out.size(), in.size());
        EXPECT_EQ(gps_of(r.out), 0);
        const bytes kept = chunks_of(r.out).data.at(3);
        // The prefix itself must come through unchanged, not just the length of the chunk.
        EXPECT_EQ(bytes(kept.begin(), kept.begin() + 6),
                  bytes(prefixed.begin(), prefixed.begin() + 6));
    }
}

// A stripper that stopped after the first EXIF chunk would leave the position in the second, so
// both copies are checked.
TEST(WebpStrip, EveryExifChunkIsActedOn) {
    const bytes in = webp(
        {vp8x(pm::vp8x_exif), image, riff_chunk("EXIF", exif_data), riff_chunk("EXIF", exif_data)});
    EXPECT_EQ(chunks_of(strip(in, 0).out).names, (std::vector<std::string>{"VP8X", "VP8 "}));
    const walked w = chunks_of(strip(in, 1).out);
    ASSERT_EQ(w.names.size(), 4U);
    // Chunks 2 and 3 are the two EXIF chunks, after VP8X and the image.
    for (const std::size_t i : {2U, 3U})
        EXPECT_FALSE(pm::exif_has_targets(pm::view_of(w.data[i]), 1));
}

TEST(WebpStrip, PrivateLevelKeepsATurningOrientationOnly) {
    // 2 and 8 are the ends of the range that turns or mirrors the picture, 6 lies inside it, and 1
    // and 9 lie just outside. For 1 the tag isn't even written.
    for (const int turn : {1, 2, 6, 8, 9}) {
        const auto orientation = static_cast<std::uint16_t>(turn);
        SCOPED_TRACE(orientation);
        const bytes in = camera_webp(test::build(camera_tiff(orientation)));
        const strip_result r = strip(in, level_private);
        ASSERT_EQ(r.rc, 0);
        const walked w = chunks_of(r.out);
        const bool turns = orientation >= 2 && orientation <= 8;
        // With XMP and ZZZZ dropped, the last chunk is either the kept EXIF chunk or the image
        // before it.
        EXPECT_EQ(w.names.back(), turns ? "EXIF" : "VP8 ");
        // 0x20 for the profile, plus 0x08 when an EXIF chunk remains.
        EXPECT_EQ(w.data.at(0).at(0), turns ? 0x28 : 0x20);
        if (turns) {
            // The whole document is compared, so a make or model left beside the orientation would
            // fail here too.
            EXPECT_EQ(read_doc(r.out), R"({"orientation":)" + std::to_string(orientation) + "}");
        }
    }
}

TEST(WebpStrip, PrivateLevelKeepsOnlyTheDrawingChunksOfAFrame) {
    // The 16 bytes at the head of an ANMF chunk: position 0,0, width and height less one (64 by
    // 48), a duration of 100 ms and a flag byte. The frame's own chunks follow them.
    bytes frame = {0, 0, 0, 0, 0, 0, 63, 0, 0, 47, 0, 0, 100, 0, 0, 0};
    // Three bytes of data, so the walk inside the frame has a pad byte to step over as well.
    const bytes alph = riff_chunk("ALPH", {1, 2, 3});
    const bytes other = riff_chunk("XYZW", test::from_text("frame note"));
    const bytes kept_frame = test::concat({frame, alph, image});
    // 0x12 is the animation bit 0x02 with the alpha bit 0x10.
    const bytes in = webp({vp8x(0x12), riff_chunk("ANIM", {0, 0, 0, 0, 0, 0}),
                           riff_chunk("ANMF", test::concat({kept_frame, other}))});
    const walked w = chunks_of(strip(in, level_private).out);
    EXPECT_EQ(w.names, (std::vector<std::string>{"VP8X", "ANIM", "ANMF"}));
    // The frame shrinks from 76 bytes to 58: the header's 16, ALPH's 12 and the image's 30 stay,
    // and XYZW's 18 go. Since the walk cuts the data by the chunk's size, this also proves that
    // the size field was rewritten.
    EXPECT_EQ(w.data.at(2), kept_frame);
    EXPECT_EQ(w.data.at(0).at(0), 0x12) << "animation and alpha bits stay";
    // The other levels copy frames as they are.
    EXPECT_EQ(strip(in, 0).out, in);
}

TEST(WebpStrip, SimpleFormatNeedsNoChange) {
    // The simple form: one image chunk and no VP8X, so there are no flags to keep in step.
    const bytes lossless = webp({riff_chunk("VP8L", test::from_text("lossless bits"))});
    for (int level = 0; level <= level_private; ++level)
        EXPECT_EQ(strip(lossless, level).out, lossless);
    // No VP8X to announce an orientation with: refused rather than turned.
    const bytes turned = webp({image, riff_chunk("EXIF", test::build(camera_tiff(6)))});
    // Orientation 6 is one the private level has to keep, and without VP8X it can't. Dropping it
    // would show the picture turned, so the call fails instead.
    EXPECT_EQ(strip(turned, level_private).rc, -1);
    // Level 0 drops EXIF whatever it says, so the same file is accepted there.
    EXPECT_EQ(chunks_of(strip(turned, 0).out).names, (std::vector<std::string>{"VP8 "}));
}

// Past the first loaded bytes the headers and EXIF chunks come from the
// file, and the rest is copied file to file: the copy is the in-memory one.
TEST(WebpStrip, LargeFilesAreStrippedAsInMemory) {
    test::temp_dir dir;
    const bytes big = riff_chunk("VP8 ", bytes(300 * 1024 + 1, 0x3C));  // odd: a pad byte
    const bytes in = webp({vp8x(pm::vp8x_exif), riff_chunk("ICCP", test::from_text("icc")), big,
                           riff_chunk("EXIF", exif_data), riff_chunk("XMP ", xmp_packet)});
    const std::string path = dir.file("large.webp", in);
    for (int level = 0; level <= EXIF_STRIP_GPS_DEVICE; ++level) {
        SCOPED_TRACE(level);
        const std::string out = dir.path_of("out" + std::to_string(level));
        ASSERT_EQ(exif_strip(path.c_str(), out.c_str(), level), 0);
        // The copy made from the file must equal the one made in memory, byte for byte, which ties
        // the two paths to one behaviour.
        EXPECT_EQ(test::read_bytes(out), strip(in, level).out);
        EXPECT_EQ(exif_has_gps(out.c_str()), 0);
    }
    // Many small chunks past the head, across the blocks their headers are
    // read in, some kept and some dropped at each level; frames too.
    std::vector<bytes> parts = {vp8x(0x3E), riff_chunk("ANIM", bytes(6, 0)), big};
    for (int i = 0; i < 3000; ++i) {
        // Sizes run from 0 to 4, so empty chunks and chunks with and without a pad byte alternate
        // and the headers fall at shifting places in the blocks.
        parts.push_back(riff_chunk("XMP ", bytes(static_cast<std::size_t>(i % 5), 'x')));
        parts.push_back(
            riff_chunk(i % 7 == 0 ? "EXIF" : "ZZZZ", i % 7 == 0 ? exif_data : bytes(3)));
        // 30 frames in all, each with a NOTE chunk that the private level has to take out from
        // inside the frame.
        if (i % 100 == 0) {
            parts.push_back(riff_chunk(
                "ANMF", test::concat({bytes(16, 0), image, riff_chunk("NOTE", bytes(5))})));
        }
    }
    // Put together by hand because webp() takes a fixed list, while the number of parts here comes
    // from the loop.
    bytes many = test::from_text("RIFF\0\0\0\0WEBP"sv);
    for (const bytes& p : parts) many.insert(many.end(), p.begin(), p.end());
    put_le32(many, 4, static_cast<std::uint32_t>(many.size() - 8));
    const std::string many_path = dir.file("many.webp", many);
    for (int level = 0; level <= level_private; ++level) {
        SCOPED_TRACE(level);
        const std::string out = dir.path_of("many" + std::to_string(level));
        ASSERT_EQ(pm::strip_file(many_path.c_str(), out.c_str(), level), 0);
        EXPECT_EQ(test::read_bytes(out), strip(many, level).out);
        // Levels 0 and private drop whole chunks and must shrink the file; the two GPS levels edit
        // in place and must not.
        EXPECT_EQ(strip(many, level).out.size() < many.size(),
                  level == 0 || level == level_private);
    }
    // Cut short of its RIFF size: refused, nothing written.
    const std::string cut = dir.file("cut.webp", bytes(in.begin(), in.end() - 2));
    EXPECT_EQ(exif_strip(cut.c_str(), dir.path_of("cut-out").c_str(), 0), -1);
}

// ---- damaged containers -------------------------------------------------------

struct damage_case {
    const char* name;
    bytes file;
};

// Takes the file by value, so one good container can serve for several damaged cases.
bytes with_riff_size(bytes f, std::uint32_t size) {
    put_le32(f, 4, size);
    return f;
}

std::vector<damage_case> damaged() {
    const bytes good = camera_webp();
    bytes past_end = good;
    // 12 bytes of RIFF header, 18 of VP8X and 4 of the name lead to the size at offset 34. The
    // data starts at 38, and 38 + 0xFFFFFFF0 wraps to 22 in 32 bits, so a walk that added in 32
    // bits would take the chunk for one inside the file.
    put_le32(past_end, 12 + 18 + 4, 0xFFFFFFF0);  // the ICCP chunk's size
    bytes odd_no_pad = webp({vp8x(0), image});
    odd_no_pad.push_back('E');  // a one-byte chunk header
    // The RIFF size is set again so that it agrees with the length, leaving the cut header as the
    // one thing wrong. The unpadded case does the same.
    put_le32(odd_no_pad, 4, static_cast<std::uint32_t>(odd_no_pad.size() - 8));
    bytes unpadded = webp({vp8x(0), image, riff_chunk("EXIF", {'I'})});
    unpadded.pop_back();
    put_le32(unpadded, 4, static_cast<std::uint32_t>(unpadded.size() - 8));
    // Four bytes, where a frame needs 16 before its first chunk.
    bytes short_frame = webp({vp8x(0x02), riff_chunk("ANMF", {1, 2, 3, 4})});
    // The frame's header is whole, but the VP8 chunk inside claims 255 bytes and the frame ends
    // right after that claim.
    bytes frame_past_end = webp(
        {vp8x(0x02),
         riff_chunk("ANMF", test::concat({bytes(16, 0), test::from_text("VP8 \xff\0\0\0"sv)}))});
    // The right RIFF size is the length less 8. The full length therefore points 8 bytes past the
    // end, and the length less 10 stops 2 bytes early, inside the last chunk. In the odd case one
    // byte is added to file and size alike, so they agree and just the parity is wrong.
    return {
        {"riff_size_past_the_end", with_riff_size(good, static_cast<std::uint32_t>(good.size()))},
        {"riff_size_short_of_the_end",
         with_riff_size(good, static_cast<std::uint32_t>(good.size() - 10))},
        {"riff_size_odd",
         with_riff_size(test::concat({good, {0}}), static_cast<std::uint32_t>(good.size() - 7))},
        {"chunk_size_past_the_end", past_end},
        {"cut_header", odd_no_pad},
        {"odd_chunk_without_its_pad", unpadded},
        {"short_vp8x", webp({riff_chunk("VP8X", {0, 0}), image})},
        {"vp8x_after_another_chunk", webp({riff_chunk("EXIF", {'I', 'I'}), vp8x(0), image})},
        {"header_only", test::from_text("RIFF\4\0\0\0WEB"sv)},
        {"short_frame", short_frame},
        {"frame_chunk_past_its_end", frame_past_end},
    };
}

class WebpDamaged : public testing::TestWithParam<damage_case> {};

TEST_P(WebpDamaged, GiveMinusOneOrPlainAnswers) {
    const bytes& f = GetParam().file;
    const std::string name = GetParam().name;
    // The case's name decides which levels must refuse it, so a new case may have "frame" in its
    // name only if the damage lies inside a frame.
    const bool frame = name.find("frame") != std::string::npos;
    for (int level = 0; level <= level_private; ++level) {
        SCOPED_TRACE(level);
        const strip_result r = strip(f, level);
        // Frames are looked into at the private level only.
        if (!frame || level == level_private) {
            EXPECT_EQ(r.rc, -1);
            // A refusal has to come before the first byte goes to the sink, not halfway through
            // the copy.
            EXPECT_TRUE(r.out.empty()) << "nothing written";
        }
    }
    const std::string doc = read_doc(f);
    // Reading may be more forgiving than stripping: an empty document, an error or the data found
    // are all accepted, but nothing else. This guards the form of the answer, not one outcome for
    // each case.
    EXPECT_TRUE(doc == "{}" || doc == R"({"error":"not a JPEG file"})" ||
                doc == R"({"error":"invalid EXIF data"})" ||
                doc.find("\"make\"") != std::string::npos)
        << doc;
    const int gps = gps_of(f);
    EXPECT_TRUE(gps >= -1 && gps <= 1);
}

INSTANTIATE_TEST_SUITE_P(Containers, WebpDamaged, testing::ValuesIn(damaged()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- reads ---------------------------------------------------------------------

TEST(WebpRead, FindsTheExifChunkBeyondTheFirstBlock) {
    test::temp_dir dir;
    // Three blocks of image push the EXIF chunk well past what the first load brings in.
    const bytes big_image = riff_chunk("VP8 ", bytes(3 * pm::first_block, 0x55));
    const bytes f = webp({vp8x(pm::vp8x_exif), big_image, riff_chunk("EXIF", exif_data)});
    const std::string path = dir.file("far.webp", f);
    EXPECT_EQ(exif_has_gps(path.c_str()), 1);
    EXPECT_EQ(std::string(exif_read(path.c_str())), R"({"make":"Canon","model":"EOS R5"})");
    EXPECT_EQ(exif_supported(path.c_str()), 1);
    // The counterpart without EXIF: no metadata is a plain 0 and an empty document, not an error.
    const std::string plain = dir.file("plain.webp", webp({vp8x(0), image}));
    EXPECT_EQ(exif_has_gps(plain.c_str()), 0);
    EXPECT_EQ(std::string(exif_read(plain.c_str())), "{}");
}

TEST(WebpRead, LoadsTheHeadAndReadsTheChunkWhereItLies) {
    test::temp_dir dir;
    const bytes big_image = riff_chunk("VP8 ", bytes(600 * 1024, 0x55));
    const bytes far = webp({vp8x(pm::vp8x_exif), big_image, riff_chunk("EXIF", exif_data)});
    bytes cut_in_exif = far;
    // The EXIF chunk is the last one, so taking off half its length cuts inside its data while the
    // sizes still claim all of it.
    cut_in_exif.resize(far.size() - exif_data.size() / 2);
    bytes riff_past_end = far;
    // The true value is the length less 8, so this claims 108 bytes more than there are.
    put_le32(riff_past_end, 4, static_cast<std::uint32_t>(far.size() + 100));
    const bytes without = webp({vp8x(0), big_image, riff_chunk("XMP ", bytes(40, ' '))});
    // The pairs hold references to the containers above, so none of the 600 KB images is copied
    // for the list.
    for (const auto& [name, f] : std::initializer_list<std::pair<const char*, const bytes&>>{
             {"far", far},
             {"cut_in_exif", cut_in_exif},
             {"riff_past_end", riff_past_end},
             {"without", without}}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(std::string(name) + ".webp", f);
        // No fixed answer is named for the damaged files; what counts is that reading by path and
        // reading from memory agree.
        EXPECT_EQ(std::string(exif_read(path.c_str())), read_doc(f));
        EXPECT_EQ(exif_has_gps(path.c_str()), gps_of(f));
    }
    // A sound file costs the head and the chunk, not the image before it.
    const std::string path = dir.path_of("far.webp");
    auto file = pm::open_file(path.c_str(), pm::first_block);
    ASSERT_TRUE(file);
    std::string json;
    // The callback may run more than once, with more data loaded each time it reports a need.
    // rest() gives read_json a way to the bytes past the loaded head.
    ASSERT_TRUE(pm::walk_loaded(*file, [&](pm::byte_view data, std::uint64_t& needed) {
        json = pm::read_json(data, needed, file->rest());
    }));
    // The length is still that of the first block, so the chunk was fetched where it lies and the
    // image was not loaded on the way.
    EXPECT_EQ(file->len, pm::first_block);
    EXPECT_EQ(json, R"({"make":"Canon","model":"EOS R5"})");
}

TEST(PngRead, ReadsTheExifChunkAsAJpegsSegment) {
    test::temp_dir dir;
    for (const char* type : {"eXIf", "exIf"}) {
        // The IHDR is all zeros, as the search for EXIF needs its length and type but not a real
        // image size.
        const bytes f = test::concat({test::png_signature, test::chunk("IHDR", bytes(13, 0)),
                                      test::chunk(type, exif_data), test::chunk("IEND", {})});
        const std::string path = dir.file(std::string(type) + ".png", f);
        EXPECT_EQ(exif_has_gps(path.c_str()), 1) << type;
        EXPECT_EQ(std::string(exif_read(path.c_str())), R"({"make":"Canon","model":"EOS R5"})");
    }
    // EXIF data after IEND is not read, as readers stop there.
    const bytes late = test::concat(
        {test::png_signature, test::chunk("IEND", {}), test::chunk("eXIf", exif_data)});
    EXPECT_EQ(gps_of(late), 0);
}

// ---- signatures -------------------------------------------------------------------

bytes ftyp(std::string_view major, std::initializer_list<std::string_view> compatible,
           std::uint32_t size = 0) {
    // An ISO media box: size, "ftyp", the major brand, four bytes of minor version, then the
    // compatible brands. The first brand in that list stands at offset 16.
    bytes box = {0, 0, 0, 0, 'f', 't', 'y', 'p'};
    const bytes m = test::from_text(major);
    box.insert(box.end(), m.begin(), m.end());
    box.insert(box.end(), {0, 0, 0, 0});
    for (std::string_view b : compatible) {
        const bytes t = test::from_text(b);
        box.insert(box.end(), t.begin(), t.end());
    }
    // A size of 0 asks for the true length; any other value is written as given, to make boxes
    // that lie about themselves.
    const std::uint32_t n = size != 0 ? size : static_cast<std::uint32_t>(box.size());
    // Highest byte first, unlike the RIFF sizes above: a box of 20 bytes starts 00 00 00 14.
    for (int i = 0; i < 4; ++i)
        box[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return box;
}

struct signature_case {
    const char* name;
    bytes head;
    int supported;
};

// The case's name, so that the test's name in CTest stays the same from build to build.
void PrintTo(const signature_case& c, std::ostream* os) {
    *os << c.name;
}

class Signatures : public testing::TestWithParam<signature_case> {};

// The heads are written to real files, since exif_supported takes a path; several of them end long
// before 32 bytes.
TEST_P(Signatures, TellTheFormatsApartByTheFirst32Bytes) {
    test::temp_dir dir;
    EXPECT_EQ(exif_supported(dir.file("f", GetParam().head).c_str()), GetParam().supported);
}

// In brand_past_32_bytes the fifth compatible brand starts at 16 + 4 * 4 = 32, just outside the
// window. In brand_past_the_box the box is 20 bytes long and "heic" follows it, so it isn't one of
// its brands. The sizes 8 and 1 leave no room for a major brand, though one is there.
INSTANTIATE_TEST_SUITE_P(
    Heads, Signatures,
    testing::Values(
        signature_case{"webp", test::from_text("RIFF\0\0\0\0WEBP"sv), 1},
        signature_case{"riff_wave", test::from_text("RIFF\0\0\0\0WAVE"sv), 0},
        signature_case{"riff_cut", test::from_text("RIFF\0\0\0\0WEB"sv), 0},
        signature_case{"heic_major", ftyp("heic", {"mif1"}), 1},
        signature_case{"avif_major", ftyp("avif", {}), 1},
        signature_case{"avif_compatible", ftyp("mp42", {"isom", "iso2", "avis"}), 1},
        signature_case{"brand_past_32_bytes",
                       ftyp("mp42", {"isom", "iso2", "mp41", "isom", "heic"}), 0},
        signature_case{"brand_past_the_box",
                       test::concat({ftyp("mp42", {"isom"}), test::from_text("heic")}), 0},
        signature_case{"mp4", ftyp("isom", {"mp41", "mp42"}), 0},
        signature_case{"box_too_small", ftyp("heic", {}, 8), 0},
        signature_case{"large_size", ftyp("heic", {}, 1), 0},
        signature_case{"gif87a", test::from_text("GIF87a"sv), 1},
        signature_case{"gif89a", test::from_text("GIF89a\x01\0\x01\0\0\0\0;"sv), 1},
        signature_case{"gif88a", test::from_text("GIF88a"sv), 0},
        signature_case{"gif_cut", test::from_text("GIF89"sv), 0},
        signature_case{"jxl_codestream", {0xFF, 0x0A}, 1},
        signature_case{
            "jxl_container", {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}, 1},
        signature_case{
            "jxl_container_cut", {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87}, 0},
        signature_case{
            "jxl_box_wrong_size", {0, 0, 0, 0x0D, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- files made by the WebP tools, checked by exiftool and dwebp --------------------

// The decoded pixels; of an animation, those of each frame.
std::string pixels(const std::string& path) {
    // dwebp gives no output for an animation, and that empty result is what leads on to the
    // frames.
    const std::string still = run("dwebp -quiet '" + path + "' -pam -o - 2>/dev/null");
    if (!still.empty()) return still;
    const std::string frame = path + ".frame.webp";
    // Counts frames from 1 until webpmux finds no more, joining their pixels into one string; a
    // lost or reordered frame changes it. The paths stand in single quotes and so must not contain
    // one.
    return run("n=1; while webpmux -get frame $n '" + path + "' -o '" + frame +
               "' >/dev/null 2>&1; do dwebp -quiet '" + frame +
               "' -pam -o - 2>/dev/null; n=$((n+1)); done; rm -f '" + frame + "'");
}

class WebpTools : public testing::Test {
   protected:
    void SetUp() override {
        // Skips instead of failing where a tool is missing, so the rest of the suite still runs
        // there.
        if (!have("cwebp") || !have("img2webp") || !have("webpmux") || !have("exiftool") ||
            !have("dwebp") || !have("convert"))
            GTEST_SKIP() << "webp tools, exiftool or ImageMagick missing";
        const std::string d = dir_.path.string();
        // The # in -Orientation#=6 makes exiftool take the number as the raw value. 6 is a turn,
        // so the private level has to keep it.
        const std::string tag =
            " -q -overwrite_original -Make=Canon -Model=EOS -Software=editor "
            "-SerialNumber=123 -Orientation#=6 -GPSLatitude=35.5 -GPSLatitudeRef=N "
            "-GPSLongitude=139.7 -GPSLongitudeRef=E -XMP-dc:Title=hello ";
        // The commands are chained with &&, so "ok" is printed only if each of them succeeded. The
        // fixed seed is there to make the same picture on each run, and the 60% alpha gives the
        // lossless file and the animation real transparency.
        const std::string made = run(
            "cd '" + d +
            "' && convert -size 48x32 gradient:red-blue -depth 8 a.png && "
            "convert -size 48x32 plasma:fractal -seed 3 -alpha set -channel A -evaluate set 60% "
            "-depth 8 b.png && cwebp -quiet a.png -o lossy.webp && cwebp -quiet -lossless b.png "
            "-o alpha.webp && img2webp -loop 0 a.png b.png -o anim.webp >/dev/null 2>&1 && "
            "exiftool" +
            tag + "lossy.webp alpha.webp anim.webp && echo ok");
        if (made.find("ok") == std::string::npos) GTEST_SKIP() << "fixtures not made: " << made;
    }
    test::temp_dir dir_;
};

TEST_F(WebpTools, EveryLevelHoldsOnRealFiles) {
    for (const char* name : {"lossy", "alpha", "anim"}) {
        const std::string in = dir_.path_of(std::string(name) + ".webp");
        SCOPED_TRACE(name);
        // Both checks on the input come first: without GPS data and a make in it, their absence
        // from the copies would prove nothing.
        ASSERT_EQ(exif_has_gps(in.c_str()), 1);
        ASSERT_TRUE(test::exiftool_tags(in).count("IFD0:Make"));
        const std::string before = pixels(in);
        ASSERT_FALSE(before.empty());
        for (int level = 0; level <= level_private; ++level) {
            SCOPED_TRACE(level);
            const std::string out =
                dir_.path_of(std::string(name) + std::to_string(level) + ".webp");
            ASSERT_EQ(exif_strip(in.c_str(), out.c_str(), level), 0);
            // Compares what a decoder shows, so a chunk that was moved is fine and a changed
            // bitstream is not.
            EXPECT_EQ(pixels(out), before) << "decoded pixels differ";
            EXPECT_EQ(exif_has_gps(out.c_str()), 0);
            const std::set<std::string> tags = test::exiftool_tags(out);
            for (const std::string& t : tags) {
                // rfind with position 0 looks at the start alone, so a result of 0 means that the
                // tag begins with the group's name.
                EXPECT_NE(t.rfind("GPS:", 0), 0U) << t;
                if (level == 0) {
                    EXPECT_NE(t.rfind("IFD0:", 0), 0U) << t;
                }
                if (level >= EXIF_STRIP_GPS_DEVICE) {
                    EXPECT_NE(t, "IFD0:Make");
                    EXPECT_NE(t, "IFD0:Model");
                    EXPECT_NE(t, "IFD0:Software");
                    EXPECT_NE(t, "ExifIFD:SerialNumber");
                }
                // A list of what may stay instead of what must go, so a tag nobody thought of
                // fails the test.
                if (level == level_private) {
                    // The container's own description, the profile and the orientation.
                    const bool kept = t.rfind("RIFF:", 0) == 0 || t.rfind("ICC", 0) == 0 ||
                                      t == "IFD0:Orientation";
                    EXPECT_TRUE(kept) << t;
                }
            }
            // Level 0 is left out, as it drops the EXIF data with the orientation in it.
            if (level >= 1) {
                EXPECT_TRUE(tags.count("IFD0:Orientation")) << "orientation kept";
            }
            if (level == 1) {
                EXPECT_TRUE(tags.count("IFD0:Make"));
            }
            // XMP survives up to level 2 and goes at the private level.
            if (level <= 2) {
                EXPECT_TRUE(tags.count("XMP-dc:Title"));
            }
        }
    }
}

}  // namespace

namespace {

// A file of `count` empty chunks after the image, the EXIF chunk last.
bytes webp_of_empty_chunks(std::uint32_t count) {
    bytes f = webp({vp8x(pm::vp8x_exif), image});
    const bytes empty = riff_chunk("abCd", {});
    // Each empty chunk takes 8 bytes. The count is widened before the multiplication so the
    // product isn't limited to 32 bits; the reserve just saves copying while the loop appends.
    f.reserve(f.size() + std::size_t{count} * empty.size() + 64);
    for (std::uint32_t i = 0; i < count; ++i) f.insert(f.end(), empty.begin(), empty.end());
    const bytes exif = riff_chunk("EXIF", exif_data);
    f.insert(f.end(), exif.begin(), exif.end());
    // webp() set the size for the first two chunks, so it has to be written again once the rest is
    // in.
    put_le32(f, 4, static_cast<std::uint32_t>(f.size() - 8));
    return f;
}

}  // namespace

// A walk takes at most riff_most_chunks chunks: past them nothing answers
// as if the file held nothing (the EXIF chunk may follow), and the audit
// names the rest as unreadable location data; a file just within the limit
// is read and stripped whole.
TEST(WebpLimits, AFileOfMoreChunksThanTheWalkTakesIsRefused) {
    test::temp_dir dir;
    // VP8X, the image and EXIF are three chunks, so this count brings the file to exactly the
    // limit. The other file goes over it by three.
    const std::string within =
        dir.file("within.webp", webp_of_empty_chunks(pm::riff_most_chunks - 3));
    const std::string over = dir.file("over.webp", webp_of_empty_chunks(pm::riff_most_chunks));
    EXPECT_EQ(exif_has_gps(within.c_str()), 1);
    EXPECT_EQ(exif_strip(within.c_str(), dir.path_of("a").c_str(), EXIF_STRIP_ALL), 0);
    EXPECT_EQ(exif_has_gps(dir.path_of("a").c_str()), 0);
    // -1 and not 0: the EXIF chunk does hold a position, and a 0 would tell the caller that there
    // is none.
    EXPECT_EQ(exif_has_gps(over.c_str()), -1);
    EXPECT_EQ(std::string(exif_read(over.c_str())), R"({"error":"invalid EXIF data"})");
    // In memory, as the hosts' calls on bytes take it.
    EXPECT_EQ(gps_of(webp_of_empty_chunks(pm::riff_most_chunks)), -1);
    for (int level = 0; level <= level_private; ++level)
        EXPECT_EQ(exif_strip(over.c_str(), dir.path_of("b").c_str(), level), -1);
    const pm::audit_report audited = pm::audit_file(over.c_str());
    // Both are needed: the report says that something couldn't be read, and files it under
    // location so that a check for that category stops on it.
    EXPECT_TRUE(audited.has_unreadable());
    EXPECT_TRUE(audited.has(pm::audit_category::location));
}
