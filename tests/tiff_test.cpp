// TIFF primitives: byte-order reads, entry values, rationals, bounded texts
// and the directory bounds rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "../fuzz/whole.h"
#include "support.h"

namespace {

using photometa::byte_view;
using test::bytes;

// The same two bytes make 0x0102 = 258 when read big-endian and 0x0201 = 513 when read
// little-endian; the four-byte reads mirror their input instead, so both orders must meet at 258.
TEST(TiffPrimitives, ReadsFollowTheByteOrderFlag) {
    const bytes two{0x01, 0x02};
    EXPECT_EQ(photometa::read16(two.data(), true), 258);
    EXPECT_EQ(photometa::read16(two.data(), false), 513);
    const bytes be{0x00, 0x00, 0x01, 0x02}, le{0x02, 0x01, 0x00, 0x00};
    EXPECT_EQ(photometa::read32(be.data(), true), 258u);
    EXPECT_EQ(photometa::read32(le.data(), false), 258u);
    // With the top bit set in each byte, a byte widened as a signed value would spill ones into
    // its neighbours and change the result.
    const bytes high{0xFF, 0xFE, 0xFD, 0xFC};
    EXPECT_EQ(photometa::read32(high.data(), true), 0xFFFEFDFCu);
}

// The count stays zero in both entries, so just the type and byte order can steer the result. Type
// 3 takes the first two bytes of the value field (00 06 is 6, or 0x0600 little-endian) and type 1
// the first byte in either order, while type 2 and the unknown 999 take all four bytes.
TEST(TiffPrimitives, EntryValueIsChosenByTypeAlone) {
    // tag, type, count (ignored), value field 00 06 00 00
    const bytes entry{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x06, 0x00, 0x00};
    const bytes byte_entry{0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x06, 0x05, 0x04};
    struct row {
        std::uint16_t type;
        bool big_endian;
        const bytes& e;
        std::uint32_t expected;
    };
    const row rows[] = {
        {3, true, entry, 6},
        {4, true, entry, 6u << 16},
        {9, true, entry, 6u << 16},
        {3, false, entry, 0x0600},
        {1, true, byte_entry, 7},
        {1, false, byte_entry, 7},
        {7, true, byte_entry, 7},
        {2, false, byte_entry, 0x04050607},
        {999, true, byte_entry, 0x07060504},
    };
    for (const row& r : rows) {
        EXPECT_EQ(photometa::ifd_entry_value(r.e.data(), r.big_endian, r.type), r.expected)
            << "type " << r.type;
    }
}

TEST(TiffPrimitives, RationalWithZeroDenominatorIsZero) {
    const bytes one_over_zero{0, 0, 0, 1, 0, 0, 0, 0};
    // The numerator is unsigned: read as a signed number, FF FF FF FF would come out as -1.
    const bytes max_over_one{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1};
    const bytes three_halves_le{3, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(photometa::rational_to_double(one_over_zero.data(), true), 0.0);
    // -0.0 compares equal to 0.0, so the check above can't see a negative zero; the sign bit is
    // tested apart.
    EXPECT_FALSE(std::signbit(photometa::rational_to_double(one_over_zero.data(), true)));
    EXPECT_EQ(photometa::rational_to_double(max_over_one.data(), true), 4294967295.0);
    EXPECT_EQ(photometa::rational_to_double(three_halves_le.data(), false), 1.5);
}

// A text entry read from a TIFF view of `data`, through a 128-byte field.
std::string read_text(const bytes& data, std::uint32_t count, std::uint32_t offset,
                      const bytes& field = {0, 0, 0, 0}, std::size_t cap = 128) {
    // The buffer is larger than the default cap and filled with x, so a text left unwritten or
    // unterminated can't pass for an empty or short one. A cap given by a caller must not exceed
    // 256.
    char dst[256];
    std::memset(dst, 'x', sizeof dst);
    photometa::read_ifd_string(photometa::view_of(data), count, offset, field.data(), dst, cap);
    return dst;
}

TEST(TiffPrimitives, TextsAreTrimmedAndBoundedByTheirDeclaredCount) {
    bytes data(300, 'A');
    const std::string word = "Canon";
    std::copy(word.begin(), word.end(), data.begin() + 10);
    // Count 8 from offset 10 covers the five letters and these three NULs, bytes 10 to 17; the A
    // at 18 must not show up.
    data[15] = data[16] = data[17] = 0;
    EXPECT_EQ(read_text(data, 8, 10), "Canon");
    data[15] = ' ';
    data[16] = ' ';
    EXPECT_EQ(read_text(data, 8, 10), "Canon");  // trailing spaces and NUL both go
    data[10] = ' ';
    EXPECT_EQ(read_text(data, 8, 10), " anon");  // leading spaces stay

    // count 200 inside the data fills 127 bytes; the same count ending one
    // byte outside yields nothing, although 127 bytes would fit.
    EXPECT_EQ(read_text(data, 200, 100), std::string(127, 'A'));
    EXPECT_EQ(read_text(data, 200, 101), "");
    EXPECT_EQ(read_text(data, 200, 101, {0, 0, 0, 0}, 64), "");
    // exactly at the end of the data, and one byte further on
    EXPECT_EQ(read_text(data, 10, 290), std::string(10, 'A'));
    EXPECT_EQ(read_text(data, 10, 291), "");
    // In 32 bits 0xFFFFFFFF + 32 wraps to 31, which looks like an end inside the 300 bytes, so the
    // bounds check must not wrap.
    EXPECT_EQ(read_text(data, 32, 0xFFFFFFFF), "");
    EXPECT_EQ(read_text(data, 0xFFFFFFFF, 0), "");
}

TEST(TiffPrimitives, ShortTextsComeFromTheValueField) {
    const bytes data(64, 'Z');
    // Up to four bytes sit in the value field itself, so the impossible offset here must be
    // ignored.
    EXPECT_EQ(read_text(data, 4, 0xFFFFFFFF, {'a', 'b', 'c', 'd'}), "abcd");
    EXPECT_EQ(read_text(data, 2, 0, {'S', 0, 'x', 'x'}), "S");
    EXPECT_EQ(read_text(data, 5, 0, {'a', 'b', 'c', 'd'}), "ZZZZZ");  // five: from the offset
    EXPECT_EQ(read_text(data, 0, 0, {'a', 'b', 'c', 'd'}), "");
    EXPECT_EQ(read_text(data, 4, 0, {' ', 0, ' ', 0}), "");  // only spaces and NULs
    // A cap of 3 leaves room for two characters and the terminating NUL.
    EXPECT_EQ(read_text(data, 4, 0, {'a', 'b', 'c', 'd'}, 3), "ab");
}

TEST(TiffPrimitives, BoundsRuleAtItsEdges) {
    // A directory of two entries at offset 8 ends at 8 + 2 + 24 = 34.
    bytes data(34, 0);
    data[8] = 2;
    const byte_view view = photometa::view_of(data);
    EXPECT_EQ(photometa::ifd_entry_count(view, false, 8), std::optional<std::uint16_t>{2});
    // One byte short of the 34 that the directory needs, so the result is empty rather than a
    // smaller count.
    const byte_view short_view{data.data(), 33};
    EXPECT_FALSE(photometa::ifd_entry_count(short_view, false, 8));
    EXPECT_FALSE(photometa::ifd_entry_count(view, false, 33));  // count would be cut
    // The two count bytes at 32 and 33 just fit and are zero: an empty directory is a valid answer
    // of 0, distinct from no answer.
    EXPECT_EQ(photometa::ifd_entry_count(view, false, 32), std::optional<std::uint16_t>{0});
    EXPECT_FALSE(photometa::ifd_entry_count(view, false, 0xFFFFFFFF));
    // Adding the two count bytes to this offset gives 0 in 32-bit arithmetic, which would seem to
    // fit.
    EXPECT_FALSE(photometa::ifd_entry_count(view, false, 0xFFFFFFFE));
    // A count of 65535 needs 8 + 2 + 65535 * 12 = 786430 bytes, far beyond the 34 present.
    data[8] = 0xFF;
    data[9] = 0xFF;
    EXPECT_FALSE(photometa::ifd_entry_count(photometa::view_of(data), false, 8));
}

TEST(TiffPrimitives, ViewNeverReadsOutside) {
    const bytes data{1, 2, 3};
    const byte_view v = photometa::view_of(data);
    EXPECT_TRUE(v.contains(3, 0));
    EXPECT_FALSE(v.contains(4, 0));
    // In this check and the next the two arguments add up to 0 in 64 bits, so a test that simply
    // compared their sum with the size would accept them.
    EXPECT_FALSE(v.contains(1, UINT64_MAX));
    EXPECT_FALSE(v.contains(UINT64_MAX, 1));
    EXPECT_EQ(v.u16(1, true), 0x0203);
    // The second byte of this read lies outside, and the whole value becomes 0 instead of the
    // partial 0x0300.
    EXPECT_EQ(v.u16(2, true), 0);
    EXPECT_EQ(v.u32(0, true), 0u);
    // A sub-view is clamped to what is left, 2 bytes of the 100 asked for, and one starting past
    // the end is empty.
    EXPECT_EQ(v.sub(1, 100).size, 2u);
    EXPECT_EQ(v.sub(5, 1).size, 0u);
}

}  // namespace
