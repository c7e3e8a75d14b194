/*
 * Enciphering salts the plain text, turns each code unit into a 17-character marker record, then
 * runs a fixed chain of split, run-length, merge, pair-compression, split, reverse and split
 * stages. Deciphering strips line breaks and runs the inverse stages in mirrored order before
 * decoding the records. The internal Into stages write into a caller's buffer, so each chain
 * alternates between two strings; the public functions wrap them with a fresh result. Each stage
 * checks its input against the 16-bit position limit. One process-wide reporter receives
 * unreadable-text reports, and each thread draws salts from its own generator.
 */
#include "cipher/qvcrypto.h"

#include <chrono>
#include <limits>
#include <random>
#include <utility>

#include "cipher/binary_convert.h"

namespace tolvane::QVcrypto {
namespace {

using Text = std::u16string;
using View = std::u16string_view;

// The stage name prefixes the message, so a caller can tell which step overflowed.
void CheckLength(View text, const char* stage) {
  if (text.size() > kMaxPositions) {
    throw OverflowError(std::string(stage) + ": text longer than 32767 characters");
  }
}

// Example: 0xFFFF becomes -1, 0x8000 becomes -32768, and 0x7FFF stays 32767.
std::int32_t SignedCode(char16_t unit) {
  return unit >= 0x8000 ? static_cast<std::int32_t>(unit) - 65536 : unit;
}

// The stages write into a caller's buffer so that the chains can reuse two buffers instead of
// allocating at every step.
void ReverseInto(View in, Text& out) {
  CheckLength(in, "ReverseText");
  out.assign(in.rbegin(), in.rend());
}

// The output is as long as the input, and its first ceil(n/2) characters come from even indices,
// which is the split MergeInto assumes.
void SplitInto(View in, Text& out) {
  CheckLength(in, "SplitOddEven");
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); i += 2) out.push_back(in[i]);
  for (std::size_t i = 1; i < in.size(); i += 2) out.push_back(in[i]);
}

void MergeInto(View in, Text& out) {
  CheckLength(in, "MergeOddEven");
  const std::size_t n = in.size();
  // n = 7 gives half = 4, and out takes in[0], in[4], in[1], in[5], in[2], in[6], in[3]; the final
  // partner is skipped because 4 + 3 is not below 7.
  const std::size_t half = (n + 1) / 2;
  out.clear();
  out.reserve(n);
  for (std::size_t i = 0; i < half; ++i) {
    out.push_back(in[i]);
    if (half + i < n) out.push_back(in[half + i]);
  }
}

// A run of 1 gives "x", 2 gives "xx", and 3 to 9 give the count digit then the character, for
// example 5 Q gives "5Q"; the encoder never passes a count above 9.
void FlushRun(Text& out, char16_t ch, int count) {
  if (count >= 3) {
    out.push_back(static_cast<char16_t>(u'0' + count));
  } else if (count == 2) {
    out.push_back(ch);
  }
  out.push_back(ch);
}

void RunLengthEncodeInto(View in, Text& out) {
  CheckLength(in, "RunLengthEncode");
  out.clear();
  out.reserve(in.size());
  // have_previous keeps a leading code unit 0 from matching the initial previous. Example "QQQQV"
  // flushes "4Q" at V, then "V" at the last index, giving "4QV"; ten Qs give "9QQ". Empty input
  // gives empty output.
  char16_t previous = 0;
  bool have_previous = false;
  int count = 1;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char16_t x = in[i];
    if (have_previous && x == previous && count < 9) {
      ++count;
    } else {
      if (have_previous) FlushRun(out, previous, count);
      previous = x;
      count = 1;
      have_previous = true;
    }
    if (i + 1 == in.size()) FlushRun(out, previous, count);
  }
}

void RunLengthDecodeInto(View in, Text& out) {
  CheckLength(in, "RunLengthDecode");
  out.clear();
  out.reserve(in.size() * 2);
  std::size_t i = 0;
  while (i < in.size()) {
    const char16_t x = in[i];
    // Example "4QV": the digit repeats Q four times, then V is copied, giving "QQQQV".
    if (x == u'Q' || x == u'V') {
      out.push_back(x);
      ++i;
      continue;
    }
    if (x >= u'0' && x <= u'9' && i + 1 < in.size()) {
      out.append(static_cast<std::size_t>(x - u'0'), in[i + 1]);
    }
    // A digit in the last position, or any other character, skips two positions without output.
    i += 2;
  }
}

// One non-overlapping left-to-right replacement pass; the text only shrinks, so in place.
void ReplacePairPass(Text& text, char16_t first, char16_t second, char16_t replacement) {
  // write never passes read, so copying within the same string never overwrites unread characters.
  std::size_t write = 0;
  std::size_t read = 0;
  const std::size_t n = text.size();
  while (read < n) {
    if (read + 1 < n && text[read] == first && text[read + 1] == second) {
      text[write++] = replacement;
      read += 2;
    } else {
      text[write++] = text[read++];
    }
  }
  text.resize(write);
}

void CompressPairsInPlace(Text& text) {
  CheckLength(text, "CompressPairs");
  // The order matters: "QVQVVQ" becomes "22VQ", then "221", then "01", and ExpandPairs turns "0"
  // and "1" back into "QVQV" and "VQ".
  ReplacePairPass(text, u'Q', u'V', u'2');
  ReplacePairPass(text, u'V', u'Q', u'1');
  ReplacePairPass(text, u'2', u'2', u'0');
}

// The three passes in one: "0" -> "22" -> "QVQV", "1" -> "VQ", "2" -> "QV".
void ExpandPairsInto(View in, Text& out) {
  CheckLength(in, "ExpandPairs");
  out.clear();
  out.reserve(in.size() * 2);
  for (const char16_t x : in) {
    switch (x) {
      case u'0':
        out.append(u"QVQV");
        break;
      case u'1':
        out.append(u"VQ");
        break;
      case u'2':
        out.append(u"QV");
        break;
      default:
        out.push_back(x);
    }
  }
}

// Every character other than Q becomes '1', including digits left over from bad input.
void MarkersToBitsInPlace(Text& text) {
  CheckLength(text, "MarkersToBits");
  for (char16_t& x : text) x = x == u'Q' ? u'0' : u'1';
}

// Records as markers, already reversed: the same text as BitsToMarkers then ReverseText of the
// record digits, written back to front.
void EncodeCharactersInto(View text, View key, Text& out) {
  // The record text is the input of BitsToMarkers, which counts it in 16 bits.
  if (text.size() > kMaxPositions / kRecordWidth) {
    throw OverflowError("EncodeCharacters: record text longer than 32767 characters");
  }
  // EncipherCore always passes a non-empty key, so k is 0 only through a direct call to
  // EncodeCharacters with an empty key.
  const std::int32_t k = key.empty() ? 0 : KeyValue(key);
  // Records are filled from the back: the first code unit's record occupies the last 17
  // characters, so the whole text comes out already reversed.
  out.assign(text.size() * kRecordWidth, kZeroMarker);
  std::size_t end = out.size();  // one past the last character of the current record
  for (const char16_t unit : text) {
    // ReduceCode keeps |v| at or below 65534, so 16 field digits always hold the magnitude.
    const std::int32_t v = ReduceCode(SignedCode(unit) + k);
    std::uint32_t magnitude = static_cast<std::uint32_t>(v < 0 ? -v : v);
    // Reversed record: field digits from least significant, then the sign at the far end.
    std::size_t pos = end - kRecordWidth;
    for (std::size_t bit = 0; bit + 1 < kRecordWidth; ++bit) {
      // Example: 'A' (65) with k = 0 puts V at offsets 0 and 6, Q at the rest of 0 to 15, and the
      // sign V at 16; reversed, that reads as sign then 0000000001000001.
      out[pos + bit] = (magnitude & 1U) ? kOneMarker : kZeroMarker;
      magnitude >>= 1;
    }
    out[pos + kRecordWidth - 1] = v >= 0 ? kOneMarker : kZeroMarker;
    end = pos;
  }
}

View KeyOrDefault(View key) {
  return key.empty() ? kDefaultKey : key;
}

// The reporter is created on first use and holds whatever SetInvalidTextReporter stored last.
InvalidTextReporter& Reporter() {
  static InvalidTextReporter reporter;
  return reporter;
}

int DrawSalt() {
  // Seeded once per thread; random_device is mixed with the clock because some platforms'
  // random_device is deterministic.
  thread_local std::mt19937 generator = [] {
    std::random_device device;
    const auto ticks = static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    std::seed_seq seed{device(), device(), static_cast<std::uint32_t>(ticks),
                       static_cast<std::uint32_t>(ticks >> 32)};
    return std::mt19937(seed);
  }();
  // The bounds are inclusive, so the salt ranges over 0 to 98 and always fits the two digits Salt
  // writes.
  std::uniform_int_distribution<int> salt(0, kMaxSalt);
  return salt(generator);
}

}  // namespace

std::u16string ReverseText(View text) {
  Text out;
  ReverseInto(text, out);
  return out;
}

std::u16string SplitOddEven(View text) {
  Text out;
  SplitInto(text, out);
  return out;
}

std::u16string MergeOddEven(View text) {
  Text out;
  MergeInto(text, out);
  return out;
}

std::u16string BitsToMarkers(View text) {
  CheckLength(text, "BitsToMarkers");
  Text out(text);
  for (char16_t& x : out) {
    if (x == u'0') {
      x = u'Q';
    } else if (x == u'1') {
      x = u'V';
    }
  }
  return out;
}

std::u16string MarkersToBits(View text) {
  Text out(text);
  MarkersToBitsInPlace(out);
  return out;
}

std::u16string RunLengthEncode(View text) {
  Text out;
  RunLengthEncodeInto(text, out);
  return out;
}

std::u16string RunLengthDecode(View text) {
  Text out;
  RunLengthDecodeInto(text, out);
  return out;
}

std::u16string CompressPairs(View text) {
  CheckLength(text, "CompressPairs");
  Text out(text);
  CompressPairsInPlace(out);
  return out;
}

std::u16string ExpandPairs(View text) {
  Text out;
  ExpandPairsInto(text, out);
  return out;
}

std::u16string StripLineBreaks(View text) {
  Text out;
  out.reserve(text.size());
  for (const char16_t x : text) {
    if (x != u'\r' && x != u'\n') out.push_back(x);
  }
  return out;
}

std::int32_t ReduceCode(std::int32_t value) {
  // C++ % truncates toward zero, so the sign follows the dividend: -70000 gives -4465 and 65535
  // gives 0.
  return value % 65535;
}

std::int32_t KeyValue(View key) {
  key = KeyOrDefault(key);
  std::int32_t sum = 0;
  for (const char16_t unit : key) {
    // The sum is widened to 64 bits so overflow is caught before it happens. Example: the default
    // key "ZB" gives 90 + 66 = 156.
    const std::int64_t next = std::int64_t{sum} + SignedCode(unit);
    if (next > std::numeric_limits<std::int32_t>::max() ||
        next < std::numeric_limits<std::int32_t>::min()) {
      throw OverflowError("KeyValue: key sum beyond 32 bits");
    }
    sum = static_cast<std::int32_t>(next);
  }
  return ReduceCode(sum);
}

std::u16string EncodeCharacters(View text, View key) {
  Text out;
  EncodeCharactersInto(text, key, out);
  return out;
}

void SetInvalidTextReporter(InvalidTextReporter reporter) {
  Reporter() = std::move(reporter);
}

std::u16string DecodeCharacters(View digits, bool quiet, View key) {
  try {
    const std::int32_t k = key.empty() ? 0 : KeyValue(key);
    // Reversing undoes the encoder's back-to-front layout, so each 17-character block reads as the
    // sign then 16 digits, most significant first.
    const Text s = ReverseText(digits);
    Text result;
    result.reserve(s.size() / kRecordWidth + 1);
    for (std::size_t i = 0; i < s.size(); i += kRecordWidth) {
      // substr stops at the end of the text, so a short last block is read from the digits it has.
      const View field = View(s).substr(i + 1, kRecordWidth - 1);
      if (field.empty()) break;  // a lone sign character at the end
      std::int32_t val = BinaryConvert::BinaryToLong(field);
      // A sign of '0' (marker Q) means negative, matching the encoder's sign digit.
      if (s[i] == u'0') val = -val;
      // Example with k = 156: 'A' was stored as 221, and 221 - 156 gives 65 again.
      const std::int32_t v = ReduceCode(val - k);
      if (v < -32768) continue;
      // Codes below -32768 are skipped; codes above 32767 throw, and the catch below turns that
      // into the empty text.
      if (v > 32767) throw OverflowError("DecodeCharacters: code beyond 16 bits");
      const auto unit = static_cast<char16_t>(v < 0 ? v + 65536 : v);
      // A code unit of 0 is never added, so NUL characters do not come back out.
      if (unit != 0) result.push_back(unit);
    }
    return result;
  } catch (...) {
    if (!quiet) {
      try {
        if (const auto& report = Reporter()) report(kInvalidTextTitle, kInvalidTextMessage);
      } catch (...) {
        // A failing reporter must not turn an unreadable text into an error.
      }
    }
    return {};
  }
}

// The input and output of each stage must be different strings, because each stage clears or
// reassigns out before it has read all of in. CompressPairsInPlace works within b, which the next
// split then reads.
std::u16string EncipherCore(View text, View key) {
  key = KeyOrDefault(key);
  Text a;
  Text b;
  EncodeCharactersInto(text, key, a);
  SplitInto(a, b);
  RunLengthEncodeInto(b, a);
  MergeInto(a, b);
  CompressPairsInPlace(b);
  SplitInto(b, a);
  ReverseInto(a, b);
  SplitInto(b, a);
  return a;
}

std::u16string DecipherCore(View cipher, View key, bool quiet) {
  key = KeyOrDefault(key);
  // Line breaks are removed first, so wrapped cipher text deciphers the same as unwrapped text.
  Text a = StripLineBreaks(cipher);
  Text b;
  // Each step undoes the step in the mirrored position of EncipherCore: merges undo splits,
  // ExpandPairs undoes CompressPairs, and DecodeCharacters undoes both the encoding and its
  // reversal.
  MergeInto(a, b);
  ReverseInto(b, a);
  MergeInto(a, b);
  ExpandPairsInto(b, a);
  SplitInto(a, b);
  RunLengthDecodeInto(b, a);
  MarkersToBitsInPlace(a);
  MergeInto(a, b);
  return DecodeCharacters(b, quiet, key);
}

std::u16string Salt(int salt, View plain) {
  Text salted;
  salted.reserve(plain.size() + kSaltLength);
  // Example: salt 7 and plain "ab" give "07ab", which splits to "0a7b".
  salted.push_back(static_cast<char16_t>(u'0' + salt / 10));
  salted.push_back(static_cast<char16_t>(u'0' + salt % 10));
  salted.append(plain);
  Text split;
  SplitInto(salted, split);
  return split;
}

std::u16string Unsalt(View deciphered) {
  const Text merged = MergeOddEven(deciphered);
  // An empty plain text and a failed decipher both come back as the empty text.
  if (merged.size() <= kSaltLength) return {};
  return merged.substr(kSaltLength);
}

std::u16string EncipherWithSalt(View plain, int salt, View key) {
  // The limit is 32767 / 17 - 2 = 1927 - 2 = 1925, leaving room for the two salt digits.
  if (plain.size() > kMaxPlainLength) {
    throw OverflowError("EncipherText: plain text longer than 1925 characters");
  }
  return EncipherCore(Salt(salt, plain), key);
}

std::u16string EncipherText(View plain, View key) {
  return EncipherWithSalt(plain, DrawSalt(), key);
}

std::u16string DecipherText(View cipher, View key) noexcept {
  try {
    // quiet is true, so the reporter is never called from this path.
    return Unsalt(DecipherCore(cipher, key, true));
  } catch (...) {
    return {};
  }
}

std::u16string BytesToText(std::string_view bytes) {
  Text text;
  text.reserve(bytes.size());
  // The cast through unsigned char maps bytes 0x80 to 0xFF to units 128 to 255 rather than to
  // negative values.
  for (const char byte : bytes) text.push_back(static_cast<unsigned char>(byte));
  return text;
}

std::string TextToBytes(View text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (const char16_t unit : text) {
    // Only texts whose units all fit in one byte come back unchanged; cipher output uses only
    // ASCII digits and Q and V.
    bytes.push_back(unit > 255 ? '?' : static_cast<char>(static_cast<unsigned char>(unit)));
  }
  return bytes;
}

std::string EncipherBytes(std::string_view plain, View key) {
  // This is not wrapped in try: a plain text over kMaxPlainLength throws OverflowError to the
  // caller.
  return TextToBytes(EncipherText(BytesToText(plain), key));
}

std::string DecipherBytes(std::string_view cipher, View key) {
  try {
    return TextToBytes(DecipherText(BytesToText(cipher), key));
  } catch (...) {  // only an allocation failure can get here
    return {};
  }
}

}  // namespace tolvane::QVcrypto
