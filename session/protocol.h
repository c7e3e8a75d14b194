#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ports/code_page.h"

// The patch protocol: the client's messages, how one arrival of bytes is recognised, and the two
// decisions (download or not, fresh or resume). Pure functions; the session does the I/O.
namespace tolvane {

inline constexpr std::u16string_view kProtocolKey = u"M7QRTA";
inline constexpr std::uint16_t kPatchPort = 6110;

// Prefixes: four capital letters and "-".
inline constexpr std::size_t kPrefixLength = 5;
inline constexpr std::string_view kAnnouncementPrefix = "HASH-";
inline constexpr std::string_view kSizePrefix = "SIZE-";
inline constexpr std::string_view kReadyPrefix = "REDY-";
inline constexpr std::string_view kResumePrefix = "RESM-";
inline constexpr std::string_view kCompletionPrefix = "DONE-";

// Outgoing messages, enciphered under kProtocolKey, as bytes ready to send.
std::string SizeRequest();
std::string ReadyMessage();
// "RESM-" + k in decimal; a negative k (never a real byte count) is sent as 0.
std::string ResumeMessage(std::int32_t k);

enum class ArrivalClass { kAnnouncement, kSize, kMalformedSize, kCompletion, kContent };

struct Arrival {
  ArrivalClass kind;
  // kAnnouncement: the text after the prefix, as bytes in the ANSI code page: a plain
  // announcement's bytes as received, a deciphered one converted by the code page given to
  // RecognizeArrival (without one, code units above 255 become '?').
  // Empty for every other class; content is never copied, the caller keeps its bytes.
  std::string identifier;
  // kSize: the announced size.
  std::int32_t size = 0;
};

// True when every byte is "0"-"9", "Q" or "V" (the empty block passes).
bool InCipherAlphabet(std::string_view bytes);

// Classifies one arrival as received (one char per byte). A block in the cipher alphabet is
// deciphered under kProtocolKey and classified by its plain text; any other block by its raw
// bytes. A block that starts with no known prefix is content, as is a block in the cipher
// alphabet that does not decipher.
//
// The size argument must be one or more ASCII digits (leading zeros allowed: "007" is 7) whose
// value is at most 2147483647; anything else, including an empty argument, a sign, blanks or a
// line break, is kMalformedSize.
Arrival RecognizeArrival(std::string_view bytes, const AnsiCodePage* code_page = nullptr);

struct UpdateDecision {
  bool needed;
  std::string status;  // the held status after the decision
};

// An announcement that differs from the held identifier (exact, case-sensitive) resets the
// status to "0" and needs the patch; an equal one needs it when Patch_D2.mpq is missing or the
// status reads as the number 1. The status is read as a decimal number: blanks around it, a
// sign, leading zeros and a zero fraction are accepted ("1", " 01", "+1.0" are 1); text that is
// not a number is not 1.
UpdateDecision DecideUpdate(std::string_view announced, std::string_view held_id,
                            std::string_view held_status, bool patch_file_present);

// The digest an identifier names: a SHA-256 of exactly 64 hexadecimal digits, in either case, or
// the SHA-256 field of a signed identifier. Any other identifier names no digest and its download
// is taken as it comes.
std::optional<std::array<std::uint8_t, 32>> IdentifiedDigest(std::string_view identifier);

enum class StartKind { kFresh, kResume };

// Resume exactly when the held status is the text "1".
StartKind DecideStart(std::string_view held_status);

}  // namespace tolvane
