// The strippers: the JPEG marker walk and its three levels, the clearing and
// rewriting of IFD0 inside an EXIF segment, the PNG chunk walk, and the file
// behaviour of exif_strip (new files, in-place replacement, failed writes).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../fuzz/whole.h"
#include "jpeg/segments.h"
#include "photometa.h"
#include "support.h"

namespace {

namespace pm = photometa;
using test::bytes;

// ---- helpers ------------------------------------------------------------------

struct strip_result {
    // The status the strip returned, 0 or -1. It is kept beside the bytes because a failing strip
    // can already have written a partial copy, and the tests compare both.
    int rc;
    bytes out;
};

// Runs the in-memory JPEG strip. The sink is flushed before `out` is copied into the result, so
// bytes it may still hold back are not missed, and the flush is checked apart from `rc` so that a
// sink failure is not mistaken for a verdict on the input.
strip_result strip_jpeg(const bytes& in, int level) {
    bytes out;
    pm::output_sink sink = pm::memory_sink(out);
    const int rc = pm::jpeg_strip(pm::view_of(in), sink, level);
    EXPECT_TRUE(pm::sink_flush(sink));
    return {rc, out};
}

// The PNG counterpart of strip_jpeg, with the same order: strip, flush, then copy the bytes out.
strip_result strip_png(const bytes& in, int level) {
    bytes out;
    pm::output_sink sink = pm::memory_sink(out);
    const int rc = pm::png_strip(pm::view_of(in), sink, level);
    EXPECT_TRUE(pm::sink_flush(sink));
    return {rc, out};
}

// Overwrites two bytes in the given byte order: 0x1234 becomes 12 34 when `be` is set and 34 12
// when it is not. `at` throws on a wrong offset, so a miscounted fixture fails instead of writing
// elsewhere.
void put16_at(bytes& b, std::size_t off, std::uint16_t v, bool be) {
    b.at(off + (be ? 0 : 1)) = static_cast<std::uint8_t>(v >> 8);
    b.at(off + (be ? 1 : 0)) = static_cast<std::uint8_t>(v);
}

// The four-byte form of put16_at. For byte 0 the shift is 24 in big-endian and 0 in little-endian
// order, so 0x0A0B0C0D is stored as 0A 0B 0C 0D or as 0D 0C 0B 0A.
void put32_at(bytes& b, std::size_t off, std::uint32_t v, bool be) {
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t shift = be ? 24 - 8 * i : 8 * i;
        b.at(off + i) = static_cast<std::uint8_t>(v >> shift);
    }
}

// Reads back what put16_at writes, again with bounds-checked access.
std::uint16_t get16_at(const bytes& b, std::size_t off, bool be) {
    return static_cast<std::uint16_t>(be ? (b.at(off) << 8) | b.at(off + 1)
                                         : (b.at(off + 1) << 8) | b.at(off));
}

std::uint32_t get32_at(const bytes& b, std::size_t off, bool be) {
    std::uint32_t v = 0;
    // Takes the most significant byte first: index 0, 1, 2, 3 in big-endian order and 3, 2, 1, 0
    // in little-endian order, so one shifting loop serves both.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | b.at(off + (be ? i : 3 - i));
    return v;
}

bytes filled(std::size_t n, std::uint8_t value) {
    // The parentheses select the count-and-value constructor; a braced list would be taken as the
    // bytes themselves.
    return bytes(n, value);
}

// The four-byte link after directory `dir`'s table, as the builder placed it.
std::size_t link_offset(const test::tiff& t, const test::tiff_layout& l, std::size_t dir) {
    // A directory is a two-byte count, twelve bytes per entry and the link. With IFD0 at 8 and
    // seven entries the link lies at 8 + 2 + 84 = 94.
    return l.dir_offset.at(dir) + 2 + 12 * t.dirs.at(dir).size();
}

// A half-open stretch of TIFF data, from `offset` up to but not including `offset + size`. Both
// are 64 bits wide so that sums of 32-bit TIFF offsets and sizes do not wrap; the end may lie past
// the data, since stripped_tiff clips it.
struct range {
    std::uint64_t offset;
    std::uint64_t size;
};

// `tiff` as a level-1 or level-2 strip must leave it, spelt out independently
// of the library: the `cleared` ranges zeroed (clipped to the data), then
// IFD0's table holding only the original entries at `kept`, in their order,
// followed by the bytes that followed the old table (its link, as far as the
// data holds it, as it stands after the clearing), then zeros to the end of
// the old table and link.
bytes stripped_tiff(bytes tiff, const std::vector<range>& cleared, const std::vector<int>& kept) {
    // Both bytes must be 'M' for big-endian; anything else counts as little-endian, which is also
    // what the case with the mark "XY" expects of the library.
    const bool be = tiff.at(0) == 'M' && tiff.at(1) == 'M';
    // The kept entries are copied from this untouched data, while the link is taken from the
    // cleared data. Mixing the two up would lose entries that a cleared range covers, or bring
    // back a link that should be zero.
    const bytes original = tiff;
    for (const range& r : cleared) {
        // Clipping the end is enough: a range that starts past the data gives an end below its
        // start, and the loop does not run.
        const std::uint64_t end = std::min<std::uint64_t>(r.offset + r.size, tiff.size());
        for (std::uint64_t i = r.offset; i < end; ++i) tiff[i] = 0;
    }
    const std::size_t ifd0 = get32_at(original, 4, be);
    const std::size_t count = get16_at(original, ifd0, be);
    const std::size_t old_end = ifd0 + 2 + 12 * count;
    // The four link bytes may be cut off by the end of the data, so the rewritten stretch stops
    // there and the length never changes.
    const std::size_t extent_end = std::min(old_end + 4, tiff.size());

    // The new table is built aside, starting with its count, and is copied in only when complete,
    // because its source and its destination overlap.
    bytes table(2);
    put16_at(table, 0, static_cast<std::uint16_t>(kept.size()), be);
    for (const int k : kept) {
        const auto entry = original.begin() +
                           static_cast<std::ptrdiff_t>(ifd0 + 2 + 12 * static_cast<std::size_t>(k));
        // The twelve bytes go over as they are, so value offsets inside a kept entry still point
        // at the same place; only the table shrinks, the values do not move.
        table.insert(table.end(), entry, entry + 12);
    }
    // The link goes directly behind the last kept entry, where a reader that trusts the new count
    // looks for it.
    table.insert(table.end(), tiff.begin() + static_cast<std::ptrdiff_t>(old_end),
                 tiff.begin() + static_cast<std::ptrdiff_t>(extent_end));
    // Pads to the old extent. With IFD0 at 8, two entries and one kept, the old table and link run
    // from 8 to 38, which is 30 bytes; the new count, entry and link take 18, so 12 zeros follow.
    table.resize(extent_end - ifd0, 0);
    // This comes after the clearing, so a cleared range that overlaps the table cannot damage the
    // kept entries.
    std::copy(table.begin(), table.end(), tiff.begin() + static_cast<std::ptrdiff_t>(ifd0));
    return tiff;
}

// A GPS test value entry with its value field forced to `value_field`.
test::entry gps_raw(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                    std::uint32_t value_field) {
    // Because the value field is forced, type and count can claim far more bytes than the data
    // holds, or an offset outside it.
    return {tag, type, count, {}, -1, value_field};
}

// Tag numbers of the GPS directory in the EXIF standard. A latitude or longitude is three
// rationals, 24 bytes, and an altitude one rational, 8 bytes; these sizes recur in the cleared
// ranges of the cases.
constexpr std::uint16_t gps_version = 0x0000;
constexpr std::uint16_t gps_lat_ref = 0x0001;
constexpr std::uint16_t gps_lat = 0x0002;
constexpr std::uint16_t gps_lon_ref = 0x0003;
constexpr std::uint16_t gps_lon = 0x0004;
constexpr std::uint16_t gps_alt_ref = 0x0005;
constexpr std::uint16_t gps_alt = 0x0006;

// A camera's EXIF data. IFD0: Make, Model, Orientation, Software, DateTime,
// Exif pointer, GPS pointer; Exif: the pixel size; GPS: version, position
// and altitude. The IFD0 and GPS links are made non-zero so that their
// moves and clearing show.
struct camera_tiff {
    // Kept along with the layout because link_offset needs the number of entries in a directory,
    // which the laid-out bytes alone do not give it.
    test::tiff description;
    test::tiff_layout layout;
    static constexpr std::size_t exif_dir = 1;
    // Directory numbers follow the order of the pointer() calls in camera(): Exif is added first
    // and GPS second. Swapping those calls would make this constant name the wrong directory.
    static constexpr std::size_t gps_dir = 2;
};

camera_tiff camera(bool be) {
    camera_tiff c;
    // A reference into the result, so that what is built here is also what camera_stripped and
    // link_offset see later.
    test::tiff& t = c.description;
    t.big_endian = be;
    // The order of the calls fixes the entry numbers that camera_stripped uses: Make 0, Model 1,
    // Orientation 2, Software 3, DateTime 4, Exif pointer 5, GPS pointer 6. An entry put in
    // between shifts them and needs changes there.
    t.ascii(pm::tag_make, "Canon")
        .ascii(pm::tag_model, "EOS 5D Mark IV")
        .short_value(pm::tag_orientation, 6)
        .ascii(pm::tag_software, "Firmware 1.0.4")
        .ascii(pm::tag_datetime, "2024:05:01 10:20:30");
    // pointer() adds the pointer entry to IFD0 and returns the number of the new directory, which
    // the later calls pass to put their entries there.
    const int exif = t.pointer(pm::tag_exif_ifd);
    const int gps = t.pointer(pm::tag_gps_ifd);
    t.long_value(pm::tag_pixel_x, 640, exif).long_value(pm::tag_pixel_y, 480, exif);
    // The GPS entries are numbered from the version, 0, to the altitude, 6. The position is 35 +
    // 40/60 + 30/3600 = 35.675 north and 139 + 45/60 = 139.75 east, the figures the JSON strings
    // further down expect.
    t.raw(gps_version, pm::type_byte, 4, 0x02030000, gps)
        .ascii(gps_lat_ref, "N", gps)
        .rationals(gps_lat, {{35, 1}, {40, 1}, {300, 10}}, gps)
        .ascii(gps_lon_ref, "E", gps)
        .rationals(gps_lon, {{139, 1}, {45, 1}, {0, 1}}, gps);
    // A reference of 1 means below sea level, so the altitude 617/5 is read as -123.4.
    t.dirs.at(static_cast<std::size_t>(gps))
        .push_back({gps_alt_ref, pm::type_byte, 1, {1}, -1, {}});
    t.rationals(gps_alt, {{617, 5}}, gps);
    c.layout = test::layout(t);
    // The links are patched into the finished bytes, so this has to follow layout(); their places
    // are known only then.
    put32_at(c.layout.data, link_offset(t, c.layout, 0), 0x0A0B0C0D, be);
    put32_at(c.layout.data, link_offset(t, c.layout, camera_tiff::gps_dir), 0x01020304, be);
    return c;
}

// The camera's TIFF data after a strip at `level` (1 or 2).
bytes camera_stripped(bool be, int level) {
    // Built on stripped_tiff, so the expectation does not come from the library under test. The
    // ranges name what is zeroed and the last argument names the IFD0 entries that survive.
    const camera_tiff c = camera(be);
    const auto& gps_values = c.layout.data_offset.at(camera_tiff::gps_dir);
    const auto& ifd0_values = c.layout.data_offset.at(0);
    // The whole GPS directory goes: 2 bytes of count, 84 of entries and 4 of link. Version and
    // reference letters sit inside their entries and go with it; only latitude, longitude and
    // altitude have bytes elsewhere.
    std::vector<range> cleared{{c.layout.dir_offset.at(camera_tiff::gps_dir), 2 + 12 * 7 + 4},
                               {gps_values.at(2), 24},
                               {gps_values.at(4), 24},
                               {gps_values.at(6), 8}};
    // Only entry 6, the GPS pointer, leaves the table at level 1.
    if (level == 1) return stripped_tiff(c.layout.data, cleared, {0, 1, 2, 3, 4, 5});
    // The sizes count the closing NUL of each text, so "Canon" takes 6 bytes.
    cleared.push_back({ifd0_values.at(0), 6});   // "Canon"
    cleared.push_back({ifd0_values.at(1), 15});  // "EOS 5D Mark IV"
    cleared.push_back({ifd0_values.at(3), 15});  // "Firmware 1.0.4"
    // Left are Orientation, DateTime and the Exif pointer; Make, Model, Software and the GPS
    // pointer are gone.
    return stripped_tiff(c.layout.data, cleared, {2, 4, 5});
}

// A neighbour that must come through unchanged at each level, which shows that the walk copies
// other segments whole and picks up again in the right place.
const bytes app0 = test::segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0});
// XMP has the same marker as EXIF, 0xE1, so only the identifier tells them apart. The length 33 is
// given because the text holds a NUL, where a plain C string would end: 28 characters, the NUL,
// then 4.
const bytes xmp =
    test::segment(0xE1, test::from_text(std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33)));
const bytes comment = test::segment(0xFE, test::from_text("made by hand"));

bytes camera_segment(bool be) {
    return test::exif_segment(camera(be).layout.data);
}

// An EXIF segment as the strip at `level` must write it: nothing at level 0.
bytes camera_segment_after(bool be, int level) {
    return level == pm::strip_all ? bytes{} : test::exif_segment(camera_stripped(be, level));
}

// `n` must not be larger than the size, as the subtraction is unsigned. Used to cut a segment or
// chunk one byte short of its stated length.
bytes without_last(bytes b, std::size_t n = 1) {
    b.resize(b.size() - n);
    return b;
}

// Used in test names as well as in traces; googletest accepts only letters, digits and underscores
// in names, hence no space or dash.
std::string level_name(int level) {
    return "level" + std::to_string(level);
}

// ---- JPEG marker walk -----------------------------------------------------------

struct jpeg_case {
    // Becomes the test's name through the instantiation below, so it has to be unique and made of
    // letters, digits and underscores.
    std::string name;
    bytes input;
    int level;
    int rc;
    // Compared after failures too: with `rc` -1 it holds what was written before the segment that
    // failed.
    bytes expected;
};

// Builds the whole list once per level. Where the levels differ, the expectation usually goes
// through camera_segment_after, which gives no bytes at level 0, so the segment simply vanishes
// from the joined bytes.
std::vector<jpeg_case> jpeg_cases() {
    std::vector<jpeg_case> cases;
    for (const int level : {0, 1, 2}) {
        const std::string at = "_" + level_name(level);
        // Adds the level to the name, which keeps the three versions of a case apart. It captures
        // the loop's variables by reference and is used only within the same turn of the loop.
        const auto add = [&](const std::string& name, bytes in, int rc, bytes expected) {
            cases.push_back({name + at, std::move(in), level, rc, std::move(expected)});
        };
        add("one_exif_segment", test::jpeg({app0, camera_segment(false), comment}), 0,
            test::jpeg({app0, camera_segment_after(false, level), comment}));
        add("one_exif_segment_mm", test::jpeg({camera_segment(true)}), 0,
            test::jpeg({camera_segment_after(true, level)}));
        // Two EXIF segments of different byte order with other segments between them: the walk
        // must not stop at the first one, and each has to be read by its own mark.
        add("two_exif_segments",
            test::jpeg({camera_segment(false), app0, xmp, camera_segment(true)}), 0,
            test::jpeg({camera_segment_after(false, level), app0, xmp,
                        camera_segment_after(true, level)}));
        // After a scan, up to the end of the image, an EXIF segment is treated
        // as one before it (readers take it); the scans are copied as they are.
        {
            // Puts the same stream around any EXIF bytes, so that input and expectation differ in
            // nothing else. The two loose bytes behind the segment stay at each level; only what
            // precedes a removed segment leaves with it.
            const auto with = [&](const bytes& exif) {
                return test::concat({test::soi,
                                     app0,
                                     test::scan_and_image(),
                                     exif,
                                     {0x9A, 0xBC},
                                     test::scan_and_image(),
                                     test::eoi});
            };
            add("exif_after_sos_treated", with(camera_segment(false)), 0,
                with(level == 0 ? bytes{} : camera_segment_after(false, level)));
        }
        // An EXIF segment too short for a TIFF header is written back whole.
        for (std::size_t length = 8; length <= 15; ++length) {
            // A segment's length field counts its own 2 bytes and the 6-byte identifier, so
            // lengths 8 to 15 leave 0 to 7 bytes of TIFF data, and a TIFF header needs 8.
            const bytes whole = camera(false).layout.data;
            const bytes tiff(whole.begin(),
                             whole.begin() + static_cast<std::ptrdiff_t>(length - 8));
            const bytes seg = test::exif_segment(tiff);
            // Level 0 still drops the segment: the identifier alone makes it EXIF, readable or
            // not.
            add("exif_length_" + std::to_string(length), test::jpeg({app0, seg}), 0,
                test::jpeg({app0, level == 0 ? bytes{} : seg}));
        }
        // L = 7 cannot hold the identifier's two NULs: not an EXIF segment.
        {
            // The explicit size 5 keeps the NUL in the text; with the 2 bytes of the length field
            // that gives 7.
            const bytes in =
                test::jpeg({test::segment(0xE1, test::from_text(std::string("Exif\0", 5)))});
            add("app1_length_7_kept", in, 0, in);
        }
        {
            // Even where the byte after it would complete the identifier: that
            // byte is junk, passed over, and the walk goes on behind it.
            const bytes short_app1 = test::segment(0xE1, test::from_text(std::string("Exif\0", 5)));
            const bytes in =
                test::concat({test::soi, short_app1, {0x00}, camera_segment(false), test::eoi});
            // At level 0 the loose byte leaves with the EXIF segment behind it, while the short
            // APP1 segment stays at each level.
            add("app1_length_7_then_nul_kept", in, 0,
                test::concat({test::soi, short_app1, level == 0 ? bytes{} : bytes{0x00},
                              camera_segment_after(false, level), test::eoi}));
        }
        {
            // The identifier counts only under marker 0xE1. Here complete EXIF data sits in an
            // APP0 segment, and even level 0 leaves it in place.
            const bytes in = test::jpeg(
                {test::segment(0xE0, test::concat({test::from_text(std::string("Exif\0\0", 6)),
                                                   camera(false).layout.data}))});
            add("exif_identifier_in_app0_kept", in, 0, in);
        }
        {
            // The sixth identifier byte is here the first 'I' of the TIFF mark, so the TIFF data
            // starts one byte late. Its IFD0 offset is then read from 0, 0, 0 and the entry count
            // 7, giving 0x07000000, far outside the segment.
            const bytes in = test::jpeg(
                {test::segment(0xE1, test::concat({test::from_text(std::string("Exif\0", 5)),
                                                   camera(false).layout.data}))});
            // "Exif\0" and one more byte: an EXIF segment, whose TIFF data (one
            // byte on) cannot be read, so only level 0 changes it.
            add("identifier_with_one_nul", in, 0, level == 0 ? test::jpeg({}) : in);
        }
        // Without a scan before it, the end marker ends the copy, even though the bytes behind it
        // finish with another 0xFF 0xD9.
        add("bytes_after_eoi_dropped",
            test::concat(
                {test::soi, app0, camera_segment(false), test::eoi, {0x01, 0x02, 0xFF, 0xD9}}),
            0, test::concat({test::soi, app0, camera_segment_after(false, level), test::eoi}));
        {
            // The counterpart to the case above: once a scan has come, bytes behind the end marker
            // are copied, down to the lone 0xFF at the end.
            const bytes in = test::concat(
                {test::soi, app0, test::scan_and_image(), test::eoi, {0x01, 0x02, 0xFF}});
            add("bytes_after_sos_kept", in, 0, in);
        }
        // Input that ends right behind a whole segment is a success, and no end marker is added to
        // the copy.
        add("missing_eoi", test::concat({test::soi, app0, camera_segment(false)}), 0,
            test::concat({test::soi, app0, camera_segment_after(false, level)}));
        // These markers carry no length. Were 0xFF 0x30 taken to have one, the next two bytes
        // would give 0xFFFF, 65535, which runs past the end, and the strip would fail instead of
        // reaching the EXIF segment.
        add("parameterless_markers",
            test::concat(
                {test::soi, {0xFF, 0x30, 0xFF, 0xFF, 0xD8}, camera_segment(false), test::eoi}),
            0,
            test::concat({test::soi,
                          {0xFF, 0x30, 0xFF, 0xFF, 0xD8},
                          camera_segment_after(false, level),
                          test::eoi}));
        // The same for 0x00, 0x01 and the restart markers 0xD0 and 0xD7. A length read behind 0xFF
        // 0x00 would be 0xFF01, 65281, again past the end.
        add("standalone_markers",
            test::concat({test::soi,
                          {0xFF, 0x00, 0xFF, 0x01, 0xFF, 0xD0, 0xFF, 0xD7},
                          camera_segment(false),
                          test::eoi}),
            0,
            test::concat({test::soi,
                          {0xFF, 0x00, 0xFF, 0x01, 0xFF, 0xD0, 0xFF, 0xD7},
                          camera_segment_after(false, level),
                          test::eoi}));
        // Stray bytes where a marker belongs are passed over and copied; the
        // walk goes on at the next 0xFF. Before a removed EXIF segment they
        // leave with it, so the copy is read as the input was.
        add("stray_byte_passed_over",
            test::concat({test::soi, camera_segment(false), {0x12}, camera_segment(true)}), 0,
            test::concat({test::soi, camera_segment_after(false, level),
                          level == 0 ? bytes{} : bytes{0x12}, camera_segment_after(true, level)}));
        add("stray_byte_before_the_last_segment",
            test::concat({test::soi, app0, {0x12}, camera_segment(false)}), 0,
            test::concat({test::soi, app0, level == 0 ? bytes{} : bytes{0x12},
                          camera_segment_after(false, level)}));
        // Where level 0 leaves junk right after the signature, the junk goes too.
        const bytes stray = level == 0 ? bytes{} : bytes{0x12};
        add("stray_byte_before_a_kept_segment",
            test::concat({test::soi, camera_segment(false), {0x12}, app0, test::eoi}), 0,
            test::concat({test::soi, camera_segment_after(false, level), stray, app0, test::eoi}));
        // No 0xFF follows, so there is no further marker to find and the rest is copied as it
        // stands. At level 0 the removed segment leaves this junk right behind the signature,
        // where it is dropped.
        add("junk_without_a_marker_copied",
            test::concat({test::soi, camera_segment(false), {0x12, 0x00, 0x34}}), 0,
            test::concat({test::soi, camera_segment_after(false, level),
                          level == 0 ? bytes{} : bytes{0x12, 0x00, 0x34}}));
        // A marker takes two bytes. With a single byte left the walk ends with success and leaves
        // that byte out, whether it is 0xFF or, as in the next case, something else.
        add("single_last_byte_dropped", test::concat({test::soi, app0, {0xFF}}), 0,
            test::concat({test::soi, app0}));
        add("single_last_stray_byte_dropped", test::concat({test::soi, app0, {0x12}}), 0,
            test::concat({test::soi, app0}));
        // The two signature bytes alone are a valid input with a valid copy;
        // StripJpeg.TooShortInputFails covers anything shorter.
        add("signature_only", test::soi, 0, test::soi);
        add("signature_and_one_byte", {0xFF, 0xD8, 0xFF}, 0, test::soi);
        // Failures leave what was written before the failing segment.
        add("segment_one_byte_past_end",
            test::concat({test::soi, camera_segment(false), without_last(app0)}), -1,
            test::concat({test::soi, camera_segment_after(false, level)}));
        // The length is checked against the input before any of the segment is written, so the
        // copy ends at app0. This holds at level 0 too, although the segment would have been left
        // out anyway.
        add("exif_segment_one_byte_past_end",
            test::concat({test::soi, app0, without_last(camera_segment(false))}), -1,
            test::concat({test::soi, app0}));
        // Three of a segment's four header bytes are there, so the length cannot be read and the
        // strip fails.
        add("segment_header_cut", test::concat({test::soi, app0, {0xFF, 0xE1, 0x00}}), -1,
            test::concat({test::soi, app0}));
        // The length field counts itself, so 2 is the smallest value that makes sense: 1 fails
        // here, and 2 in the next case is an empty segment that is copied.
        add("segment_length_1",
            test::concat({test::soi, app0, {0xFF, 0xE0, 0x00, 0x01}, test::eoi}), -1,
            test::concat({test::soi, app0}));
        add("segment_length_2", test::concat({test::soi, {0xFF, 0xE0, 0x00, 0x02}, test::eoi}), 0,
            test::concat({test::soi, {0xFF, 0xE0, 0x00, 0x02}, test::eoi}));
        // Fill bytes before a marker are copied; the marker is the last 0xFF.
        // ... and leave with the EXIF segment they precede, as junk does.
        add("fill_bytes_before_a_segment",
            test::concat({test::soi, {0xFF, 0xFF}, camera_segment(false), test::eoi}), 0,
            test::concat({test::soi, level == 0 ? bytes{} : bytes{0xFF, 0xFF},
                          camera_segment_after(false, level), test::eoi}));
        // The junk and fill in front leave with the removed segment, but 0x34 behind it stays: it
        // follows app0 in the copy, not the signature, so the rule for junk after the signature
        // does not apply.
        add("fill_before_exif_then_junk",
            test::concat({test::soi, app0, {0x12, 0xFF}, camera_segment(false), {0x34}, test::eoi}),
            0,
            test::concat({test::soi,
                          app0,
                          level == 0 ? bytes{} : bytes{0x12, 0xFF},
                          camera_segment_after(false, level),
                          {0x34},
                          test::eoi}));
        // The marker is found behind the extra 0xFF, which is kept, and the trailing 0x01 is
        // dropped as any byte behind the end marker is when there was no scan.
        add("fill_byte_before_eoi", {0xFF, 0xD8, 0xFF, 0xFF, 0xD9, 0x01}, 0,
            {0xFF, 0xD8, 0xFF, 0xFF, 0xD9});
        // Junk or fill running to the end holds no marker: the rest is copied.
        add("fill_to_the_end", {0xFF, 0xD8, 0xFF, 0xFF, 0xFF}, 0, {0xFF, 0xD8, 0xFF, 0xFF, 0xFF});
        // Junk right after the signature goes at every level (exiftool would
        // read the file as TIFF-like data from a TIFF header in it); fill stays.
        add("junk_then_lone_ff_at_the_end", {0xFF, 0xD8, 0x41, 0x00, 0xFF}, 0, {0xFF, 0xD8});
        // Both rules at work before a failure: the 0x00 behind the signature is dropped, the two
        // fill bytes are written, and then the cut segment gives -1.
        add("junk_then_fill_then_segment_cut",
            test::concat({test::soi, {0x00, 0xFF, 0xFF}, without_last(app0)}), -1,
            test::concat({test::soi, {0xFF, 0xFF}}));
    }
    return cases;
}

// googletest finds this by argument lookup, so it must stay in the namespace of jpeg_case. Without
// it a failure would print the raw bytes of the struct.
void PrintTo(const jpeg_case& c, std::ostream* os) {
    *os << c.name;
}

class JpegStrip : public testing::TestWithParam<jpeg_case> {};

// Checks status and output separately, so a failing case shows whether the verdict, the bytes or
// both are off.
TEST_P(JpegStrip, WritesTheExpectedCopy) {
    const jpeg_case& c = GetParam();
    const strip_result r = strip_jpeg(c.input, c.level);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.out, c.expected);
}

// Takes the test name from the case instead of an index, so a single case at a single level can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Strip, JpegStrip, testing::ValuesIn(jpeg_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// Each stripper says what happened by name; the file strip turns every
// status but `done` into -1.
TEST(StripStatus, NamesWhatHappened) {
    using st = pm::strip_status;
    // The length field claims 0x40, 64 bytes, but only one byte of payload follows.
    const bytes cut_segment = test::concat({test::soi, {0xFF, 0xE1, 0x00, 0x40, 'E'}});
    const bytes whole = test::jpeg({});
    struct status_case {
        const char* what;
        st got;
        st expected;
    };
    std::uint64_t needed = 0;
    bytes out;
    // The calls in the table below share this sink and write one after another into `out`; only
    // the statuses are compared, not the bytes.
    pm::output_sink sink = pm::memory_sink(out);
    // One byte in view while the call is told the full size: the answer must be that more has to
    // be loaded, not that the data is malformed.
    const pm::byte_view head{whole.data(), 1};
    // The strippers run while this array is initialised, in the order written, as a braced list is
    // evaluated from left to right.
    const status_case cases[] = {
        {"a whole JPEG", pm::jpeg_strip(pm::view_of(whole), whole.size(), sink, 1, needed),
         st::done},
        {"a segment cut by the end",
         pm::jpeg_strip(pm::view_of(cut_segment), cut_segment.size(), sink, 1, needed),
         st::malformed},
        {"one byte of the head loaded", pm::jpeg_strip(head, whole.size(), sink, 1, needed),
         st::needs_more},
        {"a PNG without its signature",
         pm::png_strip(pm::view_of(test::soi), test::soi.size(), -1, sink, 0), st::malformed},
        {"a WebP strip at no such level",
         pm::webp_strip(pm::view_of(whole), whole.size(), -1, sink, 4), st::bad_level},
        {"level private on bytes of no format", pm::private_strip(pm::view_of(test::eoi), sink),
         st::malformed},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// Fewer than the two signature bytes can never be a JPEG, so each level reports failure.
TEST(StripJpeg, TooShortInputFails) {
    for (const int level : {0, 1, 2}) {
        EXPECT_EQ(strip_jpeg({}, level).rc, -1);
        EXPECT_EQ(strip_jpeg({0xFF}, level).rc, -1);
    }
}

// Levels 1 and 2 clear and rewrite inside the segment, so its length field stays true and nothing
// behind it moves.
TEST(StripJpeg, LevelOneKeepsTheLength) {
    const bytes in = test::jpeg({app0, camera_segment(false), camera_segment(true)});
    EXPECT_EQ(strip_jpeg(in, 1).out.size(), in.size());
    EXPECT_EQ(strip_jpeg(in, 2).out.size(), in.size());
}

// ---- clearing and rewriting inside an EXIF segment -------------------------------

struct blank_case {
    std::string name;
    int level;
    // The bare TIFF data. The test wraps it and `expected` in EXIF segments, so offsets in the
    // cases count from the TIFF header and not from the start of the file.
    bytes tiff;
    bytes expected;
};

// A small TIFF with IFD0 = the given entries, the GPS pointer among them at
// `gps_index` leading to a GPS directory holding a latitude.
struct gps_tiff {
    test::tiff description;
    test::tiff_layout layout;
    // The number pointer() gave the GPS directory, used to look up its place in `layout`.
    std::size_t gps_dir;
};

// Builds an IFD0 of four entries: the three in `others` plus the GPS pointer at the wanted
// position. The table rewrite is thus tried with the gap at the front, in the middle and at the
// end.
gps_tiff with_gps_at(std::size_t gps_index, bool be) {
    gps_tiff g;
    test::tiff& t = g.description;
    t.big_endian = be;
    // The raw value fields depend on the byte order: a short fills the first two bytes of its
    // four-byte field, so 3 is written as 0x00030000 in big-endian and as 3 in little-endian
    // order.
    const std::vector<test::entry> others{
        {pm::tag_orientation, pm::type_short, 1, {}, -1, be ? 0x00030000U : 3U},
        {pm::tag_datetime,
         pm::type_ascii,
         20,
         test::concat({test::from_text("2020:01:02 03:04:05"), {0}}),
         -1,
         {}},
        {0x0213, pm::type_short, 1, {}, -1, be ? 0x00010000U : 1U}};
    for (std::size_t i = 0; i < others.size(); ++i) {
        // pointer() appends to IFD0, so calling it just before entry `i` is added puts the pointer
        // at index `i`.
        if (i == gps_index) g.gps_dir = static_cast<std::size_t>(t.pointer(pm::tag_gps_ifd));
        t.dirs[0].push_back(others[i]);
    }
    // Index 3 is past the last of the three entries and is handled here. Exactly one of the two
    // places runs for a given index, so `gps_dir` is always set once.
    if (gps_index >= others.size())
        g.gps_dir = static_cast<std::size_t>(t.pointer(pm::tag_gps_ifd));
    const int gps = static_cast<int>(g.gps_dir);
    t.ascii(gps_lat_ref, "S", gps).rationals(gps_lat, {{1, 1}, {2, 1}, {3, 1}}, gps);
    g.layout = test::layout(t);
    // A link that is not zero, so that a copy which fails to move it up differs from the
    // expectation.
    put32_at(g.layout.data, link_offset(t, g.layout, 0), 0xCAFEF00D, be);
    return g;
}

// The indices below `count` that are not in `removed`, in rising order: for 4 and {2} the result
// is 0, 1, 3. stripped_tiff relies on that order to keep the entries as they stood.
std::vector<int> all_but(std::size_t count, std::initializer_list<std::size_t> removed) {
    std::vector<int> kept;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::find(removed.begin(), removed.end(), i) == removed.end()) {
            kept.push_back(static_cast<int>(i));
        }
    }
    return kept;
}

// GPS directory `dir` of `t` with `n` entries, the values of its entry `lat`.
std::vector<range> gps_cleared(const test::tiff_layout& l, std::size_t dir, std::size_t n,
                               std::size_t lat) {
    // Covers one value outside the entries, the 24 bytes of a position. It fits only directories
    // whose other values lie within their entries, as a reference letter does.
    return {{l.dir_offset.at(dir), 2 + 12 * n + 4}, {l.data_offset.at(dir).at(lat), 24}};
}

void add_camera_cases(std::vector<blank_case>& cases) {
    for (const bool be : {false, true}) {
        const std::string order = be ? "_mm" : "_ii";
        for (const int level : {1, 2}) {
            cases.push_back({"camera" + order + "_" + level_name(level), level,
                             camera(be).layout.data, camera_stripped(be, level)});
        }
    }
}

void add_position_cases(std::vector<blank_case>& cases) {
    const char* names[] = {"gps_pointer_first", "gps_pointer_middle", "gps_pointer_last"};
    // These are the arguments of with_gps_at and also the indices left out of the expected table;
    // each belongs to the name at the same place in `names`.
    const std::size_t positions[] = {0, 2, 3};
    for (std::size_t p = 0; p < 3; ++p) {
        for (const bool be : {false, true}) {
            const gps_tiff g = with_gps_at(positions[p], be);
            const std::size_t gps_entries = 2;
            // The fixture has no make, model or software, so both levels must give the same bytes.
            for (const int level : {1, 2}) {
                cases.push_back(
                    {std::string(names[p]) + (be ? "_mm_" : "_ii_") + level_name(level), level,
                     g.layout.data,
                     stripped_tiff(g.layout.data, gps_cleared(g.layout, g.gps_dir, gps_entries, 1),
                                   all_but(4, {positions[p]}))});
            }
        }
    }
}

// The one case written out byte for byte, so that the model above is checked too.
void add_literal_case(std::vector<blank_case>& cases) {
    // clang-format off
    const bytes in{
        'I', 'I', 42, 0, 8, 0, 0, 0,                    // header
        2, 0,                                           // IFD0: 2 entries
        0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,       // Orientation 6
        0x25, 0x88, 4, 0, 1, 0, 0, 0, 38, 0, 0, 0,      // GPS pointer -> 38
        0x44, 0x33, 0x22, 0x11,                         // link
        1, 0,                                           // GPS: 1 entry
        1, 0, 2, 0, 2, 0, 0, 0, 'N', 0, 0, 0,           // GPSLatitudeRef "N"
        0, 0, 0, 0};                                    // link
    // The old link lay at 8 + 2 + 24 = 34 and the GPS directory starts at 38. With one entry left
    // the link moves to 22, and zeros fill 26 to 37, which are the 12 bytes below.
    const bytes out{
        'I', 'I', 42, 0, 8, 0, 0, 0,
        1, 0,                                           // one entry left
        0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,
        0x44, 0x33, 0x22, 0x11,                         // the link moved up
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,             // zeros to the old link's end
        0, 0,                                           // the GPS directory, cleared
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0};
    // clang-format on
    cases.push_back({"literal_level1", 1, in, out});
}

void add_gps_directory_cases(std::vector<blank_case>& cases) {
    // Values wholly or partly outside the view: only the part inside is cleared,
    // and no sum wraps into the view.
    {
        // The pointer is added first, so it is entry 0 and Orientation is entry 1, the one the
        // expectation keeps.
        test::tiff t;
        const int gps = t.pointer(pm::tag_gps_ifd);
        t.short_value(pm::tag_orientation, 1);
        // Two of the offsets are picked at the wrap: 0xFFFFFFF0 + 24 and 0xFFFFFFF8 + 16 both come
        // to 8 in 32 bits. A wrapped end would look like a range inside the data.
        t.dirs[static_cast<std::size_t>(gps)] = {
            gps_raw(gps_lat, pm::type_rational, 3, 0xFFFFFFF0),
            gps_raw(gps_lon, pm::type_rational, 3, 0), gps_raw(gps_alt, pm::type_rational, 1, 0),
            gps_raw(gps_version, pm::type_rational, 2, 0xFFFFFFF8)};
        test::tiff_layout l = test::layout(t);
        // Filler that is not zero, so that clearing too much shows. It must be added before `size`
        // is taken, because the offsets below are set relative to the final end.
        l.data.resize(l.data.size() + 16, 0xEE);
        const auto size = static_cast<std::uint32_t>(l.data.size());
        // The first entry starts behind the two-byte count, and the value field is 8 bytes into an
        // entry, hence the `+ 12 + 8` and `+ 24 + 8` for the second and third.
        const std::size_t entries = l.dir_offset[1] + 2;
        put32_at(l.data, entries + 12 + 8, size - 10, false);  // 10 of its 24 bytes inside
        put32_at(l.data, entries + 24 + 8, size, false);       // just past the end
        cases.push_back(
            {"gps_values_out_of_range", 1, l.data,
             stripped_tiff(l.data, {{l.dir_offset[1], 2 + 12 * 4 + 4}, {size - 10, 10}}, {1})});
    }
    // count x size formed without wrap: 0x20000001 rationals run to the end.
    {
        // 0x20000001 rationals of 8 bytes make 0x100000008 bytes. In 32 bits that is 8, and only 8
        // of the 40 filler bytes would be cleared.
        test::tiff t;
        const int gps = t.pointer(pm::tag_gps_ifd);
        t.short_value(pm::tag_orientation, 1);
        t.dirs[static_cast<std::size_t>(gps)].push_back(
            gps_raw(gps_lat, pm::type_rational, 0x20000001, 0));
        test::tiff_layout l = test::layout(t);
        // Taken before the data grows, so it is the offset of the first filler byte.
        const auto filler = static_cast<std::uint32_t>(l.data.size());
        put32_at(l.data, l.dir_offset[1] + 2 + 8, filler, false);
        l.data.resize(l.data.size() + 40, 0xEE);
        cases.push_back(
            {"gps_value_count_without_wrap", 1, l.data,
             stripped_tiff(l.data, {{l.dir_offset[1], 2 + 12 + 4}, {filler, 40}}, {1})});
    }
    // A value over the whole view clears everything but the header and IFD0's
    // table; IFD0's link is not protected.
    {
        test::tiff t;
        t.short_value(pm::tag_orientation, 1);
        const int gps = t.pointer(pm::tag_gps_ifd);
        t.ascii(pm::tag_datetime, "2020:01:02 03:04:05");
        // The count is left 0 here and set to the size of the data below, once that is known. With
        // offset 0 the value then covers the view from its first byte to its last.
        t.dirs[static_cast<std::size_t>(gps)].push_back(gps_raw(gps_version, pm::type_byte, 0, 0));
        t.ascii(gps_lat_ref, "N", gps);
        test::tiff_layout l = test::layout(t);
        l.data.resize(l.data.size() + 8, 0xEE);
        const auto size = static_cast<std::uint32_t>(l.data.size());
        put32_at(l.data, l.dir_offset[1] + 2 + 4, size, false);  // the count: the whole view
        put32_at(l.data, link_offset(t, l, 0), 0x01020304, false);
        // Where IFD0's three entries end: 46. The clearing starts there, so the link at 46 becomes
        // zero before it is moved up, and the DateTime text is wiped although its entry stays.
        const std::uint64_t table_end = 8 + 2 + 12 * 3;
        for (const int level : {1, 2}) {
            cases.push_back({"gps_value_over_protected_bytes_" + level_name(level), level, l.data,
                             stripped_tiff(l.data, {{table_end, size - table_end}}, {0, 2})});
        }
    }
    // The directory's own link is cleared as far as the view holds it.
    {
        test::tiff t;
        t.short_value(pm::tag_orientation, 1);
        const int gps = t.pointer(pm::tag_gps_ifd);
        t.ascii(gps_lat_ref, "N", gps);
        test::tiff_layout l = test::layout(t);
        put32_at(l.data, link_offset(t, l, 1), 0x01020304, false);
        // Leaves two of the four link bytes. The expected range still names the full 18 bytes of
        // the directory, and stripped_tiff clips it.
        l.data.resize(l.data.size() - 2);
        cases.push_back({"gps_directory_link_partly_outside", 1, l.data,
                         stripped_tiff(l.data, {{l.dir_offset[1], 2 + 12 + 4}}, {0})});
    }
    // Every entry is read as the segment came: the first value covers the
    // second entry, whose own value is cleared too.
    {
        test::tiff t;
        const int gps = t.pointer(pm::tag_gps_ifd);
        t.rationals(gps_lat, {{7, 1}, {8, 1}, {9, 1}}, gps);
        t.rationals(gps_lon, {{7, 1}, {8, 1}, {9, 1}}, gps);
        test::tiff_layout l = test::layout(t);
        const std::size_t second = l.dir_offset[1] + 2 + 12;
        // Read before the first entry is redirected, to know where the 24 bytes of the longitude
        // lie.
        const std::size_t second_value = get32_at(l.data, second + 8, false);
        // Turns the first GPS entry into a value of 12 undefined bytes lying exactly on the second
        // entry. A strip that cleared while it walked would then read the second entry as zeros
        // and leave the longitude's bytes behind.
        put16_at(l.data, l.dir_offset[1] + 2 + 2, pm::type_undefined, false);
        put32_at(l.data, l.dir_offset[1] + 2 + 4, 12, false);
        put32_at(l.data, l.dir_offset[1] + 2 + 8, static_cast<std::uint32_t>(second), false);
        cases.push_back(
            {"gps_entries_read_as_they_came", 1, l.data,
             stripped_tiff(l.data, {{l.dir_offset[1], 2 + 24 + 4}, {second_value, 24}}, {})});
    }
    // The count is read once: a value that clears it does not end the walk,
    // and the directory is cleared to its original extent.
    {
        test::tiff t;
        const int gps = t.pointer(pm::tag_gps_ifd);
        t.rationals(gps_lat, {{7, 1}, {8, 1}, {9, 1}}, gps);
        t.rationals(gps_lon, {{7, 1}, {8, 1}, {9, 1}}, gps);
        test::tiff_layout l = test::layout(t);
        // The first entry becomes a 6-byte value at the start of its own directory, covering the
        // count and the first 4 bytes of that entry. Its former 24 bytes are no longer pointed at,
        // so the expectation leaves them alone.
        put16_at(l.data, l.dir_offset[1] + 2 + 2, pm::type_byte, false);
        put32_at(l.data, l.dir_offset[1] + 2 + 4, 6, false);
        put32_at(l.data, l.dir_offset[1] + 2 + 8, l.dir_offset[1], false);
        // Makes the link non-zero; if the extent were worked out from the cleared count, these
        // bytes would remain.
        put32_at(l.data, link_offset(t, l, 1), 0x55555555, false);
        cases.push_back(
            {"gps_count_read_once", 1, l.data,
             stripped_tiff(l.data, {{l.dir_offset[1], 2 + 24 + 4}, {l.data_offset[1][1], 24}},
                           {})});
    }
    // Real files point their GPS pointer at the Exif sub-directory: a directory
    // reached in another role too stays, only the pointer goes.
    {
        test::tiff t;
        const int exif = t.pointer(pm::tag_exif_ifd);
        t.pointer_to(pm::tag_gps_ifd, exif);
        t.long_value(pm::tag_pixel_x, 640, exif).rationals(0x829A, {{1, 250}}, exif);
        const bytes d = test::build(t);
        cases.push_back({"gps_pointer_to_exif_directory", 1, d, stripped_tiff(d, {}, {0})});
    }
    {
        // Tag 0x0020 does not keep the directory from being treated as a GPS directory: it is
        // cleared to its full extent, and the value of that entry goes with it.
        test::tiff t;
        const int gps = t.pointer(pm::tag_gps_ifd);
        t.rationals(gps_lat, {{1, 1}, {2, 1}, {3, 1}}, gps).short_value(0x0020, 1, gps);
        const test::tiff_layout l = test::layout(t);
        cases.push_back(
            {"gps_directory_with_tag_0x20", 2, l.data,
             stripped_tiff(l.data, {{l.dir_offset[1], 2 + 24 + 4}, {l.data_offset[1][0], 24}},
                           {})});
    }
    {
        // Tag 0x001F has a rational outside its entry, so its 8 bytes must be cleared along with
        // the 24 of the latitude: the values of other GPS tags count too, not just the position.
        test::tiff t;
        const int gps = t.pointer(pm::tag_gps_ifd);
        t.rationals(gps_lat, {{1, 1}, {2, 1}, {3, 1}}, gps).rationals(0x001F, {{5, 1}}, gps);
        const test::tiff_layout l = test::layout(t);
        cases.push_back({"gps_directory_with_tag_0x1f", 1, l.data,
                         stripped_tiff(l.data,
                                       {{l.dir_offset[1], 2 + 24 + 4},
                                        {l.data_offset[1][0], 24},
                                        {l.data_offset[1][1], 8}},
                                       {})});
    }
    {
        // The pointer leads back to IFD0 itself. That directory has another role, so nothing is
        // cleared and only the pointer entry leaves the table.
        test::tiff t;
        t.short_value(pm::tag_orientation, 1);
        t.pointer_to(pm::tag_gps_ifd, 0);
        const bytes d = test::build(t);
        cases.push_back({"gps_pointer_to_ifd0", 1, d, stripped_tiff(d, {}, {0})});
    }
    // Directories that fail the bounds rule are not touched, even where their
    // first entry would be readable.
    {
        // Two GPS pointers, neither of which can be followed: one offset is 0xFFFFFFFF, the other
        // leads to the cut directory appended below. Both entries are still removed.
        test::tiff t;
        t.short_value(pm::tag_orientation, 1)
            .raw(pm::tag_gps_ifd, pm::type_long, 1, 0xFFFFFFFF)
            .raw(pm::tag_gps_ifd, pm::type_long, 1, 0);
        test::tiff_layout l = test::layout(t);
        const auto dir = static_cast<std::uint32_t>(l.data.size());
        const auto filler = dir + 2 + 12;
        l.data.insert(l.data.end(), {2, 0, 2, 0, 1, 0, 5, 0, 0, 0});  // 2 entries claimed
        l.data.resize(l.data.size() + 4, 0);
        put32_at(l.data, dir + 2 + 8, filler, false);
        // Two entries need 2 + 24 = 26 bytes and the directory has 25. Its first entry is whole
        // and claims 5 bytes at `filler`, so a strip that took what it could read would clear five
        // of the 0xEE bytes.
        l.data.resize(filler + 11, 0xEE);  // the second entry one byte short
        // The value field of IFD0's third entry: 8 for the header, 2 for the count, 24 for two
        // entries and 8 into the third.
        put32_at(l.data, 8 + 2 + 24 + 8, dir, false);
        cases.push_back({"gps_directory_out_of_bounds", 1, l.data, stripped_tiff(l.data, {}, {0})});
    }
    // Two pointers to one directory: the second finds it already cleared.
    {
        // IFD0 holds the pointer, Orientation and the pointer again, so entry 1 is the only one
        // left.
        test::tiff t;
        const int gps = t.pointer(pm::tag_gps_ifd);
        t.short_value(pm::tag_orientation, 1).pointer_to(pm::tag_gps_ifd, gps);
        t.rationals(gps_lat, {{1, 1}, {2, 1}, {3, 1}}, gps).ascii(gps_lat_ref, "N", gps);
        const test::tiff_layout l = test::layout(t);
        cases.push_back({"two_gps_pointers_one_directory", 1, l.data,
                         stripped_tiff(l.data, gps_cleared(l, 1, 2, 0), {1})});
    }
    {
        // Each pointer has a directory of its own, and both directories and both positions must
        // go, not only the first.
        test::tiff t;
        const int gps1 = t.pointer(pm::tag_gps_ifd);
        const int gps2 = t.pointer(pm::tag_gps_ifd);
        t.rationals(gps_lat, {{1, 1}, {2, 1}, {3, 1}}, gps1);
        t.rationals(gps_lon, {{4, 1}, {5, 1}, {6, 1}}, gps2);
        const test::tiff_layout l = test::layout(t);
        std::vector<range> cleared = gps_cleared(l, 1, 1, 0);
        const std::vector<range> second = gps_cleared(l, 2, 1, 0);
        cleared.insert(cleared.end(), second.begin(), second.end());
        cases.push_back(
            {"two_gps_pointers_two_directories", 1, l.data, stripped_tiff(l.data, cleared, {})});
    }
}

// The bytes a GPS value of each type and count occupies outside its entry.
struct type_size_case {
    std::uint16_t type;
    std::uint32_t count;
    // 0 where nothing outside the entry may be touched: the value fits into the four-byte field,
    // or the type has no known size.
    std::uint64_t cleared;
};

// The cleared size is the count times the type's size once that exceeds four bytes: two shorts
// stay in the entry, three take 6 bytes outside. Type 13 counts 4 bytes each, so 100 of them ask
// for 400 and are clipped to the 40 filler bytes.
void add_type_size_cases(std::vector<blank_case>& cases) {
    const type_size_case sizes[] = {{1, 4, 0},   {1, 5, 5},      {2, 5, 5},       {6, 5, 5},
                                    {7, 5, 5},   {3, 2, 0},      {3, 3, 6},       {8, 3, 6},
                                    {4, 1, 0},   {4, 2, 8},      {9, 2, 8},       {11, 2, 8},
                                    {5, 1, 8},   {10, 1, 8},     {12, 1, 8},      {12, 4, 32},
                                    {0, 100, 0}, {13, 100, 400}, {0xFFFF, 100, 0}};
    for (const type_size_case& s : sizes) {
        test::tiff t;
        const int gps = t.pointer(pm::tag_gps_ifd);
        t.dirs[static_cast<std::size_t>(gps)].push_back(gps_raw(gps_lat, s.type, s.count, 0));
        test::tiff_layout l = test::layout(t);
        const auto values = static_cast<std::uint32_t>(l.data.size());
        // The field is set for small values too, where it is the value itself and merely looks
        // like an offset. The filler must then stay as it is.
        put32_at(l.data, l.dir_offset[1] + 2 + 8, values, false);
        l.data.resize(l.data.size() + 40, 0xEE);
        cases.push_back(
            {"gps_value_type" + std::to_string(s.type) + "_count" + std::to_string(s.count), 1,
             l.data,
             stripped_tiff(l.data, {{l.dir_offset[1], 2 + 12 + 4}, {values, s.cleared}}, {})});
    }
}

void add_device_cases(std::vector<blank_case>& cases) {
    // The value's bytes at the offset go (its count times its type's size);
    // four bytes lie in the entry itself; parts outside the view are clipped.
    test::tiff t;
    // Entries 0 to 5 in this order; only entry 2, DateTime, is no device text. The last one has an
    // offset whose sum with its 100 bytes would wrap to 84 in 32 bits, well inside the data.
    t.raw(pm::tag_make, pm::type_ascii, 4, 0)
        .raw(pm::tag_model, pm::type_short, 6, 0)
        .ascii(pm::tag_datetime, "2020:01:02 03:04:05")
        .raw(pm::tag_software, pm::type_ascii, 8, 0)
        .raw(pm::tag_make, pm::type_undefined, 5, 0)
        .raw(pm::tag_software, pm::type_ascii, 100, 0xFFFFFFF0);
    test::tiff_layout l = test::layout(t);
    // Start of the 32 filler bytes that the patched entries point into, so `size` is `a + 32`.
    const auto a = static_cast<std::uint32_t>(l.data.size());
    l.data.resize(l.data.size() + 32, 0xEE);
    const auto size = static_cast<std::uint32_t>(l.data.size());
    // Offset of the value field of IFD0's entry `i`; for entry 1 that is 8 + 2 + 12 + 8 = 30.
    const auto entry = [](std::size_t i) { return 8 + 2 + 12 * i + 8; };
    put32_at(l.data, entry(0), a, false);         // count 4: the field is the text
    put32_at(l.data, entry(1), a + 4, false);     // 6 bytes from a + 4
    put32_at(l.data, entry(3), size - 3, false);  // 8 bytes, 3 inside
    put32_at(l.data, entry(4), a + 16, false);    // 5 bytes from a + 16
    // Model is six shorts and so takes 12 bytes, `a + 4` up to `a + 16`, where the 5 bytes of the
    // second Make follow. The first 4 filler bytes stay, because the value of entry 0 is in its
    // field and not at `a`.
    cases.push_back({"device_texts_level2", 2, l.data,
                     stripped_tiff(l.data, {{a + 4, 12}, {size - 3, 3}, {a + 16, 5}}, {2})});
    cases.push_back({"device_texts_kept_at_level1", 1, l.data, l.data});

    // The device counterpart of the GPS value that covers the whole view: a Make at offset 0 whose
    // count is patched to the full size.
    test::tiff p;
    p.raw(pm::tag_make, pm::type_ascii, 0, 0)
        .short_value(pm::tag_orientation, 1)
        .ascii(pm::tag_datetime, "2020:01:02 03:04:05");
    test::tiff_layout m = test::layout(p);
    const auto whole = static_cast<std::uint32_t>(m.data.size());
    // The count field of entry 0 is 4 bytes into the entry, at 14.
    put32_at(m.data, 8 + 2 + 4, whole, false);
    const std::uint64_t table_end = 8 + 2 + 12 * 3;
    // Header and table survive, while all from 46 on is zeroed, including the link and the text of
    // the DateTime entry that is kept.
    cases.push_back({"device_text_over_protected_bytes", 2, m.data,
                     stripped_tiff(m.data, {{table_end, whole - table_end}}, {1, 2})});
}

void add_unchanged_cases(std::vector<blank_case>& cases) {
    {
        test::tiff t;
        t.ascii(pm::tag_datetime, "2020:01:02 03:04:05").short_value(pm::tag_orientation, 1);
        const int exif = t.pointer(pm::tag_exif_ifd);
        t.long_value(pm::tag_pixel_x, 10, exif);
        const bytes d = test::build(t);
        // There is no GPS pointer and no device text here, so neither level has a reason to
        // rewrite the table, and the data must come back identical.
        for (const int level : {1, 2}) {
            cases.push_back({"nothing_chosen_" + level_name(level), level, d, d});
        }
    }
    {
        test::tiff t;
        t.ascii(pm::tag_make, "Canon").ascii(pm::tag_model, "EOS");
        const test::tiff_layout l = test::layout(t);
        cases.push_back({"level1_keeps_device_entries", 1, l.data, l.data});
    }
    {
        // Readers go by the mark alone: the number after it does not matter.
        bytes d = camera(false).layout.data;
        // Byte 2 is the low byte of the number 42 in little-endian data. The strip must do its
        // full work and leave the changed number in place.
        d[2] = 43;
        bytes expected = camera_stripped(false, 2);
        expected[2] = 43;
        cases.push_back({"magic_not_42", 2, d, expected});
    }
    {
        bytes d = camera(false).layout.data;  // "MM" mark over "II" numbers
        // Read as big-endian, the offset bytes 8, 0, 0, 0 give 0x08000000, far outside the data.
        // IFD0 cannot be read, so even level 2 leaves the segment alone.
        d[0] = 'M';
        d[1] = 'M';
        cases.push_back({"mm_mark_on_ii_data", 2, d, d});
    }
    {
        bytes d = camera(false).layout.data;
        // IFD0 is put at the last byte, where its two-byte count no longer fits.
        put32_at(d, 4, static_cast<std::uint32_t>(d.size() - 1), false);
        cases.push_back({"ifd0_out_of_bounds", 2, d, d});
    }
    {
        // A header only: IFD0's count lies outside.
        const bytes d{'I', 'I', 42, 0, 8, 0, 0, 0};
        cases.push_back({"header_only", 1, d, d});
    }
}

// IFD0 placed after other data: a clearing over the whole view leaves both
// the header and the table, and clears what lies between and after them.
void add_split_protection_case(std::vector<blank_case>& cases) {
    // The layout is the header at 0, filler from 8, IFD0 at 20 with two entries up to 46, its link
    // up to 50, then the GPS directory. The offsets written below are counted from this plan.
    bytes d{'I', 'I', 42, 0, 20, 0, 0, 0};
    d.resize(20, 0xEE);
    const std::size_t gps_dir = 20 + 2 + 24 + 4;
    // The fill also gives IFD0's link the value 0xDDDDDDDD, so its clearing shows. The data is 78
    // bytes long in the end.
    d.resize(gps_dir + 2 + 12 + 4 + 10, 0xDD);
    const auto size = static_cast<std::uint32_t>(d.size());
    put16_at(d, 20, 2, false);  // IFD0: the GPS pointer and Orientation
    put16_at(d, 22, pm::tag_gps_ifd, false);
    put16_at(d, 24, pm::type_long, false);
    put32_at(d, 26, 1, false);
    put32_at(d, 30, static_cast<std::uint32_t>(gps_dir), false);
    put16_at(d, 34, pm::tag_orientation, false);
    put16_at(d, 36, pm::type_short, false);
    put32_at(d, 38, 1, false);
    put32_at(d, 42, 8, false);
    put16_at(d, gps_dir, 1, false);  // GPS: a version of `size` bytes at 0
    put16_at(d, gps_dir + 2, gps_version, false);
    put16_at(d, gps_dir + 4, pm::type_byte, false);
    put32_at(d, gps_dir + 6, size, false);
    put32_at(d, gps_dir + 10, 0, false);
    // Two ranges, because the table at 20 to 45 lies between them: 12 bytes of filler before it
    // and 32 bytes from the link to the end.
    cases.push_back({"clearing_around_ifd0_elsewhere", 1, d,
                     stripped_tiff(d, {{8, 12}, {46, size - 46}}, {1})});
}

// The GPS pointer is followed at the 32-bit offset in its value field,
// whatever its type.
void add_pointer_type_case(std::vector<blank_case>& cases) {
    test::tiff t;
    t.big_endian = true;
    const int gps = t.pointer(pm::tag_gps_ifd);
    t.rationals(gps_lat, {{1, 1}, {2, 1}, {3, 1}}, gps);
    test::tiff_layout l = test::layout(t);
    // In big-endian order a short would be the first two bytes of the field, which are zero for an
    // offset this small. Reading the field by its type would give 0 and miss the directory.
    put16_at(l.data, 8 + 2 + 2, pm::type_short, true);
    cases.push_back({"gps_pointer_of_type_short", 1, l.data,
                     stripped_tiff(l.data, gps_cleared(l, 1, 1, 0), {})});
}

void add_header_cases(std::vector<blank_case>& cases) {
    // Any mark other than "MM" reads as "II".
    bytes in = camera(false).layout.data;
    // Only the mark changes and the numbers stay little-endian, so the full level 2 result is
    // expected with the same odd mark in front.
    in[0] = 'X';
    in[1] = 'Y';
    bytes out = camera_stripped(false, 2);
    out[0] = 'X';
    out[1] = 'Y';
    cases.push_back({"unknown_mark_read_as_ii", 2, in, out});
    // Duplicated tags are each removed.
    test::tiff t;
    // Entries 0 and 2 are both Make, each with a 6-byte text of its own, and both texts and both
    // entries have to go.
    t.ascii(pm::tag_make, "Canon").short_value(pm::tag_orientation, 1).ascii(pm::tag_make, "Nikon");
    const test::tiff_layout l = test::layout(t);
    cases.push_back(
        {"duplicate_make_entries", 2, l.data,
         stripped_tiff(l.data, {{l.data_offset[0][0], 6}, {l.data_offset[0][2], 6}}, {1})});
}

// IFD0's link partly or wholly outside the view: what lies inside moves up.
void add_link_cases(std::vector<blank_case>& cases) {
    // "Cam" with its NUL fits into the entry and the GPS offset leads nowhere, so no range is
    // cleared and only the rewriting of the table is tested.
    test::tiff t;
    t.short_value(pm::tag_orientation, 1)
        .raw(pm::tag_gps_ifd, pm::type_long, 1, 0x7FFFFFFF)
        .ascii(pm::tag_make, "Cam");
    const test::tiff_layout l = test::layout(t);  // IFD0 and its link are all there is
    for (const std::size_t inside : {0U, 2U, 3U}) {
        // The table ends at 46, so 0, 2 or 3 bytes of the link remain and the data is 46, 48 or 49
        // bytes long.
        bytes d(l.data.begin(), l.data.end() - static_cast<std::ptrdiff_t>(4 - inside));
        // Distinct values, so that bytes moved in the wrong order or to the wrong place show.
        for (std::size_t i = 0; i < inside; ++i) d[46 + i] = static_cast<std::uint8_t>(0xA0 + i);
        for (const int level : {1, 2}) {
            // With 2 bytes inside, level 1 keeps two entries and the bytes A0 A1 move from 46 to
            // 34; level 2 keeps one entry and they move to 22. Zeros follow to the old end at 48.
            cases.push_back(
                {"link_" + std::to_string(inside) + "_bytes_inside_" + level_name(level), level, d,
                 stripped_tiff(d, {}, level == 1 ? std::vector<int>{0, 2} : std::vector<int>{0})});
        }
    }
}

// Gathers the cases for one instantiation, so names must be unique across the helpers and not only
// within each.
std::vector<blank_case> blank_cases() {
    std::vector<blank_case> cases;
    add_literal_case(cases);
    add_camera_cases(cases);
    add_position_cases(cases);
    add_gps_directory_cases(cases);
    add_type_size_cases(cases);
    add_device_cases(cases);
    add_unchanged_cases(cases);
    add_header_cases(cases);
    add_link_cases(cases);
    add_split_protection_case(cases);
    add_pointer_type_case(cases);
    return cases;
}

void PrintTo(const blank_case& c, std::ostream* os) {
    *os << c.name;
}

class TiffBlanking : public testing::TestWithParam<blank_case> {};

// The segment stands behind app0 and before the end marker, so the comparison also catches damage
// to its neighbours.
TEST_P(TiffBlanking, ClearsAndRewritesByteForByte) {
    const blank_case& c = GetParam();
    // Clearing never changes the length; a mismatch here is an error in the case itself, so the
    // test stops before judging the library.
    ASSERT_EQ(c.expected.size(), c.tiff.size());
    const strip_result r = strip_jpeg(test::jpeg({app0, test::exif_segment(c.tiff)}), c.level);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, test::jpeg({app0, test::exif_segment(c.expected)}));
    // Level 0 leaves the segment out whatever it holds.
    EXPECT_EQ(strip_jpeg(test::jpeg({app0, test::exif_segment(c.tiff)}), 0).out,
              test::jpeg({app0}));
}

INSTANTIATE_TEST_SUITE_P(Strip, TiffBlanking, testing::ValuesIn(blank_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// ---- round trip through the readers ----------------------------------------------

const std::string camera_json_device = R"("make":"Canon","model":"EOS 5D Mark IV",)";
// The pieces are joined in the order the reader prints them. Those in front carry their own
// trailing comma and the software piece a leading one, so leaving a piece out still gives valid
// JSON.
const std::string camera_json_date = R"("datetime":"2024:05:01 10:20:30",)";
// The figures follow from the rationals in camera(): the altitude is 617/5 with the sign turned by
// its reference.
const std::string camera_json_gps = R"("gps_lat":35.675000,"gps_lon":139.750000,"gps_alt":-123.4,)";
const std::string camera_json_rest = R"("width":640,"height":480,"orientation":6)";
const std::string camera_json_software = R"(,"software":"Firmware 1.0.4")";

TEST(StripRoundTrip, ReadersFindNoGpsAfterwards) {
    for (const bool be : {false, true}) {
        const bytes in = test::jpeg({app0, camera_segment(be)});
        // Asserted first, since finding no GPS data later proves nothing unless the reader found
        // some in the input.
        ASSERT_EQ(pm::jpeg_has_gps(pm::view_of(in)), 1);
        // Wrapped in a std::string so that the texts are compared; two char pointers in EXPECT_EQ
        // would compare addresses.
        ASSERT_EQ(std::string(pm::read_json(pm::view_of(in))),
                  "{" + camera_json_device + camera_json_date + camera_json_gps + camera_json_rest +
                      camera_json_software + "}");

        const strip_result gps = strip_jpeg(in, 1);
        ASSERT_EQ(gps.rc, 0);
        EXPECT_EQ(pm::jpeg_has_gps(pm::view_of(gps.out)), 0);
        EXPECT_EQ(std::string(pm::read_json(pm::view_of(gps.out))),
                  "{" + camera_json_device + camera_json_date + camera_json_rest +
                      camera_json_software + "}");

        // Strips the input again, not the level 1 copy, so each level is tried on the full data.
        const strip_result device = strip_jpeg(in, 2);
        ASSERT_EQ(device.rc, 0);
        EXPECT_EQ(pm::jpeg_has_gps(pm::view_of(device.out)), 0);
        EXPECT_EQ(std::string(pm::read_json(pm::view_of(device.out))),
                  "{" + camera_json_date + camera_json_rest + "}");

        const strip_result all = strip_jpeg(in, 0);
        ASSERT_EQ(all.rc, 0);
        EXPECT_EQ(pm::jpeg_has_gps(pm::view_of(all.out)), 0);
        EXPECT_STREQ(pm::read_json(pm::view_of(all.out)), "{}");
    }
}

// IFD0 inside the TIFF header: rewriting its table would rewrite the header
// and make the data point elsewhere, so the TIFF data is cleared whole.
TEST(StripRoundTrip, Ifd0OverlappingTheHeaderIsClearedWhole) {
    // "II", 42, IFD0 at 4: its count is the offset's own low bytes (4), and
    // entry 1 (at 18) is a GPS pointer to a directory at 60.
    bytes tiff_data(80, 0);
    // With IFD0 at 4 the four entries start at 6 and end at 54, so entry 1 starts at 6 + 12 = 18.
    // The directory at 60 is zero, which makes it an empty GPS directory.
    const bytes head{'I', 'I', 42, 0, 4, 0, 0, 0};
    std::copy(head.begin(), head.end(), tiff_data.begin());
    const bytes gps_pointer{0x25, 0x88, 4, 0, 1, 0, 0, 0, 60, 0, 0, 0};
    std::copy(gps_pointer.begin(), gps_pointer.end(), tiff_data.begin() + 18);
    const bytes in = test::jpeg({test::exif_segment(tiff_data)});
    ASSERT_EQ(pm::jpeg_has_gps(pm::view_of(in)), 1);

    for (const int level : {1, 2}) {
        const strip_result out = strip_jpeg(in, level);
        ASSERT_EQ(out.rc, 0);
        // All 80 bytes are zero but still there, so the segment keeps its length.
        EXPECT_EQ(out.out, test::jpeg({test::exif_segment(bytes(80, 0))})) << level;
        EXPECT_EQ(pm::jpeg_has_gps(pm::view_of(out.out)), 0);
    }
    // Nothing to remove: the segment stays as it is.
    bytes no_gps = tiff_data;
    // Changes the tag from the GPS pointer to 0x0112, Orientation. With nothing to remove there is
    // no rewriting and hence no reason to clear, even though IFD0 still overlaps the header.
    no_gps[18] = 0x12;
    no_gps[19] = 0x01;
    const bytes kept = test::jpeg({test::exif_segment(no_gps)});
    EXPECT_EQ(strip_jpeg(kept, 1).out, kept);
}

TEST(StripRoundTrip, GpsPointerToExifDirectoryKeepsThePixelSize) {
    test::tiff t;
    t.ascii(pm::tag_model, "Phone");
    const int exif = t.pointer(pm::tag_exif_ifd);
    t.pointer_to(pm::tag_gps_ifd, exif);
    t.long_value(pm::tag_pixel_x, 4000, exif).long_value(pm::tag_pixel_y, 3000, exif);
    const bytes in = test::jpeg({test::exif_segment(test::build(t))});
    // The reader reports GPS data on the strength of the pointer, though the directory holds only
    // the pixel size. Removing the entry must therefore be enough to turn the answer to 0.
    ASSERT_EQ(pm::jpeg_has_gps(pm::view_of(in)), 1);
    for (const int level : {1, 2}) {
        const strip_result r = strip_jpeg(in, level);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(pm::jpeg_has_gps(pm::view_of(r.out)), 0);
        const std::string json = pm::read_json(pm::view_of(r.out));
        // Clearing the shared directory would lose width and height. Level 2 takes the model as
        // well.
        EXPECT_EQ(json, std::string(level == 1 ? R"({"model":"Phone",)" : "{") +
                            R"("width":4000,"height":3000})");
    }
}

// ---- PNG --------------------------------------------------------------------------

const bytes ihdr = test::chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0});
const bytes idat = test::chunk("IDAT", {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00});
const bytes iend = test::chunk("IEND", {});
// Split in two so that the NUL is not followed by a digit: "\035" would be read as one octal
// escape. The length is 4 + 10 = 14.
const bytes text = test::chunk("tEXt", test::from_text(std::string("GPS\0"
                                                                   "35.6,139.7",
                                                                   14)));

struct png_case {
    const char* name;
    bytes input;
    bytes expected;
};

// Puts the signature in front, so the cases list only chunks; loose bytes can be passed as a chunk
// too.
bytes png(std::initializer_list<bytes> chunks) {
    bytes out = test::png_signature;
    for (const bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

std::vector<png_case> png_cases() {
    // A chunk without data is 12 bytes: length, type and checksum. Only the length field is
    // overwritten below, so the data that follows is far shorter than it claims.
    bytes huge = test::chunk("IDAT", {});  // a whole chunk follows its first 12 bytes
    put32_at(huge, 0, 0xFFFFFFFF, true);
    bytes wraps = test::chunk("IDAT", {1, 2, 3, 4});  // n + 12 wraps to 1 in 32 bits
    // If the total were formed in 32 bits, the chunk would seem to be 1 byte long and to fit, and
    // the walk would go on inside it.
    put32_at(wraps, 0, 0xFFFFFFF5, true);
    // There is no status in these cases because the test expects 0 throughout: a chunk that is cut
    // or too long ends the copy quietly, where a JPEG segment like that makes the strip fail.
    return {
        {"ihdr_text_idat_iend", png({ihdr, text, idat, iend}), png({ihdr, idat, iend})},
        {"all_four_types",
         png({ihdr, test::chunk("iTXt", {1}), test::chunk("zTXt", {2, 3}), idat,
              test::chunk("eXIf", test::from_text("MM\0*")), text, iend}),
         png({ihdr, idat, iend})},
        {"empty_text_chunk", png({ihdr, test::chunk("tEXt", {}), iend}), png({ihdr, iend})},
        // The name EXIF chunks had before eXIf, which readers still take.
        {"draft_exif_chunk_removed",
         png({ihdr, test::chunk("exIf", test::from_text("MM\0*")), idat, iend}),
         png({ihdr, idat, iend})},
        {"bare_xmp_chunk_removed",
         png({ihdr, test::chunk("tXMP", test::from_text("<x/>")), idat, iend}),
         png({ihdr, idat, iend})},
        // Readers match EXIF chunk names in any letter case, text names exactly.
        {"case_changed_types",
         png({ihdr, test::chunk("TEXt", {1}), test::chunk("tEXT", {2}), test::chunk("eXIF", {3}),
              test::chunk("ItXt", {4}), iend}),
         png({ihdr, test::chunk("TEXt", {1}), test::chunk("tEXT", {2}), test::chunk("ItXt", {4}),
              iend})},
        {"signature_only", test::png_signature, test::png_signature},
        {"signature_and_11_bytes", test::concat({test::png_signature, filled(11, 0)}),
         test::png_signature},
        {"length_ffffffff", png({ihdr, text, huge, idat, iend}), png({ihdr})},
        {"length_wrapping_32_bits", png({ihdr, wraps, idat, iend}), png({ihdr})},
        {"trailing_partial_chunk_dropped", png({ihdr, idat, iend, without_last(idat)}),
         png({ihdr, idat, iend})},
        {"trailing_bytes_dropped", png({ihdr, iend, filled(11, 0x42)}), png({ihdr, iend})},
        {"cut_chunk_ends_the_copy", png({ihdr, without_last(idat)}), png({ihdr})},
        {"text_after_iend_removed", png({ihdr, idat, iend, text}), png({ihdr, idat, iend})},
        {"chunk_after_iend_removed",
         png({ihdr, idat, iend, test::chunk("abCd", {9}), test::chunk("IDAT", {7})}),
         png({ihdr, idat, iend})},
        {"no_ihdr_no_iend", png({text, idat}), png({idat})},
    };
}

void PrintTo(const png_case& c, std::ostream* os) {
    *os << c.name;
}

class PngStrip : public testing::TestWithParam<png_case> {};

// A PNG has no graded strip: metadata chunks are dropped whole, so one expectation serves each of
// the three levels.
TEST_P(PngStrip, SameCopyAtEveryLevel) {
    for (const int level : {0, 1, 2}) {
        SCOPED_TRACE(level_name(level));
        const strip_result r = strip_png(GetParam().input, level);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Strip, PngStrip, testing::ValuesIn(png_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// One byte short of the signature: the check comes before any output, so not even a partial
// signature is written.
TEST(StripPng, ShortInputFailsWithoutWriting) {
    const bytes seven(test::png_signature.begin(), test::png_signature.end() - 1);
    const strip_result r = strip_png(seven, 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(r.out.empty());
}

// ---- exif_strip on files -----------------------------------------------------------

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before tests compare them.
    // The full listing also exposes a temporary file left behind.
    std::sort(names.begin(), names.end());
    return names;
}

// These are set up in the order they stand in the file, so app0, ihdr and the others they are
// built from must be defined above.
const bytes camera_jpeg = test::jpeg({app0, camera_segment(false)});
const bytes camera_png = png({ihdr, text, idat, iend});
// Fails once the output is open: the second segment runs one byte past the end.
const bytes malformed_jpeg = test::concat({test::soi, app0, without_last(camera_segment(false))});

TEST(StripFile, InvalidLevelsTouchNothing) {
    test::temp_dir dir;
    const std::string in = dir.file("in.jpg", camera_jpeg);
    const std::string existing = dir.file("existing.jpg", {1, 2, 3});
    // The lowest int is written as a subtraction because 2147483648 does not fit an int literal.
    // Each level is tried with a new, an existing and the source path as destination, as those
    // might be opened in different ways.
    for (const int level : {-1, 4, 1000, -2147483647 - 1}) {
        EXPECT_EQ(exif_strip(in.c_str(), dir.path_of("out.jpg").c_str(), level), -1);
        EXPECT_EQ(exif_strip(in.c_str(), existing.c_str(), level), -1);
        EXPECT_EQ(exif_strip(in.c_str(), in.c_str(), level), -1);
    }
    // No out.jpg in the listing: the level is refused before a destination is created.
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"existing.jpg", "in.jpg"}));
    EXPECT_EQ(test::read_bytes(existing), (bytes{1, 2, 3}));
    EXPECT_EQ(test::read_bytes(in), camera_jpeg);
}

TEST(StripFile, SourcesThatAreNoImageCreateNothing) {
    // A TIFF header, half a JPEG signature, a PNG signature one byte short, the JPEG start marker
    // in the wrong place, and text. Their sizes are explicit where NULs are inside.
    const bytes sources[] = {test::from_text(std::string_view("II*\0\x08\0\0\0", 8)),
                             {0xFF},
                             bytes(test::png_signature.begin(), test::png_signature.end() - 1),
                             {0xFF, 0xD9, 0xFF, 0xD8},
                             test::from_text("plain text, not a photo")};
    for (const bytes& source : sources) {
        test::temp_dir dir;
        const std::string in = dir.file("in", source);
        const std::string existing = dir.file("existing", {7});
        for (const int level : {0, 1, 2, 3}) {
            EXPECT_EQ(exif_strip(in.c_str(), dir.path_of("out").c_str(), level), -1);
            // An existing destination is the harder half: opening it before the source is
            // recognised would already have emptied it.
            EXPECT_EQ(exif_strip(in.c_str(), existing.c_str(), level), -1);
        }
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"existing", "in"}));
        EXPECT_EQ(test::read_bytes(existing), bytes{7});
    }
}

TEST(StripFile, UnloadableSourcesCreateNothing) {
    test::temp_dir dir;
    const std::string empty = dir.file("empty.jpg", {});
    const std::string missing = dir.path_of("missing.jpg");
    EXPECT_EQ(exif_strip(missing.c_str(), dir.path_of("out.jpg").c_str(), 0), -1);
    EXPECT_EQ(exif_strip(empty.c_str(), dir.path_of("out.jpg").c_str(), 0), -1);
    // A directory as the source: its path exists, but there is no file content to load.
    EXPECT_EQ(exif_strip(dir.path.c_str(), dir.path_of("out.jpg").c_str(), 0), -1);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"empty.jpg"});
    // Null paths are reported as -1 as well, for the source and for the destination.
    EXPECT_EQ(exif_strip(nullptr, dir.path_of("out.jpg").c_str(), 0), -1);
    EXPECT_EQ(exif_strip(empty.c_str(), nullptr, 0), -1);
}

TEST(StripFile, WritesTheStrippedCopy) {
    test::temp_dir dir;
    const std::string jpg = dir.file("in.jpg", camera_jpeg);
    const std::string png_path = dir.file("in.png", camera_png);
    // An existing, longer destination is truncated.
    const std::string out = dir.file("out", filled(camera_jpeg.size() * 2, 0x55));
    // One destination serves the six runs, so bytes left over from a longer earlier copy would
    // show. The level 2 JPEG copy, for example, is followed by a PNG copy of only 63 bytes.
    for (const int level : {0, 1, 2}) {
        SCOPED_TRACE(level_name(level));
        ASSERT_EQ(exif_strip(jpg.c_str(), out.c_str(), level), 0);
        // The in-memory strip, checked byte for byte above, is the reference for the file version.
        EXPECT_EQ(test::read_bytes(out), strip_jpeg(camera_jpeg, level).out);
        ASSERT_EQ(exif_strip(png_path.c_str(), out.c_str(), level), 0);
        EXPECT_EQ(test::read_bytes(out), png({ihdr, idat, iend}));
    }
    EXPECT_EQ(test::read_bytes(jpg), camera_jpeg);
    EXPECT_EQ(test::read_bytes(png_path), camera_png);
}

TEST(StripFile, DestinationInMissingDirectoryFails) {
    test::temp_dir dir;
    const std::string jpg = dir.file("in.jpg", camera_jpeg);
    const std::string png_path = dir.file("in.png", camera_png);
    // The missing directories are not created, as the listing at the end shows.
    const std::string out = dir.path_of("no/such/dir/out");
    EXPECT_EQ(exif_strip(jpg.c_str(), out.c_str(), 1), -1);
    EXPECT_EQ(exif_strip(png_path.c_str(), out.c_str(), 1), -1);
    EXPECT_EQ(exif_strip(jpg.c_str(), dir.path.c_str(), 1), -1);  // a directory
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"in.jpg", "in.png"}));
}

// With a separate destination, a failure leaves what was written before the faulty segment.
// In-place strips behave differently: there the original has to survive.
TEST(StripFile, MalformedJpegLeavesAPartialCopy) {
    test::temp_dir dir;
    const std::string in = dir.file("in.jpg", malformed_jpeg);
    const std::string out = dir.path_of("out.jpg");
    EXPECT_EQ(exif_strip(in.c_str(), out.c_str(), 1), -1);
    EXPECT_EQ(test::read_bytes(out), test::concat({test::soi, app0}));
}

TEST(StripFile, FailedWritesFail) {
    // On Linux, writes to /dev/full fail for want of space. These copies are small, so the error
    // may appear only when buffered bytes are flushed, and it still has to reach the return value.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    test::temp_dir dir;
    const std::string jpg = dir.file("in.jpg", camera_jpeg);
    const std::string png_path = dir.file("in.png", camera_png);
    for (const int level : {0, 1, 2}) {
        EXPECT_EQ(exif_strip(jpg.c_str(), "/dev/full", level), -1);
        EXPECT_EQ(exif_strip(png_path.c_str(), "/dev/full", level), -1);
    }
}

struct in_place_case {
    const char* name;
    bytes original;
    int level;
};

void PrintTo(const in_place_case& c, std::ostream* os) {
    *os << c.name;
}

class StripInPlace : public testing::TestWithParam<in_place_case> {};

// The in-memory strip gives the expected bytes; the file test adds that the mode survives, that no
// other file is left, and that a second spelling of the path is recognised as the same file.
TEST_P(StripInPlace, ReplacesTheSourceKeepingItsPermissions) {
    const in_place_case& c = GetParam();
    test::temp_dir dir;
    const std::string path = dir.file("photo", c.original);
    // Mode 0641, an unlikely default, so a replacement that did not carry the mode over would be
    // noticed.
    const auto mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read | std::filesystem::perms::others_exec;
    std::filesystem::permissions(path, mode);
    const bytes expected = pm::is_png(pm::view_of(c.original))
                               ? strip_png(c.original, c.level).out
                               : strip_jpeg(c.original, c.level).out;
    // If stripping changed nothing, an untouched file would pass the checks below.
    ASSERT_NE(expected, c.original);

    ASSERT_EQ(exif_strip(path.c_str(), path.c_str(), c.level), 0);
    EXPECT_EQ(test::read_bytes(path), expected);
    EXPECT_EQ(std::filesystem::status(path).permissions(), mode);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"photo"});

    // Another spelling of the same file.
    const std::string spelt = (dir.path / "." / "photo").string();
    // Puts the original back, as the first strip has already replaced it.
    test::write_bytes(path, c.original);
    ASSERT_EQ(exif_strip(path.c_str(), spelt.c_str(), c.level), 0);
    EXPECT_EQ(test::read_bytes(path), expected);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"photo"});
}

// One level is enough for PNG, because PngStrip shows that its copy is the same at each level.
INSTANTIATE_TEST_SUITE_P(Strip, StripInPlace,
                         testing::Values(in_place_case{"jpeg_level0", camera_jpeg, 0},
                                         in_place_case{"jpeg_level1", camera_jpeg, 1},
                                         in_place_case{"jpeg_level2", camera_jpeg, 2},
                                         in_place_case{"png", camera_png, 1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Through a symbolic link the file it names is stripped; the link stays.
TEST(StripFile, InPlaceThroughSymlink) {
    test::temp_dir dir;
    const std::string path = dir.file("photo.jpg", camera_jpeg);
    const std::string link = (dir.path / "link.jpg").string();
    std::filesystem::create_symlink(path, link);
    ASSERT_EQ(exif_strip(link.c_str(), link.c_str(), 1), 0);
    // Replacing the path itself would have turned the link into a regular file and left photo.jpg
    // with its GPS data.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(test::read_bytes(path), strip_jpeg(camera_jpeg, 1).out);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"link.jpg", "photo.jpg"}));
}

// However the destination names the source, a failed strip leaves it whole.
TEST(StripFile, FailedInPlaceStripKeepsTheOriginal) {
    test::temp_dir dir;
    const std::string path = dir.file("photo.jpg", malformed_jpeg);
    std::filesystem::create_symlink(path, dir.path / "link.jpg");
    std::filesystem::create_hard_link(path, dir.path / "hard.jpg");
    const std::vector<std::string> names{"hard.jpg", "link.jpg", "photo.jpg"};
    // The plain path, another spelling, a symbolic link and a hard link. The hard link has a path
    // of its own that resolves to nothing else, so only the identity of the file shows that it is
    // the source.
    const std::string destinations[] = {path, (dir.path / "." / "photo.jpg").string(),
                                        dir.path_of("link.jpg"), dir.path_of("hard.jpg")};
    for (const std::string& out : destinations) {
        for (const int level : {0, 1, 2}) {
            SCOPED_TRACE(out + " " + level_name(level));
            EXPECT_EQ(exif_strip(path.c_str(), out.c_str(), level), -1);
            // Checked after each attempt, so the first destination or level that damages the
            // source is the one named in the trace.
            EXPECT_EQ(test::read_bytes(path), malformed_jpeg);
            EXPECT_EQ(names_in(dir.path), names);
            EXPECT_TRUE(std::filesystem::is_symlink(dir.path / "link.jpg"));
        }
    }
}

// ---- files larger than the first loaded block --------------------------------------
//
// A file strip loads the head of a JPEG and copies the rest file to file; its
// result must be the one the whole file gives in memory, whichever side of
// the first block the segments, the scan, the end or the fault lie.

bytes pattern(std::size_t n, std::uint8_t seed) {
    // The remainder by 251 is at most 250, so 0xFF never occurs and the filler cannot be taken for
    // a marker. With seed 1 it starts 1, 8, 15. Different seeds keep two fillers apart if they are
    // swapped or repeated.
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
    return b;
}

// A segment's 16-bit length counts its own two bytes, so `payload` may be at most 65533. Longer
// stretches need several comments in a row.
bytes big_comment(std::size_t payload, std::uint8_t seed = 1) {
    return test::segment(0xFE, pattern(payload, seed));
}

// A scan header followed by `n` bytes without a 0xFF, so the image data runs on until the next
// segment or the end marker.
bytes scan_with_image(std::size_t n) {
    return test::concat({test::segment(0xDA, {0x01, 0x01, 0x00, 0x00, 0x3F, 0x00}), pattern(n, 9)});
}

// Holds no expectation: the test works it out from the same bytes with the in-memory strip.
struct large_case {
    const char* name;
    bytes input;
};

void PrintTo(const large_case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<large_case> large_cases() {
    // The signature takes 2 bytes and a comment's marker and length 4, so a comment with a payload
    // of `block - 6` ends exactly where the block does. Taking 20 more away puts the next segment
    // across the boundary.
    const std::size_t block = pm::first_block;
    // A comment that makes the next segment start exactly at the block's end.
    const bytes to_block = big_comment(block - 2 - 4);
    const bytes exif = camera_segment(false);
    return {
        {"exif_then_long_scan",
         test::concat({test::soi, app0, exif, scan_with_image(300'000), test::eoi})},
        {"exif_beyond_first_block",
         test::concat({test::soi, big_comment(60'000), big_comment(10'000, 2), exif,
                       camera_segment(true), scan_with_image(100'000), test::eoi})},
        {"exif_across_first_block",
         test::concat({test::soi, big_comment(block - 2 - 4 - 20), exif, test::eoi})},
        {"exif_at_first_block", test::concat({test::soi, to_block, exif, test::eoi})},
        {"scan_at_first_block",
         test::concat({test::soi, to_block, scan_with_image(1000), test::eoi})},
        {"eoi_at_first_block_then_junk",
         test::concat({test::soi, to_block, test::eoi, pattern(5000, 3)})},
        {"eoi_beyond_first_block_then_junk",
         test::concat({test::soi, exif, big_comment(60'000), big_comment(20'000), test::eoi,
                       pattern(5000, 3)})},
        {"stray_byte_beyond_first_block", test::concat({test::soi,
                                                        exif,
                                                        big_comment(60'000),
                                                        big_comment(10'000),
                                                        {0x12},
                                                        pattern(100'000, 4)})},
        {"missing_eoi_beyond_first_block",
         test::concat({test::soi, big_comment(60'000), big_comment(60'000), exif})},
        {"single_last_byte_beyond_first_block", test::concat({test::soi, to_block, {0xFF}})},
        {"segment_past_end_beyond_first_block",
         test::concat({test::soi, exif, big_comment(60'000), without_last(big_comment(30'000))})},
        {"exif_past_end_beyond_first_block",
         test::concat({test::soi, big_comment(65'000), without_last(exif)})},
        {"header_cut_at_first_block", test::concat({test::soi, to_block, {0xFF, 0xE1, 0x00}})},
        {"exif_after_five_blocks",
         test::concat({test::soi, big_comment(65'000, 1), big_comment(65'000, 2),
                       big_comment(65'000, 3), big_comment(65'000, 4), big_comment(65'000, 5),
                       camera_segment(true), scan_with_image(1000), test::eoi})},
    };
}

class StripLargeFile : public testing::TestWithParam<large_case> {};

// Each input is stripped in memory and twice through files, once to another path and once in
// place. The cases that fail count as much as the others, as status and leftovers must agree too.
TEST_P(StripLargeFile, MatchesTheWholeFileStrip) {
    const bytes& original = GetParam().input;
    test::temp_dir dir;
    const std::string in = dir.file("in.jpg", original);
    for (const int level : {0, 1, 2}) {
        SCOPED_TRACE(level_name(level));
        const strip_result expected = strip_jpeg(original, level);
        const std::string out = dir.path_of("out.jpg");
        EXPECT_EQ(exif_strip(in.c_str(), out.c_str(), level), expected.rc);
        // Holds for failing inputs as well: the partial copy on disk must stop at the same byte as
        // the one in memory.
        EXPECT_EQ(test::read_bytes(out), expected.out);

        // Written afresh for each level, because the strip before it has replaced the file.
        const std::string photo = dir.file("photo.jpg", original);
        EXPECT_EQ(exif_strip(photo.c_str(), photo.c_str(), level), expected.rc);
        // Here the two ways differ: in place, a failure must leave the original whole, while `out`
        // above keeps the partial copy.
        EXPECT_EQ(test::read_bytes(photo), expected.rc == 0 ? expected.out : original);
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"in.jpg", "out.jpg", "photo.jpg"}));
    }
    EXPECT_EQ(test::read_bytes(in), original);
}

INSTANTIATE_TEST_SUITE_P(Strip, StripLargeFile, testing::ValuesIn(large_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(StripFile, LargePng) {
    // Text chunks before the image data, behind it and behind the end chunk, so removals lie on
    // both sides of the 200,000 bytes.
    const bytes original =
        png({ihdr, text, test::chunk("IDAT", pattern(200'000, 5)), text, iend, text});
    const bytes expected = png({ihdr, test::chunk("IDAT", pattern(200'000, 5)), iend});
    test::temp_dir dir;
    const std::string in = dir.file("in.png", original);
    const std::string out = dir.path_of("out.png");
    ASSERT_EQ(exif_strip(in.c_str(), out.c_str(), 0), 0);
    EXPECT_EQ(test::read_bytes(out), expected);
    // In place at level 2 against the same expectation as the copy at level 0, as the level makes
    // no difference for PNG.
    ASSERT_EQ(exif_strip(in.c_str(), in.c_str(), 2), 0);
    EXPECT_EQ(test::read_bytes(in), expected);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"in.png", "out.png"}));
}

// FailedWritesFail with copies of over 300,000 bytes, too much for the error to wait for a last
// small flush; a failure in the middle of the copying has to be reported too.
TEST(StripFile, FailedWritesOfLargeCopiesFail) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    test::temp_dir dir;
    const std::string jpg =
        dir.file("in.jpg", test::concat({test::soi, big_comment(60'000), camera_segment(false),
                                         scan_with_image(300'000), test::eoi}));
    const std::string png_path =
        dir.file("in.png", png({ihdr, test::chunk("IDAT", pattern(300'000, 5)), iend}));
    for (const int level : {0, 1, 2}) {
        EXPECT_EQ(exif_strip(jpg.c_str(), "/dev/full", level), -1);
        EXPECT_EQ(exif_strip(png_path.c_str(), "/dev/full", level), -1);
    }
}

// Reads no more than `n` bytes, which spares loading the whole 64 MiB copy. A shorter file gives a
// shorter result, so the comparison with the expected head fails instead of matching zeros.
bytes head_of(const std::string& path, std::size_t n) {
    std::ifstream f(path, std::ios::binary);
    bytes b(n);
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    b.resize(static_cast<std::size_t>(f.gcount()));
    return b;
}

// The loader's limit holds for strips too: 64 MiB is stripped, one byte more
// is refused before any output exists.
TEST(StripFile, SizeLimit) {
    test::temp_dir dir;
    // Ends inside a scan without an end marker, so the zeros added below count as image data and
    // are copied.
    const bytes head = test::concat({test::soi, app0, camera_segment(false), scan_with_image(16)});
    const std::string in = dir.file("in.jpg", head);
    std::filesystem::resize_file(in, pm::max_file_size);  // zeros: image data
    const std::string out = dir.path_of("out.jpg");
    ASSERT_EQ(exif_strip(in.c_str(), out.c_str(), 1), 0);
    // The size is unchanged because level 1 clears in place; together with the head this checks
    // the copy without reading all of it.
    EXPECT_EQ(std::filesystem::file_size(out), pm::max_file_size);
    const bytes expected_head =
        test::concat({test::soi, app0, camera_segment_after(false, 1), scan_with_image(16)});
    EXPECT_EQ(head_of(out, expected_head.size()), expected_head);
    // Removed so that the last check shows that the refused strip created nothing, not that an old
    // copy was there.
    std::filesystem::remove(out);

    std::filesystem::resize_file(in, pm::max_file_size + 1);
    EXPECT_EQ(exif_strip(in.c_str(), out.c_str(), 1), -1);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(StripRoundTrip, ThroughFiles) {
    test::temp_dir dir;
    // The comments push the EXIF segment to offset 2 + 65,004 + 10,004 = 75,010, so both the strip
    // and the public readers have to look well into the file.
    const std::string in = dir.file(
        "in.jpg", test::concat({test::soi, big_comment(65'000), big_comment(10'000),
                                camera_segment(true), scan_with_image(100'000), test::eoi}));
    ASSERT_EQ(exif_has_gps(in.c_str()), 1);
    const std::string out = dir.path_of("out.jpg");
    ASSERT_EQ(exif_strip(in.c_str(), out.c_str(), 1), 0);
    EXPECT_EQ(exif_has_gps(out.c_str()), 0);
    EXPECT_EQ(std::string(exif_read(out.c_str())), "{" + camera_json_device + camera_json_date +
                                                       camera_json_rest + camera_json_software +
                                                       "}");
    // Writes over the level 1 copy but strips `in` again, so the result does not depend on the
    // earlier strip.
    ASSERT_EQ(exif_strip(in.c_str(), out.c_str(), 2), 0);
    EXPECT_EQ(exif_has_gps(out.c_str()), 0);
    EXPECT_EQ(std::string(exif_read(out.c_str())), "{" + camera_json_date + camera_json_rest + "}");
}

// A path without a directory part names a file in the working directory.
TEST(StripFile, InPlaceWithRelativePath) {
    test::temp_dir dir;
    test::write_bytes(dir.path / "photo.jpg", camera_jpeg);
    // The working directory belongs to the whole process, so it is remembered here and put back
    // before anything is checked; later tests then start where they would have without this one.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    const int ok = exif_strip("photo.jpg", "photo.jpg", 1);
    // A second file that fails, also named without a directory: the original must survive and no
    // helper file may stay behind.
    test::write_bytes("bad.jpg", malformed_jpeg);
    const int bad = exif_strip("bad.jpg", "bad.jpg", 1);
    std::filesystem::current_path(previous);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(test::read_bytes(dir.path / "photo.jpg"), strip_jpeg(camera_jpeg, 1).out);
    EXPECT_EQ(bad, -1);
    EXPECT_EQ(test::read_bytes(dir.path / "bad.jpg"), malformed_jpeg);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"bad.jpg", "photo.jpg"}));
}

// Strips of distinct files share nothing and may run side by side.
TEST(StripFile, ConcurrentStripsOfDistinctFiles) {
    test::temp_dir dir;
    const std::vector<large_case> cases = large_cases();
    std::vector<std::string> inputs;
    // The inputs are complete before the first thread starts, so the threads only read this
    // vector.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        inputs.push_back(dir.file("in" + std::to_string(i), cases[i].input));
    }
    // Sized in advance so that each thread writes its own element and nothing is reallocated while
    // they run.
    std::vector<int> results(cases.size() * 3);
    std::vector<std::thread> threads;
    // Index `i` stands for case `i / 3` at level `i % 3`: 7 is the third case at level 1.
    for (std::size_t i = 0; i < results.size(); ++i) {
        // `i` is captured by value since the loop goes on changing it; what is captured by
        // reference outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            const std::string out = dir.path_of("out" + std::to_string(i));
            results[i] = exif_strip(inputs[i / 3].c_str(), out.c_str(), static_cast<int>(i % 3));
        });
    }
    // The results and output files are read only after the last thread has ended.
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i / 3].name) + " " + level_name(static_cast<int>(i % 3)));
        const strip_result expected = strip_jpeg(cases[i / 3].input, static_cast<int>(i % 3));
        EXPECT_EQ(results[i], expected.rc);
        EXPECT_EQ(test::read_bytes(dir.path_of("out" + std::to_string(i))), expected.out);
    }
}

// The end of a scan's data is found a block at a time: wherever the marker
// that ends it, a stuffed byte, a restart marker or fill lies against the
// blocks, and wherever the loaded bytes end, the answer is the byte-by-byte
// one.
TEST(ScanData, TheEndIsFoundWhereverItLiesAgainstTheBlocks) {
    // The plain rule, one byte at a time: the first 0xFF whose next byte ends the data, or `size`
    // if there is none. Both bytes must lie inside `size`, so a 0xFF as the last byte does not
    // count.
    const auto reference = [](const bytes& d, std::uint64_t size, std::uint64_t at) {
        for (; at + 1 < size; ++at) {
            if (d[at] == 0xFF && pm::ends_entropy_data(d[at + 1])) return at;
        }
        return size;
    };
    // The remainder by 255 is at most 254, so the filler has no 0xFF and the piece put into it
    // holds the only ones.
    bytes filler(400);
    for (std::size_t i = 0; i < filler.size(); ++i)
        filler[i] = static_cast<std::uint8_t>(i * 7 % 255);
    // In turn: a stuffed byte, a restart marker, fill before a stuffed byte, an end marker, and
    // fill before another marker.
    const std::vector<bytes> pieces = {
        {0xFF, 0x00}, {0xFF, 0xD3}, {0xFF, 0xFF, 0x00}, {0xFF, 0xD9}, {0xFF, 0xFF, 0xC4}};
    for (const bytes& piece : pieces) {
        // Trying each position, first to last, covers any alignment of the piece against the
        // blocks without the test having to know their size.
        for (std::size_t at = 0; at + piece.size() <= filler.size(); ++at) {
            bytes d = filler;
            std::copy(piece.begin(), piece.end(), d.begin() + static_cast<std::ptrdiff_t>(at));
            // The whole buffer, an end right behind the piece's first 0xFF, and an end right
            // behind the piece. In the second case the byte that would decide lies beyond the
            // view, though it exists in the buffer.
            for (const std::uint64_t size : {d.size(), at + 1, at + piece.size()}) {
                // Starting at 3 shifts the blocks and can begin inside or behind a piece at the
                // front. With a size of 1 the start lies past the end, and the reference answers
                // with the size.
                for (const std::uint64_t from : {std::uint64_t{0}, std::uint64_t{3}}) {
                    EXPECT_EQ(pm::jpeg_scan_data_end(pm::byte_view{d.data(), size}, from),
                              reference(d, size, from))
                        << "piece of " << piece.size() << " at " << at << ", size " << size;
                }
            }
        }
    }
}

}  // namespace
