#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cipher/overflow_error.h"

// The wire cipher of the patch protocol's control messages: a keyed, salted chain of small
// text stages whose output holds only "0"-"9", "Q" and "V". Texts are UTF-16 code units; where a
// code is taken from a unit it counts as a signed 16-bit value (0x8000..0xFFFF are negative).
//
// Every stage counts positions in 16 bits: an input longer than kMaxPositions characters throws
// OverflowError (StripLineBreaks excepted). DecipherText never throws.
namespace tolvane::QVcrypto {

inline constexpr std::size_t kMaxPositions = 32767;
// Characters of record text per code unit: a sign digit and 16 base-2 digits.
inline constexpr std::size_t kRecordWidth = 17;
// The salt: kSaltLength decimal digits, "00" to kMaxSalt.
inline constexpr std::size_t kSaltLength = 2;
inline constexpr int kMaxSalt = 98;
// The longest plain text EncipherText takes: its salted record text must fit kMaxPositions.
inline constexpr std::size_t kMaxPlainLength = kMaxPositions / kRecordWidth - kSaltLength;
// The markers that stand for the record digits "0" and "1".
inline constexpr char16_t kZeroMarker = u'Q';
inline constexpr char16_t kOneMarker = u'V';
// The alphabet of every cipher text: the digits (pair codes and run lengths) and the markers.
constexpr bool IsCipherCharacter(char16_t c) {
  return (c >= u'0' && c <= u'9') || c == kZeroMarker || c == kOneMarker;
}
constexpr bool IsCipherCharacter(char c) {
  return IsCipherCharacter(static_cast<char16_t>(static_cast<unsigned char>(c)));
}
inline constexpr std::u16string_view kDefaultKey = u"ZB";
inline constexpr std::u16string_view kInvalidTextTitle = u"錯誤";
inline constexpr std::u16string_view kInvalidTextMessage = u"這不是有效的字句。";

// --- Unkeyed text stages -------------------------------------------------------------------
std::u16string ReverseText(std::u16string_view text);
// Odd positions, then even positions: "abcdefg" -> "acegbdf".
std::u16string SplitOddEven(std::u16string_view text);
// Interleaves the first ceil(n/2) characters with the rest: "acegbdf" -> "abcdefg".
std::u16string MergeOddEven(std::u16string_view text);
// "0" -> "Q", "1" -> "V"; the cipher gives it only digit texts, any other character is kept.
std::u16string BitsToMarkers(std::u16string_view text);
// "Q" -> "0", every other character -> "1".
std::u16string MarkersToBits(std::u16string_view text);
// Runs of 3..9 equal characters become count digit + character; longer runs are cut into
// pieces of 9 from the left; runs of 1 or 2 stay as they are.
std::u16string RunLengthEncode(std::u16string_view text);
// "Q"/"V" copied; a digit d repeats the next character d times (nothing at the end); any other
// character is dropped together with the one after it.
std::u16string RunLengthDecode(std::u16string_view text);
// Three left-to-right passes: "QV" -> "2", then "VQ" -> "1", then "22" -> "0".
std::u16string CompressPairs(std::u16string_view text);
// "0" -> "22", then "1" -> "VQ", then "2" -> "QV".
std::u16string ExpandPairs(std::u16string_view text);
// Removes every CR and LF; no length limit.
std::u16string StripLineBreaks(std::u16string_view text);

// --- Keyed stages --------------------------------------------------------------------------
// Remainder modulo 65535 with the dividend's sign.
std::int32_t ReduceCode(std::int32_t value);
// ReduceCode of the sum of the key's signed code units ("ZB" for an empty key); a sum beyond
// 32 bits throws OverflowError.
std::int32_t KeyValue(std::u16string_view key);
// One 17-character record per code unit (sign + 16 base-2 digits of ReduceCode(unit + K)), as
// markers, whole text reversed. K is 0 for an empty key.
std::u16string EncodeCharacters(std::u16string_view text, std::u16string_view key);

// Called by DecodeCharacters(quiet = false) on text it cannot read; the window layer connects
// a message box (critical icon, OK). The core shows nothing itself. An empty function (the
// default) reports nowhere.
using InvalidTextReporter =
    std::function<void(std::u16string_view title, std::u16string_view text)>;
void SetInvalidTextReporter(InvalidTextReporter reporter);

// Inverse of EncodeCharacters on a text of record digits "0"/"1". Never throws: on any failure
// it returns the empty text and, unless quiet, calls the reporter with kInvalidTextTitle and
// kInvalidTextMessage.
std::u16string DecodeCharacters(std::u16string_view digits, bool quiet, std::u16string_view key);

// --- Chains --------------------------------------------------------------------------------
// Cipher text of `text` without salt. Throws OverflowError beyond the length limits.
std::u16string EncipherCore(std::u16string_view text, std::u16string_view key);
// Undoes EncipherCore (salt still interleaved). Overflows of the stages before
// DecodeCharacters throw OverflowError; reading failures give the empty text.
std::u16string DecipherCore(std::u16string_view cipher, std::u16string_view key, bool quiet);

// The salting step: the salt in kSaltLength digits in front of the plain text, split odd/even;
// EncipherCore takes the result. Unsalt undoes it on DecipherCore's result (the empty text when
// nothing follows the salt).
std::u16string Salt(int salt, std::u16string_view plain);
std::u16string Unsalt(std::u16string_view deciphered);

// Salts with a random salt and enciphers; throws OverflowError beyond kMaxPlainLength.
std::u16string EncipherText(std::u16string_view plain, std::u16string_view key);
// EncipherText with a chosen salt (0..kMaxSalt): one of the cipher texts of `plain`.
std::u16string EncipherWithSalt(std::u16string_view plain, int salt, std::u16string_view key);
// The plain text, or the empty text for anything it cannot read (including overflows).
// CR and LF anywhere in the cipher text are ignored.
std::u16string DecipherText(std::u16string_view cipher, std::u16string_view key) noexcept;

// --- Byte world (sockets, files) -------------------------------------------------------------
// One byte is one code unit 0..255; a code unit above 255 becomes '?'.
std::u16string BytesToText(std::string_view bytes);
std::string TextToBytes(std::u16string_view text);
// EncipherText / DecipherText over bytes; the cipher text is plain ASCII.
std::string EncipherBytes(std::string_view plain, std::u16string_view key);
std::string DecipherBytes(std::string_view cipher, std::u16string_view key);

}  // namespace tolvane::QVcrypto
