// Where readers find location and device names beyond IFD0: each structure
// is stripped at levels 1 and 2 and the copy is read back by the library's
// own walk and by exiftool. Nothing of the level's targets may be left, and
// every other IFD0 tag stays as exiftool listed it before.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../fuzz/whole.h"
#include "jpeg/segments.h"
#include "strip/strip.h"
#include "support.h"
#include "tiff/exif_walk.h"

namespace {

namespace pm = photometa;
using test::bytes;
using test::run;

// `from` is the index of the directory that gets the pointer, which lets the cases hang the same
// position anywhere. Seconds are in hundredths: 3093/100 is 30.93, giving 35 degrees 39' 30.93" N.
void add_gps(test::tiff& t, int from) {
    const int g = t.pointer(pm::tag_gps_ifd, from);
    t.ascii(0x0001, "N", g)
        .rationals(0x0002, {{35, 1}, {39, 1}, {3093, 100}}, g)
        .ascii(0x0003, "E", g)
        .rationals(0x0004, {{139, 1}, {44, 1}, {4356, 100}}, g);
}

// IFD0 with tags that every level keeps, and the camera's make.
test::tiff base_tiff() {
    // These four entries are counted on elsewhere: the split offset in cases() and the minimum
    // directory counts in the tests change if one is added or removed.
    test::tiff t;
    t.ascii(0x010E, "a photo")
        .ascii(pm::tag_make, "Canon")
        .short_value(pm::tag_orientation, 6)
        .ascii(pm::tag_datetime, "2026:06:21 10:30:00");
    return t;
}

bytes jpeg_of(const test::tiff& t) {
    return test::jpeg({test::exif_segment(test::build(t))});
}

// The TIFF data split over two EXIF segments, the second without a header.
bytes split_block(const test::tiff& t, std::size_t first_part) {
    // `first_part` must lie within the built data. Offsets in the TIFF data keep counting from its
    // start, so those that point into the second segment resolve only after the parts are joined.
    const bytes tiff = test::build(t);
    const bytes a(tiff.begin(), tiff.begin() + static_cast<std::ptrdiff_t>(first_part));
    const bytes b(tiff.begin() + static_cast<std::ptrdiff_t>(first_part), tiff.end());
    return test::jpeg({test::exif_segment(a), test::exif_segment(b)});
}

// IFD1 naming a JPEG thumbnail that carries EXIF of its own.
bytes with_thumbnail(test::tiff t, const bytes& thumbnail) {
    // The thumbnail goes directly behind the TIFF data, so its offset is that data's size. The
    // entry is first added with 0, then the size is measured and the entry patched; filling in a
    // value field does not change the size.
    const int ifd1 = t.directory();
    t.link(0, ifd1);
    t.short_value(0x0103, 6, ifd1)
        .raw(pm::tag_jpeg_offset, pm::type_long, 1, 0, ifd1)
        .raw(pm::tag_jpeg_length, pm::type_long, 1, static_cast<std::uint32_t>(thumbnail.size()),
             ifd1);
    const auto at = static_cast<std::uint32_t>(test::build(t).size());
    // Index 1 is the offset entry, because the compression entry was added before it. Reordering
    // the calls above would patch the wrong one.
    t.dirs[static_cast<std::size_t>(ifd1)][1].value_field = at;
    return test::jpeg({test::exif_segment(test::concat({test::build(t), thumbnail}))});
}

// first_level serves two checks: the level from which the library's walk must report targets, and
// whether exiftool must show a position (1) or a device name (2) in the input.
struct walk_case {
    const char* name;
    std::function<bytes()> make;
    int first_level;  // the lowest level that has something to remove
};

std::vector<walk_case> cases() {
    return {
        {"gps_in_sub_ifd",
         [] {
             test::tiff t = base_tiff();
             const int a = t.directory();
             // A single offset fits in the entry's own value field, so the pointer is stored
             // inline.
             t.pointers_to(pm::tag_sub_ifds, {a}).short_value(0x00FE, 1, a);
             add_gps(t, a);
             return jpeg_of(t);
         },
         1},
        {"gps_in_second_of_two_sub_ifds",
         [] {
             test::tiff t = base_tiff();
             const int a = t.directory();
             const int b = t.directory();
             // Two offsets take 8 bytes and no longer fit the entry, so they are stored elsewhere
             // in the block. The position hangs off the second one, which a walk that reads just
             // the first would miss.
             t.pointers_to(pm::tag_sub_ifds, {a, b}).short_value(0x00FE, 1, a);
             t.short_value(0x00FE, 1, b);
             add_gps(t, b);
             return jpeg_of(t);
         },
         1},
        {"gps_in_ifd2",
         [] {
             test::tiff t = base_tiff();
             const int ifd1 = t.directory();
             const int ifd2 = t.directory();
             // IFD2 is reached through the next-directory links alone, one step past the directory
             // that usually describes the thumbnail.
             t.link(0, ifd1).link(ifd1, ifd2).short_value(0x0103, 6, ifd1);
             t.short_value(0x0103, 6, ifd2);
             add_gps(t, ifd2);
             return jpeg_of(t);
         },
         1},
        {"gps_in_interop",
         [] {
             test::tiff t = base_tiff();
             const int exif = t.pointer(pm::tag_exif_ifd);
             t.long_value(pm::tag_pixel_x, 640, exif);
             // The position is three pointers away from IFD0: Exif, Interop, then GPS.
             const int interop = t.pointer(pm::tag_interop_ifd, exif);
             t.ascii(0x0001, "R98", interop);
             add_gps(t, interop);
             return jpeg_of(t);
         },
         1},
        {"gps_in_exif_named_from_exif",
         [] {
             test::tiff t = base_tiff();
             const int exif = t.pointer(pm::tag_exif_ifd);
             t.long_value(pm::tag_pixel_x, 640, exif);
             // An Exif pointer inside an Exif directory; following that tag from IFD0 alone would
             // miss the inner one.
             const int inner = t.pointer(pm::tag_exif_ifd, exif);
             t.long_value(pm::tag_pixel_y, 480, inner);
             add_gps(t, inner);
             return jpeg_of(t);
         },
         1},
        {"gps_in_exif_named_from_ifd1",
         [] {
             test::tiff t = base_tiff();
             const int ifd1 = t.directory();
             t.link(0, ifd1).short_value(0x0103, 6, ifd1);
             const int exif = t.pointer(pm::tag_exif_ifd, ifd1);
             t.long_value(pm::tag_pixel_x, 640, exif);
             add_gps(t, exif);
             return jpeg_of(t);
         },
         1},
        {"gps_directory_shared_and_chain_looping",
         [] {
             test::tiff t = base_tiff();
             add_gps(t, 0);
             const int exif = t.pointer(pm::tag_exif_ifd);
             // Index 1 is the GPS directory that add_gps has just created, so IFD0 and Exif now
             // share it, and Exif also names itself. With IFD1 linked back to IFD0 below, the walk
             // must recognize directories it has already visited in order to end.
             t.pointer_to(pm::tag_gps_ifd, 1, exif).pointer_to(pm::tag_exif_ifd, exif, exif);
             const int ifd1 = t.directory();
             t.link(0, ifd1).link(ifd1, 0).short_value(0x0103, 6, ifd1);
             return jpeg_of(t);
         },
         1},
        {"gps_in_split_block",
         [] {
             test::tiff t = base_tiff();
             add_gps(t, 0);
             // Header 8, entry count 2, five entries of 12 bytes (four from base_tiff and the GPS
             // pointer) and the next-directory offset 4 make 74; the cut falls 4 bytes later, at
             // 78. The pointer and its target thus end up in different segments.
             return split_block(t, 8 + 2 + 12 * 5 + 4 + 4);  // GPS in the second part
         },
         1},
        {"thumbnail_with_gps_and_make",
         [] {
             test::tiff inner;
             inner.ascii(pm::tag_make, "Canon").ascii(pm::tag_model, "EOS");
             add_gps(inner, 0);
             // The outer EXIF has no position of its own, so the walk must look into the
             // thumbnail's EXIF to report a target at level 1.
             return with_thumbnail(base_tiff(), jpeg_of(inner));
         },
         1},
        {"make_and_model_in_exif_and_ifd2",
         [] {
             test::tiff t = base_tiff();
             const int exif = t.pointer(pm::tag_exif_ifd);
             // No position anywhere, so level 1 must report nothing to remove. The names sit in
             // Exif and IFD2, and clearing IFD0 alone would leave them.
             t.ascii(pm::tag_model, "EOS 5D", exif).long_value(pm::tag_pixel_x, 640, exif);
             const int ifd1 = t.directory();
             const int ifd2 = t.directory();
             t.link(0, ifd1).link(ifd1, ifd2).short_value(0x0103, 6, ifd1);
             t.ascii(pm::tag_make, "Canon", ifd2).ascii(pm::tag_software, "fw 1.2", ifd2);
             return jpeg_of(t);
         },
         2},
        {"serial_numbers_owner_and_maker_note",
         [] {
             test::tiff t = base_tiff();
             const int exif = t.pointer(pm::tag_exif_ifd);
             // The make in base_tiff would already be a target at level 2; these entries check
             // that the identifying tags in the Exif directory go as well.
             t.ascii(pm::tag_camera_owner_name, "Jane Doe", exif)
                 .ascii(pm::tag_body_serial_number, "123456789", exif)
                 .ascii(pm::tag_lens_serial_number, "987654321", exif)
                 .text_bytes(pm::tag_maker_note, "serial 123456789 of the body", exif);
             return jpeg_of(t);
         },
         2},
    };
}

// The TIFF data of every EXIF block before the first scan, joined as readers join it.
std::vector<bytes> exif_blocks(const bytes& jpeg) {
    std::vector<bytes> out;
    const pm::byte_view data = pm::view_of(jpeg);
    pm::jpeg_walk walk{data, data.size};
    pm::jpeg_segment seg;
    std::vector<pm::exif_part> parts;
    std::vector<std::uint8_t> joined;
    for (;;) {
        const pm::jpeg_item item = pm::next_jpeg_item(walk, seg);
        // Standalone markers have no payload to examine. Whatever is neither that nor a segment,
        // such as the first scan, ends the search.
        if (item == pm::jpeg_item::standalone) continue;
        if (item != pm::jpeg_item::segment) return out;
        const auto tiff = pm::exif_tiff_start(data, seg);
        if (!tiff) continue;
        // Takes in the segments that continue this block, so split data comes back as one block;
        // the tests rely on that when they expect exactly one.
        EXPECT_EQ(pm::collect_exif_block(walk, seg, *tiff, parts), pm::block_result::complete);
        const pm::byte_view block = pm::exif_block_bytes(data, parts, joined);
        // `block` is just a view and `joined` is reused for the next block, so the bytes are
        // copied out here.
        out.emplace_back(block.data, block.data + block.size);
    }
}

bytes strip(const bytes& in, int level) {
    bytes out;
    pm::output_sink sink = pm::memory_sink(out);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_EQ(pm::jpeg_strip(pm::view_of(in), sink, level), 0);
    return out;
}

// exiftool's "[Group] Tag : value" lines as "Group:Tag" -> value.
std::multiset<std::string> listing(const std::string& command) {
    // Each line becomes one string: "[IFD0] Make : Canon" turns into "IFD0:Make=Canon". A multiset
    // keeps tags that -a lists more than once.
    std::multiset<std::string> tags;
    // The braces make the redirection cover the whole command, including the first program of the
    // thumbnail pipelines.
    std::istringstream lines(run("{ " + command + "; } 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        const auto close = line.find(']');
        // The first separator is used, so a value that itself contains " : " stays in one piece.
        const auto colon = line.find(" : ");
        if (line.empty() || line[0] != '[' || close == std::string::npos ||
            colon == std::string::npos)
            continue;
        std::string tag = line.substr(close + 1, colon - close - 1);
        tag.erase(0, tag.find_first_not_of(' '));
        tag.erase(tag.find_last_not_of(' ') + 1);
        tags.insert(line.substr(1, close - 1) + ":" + tag + "=" + line.substr(colon + 3));
    }
    return tags;
}

// Matches the GPS group and also GPS tags under other groups, such as Composite:GPSPosition.
bool is_gps(const std::string& tag) {
    return tag.rfind("GPS:", 0) == 0 || tag.find(":GPS") != std::string::npos;
}

bool is_device(const std::string& tag) {
    // The closing "=" demands the full tag name, so ":Make=" does not match a maker note tag.
    // ":MakerNote" is left open to catch any tag that starts that way.
    for (const char* name : {":Make=", ":Model=", ":Software=", ":OwnerName=", ":SerialNumber=",
                             ":LensSerialNumber=", ":MakerNote"}) {
        if (tag.find(name) != std::string::npos) return true;
    }
    return false;
}

class ReaderWalk : public testing::TestWithParam<walk_case> {};

TEST_P(ReaderWalk, NoTargetLeftForTheWalk) {
    const bytes in = GetParam().make();
    for (const int level : {pm::strip_gps, pm::strip_gps_device}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        const std::vector<bytes> before = exif_blocks(in);
        ASSERT_EQ(before.size(), 1u);
        // Checks the checker: a device case must report no targets at level 1. Without this, a
        // walk that never finds anything would satisfy the check on the output below.
        EXPECT_EQ(pm::exif_has_targets(pm::view_of(before[0]), level),
                  level >= GetParam().first_level);
        const bytes out = strip(in, level);
        ASSERT_EQ(out.size(), in.size());  // every block keeps its length
        const std::vector<bytes> after = exif_blocks(out);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_FALSE(pm::exif_has_targets(pm::view_of(after[0]), level));
        // Cleaned entry by entry, not cleared whole: IFD0 still reads.
        const pm::exif_walk_result w = pm::walk_exif(pm::view_of(after[0]));
        ASSERT_TRUE(w.has_header);
        ASSERT_FALSE(w.directories.empty());
        // Level 2 takes the make out of the four base entries, which leaves the description,
        // orientation and date.
        EXPECT_GE(w.directories[0].count, 3);
    }
}

TEST_P(ReaderWalk, NoTargetLeftForExiftool) {
    if (!test::have("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const test::temp_dir dir;
    const bytes in = GetParam().make();
    const std::string original = dir.file("in.jpg", in);
    const std::multiset<std::string> listed = listing("exiftool -a -G1 -s '" + original + "'");
    // The structure is one exiftool reads: the position or the device shows.
    const auto thumb_listed =
        listing("exiftool -b -ThumbnailImage '" + original + "' | exiftool -a -G1 -s -");
    // A position may appear in the main listing or just in the extracted thumbnail, so a hit in
    // either one is enough.
    bool shows = false;
    for (const auto* list : {&listed, &thumb_listed}) {
        for (const std::string& tag : *list)
            shows |= GetParam().first_level == 1 ? is_gps(tag) : is_device(tag);
    }
    EXPECT_TRUE(shows);
    for (const int level : {pm::strip_gps, pm::strip_gps_device}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        const std::string copy = dir.file("out" + std::to_string(level) + ".jpg", strip(in, level));
        const auto left = listing("exiftool -a -G1 -s '" + copy + "'");
        // A copy without a thumbnail yields no tags here, and the loop below then has nothing to
        // check.
        auto thumbnail =
            listing("exiftool -b -ThumbnailImage '" + copy + "' | exiftool -a -G1 -s -");
        for (const std::string& tag : thumbnail) {
            EXPECT_FALSE(is_gps(tag)) << "thumbnail " << tag;
            if (level == pm::strip_gps_device) {
                EXPECT_FALSE(is_device(tag)) << "thumbnail " << tag;
            }
        }
        for (const std::string& tag : left) {
            EXPECT_FALSE(is_gps(tag)) << tag;
            if (level == pm::strip_gps_device) {
                EXPECT_FALSE(is_device(tag)) << tag;
            }
        }
        // The opposite check: whatever IFD0 listed before must still be there with the same value,
        // apart from the tags this level targets. This catches a strip that removes too much.
        for (const std::string& tag : listed) {
            if (tag.rfind("IFD0:", 0) != 0 || is_gps(tag)) continue;
            if (level == pm::strip_gps_device && is_device(tag)) continue;
            EXPECT_EQ(left.count(tag), 1u) << "IFD0 lost " << tag;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Structures, ReaderWalk, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<walk_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

namespace {

// PNG chunks readers take as EXIF under any letter case, and the text
// chunks, leave at every level; the image and other chunks stay.
TEST(PngChunkNames, EveryReadersExifAndTextChunkLeaves) {
    // The same TIFF payload goes into each chunk, text chunks included, so the type alone
    // distinguishes one input from the next.
    const bytes tiff = test::build(base_tiff());
    const std::vector<std::string> removed{"eXIf", "exIf", "eXIF", "exif", "exIF", "zxIf",
                                           "zXIf", "ZXIF", "tEXt", "zTXt", "iTXt", "tXMP"};
    // The chunk contents are mere filler; no pixels are decoded in this test, and the strip has to
    // succeed without meaningful image data.
    const bytes ihdr = test::chunk("IHDR", bytes(13, 1));
    const bytes idat = test::chunk("IDAT", {1, 2, 3});
    const bytes time = test::chunk("tIME", bytes(7, 2));
    const bytes iend = test::chunk("IEND", {});
    for (const std::string& type : removed) {
        const bytes in =
            test::concat({test::png_signature, ihdr, test::chunk(type, tiff), idat, time, iend});
        for (const int level : {pm::strip_all, pm::strip_gps, pm::strip_gps_device}) {
            bytes out;
            pm::output_sink sink = pm::memory_sink(out);
            ASSERT_EQ(pm::png_strip(pm::view_of(in), sink, level), 0);
            // An exact comparison: the chunks that stay must be copied unchanged and in order. The
            // tIME chunk stays here because it comes before IEND.
            EXPECT_EQ(out, test::concat({test::png_signature, ihdr, idat, time, iend}))
                << type << " at level " << level;
        }
    }
}

}  // namespace

namespace {

// A block whose table to rewrite names a directory inside itself cannot be
// cleaned entry by entry: it is cleared whole, and the report says so.
TEST(ClearedWhole, TheReportCountsTheBlocksClearedWhole) {
    const test::temp_dir dir;
    test::tiff tangled = base_tiff();
    add_gps(tangled, 0);
    // 8 + 2 + 12 = 22 is where the second entry of IFD0 begins, so the supposed Exif directory
    // overlaps the table that must be rewritten to drop the GPS pointer.
    tangled.raw(pm::tag_exif_ifd, pm::type_long, 1, 8 + 2 + 12);  // inside IFD0's own table
    const std::string in = dir.file("tangled.jpg", jpeg_of(tangled));
    // The same content without the overlapping pointer serves as the control: its position is
    // removed entry by entry and the count stays 0.
    const std::string plain = dir.file("plain.jpg", jpeg_of([] {
                                           test::tiff t = base_tiff();
                                           add_gps(t, 0);
                                           return t;
                                       }()));
    for (const auto& [source, cleared] : {std::pair{in, 1u}, std::pair{plain, 0u}}) {
        const std::string out = source + ".out.jpg";
        ASSERT_EQ(pm::strip_file(source.c_str(), out.c_str(), pm::strip_gps), 0);
        // The count comes from comparing the source with the copy, so the strip has to run first.
        EXPECT_EQ(pm::exif_blocks_cleared(source.c_str(), out.c_str()), cleared) << source;
    }
}

// A damaged SubIFDs count naming the whole block as offsets, none of them a
// directory: no GPS pointer, so nothing is cleared, at level 1 or 2.
TEST(ClearedWhole, ADamagedSubIfdCountClearsNothing) {
    const test::temp_dir dir;
    test::tiff t = base_tiff();
    // The SubIFDs entry added next lengthens the table by 12 bytes, so the filler appended after
    // the build starts at the present size plus 12.
    const auto filler_at = static_cast<std::uint32_t>(test::build(t).size() + 12);
    // The count claims 0x10000000 offsets of 4 bytes, 1 GiB in all, while the block is only a
    // little over 60000 bytes long.
    t.raw(pm::tag_sub_ifds, pm::type_long, 0x10000000, filler_at);
    // Four filler bytes read as the offset 0x41414141, far beyond the end of the block, so none
    // can lead to a directory. The filler is also small enough for the block to fit one JPEG
    // segment, whose length field has 16 bits.
    const bytes tiff = test::concat({test::build(t), bytes(60000, 0x41)});
    const std::string in = dir.file("damaged.jpg", test::jpeg({test::exif_segment(tiff)}));
    for (const int level : {pm::strip_gps, pm::strip_gps_device}) {
        const std::string out = in + std::to_string(level) + ".jpg";
        ASSERT_EQ(pm::strip_file(in.c_str(), out.c_str(), level), 0);
        EXPECT_EQ(pm::exif_blocks_cleared(in.c_str(), out.c_str()), 0u);
        const std::vector<bytes> after = exif_blocks(test::read_bytes(out));
        ASSERT_EQ(after.size(), 1u);
        const pm::exif_walk_result w = pm::walk_exif(pm::view_of(after[0]));
        ASSERT_FALSE(w.directories.empty());
        // The walk must get through the oversized count without running into its own limit.
        EXPECT_FALSE(w.over_budget);
        // At level 2 the make is gone, leaving the description, orientation, date and the SubIFDs
        // entry itself; level 1 keeps the make as a fifth.
        EXPECT_GE(w.directories[0].count, 4);  // the orientation and the date still read
    }
}

}  // namespace
