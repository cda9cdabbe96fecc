// Level private: the copy keeps what shows the image and nothing else, and
// the proof refuses any copy holding more.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fuzz/whole.h"
#include "photometa.h"
#include "png/chunks.h"
#include "strip/private.h"
#include "strip/strip.h"
#include "support.h"

namespace {

namespace pm = photometa;
using test::bytes;
using test::concat;
using test::segment;

// Copies the characters alone. A string_view made from a literal stops before the terminating NUL,
// so an identifier that needs one goes through with_nul instead.
bytes text(std::string_view s) {
    return {s.begin(), s.end()};
}

bytes with_nul(std::string_view s) {
    bytes b = text(s);
    b.push_back(0);
    return b;
}

// The private strip in memory: its result and the copy (empty on failure).
struct stripped {
    // 0 when the strip succeeded, -1 when it refused the input.
    int rc;
    bytes out;
};

// Runs the private strip into a sink that writes to r.out. The flush is expected to succeed for
// refused input too, and it comes before r is handed back, so callers compare finished output.
stripped strip(const bytes& in) {
    stripped r{0, {}};
    pm::output_sink sink = pm::memory_sink(r.out);
    r.rc = pm::result_of(pm::private_strip(pm::view_of(in), sink));
    EXPECT_TRUE(pm::sink_flush(sink));
    return r;
}

// ---- JPEG: the segments kept, in their order, and nothing else -------------------

const bytes jfif = segment(0xE0, concat({with_nul("JFIF"), {1, 2, 0, 0, 1, 0, 1, 0, 0}}));
// A thumbnail of a single RGB pixel: 1 by 1, then three colour bytes. It is raw pixels with no
// metadata of its own, and the copy keeps it.
const bytes jfxx_rgb = segment(0xE0, concat({with_nul("JFXX"), {0x13, 1, 1, 9, 9, 9}}));
// The payload is a whole JPEG stream with its own markers. The walk has to step over it by the
// segment length, as a search for marker bytes would land inside it.
const bytes jfxx_jpeg = segment(0xE0, concat({with_nul("JFXX"), {0x10}, test::jpeg({})}));
// The two bytes after the identifier are the part's number and the number of parts: 1 of 2 here, 2
// of 2 in icc2. Different sizes and filler bytes make a lost or swapped part show up.
const bytes icc1 = segment(0xE2, concat({with_nul("ICC_PROFILE"), {1, 2}, bytes(30, 5)}));
const bytes icc2 = segment(0xE2, concat({with_nul("ICC_PROFILE"), {2, 2}, bytes(20, 6)}));
// The last byte, 1 here, names the colour transform. A decoder without this segment may show the
// same scan data in other colours, which is why the copy has to keep it.
const bytes adobe = segment(0xEE, concat({text("Adobe"), {0, 100, 0, 0, 0, 0, 1}}));
const bytes dqt = segment(0xDB, concat({{0}, bytes(64, 1)}));
// The counts of codes by length add up to one, so exactly one symbol byte, 7, ends the table.
const bytes dht = segment(0xC4, {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
const bytes dri = segment(0xDD, {0, 8});
const bytes sof2 = segment(0xC2, {8, 0, 16, 0, 16, 1, 1, 0x11, 0});
const bytes comment = segment(0xFE, text("taken at home"));
const bytes xmp =
    segment(0xE1, concat({with_nul("http://ns.adobe.com/xap/1.0/"), text("<x:xmpmeta/>")}));
const bytes iptc = segment(0xED, concat({with_nul("Photoshop 3.0"), text("8BIM\4\4")}));
// This is APP2, like the ICC parts, so the marker code alone cannot decide what stays. The
// identifier does: ICC_PROFILE is kept, MPF and FPXR are dropped.
const bytes mpf = segment(0xE2, concat({with_nul("MPF"), bytes(16, 0)}));
const bytes flashpix = segment(0xE2, concat({with_nul("FPXR"), bytes(8, 1)}));
const bytes app15 = segment(0xEF, text("anything"));
const bytes eoi = test::eoi;
// A scan whose entropy-coded data holds stuffed bytes and restart markers.
bytes scan(std::uint8_t seed) {
    // The seed appears twice in the data, so scans with different seeds differ and a swapped or
    // lost one fails the comparison. The data ends in a stuffed FF 00, directly before whatever
    // marker the caller puts next.
    return concat({segment(0xDA, {1, 1, 0, 0, 0x3F, 0}),
                   {seed, 0xFF, 0x00, 0x11, 0xFF, 0xD0, 0x22, 0xFF, 0xD7, seed, 0xFF, 0x00}});
}

// An EXIF segment as a camera writes it: make, model and a GPS directory around the orientation. A
// negative orientation leaves that entry out.
bytes camera_exif(bool big_endian, int orientation) {
    test::tiff t;
    t.big_endian = big_endian;
    t.ascii(pm::tag_make, "Cam").ascii(pm::tag_model, "X1");
    if (orientation >= 0)
        t.short_value(pm::tag_orientation, static_cast<std::uint16_t>(orientation));
    // pointer() adds the entry to IFD0 and returns the index of the new directory, which the next
    // call needs to place its entry there.
    const int gps = t.pointer(pm::tag_gps_ifd);
    t.ascii(0x0001, "N", gps);
    return test::exif_segment(test::build(t));
}

TEST(PrivateJpeg, KeepsWhatShowsTheImageAndDropsTheRest) {
    // Both APP0 segments stay at the front of the copy in the first case, the RGB thumbnail
    // included.
    const bytes head = concat({test::soi, jfif, jfxx_rgb});
    struct jpeg_case {
        const char* name;
        bytes in;
        bytes want;
    };
    // Each want is the complete expected copy, so order, repeats and leftovers all count: the two
    // equal DQT segments of the junk case must both come back. The first case uses orientation 1,
    // which needs no EXIF in the copy. In the MPF case the orientation 6 belongs to the second
    // image, behind the first EOI, and must not reach the copy either.
    const jpeg_case cases[] = {
        {"every kind of metadata goes, the decoding segments stay",
         concat({head, camera_exif(false, 1), xmp, icc1, icc2, iptc, comment, mpf, flashpix, app15,
                 adobe, dqt, sof2, dht, dri, scan(1), eoi}),
         concat({head, icc1, icc2, adobe, dqt, sof2, dht, dri, scan(1), eoi})},
        {"progressive: tables between scans stay, other segments between them go",
         concat({test::soi, dqt, sof2, dht, scan(1), comment, dht, xmp, scan(2), app15, dri,
                 scan(3), eoi}),
         concat({test::soi, dqt, sof2, dht, scan(1), dht, scan(2), dri, scan(3), eoi})},
        {"everything after the main image's end goes: MPF images, trailers",
         concat({test::soi, mpf, dqt, sof2, scan(1), eoi, test::jpeg({camera_exif(true, 6)}),
                 text("trailer")}),
         concat({test::soi, dqt, sof2, scan(1), eoi})},
        {"fill and junk between segments, stray markers, a second SOI go",
         concat({test::soi,
                 {0xFF, 0xFF},
                 dqt,
                 text("junk"),
                 dqt,
                 {0xFF, 0xD0, 0xFF, 0xD8},
                 sof2,
                 {0xFF, 0xFF, 0xFF},
                 scan(1),
                 eoi}),
         concat({test::soi, dqt, dqt, sof2, scan(1), eoi})},
        {"a JFXX thumbnail coded as a JPEG goes with the JPEG's own metadata",
         concat({test::soi, jfif, jfxx_jpeg, dqt, sof2, scan(1), eoi}),
         concat({test::soi, jfif, dqt, sof2, scan(1), eoi})},
        {"segments of the header after the first scan go",
         concat({test::soi, dqt, sof2, scan(1), sof2, jfif, icc1, adobe, scan(2), eoi}),
         concat({test::soi, dqt, sof2, scan(1), scan(2), eoi})},
        {"an image without its end keeps the last scan to the end of the data",
         concat({test::soi, comment, dqt, sof2, scan(1)}), concat({test::soi, dqt, sof2, scan(1)})},
        {"no scan at all", concat({test::soi, comment, dqt}), concat({test::soi, dqt})},
    };
    for (const jpeg_case& c : cases) {
        SCOPED_TRACE(c.name);
        const stripped r = strip(c.in);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, c.want);
        // The strip and the proof have to agree: whatever the strip writes for these inputs, the
        // proof must accept.
        EXPECT_TRUE(pm::jpeg_private_proof(pm::view_of(r.out)));
    }
}

// In the first three cases a valid DQT comes before the fault, a segment the copy would otherwise
// keep. Empty output therefore shows that nothing written before the fault was found is left
// behind. In the first one the length 0x0040 asks for 64 bytes, but after the length field a
// single byte follows.
TEST(PrivateJpeg, MalformedStreamsFailAndWriteNothing) {
    const bytes cases[] = {
        concat({test::soi, dqt, {0xFF, 0xFE, 0x00, 0x40, 'a'}}),   // a segment past the end
        concat({test::soi, dqt, {0xFF, 0xDA, 0x00}}),              // a scan header cut off
        concat({test::soi, dqt, {0xFF, 0xDA, 0x00, 0x01, 0x00}}),  // a scan length below 2
        concat({test::soi, {0xFF, 0xFE, 0x00, 0x01}}),             // a length below 2
        text("not an image"),
        {0xFF},
    };
    for (const bytes& in : cases) {
        const stripped r = strip(in);
        EXPECT_EQ(r.rc, -1);
        EXPECT_TRUE(r.out.empty());
    }
}

// ---- what of the EXIF data is kept ------------------------------------------------

// The EXIF data a photo may hold on how it shows, and the copy's answer.
struct shown_case {
    const char* name;
    bool big_endian;
    // Values 2 to 8 turn or mirror the image. The table treats 1, 0 and 9 like a missing entry.
    int orientation;       // -1: no entry
    // Without an Exif directory there is no place for an Interop directory either, so shown_tiff
    // ignores interop when this is -1.
    int color_space;       // -1: no Exif directory
    const char* interop;   // nullptr: no Interop directory
    bool icc;              // the photo has an ICC profile
    int want_orientation;  // 0: none kept
    // True in the rows that combine colour space 0xFFFF, the index R03 and no ICC profile. If one
    // of the three is missing, no mark is expected.
    bool want_adobe;
};

// The two answers are independent. With orientation 1 and Adobe RGB, the row "Adobe RGB alone,
// big-endian" wants a block with the mark but no orientation; orientation 6 on its own wants a
// block without the mark.
const shown_case shown_cases[] = {
    {"orientation 6, little-endian", false, 6, -1, nullptr, false, 6, false},
    {"orientation 8, big-endian", true, 8, -1, nullptr, false, 8, false},
    {"orientation 2, mirrored", false, 2, 1, "R98", false, 2, false},
    {"orientation 1 needs nothing", false, 1, -1, nullptr, false, 0, false},
    {"no orientation", true, -1, -1, nullptr, false, 0, false},
    {"orientation 9 is no orientation", false, 9, -1, nullptr, false, 0, false},
    {"orientation 0 is no orientation", false, 0, -1, nullptr, false, 0, false},
    {"Adobe RGB without a profile", false, 6, 0xFFFF, "R03", false, 6, true},
    {"Adobe RGB alone, big-endian", true, 1, 0xFFFF, "R03", false, 0, true},
    {"Adobe RGB with a profile: the profile says it", false, 3, 0xFFFF, "R03", true, 3, false},
    {"uncalibrated without the R03 index", false, 5, 0xFFFF, "R98", false, 5, false},
    {"uncalibrated without an Interop directory", false, 5, 0xFFFF, nullptr, false, 5, false},
    {"sRGB", true, 7, 1, "R98", false, 7, false},
};

// Builds the photo's EXIF data from a row. Make, date and GPS are put in for each row, so there is
// something to drop even where nothing is to be kept.
bytes shown_tiff(const shown_case& c) {
    test::tiff t;
    t.big_endian = c.big_endian;
    t.ascii(pm::tag_make, "Cam").ascii(pm::tag_datetime, "2024:01:02 03:04:05");
    if (c.orientation >= 0)
        t.short_value(pm::tag_orientation, static_cast<std::uint16_t>(c.orientation));
    const int gps = t.pointer(pm::tag_gps_ifd);
    t.ascii(0x0001, "N", gps);
    if (c.color_space >= 0) {
        const int exif = t.pointer(pm::tag_exif_ifd);
        t.short_value(0xA001, static_cast<std::uint16_t>(c.color_space), exif);
        // A serial number next to the colour space, so the Exif directory also holds an entry that
        // has nothing to do with how the image shows.
        t.ascii(0xA431, "SN-1", exif);
        // The Interop directory hangs below the Exif directory, not below IFD0, so its pointer is
        // placed in exif and the index text goes into the directory that pointer() returns.
        if (c.interop != nullptr) t.ascii(0x0001, c.interop, t.pointer(0xA005, exif));
    }
    return test::build(t);
}

// The EXIF TIFF data of a copy: its one APP1 segment or eXIf chunk.
std::vector<bytes> exif_blocks(const bytes& copy) {
    // Returns a list rather than a single block, so that callers can tell no block, one block and
    // a wrongly repeated block apart.
    std::vector<bytes> found;
    if (pm::is_png(pm::view_of(copy))) {
        pm::png_walk walk{pm::view_of(copy), copy.size(), -1, pm::png_signature_size,
                          nullptr,           0,           0};
        pm::png_chunk c;
        // The walk starts behind the signature and ends at the first item that is not a chunk.
        while (pm::next_png_chunk(walk, c) == pm::png_item::chunk) {
            if (c.type == pm::png_type_exif)
                found.emplace_back(
                    copy.begin() + static_cast<std::ptrdiff_t>(c.data_offset()),
                    copy.begin() + static_cast<std::ptrdiff_t>(c.data_offset() + c.length));
        }
        return found;
    }
    // Steps from segment to segment after the two SOI bytes, up to the first scan. A byte other
    // than FF where a marker should stand ends the loop, so this suits a finished copy without
    // fill, not an arbitrary source.
    for (std::size_t i = 2; i + 4 <= copy.size() && copy[i] == 0xFF && copy[i + 1] != 0xDA;) {
        // The big-endian length counts its own two bytes but not the marker, hence the 2 + length
        // in the end and in the step below.
        const std::size_t length = std::size_t{copy[i + 2]} << 8 | copy[i + 3];
        // The TIFF data starts 10 bytes in: marker 2, length 2, "Exif" with two zero bytes 6. A
        // segment at 2 with length 34 gives the bytes from 12 up to 38, 26 in all. The identifier
        // is not checked, so an XMP segment left in the copy would count as a block too.
        if (copy[i + 1] == 0xE1)
            found.emplace_back(copy.begin() + static_cast<std::ptrdiff_t>(i + 10),
                               copy.begin() + static_cast<std::ptrdiff_t>(i + 2 + length));
        i += 2 + length;
    }
    return found;
}

// Adds nothing but the signature. Callers pass IEND themselves, which lets a test leave it out or
// put chunks behind it.
bytes png_of(std::initializer_list<bytes> chunks) {
    bytes out = test::png_signature;
    for (const bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

const bytes ihdr = test::chunk("IHDR", bytes(13, 1));
const bytes idat = test::chunk("IDAT", {1, 2, 3});
const bytes iend = test::chunk("IEND", {});
// The payload is the profile's name "p", its NUL, the compression method 0 and the data. The name
// is free text, so the copy replaces it and keeps the data.
const bytes iccp = test::chunk("iCCP", concat({with_nul("p"), {0}, bytes(8, 3)}));
// The same profile as the copy holds it: under a neutral name, with its CRC.
const bytes iccp_renamed =
    test::chunk_with_crc("iCCP", concat({with_nul("ICC profile"), {0}, bytes(8, 3)}));

// Puts the same TIFF data into a JPEG and a PNG for each row, since the rule on what to keep must
// not depend on the container.
TEST(PrivateExif, KeepsOnlyTheOrientationAndTheAdobeRgbMark) {
    for (const shown_case& c : shown_cases) {
        SCOPED_TRACE(c.name);
        const bytes tiff = shown_tiff(c);
        const bytes jpeg = c.icc ? test::jpeg({jfif, test::exif_segment(tiff), icc1})
                                 : test::jpeg({jfif, test::exif_segment(tiff)});
        const bytes png = c.icc ? png_of({ihdr, iccp, test::chunk("eXIf", tiff), idat, iend})
                                : png_of({ihdr, test::chunk("eXIf", tiff), idat, iend});
        for (const bytes& in : {jpeg, png}) {
            const stripped r = strip(in);
            ASSERT_EQ(r.rc, 0);
            const std::vector<bytes> blocks = exif_blocks(r.out);
            // When there is nothing to say, the copy must hold no EXIF block at all; an empty one
            // would fail here.
            if (c.want_orientation == 0 && !c.want_adobe) {
                EXPECT_TRUE(blocks.empty());
                continue;
            }
            ASSERT_EQ(blocks.size(), 1u);
            const pm::byte_view kept = pm::view_of(blocks[0]);
            // Both bytes of each mark are equal, so reading them as big-endian gives 0x4D4D for
            // "MM" and 0x4949 for "II" whatever the order of the data. The kept block follows the
            // byte order of the photo.
            EXPECT_EQ(kept.u16(0, true), c.big_endian ? 0x4D4D : 0x4949) << "the byte order";
            pm::exif_data rec{};
            ASSERT_EQ(pm::parse_tiff(kept, rec), 0);
            // A missing entry counts as 0 to match the table, where 0 means that none is kept.
            EXPECT_EQ(rec.has_orientation ? rec.orientation : 0u,
                      static_cast<unsigned>(c.want_orientation));
            EXPECT_FALSE(rec.has_make || rec.has_datetime || rec.has_gps);
            EXPECT_EQ(pm::exif_that_shows(kept, false).adobe_rgb, c.want_adobe);
        }
    }
}

// Two placements are checked. In the first source the EXIF already stands behind the APP0
// segments; in the second a DQT comes before it, so the strip has to move it forward.
TEST(PrivateExif, TheMinimalEntryFollowsTheJfifSegments) {
    const bytes exif = camera_exif(true, 6);
    const bytes in = test::jpeg({jfif, jfxx_rgb, exif, dqt});
    const stripped r = strip(in);
    ASSERT_EQ(r.rc, 0);
    // The 2 is the SOI. The byte at this offset is the FF of the next marker, and the one after it
    // is the marker code.
    const std::size_t after_app0 = 2 + jfif.size() + jfxx_rgb.size();
    ASSERT_GT(r.out.size(), after_app0 + 2);
    EXPECT_EQ(r.out[after_app0 + 1], 0xE1);
    // Without JFIF it comes right after the signature.
    const stripped bare = strip(test::jpeg({dqt, exif}));
    ASSERT_EQ(bare.rc, 0);
    // Bytes 0 and 1 are the SOI and byte 2 is the FF, so byte 3 is the code of the first segment:
    // APP1, although the DQT came first in the source.
    EXPECT_EQ(bare.out[3], 0xE1);
}

// ---- PNG --------------------------------------------------------------------------

TEST(PrivatePng, KeepsTheChunksThatShowTheImage) {
    const bytes shown[] = {
        test::chunk("PLTE", bytes(6, 1)),   test::chunk("tRNS", {0}),
        test::chunk("cHRM", bytes(32, 1)),  test::chunk("gAMA", bytes(4, 1)),
        test::chunk("sBIT", bytes(3, 8)),   test::chunk("sRGB", {0}),
        test::chunk("cICP", {1, 13, 0, 1}), test::chunk("mDCv", bytes(24, 1)),
        test::chunk("cLLi", bytes(8, 1)),   test::chunk("bKGD", {0}),
        test::chunk("pHYs", bytes(9, 1)),   test::chunk("hIST", {0, 1}),
        test::chunk("acTL", bytes(8, 0)),   test::chunk("fcTL", bytes(26, 0)),
    };
    // Kept apart from the list above because it carries frame data and belongs behind the IDAT.
    const bytes fdat = test::chunk("fdAT", bytes(8, 2));
    // "exIf" and "idat" differ from the real eXIf and IDAT in letter case alone, so chunk types
    // have to be compared exactly, all four bytes.
    const bytes dropped[] = {
        test::chunk("tEXt", concat({with_nul("Author"), text("Ann")})),
        test::chunk("zTXt", concat({with_nul("Comment"), {0, 0x78, 0x9C}})),
        test::chunk("iTXt", concat({with_nul("XML:com.adobe.xmp"), {0, 0, 0, 0}})),
        test::chunk("tIME", {0x07, 0xE8, 5, 1, 12, 30, 0}),
        test::chunk("exIf", test::build(test::tiff{})),
        test::chunk("zXIf", bytes(8, 0)),
        test::chunk("sPLT", concat({with_nul("p"), {8}})),
        test::chunk("prVt", text("private")),
        test::chunk("idat", {9}),
    };
    bytes in = concat({test::png_signature, ihdr});
    bytes want = in;
    // Puts a dropped chunk behind each shown one. With 14 shown and 9 dropped kinds the index
    // wraps around: i = 9 takes tEXt again, and each dropped kind is used at least once.
    for (std::size_t i = 0; i < std::size(shown); ++i) {
        in = concat({in, shown[i], dropped[i % std::size(dropped)]});
        want = concat({want, shown[i]});
    }
    in = concat({in, idat, fdat, iccp, iend, test::chunk("tEXt", text("after")), text("tail")});
    // The profile keeps its late place behind the image data and changes only in name and CRC. The
    // tEXt behind IEND and the loose tail are gone.
    want = concat({want, idat, fdat, iccp_renamed, iend});
    const stripped r = strip(in);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, want);
}

TEST(PrivatePng, AnOrientationComesBackBeforeTheImageData) {
    test::tiff t;
    t.ascii(pm::tag_make, "Cam").short_value(pm::tag_orientation, 5);
    // The eXIf of the photo after its image data, as some writers put it.
    const bytes in = png_of({ihdr, idat, test::chunk("eXIf", test::build(t)), idat, iend});
    const stripped r = strip(in);
    ASSERT_EQ(r.rc, 0);
    const bytes expected_head = concat({test::png_signature, ihdr});
    ASSERT_GT(r.out.size(), expected_head.size() + 8);
    EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), r.out.begin()));
    // A chunk begins with four length bytes, so its type lies at offsets 4 to 8 behind the IHDR.
    EXPECT_EQ(std::string(r.out.begin() + static_cast<std::ptrdiff_t>(expected_head.size() + 4),
                          r.out.begin() + static_cast<std::ptrdiff_t>(expected_head.size() + 8)),
              "eXIf");
    // Counted from the end, two IDATs and the IEND must close the file. An eXIf left between the
    // IDATs would shift this position, and the comparison would fail.
    EXPECT_TRUE(
        std::equal(idat.begin(), idat.end(),
                   r.out.end() - static_cast<std::ptrdiff_t>(2 * idat.size() + iend.size())));
}

// ---- the proof refuses a copy holding anything else ------------------------------

TEST(PrivateProof, RefusesACopyHoldingMore) {
    const bytes good_jpeg = strip(test::jpeg({jfif, camera_exif(false, 6), dqt})).out;
    // The block the strip itself wrote, so that the refusals below are due to its number or
    // surroundings and not to its content. at(0) throws if the copy holds none.
    const bytes minimal = exif_blocks(good_jpeg).at(0);
    test::tiff extra;
    // The right orientation plus one entry more, which is already too much for the proof.
    extra.short_value(pm::tag_orientation, 6).ascii(pm::tag_make, "Cam");
    test::tiff one_only;
    one_only.short_value(pm::tag_orientation, 6);
    // The good copy has to pass first; a proof that refused everything would satisfy the
    // expectations below as well.
    ASSERT_TRUE(pm::jpeg_private_proof(pm::view_of(good_jpeg)));
    // Each entry breaks one rule: a dropped kind of segment, a second EXIF, an entry too many,
    // bytes behind the EOI, fill, junk, a comment after the scan, a stray marker or a cut-off end.
    // The repeated EXIF consists of two blocks that are each fine alone.
    const bytes jpegs[] = {
        test::jpeg({jfif, comment}),
        test::jpeg({jfif, xmp}),
        test::jpeg({test::exif_segment(minimal), test::exif_segment(minimal)}),
        test::jpeg({test::exif_segment(test::build(extra))}),
        concat({test::jpeg({dqt}), text("trailer")}),
        concat({test::soi, {0xFF, 0xFF}, dqt, test::scan_and_image(), eoi}),
        concat({test::soi, text("x"), dqt, test::scan_and_image(), eoi}),
        concat({test::soi, dqt, test::scan_and_image(), comment, eoi}),
        concat({test::soi, dqt, test::scan_and_image(), eoi, test::soi}),
        concat({test::soi, {0xFF, 0xD0}, dqt}),
        concat({test::soi, dqt, {0xFF}}),
        concat({test::soi, {0xFF, 0xFE, 0x00, 0x10}}),
    };
    for (const bytes& copy : jpegs) EXPECT_FALSE(pm::jpeg_private_proof(pm::view_of(copy)));

    const bytes good_png =
        strip(png_of({ihdr, test::chunk("eXIf", test::build(one_only)), idat, iend})).out;
    ASSERT_TRUE(pm::png_private_proof(pm::view_of(good_png)));
    bytes bad_crc = good_png;
    // The CRC follows signature, IHDR, the eXIf chunk's 8 bytes of length and type, and its data.
    // The data size is taken from the JPEG copy, which works because both copies hold just the
    // orientation 6.
    const std::size_t exif_crc = test::png_signature.size() + ihdr.size() + 8 + minimal.size();
    // Flipping one bit makes the CRC wrong whatever its value was, while the data stays valid.
    bad_crc[exif_crc] ^= 1;
    // The five zero bytes after the IDAT are fewer than the 12 that even an empty chunk takes, and
    // no IEND was met before them.
    const bytes pngs[] = {
        bad_crc,
        png_of({ihdr, test::chunk("tEXt", text("a")), idat, iend}),
        png_of({ihdr, idat, iend, test::chunk("tEXt", text("a"))}),
        concat({png_of({ihdr, idat, iend}), text("tail")}),
        concat({png_of({ihdr, idat}), bytes(5, 0)}),
        png_of({ihdr, test::chunk("eXIf", test::build(extra)), idat, iend}),
    };
    for (const bytes& copy : pngs) EXPECT_FALSE(pm::png_private_proof(pm::view_of(copy)));
}

// ---- through the file strip -------------------------------------------------------

TEST(PrivateFile, TheFileStripWritesTheProvedCopy) {
    test::temp_dir dir;
    // Small and large, so the copy is written past the loaded head too, and
    // written as its walk goes on.
    for (const std::size_t image_size : {std::size_t{100}, std::size_t{9} << 20}) {
        // The filler holds no FF, so the scan ends at the EOI and nowhere earlier.
        bytes data(image_size, 0x11);
        const bytes in = concat({test::soi, jfif, camera_exif(true, 6), comment, dqt, sof2,
                                 segment(0xDA, {1, 1, 0, 0, 0x3F, 0}), data, eoi, text("tail")});
        // The in-memory strip gives the reference; the file strip must produce the same bytes at
        // both sizes.
        const bytes want = strip(in).out;
        // Without this check two empty results would compare as equal.
        ASSERT_FALSE(want.empty());
        const std::string src = dir.file("in.jpg", in);
        const std::string out = dir.path_of("out.jpg");
        EXPECT_EQ(exif_strip(src.c_str(), out.c_str(), EXIF_STRIP_PRIVATE), 0);
        EXPECT_EQ(test::read_bytes(out), want);
        // An output that cannot be read back is proved in memory first.
        EXPECT_EQ(exif_strip(src.c_str(), "/dev/null", EXIF_STRIP_PRIVATE), 0);
        // Stripping in place overwrites the source, so this has to come after the other uses of
        // src.
        EXPECT_EQ(exif_strip(src.c_str(), src.c_str(), EXIF_STRIP_PRIVATE), 0);
        EXPECT_EQ(test::read_bytes(src), want);
        // A PNG of the same size, with its orientation back before the image data.
        test::tiff t;
        t.short_value(pm::tag_orientation, 7).ascii(pm::tag_make, "Cam");
        // The eXIf stands behind the image data, so the copy must hold it earlier than the source
        // does, even when 9 MiB lie between.
        const bytes png_in =
            png_of({ihdr, test::chunk("tEXt", text("a")), test::chunk("IDAT", data),
                    test::chunk("eXIf", test::build(t)), iend});
        const bytes png_want = strip(png_in).out;
        ASSERT_FALSE(png_want.empty());
        const std::string png_src = dir.file("in.png", png_in);
        EXPECT_EQ(exif_strip(png_src.c_str(), out.c_str(), EXIF_STRIP_PRIVATE), 0);
        EXPECT_EQ(test::read_bytes(out), png_want);
    }
    const std::string png =
        dir.file("in.png", png_of({ihdr, test::chunk("tEXt", text("a")), idat, iend}));
    EXPECT_EQ(exif_strip(png.c_str(), dir.path_of("out.png").c_str(), EXIF_STRIP_PRIVATE), 0);
    // With no orientation to keep there is no eXIf, and the remaining chunks come through byte for
    // byte.
    EXPECT_EQ(test::read_bytes(dir.path_of("out.png")), png_of({ihdr, idat, iend}));
    // A malformed source fails, and in place the original stays.
    const bytes malformed = concat({test::soi, dqt, {0xFF, 0xFE, 0x00, 0x40, 'a'}});
    const std::string bad = dir.file("bad.jpg", malformed);
    EXPECT_EQ(exif_strip(bad.c_str(), bad.c_str(), EXIF_STRIP_PRIVATE), -1);
    EXPECT_EQ(test::read_bytes(bad), malformed);
    // One that breaks after steps of its copy were written: no part of the copy
    // stands, and in place the original stays.
    const bytes late = concat({test::soi,
                               dqt,
                               sof2,
                               segment(0xDA, {1, 1, 0, 0, 0x3F, 0}),
                               bytes(std::size_t{9} << 20, 0x11),
                               {0xFF, 0xC4, 0x00, 0x01},
                               eoi});
    // The fault is a DHT with length 1, less than the two bytes of the length field itself. It
    // lies behind 9 MiB of scan data, so writing has begun by the time it is found.
    const std::string late_src = dir.file("late.jpg", late);
    const std::string late_out = dir.file("late-out.jpg", text("an older copy"));
    EXPECT_EQ(exif_strip(late_src.c_str(), late_out.c_str(), EXIF_STRIP_PRIVATE), -1);
    // Neither the older text nor the part already written may remain.
    EXPECT_TRUE(test::read_bytes(late_out).empty());
    EXPECT_EQ(exif_strip(late_src.c_str(), late_src.c_str(), EXIF_STRIP_PRIVATE), -1);
    EXPECT_EQ(test::read_bytes(late_src), late);
}

}  // namespace

namespace {

// ---- the walk's limit and the scans measured on the source -----------------------

// A strip's walk takes at most 65,536 JPEG markers up to the end of the
// image and 2^20 PNG chunks up to IEND, at every level, from a file (loaded
// and written a step at a time) and from bytes alike: a stream of millions
// of empty pieces is refused early, never walked to its end.
int strip_file_at(const bytes& in, int level, const char* name) {
    const test::temp_dir dir;
    const std::string from = dir.file(name, in);
    // Returns the result code alone; what these tests check is whether the stream is refused, not
    // what the copy holds.
    return exif_strip(from.c_str(), dir.path_of("out").c_str(), level);
}

// The stream below the limit must pass and the one above must fail, for levels 0 to 3, from bytes
// and from a file. Testing both sides shows that the count causes the refusal and not the kind of
// piece.
void expect_refused_past(const bytes& below, const bytes& above, const char* name) {
    for (int level = 0; level <= 3; ++level) {
        // The pairs hold pointers, so the large streams are not copied for each level.
        for (const auto& [in, rc] : {std::pair{&below, 0}, std::pair{&above, -1}}) {
            std::vector<std::uint8_t> out;
            // Folds the status into 0 or -1, so that both ways in can be compared with the same
            // rc.
            EXPECT_EQ(pm::strip_bytes(pm::view_of(*in), level, out) == pm::status::ok ? 0 : -1, rc)
                << name << " level " << level << " from bytes";
            EXPECT_EQ(strip_file_at(*in, level, name), rc) << name << " level " << level;
        }
    }
}

TEST(WalkLimits, AJpegOfTooManySegmentsIsRefusedAtEveryLevel) {
    // Puts the repeated pieces before the tables and the scan, so that a walk up to the end of the
    // image has to pass each of them.
    const auto jpeg_of = [](int count, const bytes& piece) {
        bytes in = test::soi;
        for (int i = 0; i < count; ++i) in.insert(in.end(), piece.begin(), piece.end());
        return concat({in, dqt, test::scan_and_image(), eoi});
    };
    // The length 2 covers just the length field, so the segment is empty and costs four bytes.
    const bytes empty_app0 = {0xFF, 0xE0, 0x00, 0x02};
    expect_refused_past(jpeg_of(1000, empty_app0), jpeg_of(70000, empty_app0), "app0.jpg");
    // Each piece holds two markers: an EXIF segment without TIFF data, then an empty APP0. 500
    // pieces make 1000 markers and 35000 make 70000, which is past 65,536.
    const bytes tiny_exif_and_app0 = {0xFF, 0xE1, 0x00, 0x08, 'E',  'x',  'i',
                                      'f',  0,    0,    0xFF, 0xE0, 0x00, 0x02};
    expect_refused_past(jpeg_of(500, tiny_exif_and_app0), jpeg_of(35000, tiny_exif_and_app0),
                        "exif.jpg");
}

TEST(WalkLimits, APngOfTooManyChunksIsRefusedAtEveryLevel) {
    const auto png_of = [](int count) {
        const bytes tiny = test::chunk("abCd", {});
        bytes in = concat({test::png_signature, ihdr});
        for (int i = 0; i < count; ++i) in.insert(in.end(), tiny.begin(), tiny.end());
        return concat({in, idat, iend});
    };
    // The tiny chunks alone exceed the limit by one, before IHDR and IDAT are counted.
    expect_refused_past(png_of(1000), png_of((1 << 20) + 1), "chunks.png");
}

// A file loaded and planned a part at a time gives the copy the whole file
// in memory gives, whichever byte of a stuffed pair or restart marker a
// part ends on: scan data of a 5-byte period meets every part's end in
// every phase.
TEST(PrivateFile, ScansPlannedAsTheyLoadGiveTheWholeFilesCopy) {
    test::temp_dir dir;
    // Holds a stuffed pair and a restart marker. As 5 shares no factor with a power of two, parts
    // of such a size end at a different byte of the period each time.
    const bytes period = {0x12, 0xFF, 0x00, 0xFF, 0xD3};
    bytes data;
    while (data.size() < (std::size_t{5} << 20) / 2)
        data.insert(data.end(), period.begin(), period.end());
    // Hides the function scan() in this test; the entropy-coded data is added separately.
    const bytes scan = segment(0xDA, {1, 1, 0, 0, 0x3F, 0});
    const bytes in = concat({test::soi,
                             jfif,
                             camera_exif(false, 6),
                             dqt,
                             sof2,
                             scan,
                             data,
                             comment,
                             dht,
                             scan,
                             data,
                             {0xFF, 0xFF},
                             eoi,
                             text("tail")});
    const bytes want = strip(in).out;
    ASSERT_FALSE(want.empty());
    const std::string src = dir.file("in.jpg", in);
    const std::string out = dir.path_of("out.jpg");
    ASSERT_EQ(exif_strip(src.c_str(), out.c_str(), EXIF_STRIP_PRIVATE), 0);
    // Compares inside EXPECT_TRUE, so a failure does not print megabytes of bytes as EXPECT_EQ
    // would.
    EXPECT_TRUE(test::read_bytes(out) == want);
}

// A scan the source's walk measured is taken at its end only where the
// copy's next bytes end a scan there too; anywhere else the proof walks the
// scan itself and answers as without the measure.
TEST(PrivateProof, AMeasuredScanEndsOnlyWhereTheCopyEndsIt) {
    const bytes header = concat({test::soi, dqt, segment(0xDA, {1, 1, 0, 0, 0x3F, 0})});
    // The stuffed FF 00 and the restart marker FF D3 are part of the scan; neither ends it.
    const bytes body = {1, 2, 0xFF, 0x00, 3, 0xFF, 0xD3, 4};
    // Offset and size of the scan, its header included. The offset is SOI 2 plus DQT 69, which is
    // 71; the size is header 10 plus body 8, which is 18.
    const pm::private_copy::range scan{test::soi.size() + dqt.size(),
                                       header.size() - test::soi.size() - dqt.size() + body.size()};
    // What follows the measured end decides. Fill is accepted here, behind scan data, while the
    // test above has it refused in front of a DQT.
    const struct {
        bytes after;
        bool proved;
    } cases[] = {
        {eoi, true},
        {concat({dqt, eoi}), true},
        {{}, true},                                     // the data ends with the scan
        {{0x00, 0xFF, 0xD9}, true},                     // no marker there: the scan runs on
        {concat({{0xFF, 0x00}, comment, eoi}), false},  // stuffed: the comment is in no scan
        {concat({comment, eoi}), false},
        {{0xFF, 0xFF, 0xD9}, true},  // fill before the end
    };
    for (const auto& c : cases) {
        const bytes copy = concat({header, body, c.after});
        // The answer without a measure is the reference, so the measured call is held to the same
        // result and not just to the table.
        const bool walked = pm::jpeg_private_proof(pm::view_of(copy));
        EXPECT_EQ(walked, c.proved) << copy.size();
        EXPECT_EQ(pm::jpeg_private_proof(pm::view_of(copy), {&scan, 1}), walked) << copy.size();
    }
}

}  // namespace
