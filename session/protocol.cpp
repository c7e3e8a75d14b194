/*
 * Builds the client's enciphered outgoing messages and turns each received block into an Arrival:
 * a short block made only of cipher characters is first deciphered under the protocol key, and any
 * block is then matched by prefix. It also decides whether a patch download is needed, whether to
 * resume, and which SHA-256 an identifier names. The helpers are templated over the character
 * type, so the same classification runs on raw received bytes and on deciphered UTF-16 text.
 * Nothing is kept between calls; the caller supplies the held identifier, the status and whether
 * the file is present.
 */
#include "session/protocol.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include "cipher/qvcrypto.h"
#include "session/signed_identifier.h"

namespace tolvane {
namespace {

std::string Encipher(std::string_view plain) {
  return QVcrypto::EncipherBytes(plain, kProtocolKey);
}

// A character's unit value: a byte 0..255 or a UTF-16 code unit.
template <class Char>
std::uint32_t Unit(Char c) {
  // Going through the unsigned type first keeps a char byte of 0x80..0xFF at 128..255 instead of
  // sign-extending it to a huge value.
  return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(c));
}

template <class Char>
bool StartsWith(std::basic_string_view<Char> text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Comparing unit values lets a UTF-16 text match an ASCII prefix one code unit at a time.
    if (Unit(text[i]) != Unit(prefix[i])) return false;
  }
  return true;
}

template <class Char>
std::string Narrow(std::basic_string_view<Char> text) {
  std::string out;
  out.reserve(text.size());
  for (const Char c : text) {
    const std::uint32_t unit = Unit(c);
    out.push_back(unit > 255 ? '?' : static_cast<char>(unit));
  }
  return out;
}

template <class Char>
bool ParseSize(std::basic_string_view<Char> argument, std::int32_t& size) {
  if (argument.empty()) return false;
  std::int64_t value = 0;
  for (const Char c : argument) {
    if (Unit(c) < '0' || Unit(c) > '9') return false;
    value = value * 10 + (Unit(c) - '0');
    // The check runs after every digit, so the 64-bit value never overflows. "2147483648" fails at
    // its last digit, while any run of leading zeros stays 0.
    if (value > 2147483647) return false;
  }
  // The size is written only on success, so a malformed size leaves the Arrival's size at 0.
  size = static_cast<std::int32_t>(value);
  return true;
}

// Received bytes are already in the code page; only a deciphered text needs converting.
std::string Identifier(std::string_view bytes, const AnsiCodePage* /*code_page*/) {
  return std::string(bytes);
}

std::string Identifier(std::u16string_view text, const AnsiCodePage* code_page) {
  return code_page != nullptr ? code_page->FromText(text) : Narrow(text);
}

template <class Char>
Arrival Classify(std::basic_string_view<Char> text, const AnsiCodePage* code_page) {
  // These defaults stand when no prefix matches: content, with an empty identifier and a size of
  // 0.
  Arrival arrival{ArrivalClass::kContent, {}, 0};
  if (StartsWith(text, kAnnouncementPrefix)) {
    arrival.kind = ArrivalClass::kAnnouncement;
    arrival.identifier = Identifier(text.substr(kAnnouncementPrefix.size()), code_page);
  } else if (StartsWith(text, kSizePrefix)) {
    arrival.kind = ParseSize(text.substr(kSizePrefix.size()), arrival.size)
                       ? ArrivalClass::kSize
                       : ArrivalClass::kMalformedSize;
  } else if (StartsWith(text, kCompletionPrefix)) {
    // Anything after the completion prefix is ignored.
    arrival.kind = ArrivalClass::kCompletion;
  }
  return arrival;
}

// Whether a status reads as the number 1; text that is no decimal number is not 1.
bool StatusIsOne(std::string_view status) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!status.empty() && blank(status.front())) status.remove_prefix(1);
  while (!status.empty() && blank(status.back())) status.remove_suffix(1);
  bool negative = false;
  if (!status.empty() && (status.front() == '+' || status.front() == '-')) {
    negative = status.front() == '-';
    status.remove_prefix(1);
  }
  const std::size_t point = status.find('.');
  std::string_view whole = status.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : status.substr(point + 1);
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // An empty number, a lone ".", or any non-digit such as "1a" or "1 0" is not 1.
  if (whole.size() + fraction.size() == 0 || !digits(whole) || !digits(fraction)) return false;
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  const bool zero_fraction =
      std::all_of(fraction.begin(), fraction.end(), [](char c) { return c == '0'; });
  // Leading zeros are stripped, so "001" counts as 1. "-1" fails on the sign, "1.5" fails on the
  // fraction, and "0" or "10" leave a whole part other than "1".
  return !negative && whole == "1" && zero_fraction;
}

}  // namespace

std::string SizeRequest() {
  return Encipher(kSizePrefix);
}

std::string ReadyMessage() {
  return Encipher(kReadyPrefix);
}

std::string ResumeMessage(std::int32_t k) {
  std::string plain(kResumePrefix);
  plain += std::to_string(std::max<std::int32_t>(k, 0));
  return Encipher(plain);
}

bool InCipherAlphabet(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return QVcrypto::IsCipherCharacter(c); });
}

Arrival RecognizeArrival(std::string_view bytes, const AnsiCodePage* code_page) {
  // A block longer than any stage can count cannot decipher: in the cipher alphabet it is
  // content, and its raw bytes then begin with no prefix either. So the raw bytes decide, and a
  // large content block costs neither a scan nor a copy.
  if (bytes.size() <= QVcrypto::kMaxPositions && InCipherAlphabet(bytes)) {
    // The cipher bytes are read as text, deciphered under the protocol key, and classified by
    // their plain text.
    const std::u16string plain = QVcrypto::DecipherText(QVcrypto::BytesToText(bytes), kProtocolKey);
    return Classify(std::u16string_view(plain), code_page);
  }
  return Classify(bytes, code_page);
}

UpdateDecision DecideUpdate(std::string_view announced, std::string_view held_id,
                            std::string_view held_status, bool patch_file_present) {
  // A different identifier always needs the patch, whether or not the file is present, and the
  // status restarts at "0".
  if (announced != held_id) return {true, "0"};
  const bool needed = !patch_file_present || StatusIsOne(held_status);
  // For an equal identifier the held status is kept unchanged.
  return {needed, std::string(held_status)};
}

std::optional<std::array<std::uint8_t, 32>> IdentifiedDigest(std::string_view identifier) {
  if (const std::optional<SignedIdentifier> signed_identifier = ParseSignedIdentifier(identifier)) {
    // A signed identifier is tried first, so its SHA-256 field is used before any reading as bare
    // hex.
    return signed_identifier->sha256;
  }
  return ParseHexSha256(identifier, HexCase::kEither);
}

StartKind DecideStart(std::string_view held_status) {
  // Only the exact text "1" resumes. " 1" or "1.0" start fresh even though DecideUpdate reads them
  // as 1.
  return held_status == "1" ? StartKind::kResume : StartKind::kFresh;
}

}  // namespace tolvane
