// HEIF and AVIF: the Exif item rewritten in place at every level, the
// layouts the item walk reads, the structures it refuses, and real files
// made by libheif and exiftool, checked by exiftool and by decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "../fuzz/whole.h"
#include "audit/audit.h"
#include "heif/exif_item.h"
#include "heif/items.h"
#include "heif_builder.h"
#include "photometa.h"
#include "support.h"
#include "tiff/exif_walk.h"

namespace pm = photometa;
namespace hb = test::heif;
using test::bytes;
using test::run;

namespace {

// The highest level, used as the inclusive end of the loops over levels.
constexpr int level_private = 3;
// The image data is filler that the strip never decodes. Its size is also the offset of the Exif
// item in the standard mdat.
constexpr std::uint64_t image_size = 16;
const std::string xmp_text =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/"
    "22-rdf-syntax-ns#\"><rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "dc:title=\"hello\"/></rdf:RDF></x:xmpmeta>";

// Big-endian, so the tests also cover byte order; expect_level_holds reads the order back from the
// header. The position is 35 degrees 40 minutes 30 seconds north (3000/100).
bytes camera_tiff() {
    test::tiff t;
    t.big_endian = true;
    t.ascii(pm::tag_make, "Phone")
        .ascii(pm::tag_model, "Phone 12")
        .ascii(pm::tag_software, "OS 17");
    const int gps = t.pointer(pm::tag_gps_ifd);
    t.ascii(1, "N", gps).rationals(2, {{35, 1}, {40, 1}, {3000, 100}}, gps);
    return test::build(t);
}

// An image item, the Exif item and an XMP item, their data one after the
// other in the mdat: [image][Exif][XMP].
hb::spec standard(bool with_identifier = false) {
    // The cases below change this spec by index: entry 0 is the image, 1 the Exif item and 2 the
    // XMP item, in both items and locations. Reordering them here would make those cases alter the
    // wrong item.
    hb::spec s;
    s.items = {{1, "hvc1"}, {2, "Exif"}, {3, "mime", "application/rdf+xml"}};
    const bytes exif = hb::exif_item(camera_tiff(), with_identifier);
    s.mdat = bytes(image_size, 0xAA);
    hb::append(s.mdat, exif);
    hb::append(s.mdat, xmp_text);
    // Offsets count from the start of the mdat payload, and the builder adds the payload's file
    // position. The Exif item thus starts at 16 and the XMP packet right behind it.
    s.locations = {{1, {{0, image_size}}},
                   {2, {{image_size, exif.size()}}},
                   {3, {{image_size + exif.size(), xmp_text.size()}}}};
    return s;
}

// The output is returned even when the result is -1, so that a test can check that a refused file
// produced no bytes.
std::pair<int, bytes> strip(const bytes& in, int level) {
    bytes out;
    pm::output_sink sink = pm::memory_sink(out);
    const int result = pm::heif_strip(pm::view_of(in), sink, level);
    return {result, out};
}

// True for an empty view as well, so a check on a range says something only if the range has bytes
// in it.
bool all_zero(pm::byte_view v) {
    return std::all_of(v.data, v.data + v.size, [](std::uint8_t b) { return b == 0; });
}

std::string text_of(pm::byte_view v) {
    return {reinterpret_cast<const char*>(v.data), v.size};
}

// What a read of the stripped file finds, checked against the level.
void expect_level_holds(const bytes& in, const bytes& out, int level, std::uint64_t xmp_at) {
    // The item locations are file offsets. An edit in place that kept the length leaves them
    // valid, whereas a shorter copy would shift the image data away from them.
    ASSERT_EQ(out.size(), in.size());
    std::vector<std::uint8_t> joined;
    // A view is contiguous, so an item split over several extents needs storage to be put together
    // in. That is joined, which has to outlive tiff.
    const auto tiff = pm::heif_find_exif(pm::view_of(out), joined);
    if (level == level_private) {  // no Exif item left, the XMP packet's bytes zeroed
        EXPECT_FALSE(tiff);
        EXPECT_TRUE(all_zero(pm::view_of(out).sub(xmp_at, xmp_text.size())));
        return;
    }
    ASSERT_TRUE(tiff);
    pm::exif_data rec{};
    if (level == pm::strip_all || level == level_private) {
        ASSERT_EQ(pm::parse_tiff(*tiff, rec), 0);  // a valid, empty TIFF structure
        EXPECT_FALSE(rec.has_make || rec.has_gps);
        // 0x4D4D is "MM", the big-endian mark, and it decides how the entry count is read. The
        // count is at offset 8 because IFD0 follows the 8-byte TIFF header directly.
        EXPECT_EQ(tiff->u16(8, tiff->u16(0, true) == 0x4D4D), 0);  // IFD0 without entries
    } else {
        // Between removing everything and private, the tags that the level targets must be gone
        // while the rest still parses. The make survives only where GPS alone is removed.
        EXPECT_FALSE(pm::exif_has_targets(*tiff, level));
        ASSERT_EQ(pm::parse_tiff(*tiff, rec), 0);
        EXPECT_FALSE(rec.has_gps);
        EXPECT_EQ(rec.has_make, level == pm::strip_gps);
    }
    // Below private the XMP packet is left byte for byte as it was.
    EXPECT_EQ(text_of(pm::view_of(out).sub(xmp_at, xmp_text.size())), xmp_text);
}

// A layout is the standard spec with one change made by shape, so a failure points at that single
// difference.
struct layout_case {
    const char* name;
    std::function<void(hb::spec&)> shape;
};

// Where the XMP packet lies in the file made from `s` (its only extent).
std::uint64_t xmp_offset(const hb::spec& s) {
    // One layout adds 70000 to the ids, hence the second number. Base and extent offset are summed
    // because a layout may put the position in either: with no offset field the base holds it and
    // the offset is 0. The result holds only for XMP in the mdat with relative offsets.
    for (const auto& l : s.locations)
        if (l.id == 3 || l.id == 70003) return hb::mdat_start(s) + l.base + l.extents[0].offset;
    return 0;
}

}  // namespace

TEST(HeifStrip, EveryLevelOnEveryLayoutTheWalkReads) {
    const std::vector<layout_case> cases = {
        {"iloc version 1, 4-byte fields", [](hb::spec&) {}},
        {"iloc version 0", [](hb::spec& s) { s.form.version = 0; }},
        {"iloc version 2 and infe version 3 with 32-bit ids",
         [](hb::spec& s) {
             // Version 2 of iloc and version 3 of infe store ids in four bytes. With 70001 as the
             // first id, more than 65535, the builder also writes pitm with a four-byte id.
             s.form.version = 2;
             for (auto& d : s.items) d.id += 70000, d.version = 3;
             for (auto& l : s.locations) l.id += 70000;
         }},
        {"8-byte offsets, lengths and base offset",
         [](hb::spec& s) { s.form.offset_size = s.form.length_size = s.form.base_size = 8; }},
        {"4-byte base offset", [](hb::spec& s) { s.form.base_size = 4; }},
        {"no offset field: the base offset alone",
         [](hb::spec& s) {
             // With a size of 0 no offset is written at all, so the reader must take it as 0 and
             // find the data from the base. Each offset moves into the base to keep the file
             // equivalent.
             s.form.offset_size = 0;
             s.form.base_size = 8;
             for (auto& l : s.locations) {
                 l.base = l.extents[0].offset;
                 l.extents[0].offset = 0;
             }
         }},
        {"4-byte extent indexes, all 0", [](hb::spec& s) { s.form.index_size = 4; }},
        {"Exif identifier between the offset and the TIFF header",
         [](hb::spec& s) {
             // The identifier makes the Exif item six bytes longer, which also moves the XMP
             // packet. Data and locations must therefore come from the same spec.
             const hb::spec with = standard(true);
             s.mdat = with.mdat;
             s.locations = with.locations;
         }},
        {"Exif in three extents stored in reverse order",
         [](hb::spec& s) {
             // mdat: [image][part 3][part 2][part 1][XMP]
             const bytes exif = hb::exif_item(camera_tiff());
             // For an item of 100 bytes the parts are 33, 33 and 34 long, the last one taking the
             // remainder. They are stored at 83, 50 and 16, and the XMP packet follows at 116.
             const auto third = static_cast<std::ptrdiff_t>(exif.size() / 3);
             const std::uint64_t lens[3] = {std::uint64_t(third), std::uint64_t(third),
                                            exif.size() - 2 * std::uint64_t(third)};
             s.mdat = bytes(image_size, 0xAA);
             std::uint64_t at[3];
             at[2] = image_size;
             at[1] = at[2] + lens[2];
             at[0] = at[1] + lens[1];
             hb::append(s.mdat, bytes(exif.begin() + 2 * third, exif.end()));
             hb::append(s.mdat, bytes(exif.begin() + third, exif.begin() + 2 * third));
             hb::append(s.mdat, bytes(exif.begin(), exif.begin() + third));
             hb::append(s.mdat, xmp_text);
             // The extents are listed in reading order although they lie in the file the other way
             // round. A reader that joined them by position would get scrambled TIFF data.
             s.locations[1].extents = {{at[0], lens[0]}, {at[1], lens[1]}, {at[2], lens[2]}};
             s.locations[2].extents = {{image_size + exif.size(), xmp_text.size()}};
         }},
        {"mdat with a 64-bit size", [](hb::spec& s) { s.large_mdat = true; }},
        {"mdat running to the end of the file", [](hb::spec& s) { s.mdat_to_end = true; }},
        {"AVIF brands",
         [](hb::spec& s) {
             s.major = "avif";
             s.compatible = {"avif", "mif1", "miaf"};
             s.items[0].type = "av01";
         }},
    };
    for (const layout_case& c : cases) {
        hb::spec s = standard();
        c.shape(s);
        const bytes in = hb::file(s);
        ASSERT_TRUE(pm::is_heif(pm::view_of(in))) << c.name;
        std::uint64_t needed = 0;
        // Shows that the position is found in this layout to begin with, so its absence after a
        // strip means something.
        EXPECT_EQ(pm::heif_has_gps(pm::view_of(in), needed), 1) << c.name;
        for (int level = 0; level <= level_private; ++level) {
            SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
            const auto [result, out] = strip(in, level);
            ASSERT_EQ(result, 0);
            expect_level_holds(in, out, level, xmp_offset(s));
            // The image's bytes and every box stay where they were (at
            // private the boxes keep their sizes).
            const std::uint64_t image =
                hb::mdat_start(s) + s.locations[0].base + s.locations[0].extents[0].offset;
            // Below private the comparison starts at the file's first byte and so takes in ftyp
            // and meta as well. At private the item entries in meta change, and only the image's
            // own bytes are compared.
            const auto first = static_cast<std::ptrdiff_t>(level == level_private ? image : 0);
            EXPECT_TRUE(std::equal(in.begin() + first,
                                   in.begin() + static_cast<std::ptrdiff_t>(image + image_size),
                                   out.begin() + first));
            // A second pass must find nothing left to change and must accept what the first one
            // wrote.
            EXPECT_EQ(strip(out, level).second, out) << "a stripped copy strips to itself";
        }
    }
}

TEST(HeifStrip, ExifInItemDataIsRewrittenThere) {
    hb::spec s = standard();
    const bytes exif = hb::exif_item(camera_tiff());
    // The four filler bytes give the Exif item an offset other than 0 within idat, so a reader
    // that ignored the offset would fail.
    s.idat = bytes(4, 0x11);
    hb::append(*s.idat, exif);
    // Method 1 counts the offset from the start of the idat payload, and the builder leaves it
    // unshifted. The Exif bytes in the mdat are still there, but no location points to them any
    // more.
    s.locations[1] = {2, {{4, exif.size()}}, 1};
    const bytes in = hb::file(s);
    for (int level = 0; level <= level_private; ++level) {
        SCOPED_TRACE(level);
        const auto [result, out] = strip(in, level);
        ASSERT_EQ(result, 0);
        expect_level_holds(in, out, level, xmp_offset(s));
    }
}

TEST(HeifStrip, FileWithoutExifIsCopiedUnchanged) {
    hb::spec s = standard();
    // Leaves the image item, its location and its data. The three have to shrink together, or a
    // location would point past the mdat or name an item that isn't listed.
    s.items.resize(1);
    s.locations.resize(1);
    s.mdat.resize(image_size);
    const bytes in = hb::file(s);
    for (int level = 0; level <= level_private; ++level) {
        const auto [result, out] = strip(in, level);
        EXPECT_EQ(result, 0);
        // Holds at private too: with one image and no metadata there is nothing to blank.
        EXPECT_EQ(out, in);
    }
}

namespace {

// Bit n stands for level n, so 0b0111 means refused at levels 0 to 2 and accepted at 3.
constexpr int every_level = 0b1111, below_private = 0b0111;

struct refusal {
    const char* name;
    std::function<void(hb::spec&)> shape;
    // The levels that refuse it: private makes the Exif item inert wherever
    // its entry points, so only a broken structure stops it.
    int refused_levels = every_level;
};

// The Exif item's single extent, at a file offset of the case's choosing.
void exif_at_file_offset(hb::spec& s, std::uint64_t offset) {
    // Turns off the builder's shift, so the loop has to add the mdat position to the extents
    // itself. Then the Exif extent alone is overwritten with the given offset. The offset fields
    // have a fixed width, so changing their values doesn't move the mdat.
    s.absolute = true;
    const std::uint64_t base = hb::mdat_start(s);
    for (auto& l : s.locations)
        for (auto& x : l.extents) x.offset += base;
    s.locations[1].extents[0].offset = offset;
}

}  // namespace

TEST(HeifStrip, StructuresTheWalkCannotProveSoundAreRefused) {
    // Cases with below_private have a fault in where a metadata item lies or how it is stored.
    // Those without a mask break the structure that the walk itself relies on, and no level
    // accepts them.
    const std::vector<refusal> cases = {
        {"Exif extent past the end of the file",
         [](hb::spec& s) { s.locations[1].extents[0].length += 1000; }, below_private},
        {"Exif extent offset past the end of the file",
         [](hb::spec& s) { s.locations[1].extents[0].offset = 0xFFFFFFFFu; }, below_private},
        {"offset and base offset summing past 64 bits",
         [](hb::spec& s) {
             s.form.base_size = s.form.offset_size = 8;
             s.locations[1].base = UINT64_MAX - 2;
         },
         below_private},
        {"Exif overlapping the image's data",
         [](hb::spec& s) { s.locations[1].extents[0].offset = image_size - 4; }, below_private},
        {"Exif extents overlapping each other",
         [](hb::spec& s) {
             // The second extent covers bytes 18 to 21 of the mdat, inside the first, which starts
             // at 16. An edit through one extent would change bytes that also belong to the other.
             auto& x = s.locations[1].extents;
             x = {{x[0].offset, x[0].length}, {x[0].offset + 2, 4}};
         },
         below_private},
        {"XMP overlapping the Exif item",
         [](hb::spec& s) { s.locations[2].extents[0].offset -= 2; }, below_private},
        {"Exif extent over the meta box", [](hb::spec& s) { exif_at_file_offset(s, 40); },
         below_private},
        {"Exif extent over the ftyp box", [](hb::spec& s) { exif_at_file_offset(s, 0); },
         below_private},
        {"Exif extent over the mdat box header",
         [](hb::spec& s) { exif_at_file_offset(s, hb::mdat_start(s) - 4); }, below_private},
        {"Exif extent of length 0 (the rest of the file)",
         [](hb::spec& s) { s.locations[1].extents[0].length = 0; }, below_private},
        {"Exif built from other items (construction method 2)",
         [](hb::spec& s) { s.locations[1].method = 2; }, below_private},
        {"Exif in idat without an idat box", [](hb::spec& s) { s.locations[1].method = 1; },
         below_private},
        {"Exif in another file (data reference 1)",
         [](hb::spec& s) { s.locations[1].data_reference = 1; }, below_private},
        {"Exif extent with an index",
         [](hb::spec& s) {
             // The field width alone is accepted, as the layout with indexes of 0 shows. It is the
             // value 1 that causes the refusal.
             s.form.index_size = 4;
             s.locations[1].extents[0].index = 1;
         },
         below_private},
        {"protected Exif item", [](hb::spec& s) { s.items[1].protection = 1; }, below_private},
        {"Exif item without a location",
         [](hb::spec& s) { s.locations.erase(s.locations.begin() + 1); }, below_private},
        {"Exif offset past the item's end", [](hb::spec& s) { s.mdat[image_size] = 0x7F; },
         below_private},
        {"item loop in the references",
         [](hb::spec& s) {
             // The chain runs 1 to 4 to 5 and back to 1, so code that followed references without
             // keeping track would never finish. Items 4 and 5 exist only in the references.
             s.extra_meta = hb::iref("dimg", {{1, 4}, {4, 5}, {5, 1}});
         }},
        {"item referencing itself",
         [](hb::spec& s) {
             // The shortest possible loop, with a single item.
             s.extra_meta = hb::iref("thmb", {{1, 1}});
         }},
        {"duplicate item id in iinf",
         [](hb::spec& s) {
             // The second entry gives id 2 another type, so whether item 2 is Exif would depend on
             // which entry was read.
             s.items.push_back({2, "hvc1"});
         }},
        {"duplicate item id in iloc",
         [](hb::spec& s) {
             // The second location says that item 2 is the image's data. Editing the Exif item
             // through it would overwrite the image.
             s.locations.push_back({2, {{0, image_size}}});
         }},
        {"offset size 2, which the standard does not allow",
         [](hb::spec& s) { s.form.offset_size = 2; }},
        {"iloc version 3", [](hb::spec& s) { s.form.version = 3; }},
        {"infe version 4", [](hb::spec& s) { s.items[1].version = 4; }},
        {"a second top-level meta box",
         [](hb::spec& s) { s.extra_top = hb::full_box("meta", 0, {}); }},
        {"top-level box past the end of the file",
         [](hb::spec& s) { s.extra_top = {0, 0, 0x10, 0, 'f', 'r', 'e', 'e'}; }},
        {"two iloc boxes", [](hb::spec& s) { s.extra_meta = hb::iloc(s, 0); }},
        // Left as it is below private, made inert at private.
        {"compressed XMP item", [](hb::spec& s) { s.items[2].content_encoding = "deflate"; }, 0},
    };
    for (const refusal& c : cases) {
        hb::spec s = standard();
        c.shape(s);
        const bytes in = hb::file(s);
        for (int level = 0; level <= level_private; ++level) {
            SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
            const auto [result, out] = strip(in, level);
            // For below_private at level 3 this is 7 & 8, which is 0, so the strip has to succeed
            // there.
            if ((c.refused_levels & (1 << level)) == 0) {
                EXPECT_EQ(result, 0);
                continue;
            }
            EXPECT_EQ(result, -1);
            // A caller writing to a file would otherwise be left with part of a copy, so the
            // refusal must come before the first byte of output.
            EXPECT_TRUE(out.empty()) << "nothing is written before the walk is proved";
        }
    }
}

TEST(HeifStrip, DamagedCopiesNeverCrash) {
    hb::spec s = standard();
    // Adds a reference box, so that the cuts and overwritten bytes below hit that parser as well.
    s.extra_meta = hb::iref("cdsc", {{2, 1}});
    const bytes in = hb::file(s);
    std::vector<std::uint8_t> joined;
    // Runs from the empty file up to and including the whole one.
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
        const bytes prefix(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(cut));
        (void)pm::heif_find_exif(pm::view_of(prefix), joined);
        for (int level = 0; level <= level_private; ++level) {
            const auto [result, out] = strip(prefix, level);
            // A cut may fall where the rest is still a valid file, so success is allowed, but only
            // with a copy of the same length.
            EXPECT_TRUE(result == -1 || out.size() == prefix.size()) << cut;
        }
    }
    // Every byte of the meta box set to 0xFF in turn: sizes and counts run wild.
    const std::uint64_t meta_end = hb::mdat_start(s) - 8;
    // The ftyp box is 24 bytes long: 8 of header, 4 each for major brand and minor version, and
    // two compatible brands. The damage thus starts at the meta box and ends before the mdat
    // header, 8 bytes ahead of the payload.
    for (std::size_t at = 24; at < meta_end; ++at) {
        bytes damaged = in;
        damaged[at] = 0xFF;
        (void)pm::heif_find_exif(pm::view_of(damaged), joined);
        for (int level = 0; level <= level_private; ++level) {
            const auto [result, out] = strip(damaged, level);
            EXPECT_TRUE(result == -1 || out.size() == damaged.size()) << at;
        }
    }
}

TEST(HeifBrands, FtypBrandsAmongTheFirst32Bytes) {
    struct brand_case {
        std::string major;
        std::vector<std::string> compatible;
        bool heif;
    };
    const std::vector<brand_case> cases = {
        {"heic", {}, true},       {"avif", {}, true},
        {"mif1", {}, true},       {"msf1", {}, true},
        {"avis", {}, true},       {"heix", {}, true},
        {"isom", {"avif"}, true}, {"mp41", {"mp42", "isom"}, false},
        {"qt  ", {}, false},      {"isom", {"a", "b", "c", "d", "heic"}, false},
    };
    for (const brand_case& c : cases) {
        bytes p;
        hb::append(p, c.major);
        hb::append(p, hb::be(0, 4));
        // Short names are padded to the four bytes of a brand. With the box header, major brand
        // and minor version taking 16 bytes, four compatible brands fit in the first 32. In the
        // last case "heic" is the fifth, at offset 32, and must not count.
        for (const auto& b : c.compatible) hb::append(p, b.size() == 4 ? b : b + "xxx");
        const bytes f = hb::box("ftyp", p);
        EXPECT_EQ(pm::is_heif(pm::view_of(f)), c.heif) << c.major;
    }
    // Brand names in the usual places are not enough; the box itself must be an ftyp.
    const bytes not_ftyp = hb::box("free", test::from_text("heic\0\0\0\0heic"));
    EXPECT_FALSE(pm::is_heif(pm::view_of(not_ftyp)));
}

TEST(HeifFile, LargeFileIsStrippedAndReadFromWhatTheWalkLoads) {
    // The Exif item sits after a large image, past what is first loaded.
    hb::spec s = standard();
    const bytes exif = hb::exif_item(camera_tiff());
    // Puts the Exif item behind 600 KiB of image data, so that reading everything before it would
    // show in the loaded length.
    const std::uint64_t big = 600 * 1024;
    s.mdat = bytes(big, 0xAA);
    hb::append(s.mdat, exif);
    // Drops the XMP item, whose location no longer fits the new mdat.
    s.items.resize(2);
    s.locations = {{1, {{0, big}}}, {2, {{big, exif.size()}}}};
    // A box after the mdat makes the strip's walk step over the image data to reach the end of the
    // file.
    s.extra_top = hb::box("free", bytes(5000, 0));
    const bytes in = hb::file(s);
    test::temp_dir dir;
    const std::string src = dir.file("big.heic", in);
    EXPECT_EQ(exif_has_gps(src.c_str()), 1);
    EXPECT_NE(std::string(exif_read(src.c_str())).find("\"make\":\"Phone\""), std::string::npos);
    EXPECT_EQ(exif_supported(src.c_str()), 1);
    {
        // The reads load the boxes up to `meta` and read the item where it
        // lies, never the image before it.
        auto file = pm::open_file(src.c_str(), pm::first_block);
        ASSERT_TRUE(file);
        std::string json;
        ASSERT_TRUE(pm::walk_loaded(*file, [&](pm::byte_view data, std::uint64_t& needed) {
            // Assigned anew in each call, so if the walk is repeated after loading more, only the
            // last answer counts. file->rest() gives the reader a way to the bytes that aren't
            // loaded.
            json = pm::read_json(data, needed, file->rest());
        }));
        // The item lies beyond 600 KiB, so staying under 64 KiB shows that it was fetched from its
        // place and the image was left out.
        EXPECT_LT(file->len, 64u * 1024);
        // Reading from a partly loaded file must give the same answer as reading it whole from
        // memory.
        EXPECT_EQ(json, pm::read_json(pm::view_of(in)));
        std::uint64_t needed = 0;
        EXPECT_EQ(pm::file_has_gps(file->view(), needed, file->rest()), 1);
    }
    for (int level = 0; level <= 2; ++level) {
        SCOPED_TRACE(level);
        const std::string out = dir.path_of("out" + std::to_string(level) + ".heic");
        ASSERT_EQ(exif_strip(src.c_str(), out.c_str(), level), 0);
        EXPECT_EQ(test::read_bytes(out), strip(in, level).second);
        EXPECT_EQ(exif_has_gps(out.c_str()), 0);
    }
    const std::string same = dir.file("same.heic", in);
    // Source and destination are the same path, so the input must not be destroyed before it has
    // been read.
    ASSERT_EQ(exif_strip(same.c_str(), same.c_str(), 1), 0);
    EXPECT_EQ(test::read_bytes(same), strip(in, 1).second);
    // Names the copy method explicitly, so that both are exercised whatever the default would
    // choose. The output has to match the in-memory strip byte for byte.
    for (const auto path : {pm::copy_path::plain, pm::copy_path::same_layout}) {
        const std::string out = dir.path_of("path.heic");
        ASSERT_EQ(pm::strip_file(src.c_str(), out.c_str(), 2, path), 0);
        EXPECT_EQ(test::read_bytes(out), strip(in, 2).second);
    }
    const std::string refused = dir.file("refused.heic", [&] {
        // Changes a copy of the spec, so s still describes the good file. Method 2 builds an item
        // from other items, which the strip refuses at level 0.
        hb::spec r = s;
        r.locations[1].method = 2;
        return hb::file(r);
    }());
    const std::string untouched = dir.path_of("untouched.heic");
    EXPECT_EQ(exif_strip(refused.c_str(), untouched.c_str(), 0), -1);
}

// ---- files made by libheif and exiftool ---------------------------------------------

namespace {

// True only when the shell reports exit status 0. The redirection is added at the end of the text,
// so in a list of commands it silences only the last.
bool ok(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The decoded pixels, through heif-convert and ImageMagick.
bytes pixels(const test::temp_dir& dir, const std::string& path) {
    // Both intermediate names are fixed, so each call overwrites the files of the one before. A
    // failed step returns an empty vector. Callers must therefore check that the original's pixels
    // aren't empty, or two failed decodes would compare as equal.
    const std::string png = dir.path_of("decoded.png");
    const std::string raw = dir.path_of("decoded.rgba");
    if (!ok("heif-convert '" + path + "' '" + png + "'")) return {};
    if (!ok("convert '" + png + "' -depth 8 'rgba:" + raw + "'")) return {};
    return test::read_bytes(raw);
}

}  // namespace

TEST(HeifTools, PhoneLikeHeicAndAvifThroughEveryLevel) {
    if (!test::have("heif-enc") || !test::have("exiftool") || !test::have("convert"))
        GTEST_SKIP() << "needs heif-enc (libheif-examples), exiftool and ImageMagick";
    test::temp_dir dir;
    const std::string png = dir.path_of("in.png");
    ASSERT_TRUE(ok("convert -size 64x48 gradient:red-blue -type TrueColor 'PNG24:" + png + "'"));
    for (const std::string ext : {"heic", "avif"}) {
        SCOPED_TRACE(ext);
        const std::string photo = dir.path_of("photo." + ext);
        // heif-enc chooses AVIF by the -A option, not by the output name.
        ASSERT_TRUE(ok("heif-enc -q 90 " + std::string(ext == "avif" ? "-A " : "") + "'" + png +
                       "' -o '" + photo + "'"));
        ASSERT_TRUE(
            ok("exiftool -q -overwrite_original -GPSLatitude=48.1 -GPSLatitudeRef=N "
               "-GPSLongitude=11.5 -GPSLongitudeRef=E -Make=Phone -Model=Phone12 "
               "-Software=OS17 -XMP-dc:Title=hello '" +
               photo + "'"));
        const std::string listed = run("exiftool -a -G1 -s '" + photo + "'");
        // Without the tags in the source, their absence from the copies would prove nothing, so
        // the test stops here if exiftool didn't write them.
        ASSERT_NE(listed.find("GPSLatitude"), std::string::npos) << listed;
        ASSERT_NE(listed.find("[XMP-dc]"), std::string::npos) << listed;
        const bytes original = pixels(dir, photo);
        ASSERT_FALSE(original.empty());
        EXPECT_EQ(exif_has_gps(photo.c_str()), 1);

        for (int level = 0; level <= level_private; ++level) {
            SCOPED_TRACE(level);
            const std::string out = dir.path_of("out" + std::to_string(level) + "." + ext);
            ASSERT_EQ(exif_strip(photo.c_str(), out.c_str(), level), 0);
            const std::string after = run("exiftool -a -G1 -s '" + out + "'");
            EXPECT_EQ(after.find("GPS"), std::string::npos) << after;
            // At strip_gps the expected value is the actual one, so this check binds only the
            // other levels. The next one covers the make at strip_gps.
            EXPECT_EQ(after.find("Phone"),
                      level == pm::strip_gps ? after.find("Phone") : std::string::npos)
                << after;
            if (level == pm::strip_gps) {
                EXPECT_NE(after.find("[IFD0]          Make"), std::string::npos);
            }
            const bool xmp_kept = level != level_private;
            // "hello" is the XMP title, which stands for the whole packet: kept below private,
            // gone at private.
            EXPECT_EQ(after.find("hello") != std::string::npos, xmp_kept) << after;
            if (!xmp_kept) {
                EXPECT_EQ(after.find("[IFD0]"), std::string::npos) << after;
                EXPECT_EQ(after.find("[ExifIFD]"), std::string::npos) << after;
                EXPECT_EQ(after.find("[XMP-"), std::string::npos) << after;
            }
            // exiftool warns about structures it finds malformed, so this checks that the edited
            // file is still well formed to another reader.
            EXPECT_EQ(after.find("Warning"), std::string::npos) << after;
            EXPECT_EQ(pixels(dir, out), original);
            EXPECT_EQ(exif_has_gps(out.c_str()), 0);
        }
    }
}

// ---- every place a reader finds metadata in a HEIF ----------------------------------

namespace {

// Holds the position as XMP attributes and a made-up city, "Gotham", that the private checks can
// search for in the raw bytes.
const std::string gps_xmp =
    "<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
    "xmlns:exif='http://ns.adobe.com/exif/1.0/' "
    "xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' "
    "exif:GPSLatitude='48,51.5N' exif:GPSLongitude='2,17.7E' photoshop:City='Gotham'/>"
    "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

// The XMP box's uuid.
const bytes xmp_uuid = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                        0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

// One image item (id 1, the primary image) and what each case adds.
hb::spec image_only() {
    // Has no metadata of its own, so whatever is found or left over in a case comes from what the
    // case added.
    hb::spec s;
    s.items = {{1, "hvc1"}};
    s.mdat = bytes(image_size, 0xAA);
    s.locations = {{1, {{0, image_size}}}};
    return s;
}

void add_item(hb::spec& s, const hb::item_desc& d, const bytes& data) {
    s.items.push_back(d);
    // The location is recorded before the data is appended, while the mdat's size is still the new
    // item's offset: 16 for the first one added. The id must be unused, as duplicates are refused.
    s.locations.push_back({d.id, {{s.mdat.size(), data.size()}}});
    hb::append(s.mdat, data);
}

bytes moov_with_position() {
    // The text has 8 characters of latitude, 9 of longitude and the closing slash, which makes 18.
    // The length must be changed along with the text.
    bytes xyz = hb::be(18, 2);  // the text's length, then its language
    hb::append(xyz, hb::be(0x15C7, 2));
    hb::append(xyz, std::string_view{"+48.8584+002.2945/"});
    // The hexadecimal escape ends at the x, which is no hex digit, so the box type has its four
    // bytes.
    return hb::box("moov", hb::box("udta", hb::box("\xA9xyz", xyz)));
}

// A user description property (free text) on the image.
bytes described_image() {
    bytes udes = {0, 0, 0, 0};
    // The length of 21 includes the NULs between the strings and the literal's own terminator.
    // Without it the view would end after "en" and the text to be found would be missing.
    hb::append(udes, std::string_view{"en\0Gotham 48.858N\0\0\0", 21});
    bytes ispe = hb::be(0, 4);
    hb::append(ispe, hb::be(64, 4));
    hb::append(ispe, hb::be(48, 4));
    const bytes ipco =
        hb::box("ipco", test::concat({hb::box("ispe", ispe), hb::box("udes", udes)}));
    bytes ipma = {0, 0, 0, 0};
    hb::append(ipma, hb::be(1, 4));
    // Item 1 has two properties: number 1, the ispe box, marked essential by the high bit, and
    // number 2, the udes box. The numbers follow the order in ipco, so the two boxes there can't
    // be swapped alone.
    hb::append(ipma, bytes{0, 1, 2, 0x81, 0x02});
    return hb::box("iprp", test::concat({ipco, hb::box("ipma", ipma)}));
}

struct place_case {
    const char* what;
    std::function<void(hb::spec&)> add;
    std::string found_in;  // the source of the audit's finding in the original, "" for none
};

// Checks the group at the start of each exiftool line against the permitted ones, so a group
// nobody thought of counts as a leftover. An empty listing yields false, which means that a failed
// exiftool run looks the same as a file with nothing left.
bool outside_kept_structure(const std::string& listing) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        bool allowed = false;
        for (const char* group :
             {"[ExifTool]", "[System]", "[File]", "[QuickTime]", "[Meta]", "[Composite]"})
            allowed = allowed || line.rfind(group, 0) == 0;
        if (!allowed) return true;
    }
    return false;
}

}  // namespace

TEST(HeifPlaces, EveryBoxAndItemKindThroughEveryLevel) {
    if (!test::have("exiftool")) GTEST_SKIP() << "needs exiftool";
    // Shared by the cases through reference captures, so it must live as long as the table.
    const bytes exif = hb::exif_item(camera_tiff());
    const std::vector<place_case> cases = {
        {"Exif item",
         [&](hb::spec& s) {
             add_item(s, {2, "Exif"}, exif);
         },
         "HEIF Exif GPS"},
        {"mime item whose content type says Exif",
         [&](hb::spec& s) {
             // The item type says only "mime", so the Exif data can be recognised from the content
             // type alone.
             add_item(s, {2, "mime", "application/exif"}, exif);
         },
         "HEIF mime item GPS"},
        {"item entry of version 1 holding Exif",
         [&](hb::spec& s) {
             // An entry of version 1 has no item type at all. The builder then writes just the
             // content type, and the walk must work from that.
             add_item(s, {2, "", "image/exif", "", 0, 1}, exif);
         },
         "HEIF item GPS"},
        {"XMP item",
         [](hb::spec& s) {
             add_item(s, {2, "mime", "application/rdf+xml"}, test::from_text(gps_xmp));
         },
         "HEIF XMP"},
        {"XMP in a mime item of another content type",
         [](hb::spec& s) {
             add_item(s, {2, "mime", "text/xml"}, test::from_text(gps_xmp));
         },
         "HEIF mime item XMP"},
        {"JPEG thumbnail item with EXIF",
         [](hb::spec& s) {
             // The EXIF data sits inside an embedded JPEG, one level deeper than the HEIF items.
             // The reference makes item 2 a thumbnail of the primary image.
             add_item(s, {2, "jpeg"}, test::jpeg({test::exif_segment(camera_tiff())}));
             s.extra_meta = hb::iref("thmb", {{2, 1}});
         },
         "HEIF jpeg item EXIF GPS"},
        {"top-level uuid box of XMP",
         [](hb::spec& s) {
             s.extra_top = hb::box("uuid", test::concat({xmp_uuid, test::from_text(gps_xmp)}));
         },
         "HEIF uuid box XMP"},
        {"top-level moov with a udta position",
         [](hb::spec& s) { s.extra_top = moov_with_position(); }, "HEIF moov/udta"},
        {"unknown top-level box",
         [](hb::spec& s) { s.extra_top = hb::box("abcd", test::from_text("Gotham 48.858N")); }, ""},
        {"user description property", [](hb::spec& s) { s.extra_meta = described_image(); }, ""},
    };
    test::temp_dir dir;
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.what);
        hb::spec s = image_only();
        c.add(s);
        const bytes in = hb::file(s);
        const std::string src = dir.file("in.heic", in);
        if (!c.found_in.empty()) {
            const pm::audit_report r = pm::audit_file(src.c_str());
            const bool found =
                std::any_of(r.findings.begin(), r.findings.end(), [&](const auto& f) {
                    // The source is compared as a prefix, so the audit may add detail after the
                    // name of the place.
                    return f.category == pm::audit_category::location &&
                           f.source.rfind(c.found_in, 0) == 0;
                });
            EXPECT_TRUE(found) << "the audit of the original:\n"
                               << [&] {
                                      std::string all;
                                      for (const auto& f : r.findings)
                                          all += f.source + " | " + f.name + "\n";
                                      return all;
                                  }();
        }
        for (int level = 0; level <= level_private; ++level) {
            SCOPED_TRACE(level);
            const std::string out = dir.path_of("out" + std::to_string(level) + ".heic");
            ASSERT_EQ(exif_strip(src.c_str(), out.c_str(), level), 0);
            // With -ee exiftool also extracts from embedded files, such as the JPEG thumbnail,
            // which a plain listing could pass over.
            const std::string listed = run("exiftool -a -G1 -ee -s '" + out + "'");
            EXPECT_EQ(listed.find("[GPS]"), std::string::npos) << listed;
            if (level != pm::strip_gps) {
                EXPECT_EQ(listed.find("Phone"), std::string::npos) << listed;
            }
            const bytes copy = test::read_bytes(out);
            ASSERT_EQ(copy.size(), in.size());
            // The image's data stays where it was.
            const std::uint64_t image = hb::mdat_start(s);
            EXPECT_TRUE(std::equal(in.begin() + static_cast<std::ptrdiff_t>(image),
                                   in.begin() + static_cast<std::ptrdiff_t>(image + image_size),
                                   copy.begin() + static_cast<std::ptrdiff_t>(image)));
            // The lower levels may leave other kinds of metadata, such as XMP, in place. The
            // checks from here on hold for private alone.
            if (level != level_private) continue;
            EXPECT_FALSE(outside_kept_structure(listed)) << listed;
            // Searches the raw bytes, because exiftool and the audit see only what is still
            // linked. Data that was merely cut off from the structure would show up here.
            for (const char* left : {"Gotham", "48.8", "Phone", "xmpmeta"})
                EXPECT_EQ(std::search(copy.begin(), copy.end(), left, left + std::strlen(left)),
                          copy.end())
                    << left;
            const pm::audit_report after = pm::audit_file(out.c_str());
            EXPECT_TRUE(after.findings.empty()) << after.findings.front().source;
            EXPECT_EQ(strip(copy, level).second, copy) << "the copy strips to itself";
        }
    }
}

TEST(HeifTools, RealPhotoWithAlphaThumbnailAndTopLevelPlacesKeepsItsPixelsAtPrivate) {
    if (!test::have("heif-enc") || !test::have("exiftool") || !test::have("convert"))
        GTEST_SKIP() << "needs heif-enc (libheif-examples), exiftool and ImageMagick";
    test::temp_dir dir;
    const std::string png = dir.path_of("in.png");
    // With an alpha plane (an auxiliary image the copy keeps) and a thumbnail (one it drops).
    ASSERT_TRUE(
        ok("convert -size 80x60 gradient:green-yellow -alpha set -channel A -evaluate set "
           "60% +channel 'PNG32:" +
           png + "'"));
    for (const std::string ext : {"heic", "avif"}) {
        SCOPED_TRACE(ext);
        const std::string made = dir.path_of("made." + ext);
        // -t 32 asks for the thumbnail, and -q 80 permits lossy coding, so the pixels are compared
        // with the decoded photo and not with the PNG.
        ASSERT_TRUE(ok("heif-enc -q 80 -t 32 " + std::string(ext == "avif" ? "-A " : "") + "'" +
                       png + "' -o '" + made + "'"));
        ASSERT_TRUE(
            ok("exiftool -q -overwrite_original -GPSLatitude=48.1 -GPSLatitudeRef=N "
               "-Make=Phone -XMP-dc:Title=hello '" +
               made + "'"));
        // Boxes after the image data move nothing the items point at.
        const bytes photo_bytes =
            test::concat({test::read_bytes(made), moov_with_position(),
                          hb::box("uuid", test::concat({xmp_uuid, test::from_text(gps_xmp)}))});
        const std::string photo = dir.file("photo." + ext, photo_bytes);
        const std::string listed = run("exiftool -a -G1 -ee -s '" + photo + "'");
        // Confirms that the appended moov is really read as a position, so that its absence from
        // the copy counts.
        ASSERT_NE(listed.find("[UserData]      GPSCoordinates"), std::string::npos) << listed;
        const bytes original = pixels(dir, photo);
        ASSERT_FALSE(original.empty());
        const std::string out = dir.path_of("out." + ext);
        ASSERT_EQ(exif_strip(photo.c_str(), out.c_str(), level_private), 0);
        const std::string after = run("exiftool -a -G1 -ee -s '" + out + "'");
        EXPECT_FALSE(outside_kept_structure(after)) << after;
        EXPECT_EQ(after.find("GPS"), std::string::npos) << after;
        EXPECT_EQ(after.find("Warning"), std::string::npos) << after;
        EXPECT_EQ(pixels(dir, out), original);
        EXPECT_TRUE(pm::audit_file(out.c_str()).findings.empty());
    }
}

TEST(HeifLimits, StructuresPastTheWalksLimitsAreRefusedNotReadAsEmpty) {
    test::temp_dir dir;
    // An item of more extents than any writer makes: the reads fail rather
    // than answer "no GPS", and no level writes a copy.
    hb::spec many_extents = standard();
    // One extent over the limit, and on the image item, so even the search for Exif data meets a
    // structure that it must not accept.
    many_extents.locations[0].extents.assign(pm::heif::max_extents_per_item + 1, {0, 1});
    // More top-level boxes than the walk takes, after the meta box the reads stop at.
    hb::spec many_boxes = standard();
    // ftyp, meta and mdat are already there, so the file ends up three boxes over the limit.
    for (std::uint64_t i = 0; i < pm::heif::max_top_level_boxes; ++i)
        hb::append(many_boxes.extra_top, hb::box("free", {}));
    const std::string extents = dir.file("extents.heic", hb::file(many_extents));
    const std::string boxes = dir.file("boxes.heic", hb::file(many_boxes));
    EXPECT_EQ(exif_has_gps(extents.c_str()), -1);
    EXPECT_EQ(std::string(exif_read(extents.c_str())), R"({"error":"invalid EXIF data"})");
    // The reads stop at the meta box and never get to the surplus boxes, so they can still answer.
    // A strip has to walk the whole file and refuses.
    EXPECT_EQ(exif_has_gps(boxes.c_str()), 1);
    for (int level = 0; level <= level_private; ++level) {
        SCOPED_TRACE(level);
        const std::string out = dir.path_of("out.heic");
        EXPECT_EQ(exif_strip(extents.c_str(), out.c_str(), level), -1);
        EXPECT_EQ(exif_strip(boxes.c_str(), out.c_str(), level), -1);
    }
    const pm::audit_report r = pm::audit_file(extents.c_str());
    // The audit must say that something couldn't be read, or an empty list of findings would pass
    // for a file without metadata.
    EXPECT_TRUE(r.has_unreadable());
}

TEST(HeifFile, LargeFileAtPrivateIsProvedFromTheCopyWritten) {
    // Past the size proved in memory, with boxes to make inert after the
    // image data: the proof reads them back from the output.
    hb::spec s = image_only();
    s.mdat = bytes(1536 * 1024, 0xAA);
    // The length is taken from the mdat while it holds only the image, so this has to come before
    // add_item.
    s.locations = {{1, {{0, s.mdat.size()}}}};
    add_item(s, {2, "Exif"}, hb::exif_item(camera_tiff()));
    s.extra_top =
        test::concat({moov_with_position(),
                      hb::box("uuid", test::concat({xmp_uuid, test::from_text(gps_xmp)}))});
    const bytes in = hb::file(s);
    // The in-memory strip supplies the reference, and each way of writing a file must reproduce it
    // exactly.
    const bytes expected = strip(in, level_private).second;
    ASSERT_EQ(expected.size(), in.size());
    test::temp_dir dir;
    const std::string src = dir.file("big.heic", in);
    for (const auto path :
         {pm::copy_path::measured, pm::copy_path::plain, pm::copy_path::same_layout}) {
        const std::string out = dir.path_of("out.heic");
        // Clears the result of the previous round, so each copy method creates its output afresh
        // and can't pass on an old file.
        std::remove(out.c_str());
        ASSERT_EQ(pm::strip_file(src.c_str(), out.c_str(), level_private, path), 0);
        EXPECT_EQ(test::read_bytes(out), expected);
        EXPECT_TRUE(pm::audit_file(out.c_str()).findings.empty());
    }
    const std::string same = dir.file("same.heic", in);
    // In place, the bytes read back for the proof and the source share one path, and the outcome
    // must still be the same.
    ASSERT_EQ(exif_strip(same.c_str(), same.c_str(), level_private), 0);
    EXPECT_EQ(test::read_bytes(same), expected);
}

TEST(HeifStrip, PrivateKeepsTheDataOfEveryImageThePrimaryNeeds) {
    // A grid whose data holds its tile's (extents that overlap), a tile
    // outside it, and bytes no item uses.
    hb::spec s;
    s.items = {{1, "grid"}, {2, "hvc1"}, {3, "hvc1"}, {4, "hvc1"}};
    s.mdat = bytes(64, 0xAA);
    // In the mdat the grid has bytes 0 to 15 with tile 2 inside at 4 to 7. Tile 3 is at 40 to 47
    // and item 4 at 20 to 27. Images may share bytes, unlike the Exif item, whose overlap with an
    // image is refused below private.
    s.locations = {{1, {{0, 16}}}, {2, {{4, 4}}}, {3, {{40, 8}}}, {4, {{20, 8}}}};
    s.extra_meta = hb::iref("dimg", {{1, 2}, {1, 3}});  // item 4 renders nothing
    const bytes in = hb::file(s);
    const auto [result, out] = strip(in, level_private);
    ASSERT_EQ(result, 0);
    const auto at = static_cast<std::ptrdiff_t>(hb::mdat_start(s));
    // Compares a half-open range of the mdat payload between input and copy.
    const auto kept = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
        return std::equal(in.begin() + at + from, in.begin() + at + to, out.begin() + at + from);
    };
    EXPECT_TRUE(kept(0, 16));
    EXPECT_TRUE(kept(40, 48));
    // Bytes 16 to 39 contain item 4 and unused filler. Both are zeroed, because the primary image
    // reaches neither of them.
    EXPECT_TRUE(all_zero(pm::view_of(out).sub(static_cast<std::uint64_t>(at) + 16, 24)));
    // The last 16 bytes, 48 to 63, belong to no item. They go as well, so data that nothing refers
    // to can't survive at private.
    EXPECT_TRUE(all_zero(pm::view_of(out).sub(static_cast<std::uint64_t>(at) + 48, 16)));
}
