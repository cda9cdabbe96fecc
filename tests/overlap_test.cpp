// Directories named at many offsets that overlap and share entries: past a
// few of them the read and the strip answer from an index of the TIFF data
// instead of walking each one. Both must give exactly what walking every
// directory in turn gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "../fuzz/whole.h"
#include "support.h"
#include "tiff/exif_walk.h"

namespace {

namespace pm = photometa;
using test::bytes;

void put16(bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// "II" TIFF data: IFD0 of `pointers` entries with `tag` naming offsets inside
// a region of random entries (the first region entry's tag is `foreign` when
// set, a tag outside the GPS range), then rationals the entries may point at.
struct overlap_tiff {
    bytes data;
    std::vector<std::uint32_t> named;  // the offsets IFD0's pointers name, in order
};

overlap_tiff make_overlap(std::uint32_t seed, std::uint16_t tag, std::size_t pointers,
                          std::size_t region_entries, bool foreign) {
    std::mt19937 rng(seed);
    const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    const std::size_t ifd0 = 8;
    const std::size_t region = ifd0 + 2 + 12 * pointers + 4;
    const std::size_t values = region + 12 * region_entries;
    overlap_tiff t;
    t.data.assign(values + 8 * 64, 0);
    std::memcpy(t.data.data(), "II*\0", 4);
    put32(t.data, 4, static_cast<std::uint32_t>(ifd0));
    put16(t.data, ifd0, static_cast<std::uint32_t>(pointers));
    for (std::size_t i = 0; i < pointers; ++i) {
        // Offsets on and off the entry grid, some named twice.
        const auto off = static_cast<std::uint32_t>(
            region + 12 * pick(static_cast<std::uint32_t>(region_entries)) + 2 * pick(6));
        t.named.push_back(off);
        const std::size_t e = ifd0 + 2 + 12 * i;
        put16(t.data, e, tag);
        put16(t.data, e + 2, 4);
        put32(t.data, e + 4, 1);
        put32(t.data, e + 8, off);
    }
    static constexpr std::uint16_t tags[] = {1, 2, 3, 4, 5, 6, 0x1F, 0xA002, 0xA003, 7};
    static constexpr std::uint16_t types[] = {2, 5, 5, 3, 4, 7, 10};
    static constexpr std::uint32_t counts[] = {1, 2, 3, 3, 24, 0};
    for (std::size_t i = 0; i < region_entries; ++i) {
        const std::size_t e = region + 12 * i;
        put16(t.data, e, tags[pick(std::size(tags))]);
        put16(t.data, e + 2, types[pick(std::size(types))]);
        // Small counts make many misaligned directories pass the bounds rule.
        put32(t.data, e + 4, counts[pick(std::size(counts))]);
        put32(t.data, e + 8, static_cast<std::uint32_t>(values + 8 * pick(64)));
    }
    if (foreign) put16(t.data, region, 0x8769);
    for (std::size_t i = 0; i < 64; ++i) {
        put32(t.data, values + 8 * i, pick(1000));
        put32(t.data, values + 8 * i + 4, 1 + pick(9));
    }
    return t;
}

void expect_same_record(const pm::exif_data& got, const pm::exif_data& want) {
    EXPECT_EQ(got.has_gps, want.has_gps);
    EXPECT_EQ(got.has_gps_lat, want.has_gps_lat);
    EXPECT_EQ(got.has_gps_lon, want.has_gps_lon);
    EXPECT_EQ(got.has_gps_alt, want.has_gps_alt);
    EXPECT_EQ(got.gps_lat_ref, want.gps_lat_ref);
    EXPECT_EQ(got.gps_lon_ref, want.gps_lon_ref);
    EXPECT_EQ(got.gps_alt_ref, want.gps_alt_ref);
    for (const auto& [a, b] :
         {std::pair{got.gps_lat, want.gps_lat}, std::pair{got.gps_lon, want.gps_lon},
          std::pair{got.gps_alt, want.gps_alt}}) {
        EXPECT_EQ(a, b);
        EXPECT_EQ(std::signbit(a), std::signbit(b));  // negative zero too
    }
    EXPECT_EQ(got.has_width, want.has_width);
    EXPECT_EQ(got.has_height, want.has_height);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
}

TEST(OverlappingDirectories, ReadAnswersAsWalkingEachInTurn) {
    for (const std::uint16_t tag : {pm::tag_gps_ifd, pm::tag_exif_ifd}) {
        for (std::uint32_t seed = 1; seed <= 40; ++seed) {
            const overlap_tiff t = make_overlap(seed, tag, 60, 80, false);
            pm::exif_data got{};
            ASSERT_EQ(pm::parse_tiff(pm::view_of(t.data), got), 0);
            pm::exif_data want{};
            const pm::tiff_view view{pm::view_of(t.data), false};
            for (const std::uint32_t off : t.named) {
                if (tag == pm::tag_gps_ifd) {
                    pm::parse_gps_ifd(view, off, want);
                } else {
                    pm::parse_exif_ifd(view, off, want);
                }
            }
            SCOPED_TRACE(testing::Message() << "tag " << tag << " seed " << seed);
            expect_same_record(got, want);
        }
    }
}

// The level-1 blanking, worked out directory by directory: every GPS
// directory named once, its extent and its entries' values cleared, never
// the TIFF header or IFD0's table; then IFD0 without its GPS pointers.
bytes blanked_by_hand(const overlap_tiff& t) {
    bytes out = t.data;
    const pm::tiff_view view{pm::view_of(t.data), false};
    const std::uint64_t size = t.data.size();
    const std::uint64_t table_begin = 8;
    const std::uint64_t table_end = 8 + 2 + 12 * std::uint64_t{pm::read16(&t.data[8], false)};
    const auto clear = [&](std::uint64_t off, std::uint64_t n) {
        for (std::uint64_t i = std::max<std::uint64_t>(off, 8); i < off + n && i < size; ++i) {
            if (i < table_begin || i >= table_end) out[i] = 0;
        }
    };
    static constexpr std::uint64_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    for (const std::uint32_t off : std::set<std::uint32_t>(t.named.begin(), t.named.end())) {
        const auto n = pm::ifd_entry_count(view.bytes, false, off);
        if (!n) continue;
        for (std::uint32_t i = 0; i < *n; ++i) {
            const pm::ifd_entry e = pm::ifd_entry_at(view, off, i);
            const std::uint64_t bytes_of =
                e.type <= 13 ? std::uint64_t{e.count} * sizes[e.type] : 0;
            if (bytes_of > 4) clear(e.value, bytes_of);
        }
        clear(off, 2 + 12 * std::uint64_t{*n} + 4);
    }
    // Every IFD0 entry is a GPS pointer: the table is left empty.
    const std::uint64_t old_end = table_end;
    put16(out, 8, 0);
    std::copy(t.data.begin() + static_cast<std::ptrdiff_t>(old_end),
              t.data.begin() + static_cast<std::ptrdiff_t>(old_end + 4), out.begin() + 10);
    std::fill(out.begin() + 14, out.begin() + static_cast<std::ptrdiff_t>(old_end + 4), 0);
    return out;
}

TEST(OverlappingDirectories, StripClearsAsWalkingEachInTurn) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        for (const bool foreign : {false, true}) {
            const overlap_tiff t = make_overlap(seed, pm::tag_gps_ifd, 40, 60, foreign);
            bytes segment = test::exif_segment(t.data);
            ASSERT_TRUE(pm::blank_exif_segment(segment, 10, pm::strip_gps));
            SCOPED_TRACE(testing::Message() << "seed " << seed << " foreign " << foreign);
            const bytes tiff(segment.begin() + 10, segment.end());
            EXPECT_FALSE(pm::exif_has_targets(pm::view_of(tiff), pm::strip_gps));
            // An Exif pointer among the GPS entries leads the walk further:
            // only the result's cleanliness is worked out then.
            if (!foreign) {
                EXPECT_EQ(tiff, blanked_by_hand(t));
            }
        }
    }
}

}  // namespace
