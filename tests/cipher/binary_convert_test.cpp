/*
 * Tests the two BinaryConvert helpers. LongToBinary writes the binary digits of a 32-bit value,
 * padded with zeros up to a minimum width but never truncated. BinaryToLong reads such digits
 * back, counting only '1' as a set bit. The most negative 32-bit value, and any text whose value
 * reaches 2^31, raise QVcrypto::OverflowError. A round trip over 0 to 65534 at width 16 covers
 * every field the cipher writes.
 */
#include "cipher/binary_convert.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::BinaryConvert {
namespace {

TEST(BinaryConvertTest, LongToBinaryPadsButNeverCuts) {
  struct Case {
    std::int32_t number;
    std::int16_t width;
    std::u16string digits;
  };
  // A negative number yields the digits of its absolute value, so -6 gives "110". A width of zero
  // or below adds no padding.
  const Case cases[] = {
      {100, 16, u"0000000001100100"},
      {0, 16, u"0000000000000000"},
      {0, 0, u"0"},
      {5, 2, u"101"},
      {-6, 0, u"110"},
      {-6, -3, u"110"},
      {65534, 16, u"1111111111111110"},
      {65535, 16, u"1111111111111111"},
      {65536, 16, u"10000000000000000"},
      {2147483647, 0, u"1111111111111111111111111111111"},
      {-2147483647, 0, u"1111111111111111111111111111111"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LongToBinary(c.number, c.width), c.digits) << c.number << " width " << c.width;
  }
}

TEST(BinaryConvertTest, LongToBinaryOverflowsOnMostNegative) {
  // -2^31 has no positive counterpart in 32 bits, so taking its absolute value overflows.
  EXPECT_THROW(LongToBinary(-2147483647 - 1, 16), QVcrypto::OverflowError);
}

TEST(BinaryConvertTest, BinaryToLongCountsOnlyOnes) {
  struct Case {
    std::u16string digits;
    std::int32_t value;
  };
  // Any character other than '1' counts as zero, so "1x1" and "1Q1" both read as 5, and the empty
  // text reads as 0.
  const Case cases[] = {
      {u"0000000001100100", 100},
      {u"", 0},
      {u"1x1", 5},
      {u"1Q1", 5},
      {u"1111111111111110", 65534},
      {u"1111111111111111111111111111111", 2147483647},
      // Zeros far to the left cost nothing.
      {u"0000000000000000000000000000000000000000001", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(BinaryToLong(c.digits), c.value);
}

TEST(BinaryConvertTest, BinaryToLongOverflowsAt2To31) {
  EXPECT_THROW(BinaryToLong(u"10000000000000000000000000000000"), QVcrypto::OverflowError);
  // A 1 followed by 70 zeros overflows, even though leading zeros of any length cost nothing.
  EXPECT_THROW(BinaryToLong(u"1" + std::u16string(70, u'0')), QVcrypto::OverflowError);
}

TEST(BinaryConvertTest, RoundTripsEveryFieldTheCipherUses) {
  for (std::int32_t v = 0; v <= 65534; ++v) {
    const std::u16string digits = LongToBinary(v, 16);
    ASSERT_EQ(digits.size(), 16u);
    ASSERT_EQ(BinaryToLong(digits), v);
  }
}

}  // namespace
}  // namespace tolvane::BinaryConvert
