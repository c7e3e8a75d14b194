/*
 * Checks the QVcrypto text stages in four ways: against hand-worked examples, on empty input,
 * against a 16-bit limit on length, and in pairs that must undo each other on random text. Each
 * stage is wrapped as a function from a UTF-16 view to a string, so the limited stages can be
 * looped over by name. StripLineBreaks is kept out of that list because it is not held to the
 * 32767-character limit. The random texts come from a generator with a fixed seed, so every run
 * sees the same inputs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cipher/qvcrypto.h"

namespace tolvane::QVcrypto {
namespace {

using Stage = std::function<std::u16string(std::u16string_view)>;

// Pairs a stage with the label printed when one of its expectations fails.
struct NamedStage {
  const char* name;
  Stage stage;
};

// Built once, on the first call. It holds the nine stages that must return empty for empty input
// and throw OverflowError past 32767 characters.
const std::vector<NamedStage>& LimitedStages() {
  static const std::vector<NamedStage> stages = {
      {"ReverseText", ReverseText},         {"SplitOddEven", SplitOddEven},
      {"MergeOddEven", MergeOddEven},       {"BitsToMarkers", BitsToMarkers},
      {"MarkersToBits", MarkersToBits},     {"RunLengthEncode", RunLengthEncode},
      {"RunLengthDecode", RunLengthDecode}, {"CompressPairs", CompressPairs},
      {"ExpandPairs", ExpandPairs},
  };
  return stages;
}

struct Example {
  std::u16string in;
  std::u16string out;
};

void ExpectExamples(const char* name, const Stage& stage, const std::vector<Example>& examples) {
  for (const auto& e : examples) {
    // Each char16_t is narrowed to a char only for the failure message, which reads correctly only
    // because every example input is ASCII.
    EXPECT_EQ(stage(e.in), e.out) << name << " of \"" << std::string(e.in.begin(), e.in.end())
                                  << "\"";
  }
}

TEST(StagesTest, Examples) {
  ExpectExamples("ReverseText", ReverseText, {{u"abc", u"cba"}, {u"a", u"a"}});
  ExpectExamples("SplitOddEven", SplitOddEven,
                 {{u"abcdefg", u"acegbdf"}, {u"abcdef", u"acebdf"}, {u"a", u"a"}});
  ExpectExamples("MergeOddEven", MergeOddEven,
                 {{u"acegbdf", u"abcdefg"}, {u"acebdf", u"abcdef"}, {u"a", u"a"}});
  ExpectExamples("BitsToMarkers", BitsToMarkers, {{u"0110", u"QVVQ"}});
  ExpectExamples("MarkersToBits", MarkersToBits, {{u"QVVQ", u"0110"}, {u"Qqx3V", u"01111"}});
  // Runs of one or two are written out, runs of three to nine become a count before the character,
  // and longer runs are cut at nine with the remainder following the same rule. So ten Q give 9Q
  // then Q, twelve give 9Q3Q, and QVVVQQQQQQQQQQV gives Q, 3V, 9QQ, V.
  ExpectExamples("RunLengthEncode", RunLengthEncode,
                 {
                     {u"QVVVQQQQQQQQQQV", u"Q3V9QQV"},
                     {u"Q", u"Q"},
                     {u"QQ", u"QQ"},
                     {u"QQQ", u"3Q"},
                     {std::u16string(9, u'Q'), u"9Q"},
                     {std::u16string(10, u'Q'), u"9QQ"},
                     {std::u16string(11, u'Q'), u"9QQQ"},
                     {std::u16string(12, u'Q'), u"9Q3Q"},
                     {std::u16string(27, u'V') + u"Q", u"9V9V9VQ"},
                 });
  // A digit repeats the next character that many times, even when that character is itself a
  // digit, so 34Q gives 444Q and 0QV keeps only the V.
  ExpectExamples("RunLengthDecode", RunLengthDecode,
                 {
                     {u"3Q4V", u"QQQVVVV"},
                     {u"34Q", u"444Q"},
                     {u"QxVQ", u"QQ"},  // the x and the V after it are dropped
                     {u"Q5", u"Q"},     // a count at the end repeats nothing
                     {u"0QV", u"V"},
                     {u"9Q3Q", std::u16string(12, u'Q')},
                 });
  ExpectExamples("CompressPairs", CompressPairs,
                 {
                     {u"QVQVQV", u"02"},
                     {u"VQV", u"V2"},
                     {u"VQVQ", u"V2Q"},
                     {u"VQQV", u"12"},
                     {u"QVQVQVQV", u"00"},
                     {u"9Q3V", u"9Q3V"},
                 });
  ExpectExamples("ExpandPairs", ExpandPairs,
                 {
                     {u"02", u"QVQVQV"},
                     {u"V2Q", u"VQVQ"},
                     {u"12", u"VQQV"},
                     {u"00", u"QVQVQVQV"},
                     {u"9Q3V", u"9Q3V"},
                 });
  ExpectExamples("StripLineBreaks", StripLineBreaks,
                 {{u"\r\na\rb\n\nc\r\n", u"abc"}, {u"\r\n", u""}, {u"abc", u"abc"}});
}

TEST(StagesTest, EmptyStaysEmpty) {
  for (const auto& s : LimitedStages()) EXPECT_EQ(s.stage(u""), u"") << s.name;
  EXPECT_EQ(StripLineBreaks(u""), u"");
}

TEST(StagesTest, PositionsAreCountedIn16Bits) {
  // The longest text holds 32767 characters, the most a signed 16-bit position can count. One more
  // character must raise OverflowError in every limited stage, while StripLineBreaks still handles
  // 40000.
  const std::u16string longest(32767, u'Q');
  const std::u16string too_long(32768, u'Q');
  for (const auto& s : LimitedStages()) {
    EXPECT_NO_THROW(s.stage(longest)) << s.name;
    EXPECT_THROW(s.stage(too_long), OverflowError) << s.name;
  }
  EXPECT_EQ(StripLineBreaks(std::u16string(40000, u'Q') + u"\r\n").size(), 40000u);
}

class StageInverseTest : public ::testing::Test {
 protected:
  // Texts over `alphabet` whose runs are often long, so that the run cuts at 9 and the pair
  // chains get exercised.
  std::u16string RandomText(std::u16string_view alphabet, std::size_t max_length) {
    // A length of zero can be drawn, so empty text is also covered. Runs of up to 14 cross the cut
    // at nine.
    std::uniform_int_distribution<std::size_t> length(0, max_length);
    // The alphabet must not be empty, or size() - 1 wraps around.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> run(1, 14);
    std::u16string text;
    const std::size_t n = length(rng_);
    while (text.size() < n) text.append(static_cast<std::size_t>(run(rng_)), alphabet[pick(rng_)]);
    // The last run may overshoot n, so the text is cut back to exactly n.
    text.resize(n);
    return text;
  }
  // Google Test builds a new fixture for each test, so each test starts from the same sequence.
  std::mt19937 rng_{20240611};
};

TEST_F(StageInverseTest, RunLengthDecodeUndoesEncode) {
  for (int i = 0; i < 2000; ++i) {
    const std::u16string text = RandomText(u"QV", 200);
    const std::u16string encoded = RunLengthEncode(text);
    // Encoding must never make the text longer.
    ASSERT_LE(encoded.size(), text.size());
    ASSERT_EQ(RunLengthDecode(encoded), text);
  }
  // A text at the 16-bit limit must also survive the round trip.
  const std::u16string longest = RandomText(u"QV", 32767);
  EXPECT_EQ(RunLengthDecode(RunLengthEncode(longest)), longest);
}

TEST_F(StageInverseTest, ExpandPairsUndoesCompress) {
  for (int i = 0; i < 2000; ++i) {
    std::u16string text = RandomText(u"QVQVQV3456789", 200);
    // Alternating pairs are what collapse through "2" into "0".
    if (i % 2) text += u"QVQVQVQVQ";
    const std::u16string compressed = CompressPairs(text);
    ASSERT_LE(compressed.size(), text.size());
    ASSERT_EQ(ExpandPairs(compressed), text);
  }
}

TEST_F(StageInverseTest, MergeAndSplitUndoEachOther) {
  for (int i = 0; i < 500; ++i) {
    const std::u16string text = RandomText(u"abcdefgh", 100);
    // Both orders are checked, so that neither stage is only a one-sided inverse.
    ASSERT_EQ(MergeOddEven(SplitOddEven(text)), text);
    ASSERT_EQ(SplitOddEven(MergeOddEven(text)), text);
    ASSERT_EQ(ReverseText(ReverseText(text)), text);
  }
}

}  // namespace
}  // namespace tolvane::QVcrypto
