/*
 * Tests QVcrypto, a keyed text cipher whose output uses only digits, 'Q' and 'V'. EncodeCharacters
 * turns each code unit plus a key value into a 17-digit sign-and-magnitude record, written as V
 * for 1 and Q for 0, then reversed. EncipherCore passes that through split, run-length, merge,
 * pair-compression, split, reverse and split stages, and DecipherCore inverts them in the opposite
 * order. EncipherText interleaves a two-digit salt with the plain text. DecipherText removes the
 * salt, ignores line breaks and returns an empty text instead of throwing. Read failures stay
 * quiet or go to the reporter set by SetInvalidTextReporter.
 */
#include "cipher/qvcrypto.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace tolvane::QVcrypto {
namespace {

// Returns true for the empty text, and otherwise only when every unit is a digit, 'Q' or 'V'.
bool InCipherAlphabet(std::u16string_view text) {
  for (const char16_t c : text) {
    if (!((c >= u'0' && c <= u'9') || c == u'Q' || c == u'V')) return false;
  }
  return true;
}

// The salt of a cipher text: the first two characters of the merged core output.
std::u16string SaltOf(std::u16string_view cipher, std::u16string_view key) {
  // Deciphers quietly with the same key and merges the odd and even halves back together, so the
  // salt comes first. Only those first two characters are kept.
  return MergeOddEven(DecipherCore(cipher, key, true)).substr(0, 2);
}

// Records the reporter's calls for the length of a test.
class ReporterSpy {
 public:
  // Installing the reporter here and clearing it in the destructor limits capture to the spy's
  // scope. Code after the spy's scope sees no reporter at all.
  ReporterSpy() {
    SetInvalidTextReporter([this](std::u16string_view title, std::u16string_view text) {
      calls_.emplace_back(std::u16string(title), std::u16string(text));
    });
  }
  ~ReporterSpy() { SetInvalidTextReporter(nullptr); }
  const std::vector<std::pair<std::u16string, std::u16string>>& calls() const { return calls_; }

 private:
  std::vector<std::pair<std::u16string, std::u16string>> calls_;
};

// The remainder by 65535 keeps the dividend's sign, as C++ % does: 70000 gives 4465 and -70000
// gives -4465.
TEST(KeyedStagesTest, ReduceCodeKeepsTheDividendsSign) {
  const std::array<std::pair<std::int32_t, std::int32_t>, 7> cases = {{
      {65535, 0},
      {70000, 4465},
      {-5, -5},
      {-70000, -4465},
      {65534, 65534},
      {2147483647, 2147483647 % 65535},
      {-2147483647 - 1, -(2147483647 % 65535) - 1},
  }};
  for (const auto& [value, reduced] : cases) EXPECT_EQ(ReduceCode(value), reduced) << value;
}

// The key value is the sum of the key's code units taken as signed 16-bit numbers, then reduced.
// For example, three units of 0x7FFF sum to 98301, which reduces to 32766. A sum outside the
// 32-bit range, in either direction, throws.
TEST(KeyedStagesTest, KeyValue) {
  EXPECT_EQ(KeyValue(u"M7QRTA"), 444);
  EXPECT_EQ(KeyValue(u""), KeyValue(u"ZB"));
  EXPECT_EQ(KeyValue(u"ZB"), 156);
  EXPECT_EQ(KeyValue(u"\xFFFF"), -1);  // units count as signed
  EXPECT_EQ(KeyValue(std::u16string(3, u'\x7FFF')), 98301 % 65535);
  EXPECT_THROW(KeyValue(std::u16string(70000, u'\x7FFF')), OverflowError);
  EXPECT_THROW(KeyValue(std::u16string(70000, u'\x8000')), OverflowError);
}

// Each record is one sign digit, 1 for zero or above and 0 for below, followed by the 16-bit
// magnitude of code plus key value. 0xFFFF counts as -1, so its record is sign 0 with magnitude 1.
TEST(KeyedStagesTest, EncodeCharactersWritesSignedRecordsReversed) {
  // K = 0 for an empty key: 'd' is 100.
  EXPECT_EQ(EncodeCharacters(u"d", u""), ReverseText(u"VQQQQQQQQQVVQQVQQ"));
  // Negative code: sign "0" and the absolute value.
  EXPECT_EQ(EncodeCharacters(u"\xFFFF", u""), ReverseText(u"QQQQQQQQQQQQQQQQV"));
  // K of "M7QRTA" is 444: 'A' + 444 = 509 = 0b111111101.
  EXPECT_EQ(EncodeCharacters(u"A", u"M7QRTA"), ReverseText(BitsToMarkers(u"1"
                                                                         u"0000000111111101")));
  // 32767 + 32767 = 65534, the largest field.
  EXPECT_EQ(EncodeCharacters(u"\x7FFF", u"\x7FFF"), ReverseText(u"VVVVVVVVVVVVVVVVQ"));
}

TEST(KeyedStagesTest, DecodeCharactersReadsRecords) {
  // The records are written in readable order, and this lambda reverses them as EncodeCharacters
  // does. A lone trailing sign gives nothing, a short last record is read as it stands, a value of
  // 0 is dropped and -40000 is skipped.
  const auto reversed_bits = [](std::u16string_view records) { return ReverseText(records); };
  struct Case {
    const char* what;
    std::u16string records;  // record digits in order, before the reversal
    std::u16string text;
  };
  const Case cases[] = {
      {"two records", u"1000000000110010010000000001000001", u"dA"},
      {"lone sign at the end",
       u"10000000001100100"
       u"1",
       u"d"},
      {"short last record",
       u"10000000001100100"
       u"1101",
       u"d\x0005"},
      {"NUL is dropped",
       u"10000000000000000"
       u"10000000001000001",
       u"A"},
      {"below -32768 is skipped",
       u"01001110001000000"
       u"10000000001000001",
       u"A"},
      {"negative code", u"00000000000000001", u"\xFFFF"},
      {"sign other than 0 counts as 1", u"x0000000001000001", u"A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeCharacters(reversed_bits(c.records), true, u""), c.text) << c.what;
  }
  // The key value is taken off again: 509 - 444 = 'A'.
  EXPECT_EQ(DecodeCharacters(ReverseText(u"10000000111111101"), true, u"M7QRTA"), u"A");
}

// One record above 32767 empties the whole result. The reporter is called once, and only when
// quiet is false.
TEST(KeyedStagesTest, DecodeCharactersFailsWholeAndReportsOnlyWhenNotQuiet) {
  // "d" then a value of 40000 (> 32767): nothing of the partial result survives.
  const std::u16string bad = ReverseText(
      u"10000000001100100"
      u"11001110001000000");
  {
    ReporterSpy spy;
    EXPECT_EQ(DecodeCharacters(bad, true, u""), u"");
    EXPECT_TRUE(spy.calls().empty());
  }
  {
    ReporterSpy spy;
    EXPECT_EQ(DecodeCharacters(bad, false, u""), u"");
    ASSERT_EQ(spy.calls().size(), 1u);
    EXPECT_EQ(spy.calls()[0].first, u"錯誤");
    EXPECT_EQ(spy.calls()[0].second, u"這不是有效的字句。");
  }
  {
    // A key whose value overflows is a reading failure too.
    ReporterSpy spy;
    EXPECT_EQ(DecodeCharacters(u"", false, std::u16string(70000, u'\x7FFF')), u"");
    EXPECT_EQ(spy.calls().size(), 1u);
  }
  // Without a reporter nothing happens beyond the empty result.
  EXPECT_EQ(DecodeCharacters(bad, false, u""), u"");
}

// Two code units whose record values are 100 and 65: the key u"\0" is not empty (so it is not
// replaced by "ZB") and has the key value 0.
TEST(ChainTest, WorkedExampleStageByStage) {
  // A single NUL unit is a non-empty key with key value 0, so the records hold 'd' = 100 and 'A' =
  // 65 unchanged.
  const std::u16string key(1, u'\0');
  ASSERT_EQ(KeyValue(key), 0);
  const std::u16string encoded = EncodeCharacters(u"dA", key);
  EXPECT_EQ(encoded, u"VQQQQQVQQQQQQQQQVQQVQQVVQQQQQQQQQV");
  EXPECT_EQ(ReverseText(encoded), u"VQQQQQQQQQVVQQVQQVQQQQQQQQQVQQQQQV");

  // Each stage runs on the previous stage's output, and the table pins every intermediate text.
  // For example, run-length encoding turns four Qs into "4Q" and fourteen into "9Q5Q", but leaves
  // "QQ" as it is.
  const std::vector<std::pair<std::u16string (*)(std::u16string_view), std::u16string>> encipher = {
      {SplitOddEven, u"VQQVQQQQVQQVQQQQQQQQQQQQQQVQVQQQQV"},
      {RunLengthEncode, u"VQQV4QVQQV9Q5QVQV4QV"},
      {MergeOddEven, u"V9QQQ5VQ4VQQVVQ4QQVV"},
      {CompressPairs, u"V9QQQ5141214Q2V"},
      {SplitOddEven, u"VQQ111QV9Q54242"},
      {ReverseText, u"24245Q9VQ111QQV"},
      {SplitOddEven, u"2259Q1QV44QV11Q"},
  };
  std::u16string text = encoded;
  for (const auto& [stage, expected] : encipher) {
    text = stage(text);
    EXPECT_EQ(text, expected);
  }
  EXPECT_EQ(EncipherCore(u"dA", key), u"2259Q1QV44QV11Q");

  // Back through the same texts in reverse order.
  EXPECT_EQ(MergeOddEven(u"2259Q1QV44QV11Q"), u"24245Q9VQ111QQV");
  EXPECT_EQ(ReverseText(u"24245Q9VQ111QQV"), u"VQQ111QV9Q54242");
  EXPECT_EQ(MergeOddEven(u"VQQ111QV9Q54242"), u"V9QQQ5141214Q2V");
  EXPECT_EQ(ExpandPairs(u"V9QQQ5141214Q2V"), u"V9QQQ5VQ4VQQVVQ4QQVV");
  EXPECT_EQ(SplitOddEven(u"V9QQQ5VQ4VQQVVQ4QQVV"), u"VQQV4QVQQV9Q5QVQV4QV");
  EXPECT_EQ(RunLengthDecode(u"VQQV4QVQQV9Q5QVQV4QV"), u"VQQVQQQQVQQVQQQQQQQQQQQQQQVQVQQQQV");
  // The markers become bits before the halves are merged. Reversing them then restores the record
  // order: sign 1 with 100, then sign 1 with 65.
  const std::u16string bits = MergeOddEven(MarkersToBits(u"VQQVQQQQVQQVQQQQQQQQQQQQQQVQVQQQQV"));
  EXPECT_EQ(bits, u"1000001000000000100100110000000001");
  EXPECT_EQ(ReverseText(bits), u"1000000000110010010000000001000001");
  EXPECT_EQ(DecipherCore(u"2259Q1QV44QV11Q", key, true), u"dA");
}

TEST(ChainTest, AnEmptyKeyMeansZB) {
  EXPECT_EQ(EncipherCore(u"hello", u""), EncipherCore(u"hello", u"ZB"));
  EXPECT_EQ(DecipherCore(EncipherCore(u"hello", u"ZB"), u"", true), u"hello");
}

// Parameterized over keys. The fixed seed of 7 makes the random texts the same on every run.
class RoundTripTest : public ::testing::TestWithParam<std::u16string> {
 protected:
  std::u16string RandomText(char16_t lowest, char16_t highest, std::size_t max_length) {
    std::uniform_int_distribution<std::size_t> length(0, max_length);
    std::uniform_int_distribution<int> unit(lowest, highest);
    std::u16string text(length(rng_), u' ');
    for (auto& c : text) c = static_cast<char16_t>(unit(rng_));
    return text;
  }
  void ExpectRoundTrip(const std::u16string& plain) {
    const std::u16string cipher = EncipherText(plain, GetParam());
    ASSERT_TRUE(InCipherAlphabet(cipher));
    // The cipher may be at most 17 characters for each plain unit plus the two salt units.
    ASSERT_LE(cipher.size(), 17 * (plain.size() + 2));
    ASSERT_EQ(DecipherText(cipher, GetParam()), plain);
  }
  std::mt19937 rng_{7};
};

TEST_P(RoundTripTest, AsciiTexts) {
  for (int i = 0; i < 300; ++i) ExpectRoundTrip(RandomText(1, 127, 80));
}

TEST_P(RoundTripTest, NegativeCodeUnits) {
  for (int i = 0; i < 300; ++i) ExpectRoundTrip(RandomText(0x8000, 0xFFFF, 80));
}

// NUL is left out because deciphering drops it; see NulIsDroppedAndReordersTheRest.
TEST_P(RoundTripTest, AnyCodeUnitButNul) {
  for (int i = 0; i < 100; ++i) ExpectRoundTrip(RandomText(1, 0xFFFF, 300));
}

// 1925 plain units plus the 2 salt units give 1927, the core's largest accepted length checked in
// LimitInTheCore, so 1926 must throw.
TEST_P(RoundTripTest, LengthLimit) {
  ExpectRoundTrip(std::u16string(1925, u'x'));
  ExpectRoundTrip(std::u16string(1925, u'\xFFFF'));
  EXPECT_THROW(EncipherText(std::u16string(1926, u'x'), GetParam()), OverflowError);
  EXPECT_THROW(EncipherText(std::u16string(40000, u'x'), GetParam()), OverflowError);
}

// Key values from 0 to 32767 (the range where the inverse holds), the protocol's key and the
// empty key.
INSTANTIATE_TEST_SUITE_P(Keys, RoundTripTest,
                         ::testing::Values(u"M7QRTA", u"", u"k", u"a much longer key text",
                                           std::u16string(1, u'\0'), u"\x7FFF", u"\x4E2D"));

TEST(EncipherTextTest, LimitInTheCore) {
  EXPECT_NO_THROW(EncipherCore(std::u16string(1927, u'x'), u"M7QRTA"));
  EXPECT_THROW(EncipherCore(std::u16string(1928, u'x'), u"M7QRTA"), OverflowError);
}

// Over 5000 encipherings of the same text, each salt from 00 to 98 must appear at least once.
// Salts 3 and 42 must give different ciphers that both decipher to the plain text.
TEST(EncipherTextTest, EverySaltOccursAndSaltsChangeTheCipher) {
  std::array<int, 99> seen{};
  std::vector<std::u16string> ciphers(99);
  for (int i = 0; i < 5000; ++i) {
    const std::u16string cipher = EncipherText(u"REDY-", u"M7QRTA");
    const std::u16string salt = SaltOf(cipher, u"M7QRTA");
    ASSERT_EQ(salt.size(), 2u);
    ASSERT_TRUE(salt[0] >= u'0' && salt[0] <= u'9' && salt[1] >= u'0' && salt[1] <= u'9');
    const int value = (salt[0] - u'0') * 10 + (salt[1] - u'0');
    ASSERT_LT(value, 99);
    ++seen[static_cast<std::size_t>(value)];
    ciphers[static_cast<std::size_t>(value)] = cipher;
  }
  for (int salt = 0; salt < 99; ++salt) EXPECT_GT(seen[salt], 0) << "salt " << salt;
  EXPECT_NE(ciphers[3], ciphers[42]);
  EXPECT_EQ(DecipherText(ciphers[3], u"M7QRTA"), u"REDY-");
  EXPECT_EQ(DecipherText(ciphers[42], u"M7QRTA"), u"REDY-");
}

TEST(DecipherTextTest, EmptyTexts) {
  // Even an empty plain text yields a non-empty cipher, because the salt is still added.
  const std::u16string cipher = EncipherText(u"", u"M7QRTA");
  EXPECT_FALSE(cipher.empty());
  EXPECT_EQ(DecipherText(cipher, u"M7QRTA"), u"");
  EXPECT_EQ(DecipherText(u"", u"M7QRTA"), u"");
}

TEST(DecipherTextTest, LineBreaksAnywhereAreIgnored) {
  std::mt19937 rng(11);
  const std::u16string plain = u"HASH-patch 1.14d";
  for (int i = 0; i < 200; ++i) {
    std::u16string cipher = EncipherText(plain, u"M7QRTA");
    std::uniform_int_distribution<std::size_t> where(0, cipher.size());
    // Four CR or LF characters go in at random positions, including both ends.
    for (int j = 0; j < 4; ++j) cipher.insert(where(rng), (j % 2) ? u"\n" : u"\r");
    ASSERT_EQ(DecipherText(cipher, u"M7QRTA"), plain) << i;
  }
  EXPECT_EQ(DecipherText(u"\r\n" + EncipherText(plain, u"M7QRTA") + u"\r\n", u"M7QRTA"), plain);
}

TEST(DecipherTextTest, NulIsDroppedAndReordersTheRest) {
  // Salt and plain are interleaved before enciphering: "ss" + "ab\0cd" splits into
  // s a \0 d s b c; without the NUL, merging gives s s a b d c.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(DecipherText(EncipherText(std::u16string(u"ab\0cd", 5), u"M7QRTA"), u"M7QRTA"),
              u"abdc");
  }
}

TEST(DecipherTextTest, WrongKeyGivesAnotherTextQuietly) {
  ReporterSpy spy;
  const std::u16string plain = u"SIZE-2500";
  for (const std::u16string_view other : {u"M7QRTB", u"", u"\xFFFF", u"zzzzzzzzzz"}) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_NE(DecipherText(EncipherText(plain, u"M7QRTA"), other), plain);
    }
  }
  // A key far away pushes codes beyond 16 bits: the empty text.
  EXPECT_EQ(DecipherText(EncipherText(u"A", u"M7QRTA"), u"\x8001"), u"");
  EXPECT_TRUE(spy.calls().empty());
}

// DecipherText must catch the overflow that DecipherCore throws on the same input: 20000 zeros
// expand past the limit inside the core.
TEST(DecipherTextTest, NeverThrows) {
  ReporterSpy spy;
  const std::u16string cases[] = {
      std::u16string(40000, u'0'),  // longer than any stage counts
      std::u16string(20000, u'0'),  // expands beyond the limit on the way
      std::u16string(32767, u'9'),  u"QQQQ", u"x", u"not a cipher text at all",
      std::u16string(u"\0\0\0", 3),
  };
  for (const auto& cipher : cases) EXPECT_NO_THROW(DecipherText(cipher, u"M7QRTA"));
  EXPECT_EQ(DecipherText(std::u16string(40000, u'0'), u"M7QRTA"), u"");
  EXPECT_EQ(DecipherText(std::u16string(20000, u'0'), u"M7QRTA"), u"");
  EXPECT_THROW(DecipherCore(std::u16string(20000, u'0'), u"M7QRTA", true), OverflowError);
  EXPECT_TRUE(spy.calls().empty());
}

// BytesToText widens each byte as an unsigned value. TextToBytes keeps units up to 0xFF and writes
// '?' for any other unit. Bytes that are not a cipher decipher to an empty string.
TEST(BytesTest, OneByteIsOneCodeUnit) {
  const std::string bytes("A\x00\xE9\xFF", 4);
  EXPECT_EQ(BytesToText(bytes), std::u16string(u"A\x0000\x00E9\x00FF", 4));
  EXPECT_EQ(TextToBytes(u"A\x00E9\x0100\x4E2D"), "A\xE9??");
  const std::string plain = "RESM-1000 \xE9";
  const std::string cipher = EncipherBytes(plain, u"K3Y");
  EXPECT_TRUE(InCipherAlphabet(BytesToText(cipher)));
  EXPECT_EQ(DecipherBytes(cipher, u"K3Y"), plain);
  EXPECT_EQ(DecipherText(BytesToText(cipher), u"K3Y"), BytesToText(plain));
  EXPECT_EQ(DecipherBytes(EncipherBytes(plain, u"other"), u"other"), plain);
  EXPECT_EQ(DecipherBytes(TextToBytes(EncipherText(u"HASH-\x4E2D", u"K3Y")), u"K3Y"), "HASH-?");
  EXPECT_EQ(DecipherBytes("garbage", u"K3Y"), "");
}

}  // namespace
}  // namespace tolvane::QVcrypto
