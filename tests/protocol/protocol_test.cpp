/*
 * Tests the session protocol helpers. Outgoing messages must decipher under the protocol key to
 * fixed text. RecognizeArrival must sort a received block into announcement, size, completion,
 * malformed size or content, and must do so the same way whether the block is plain or enciphered.
 * DecideUpdate and DecideStart turn the stored identifier and status text into decisions. Encipher
 * and Decipher wrap the cipher library so that each case can be checked in both forms.
 */
#include "session/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cipher/qvcrypto.h"

namespace tolvane {
namespace {

// Produces the enciphered form of a message, so recognition can be checked on the same text in
// both forms.
std::string Encipher(std::string_view plain) {
  return QVcrypto::EncipherBytes(plain, kProtocolKey);
}

std::string Decipher(std::string_view cipher) {
  return QVcrypto::DecipherBytes(cipher, kProtocolKey);
}

TEST(OutgoingMessagesTest, AreEncipheredUnderTheProtocolKey) {
  // A negative resume offset is sent as 0, while 0 and 2147483647, the largest 32-bit int, are
  // sent as their digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {SizeRequest(), "SIZE-"},
      {ReadyMessage(), "REDY-"},
      {ResumeMessage(2000), "RESM-2000"},
      {ResumeMessage(0), "RESM-0"},
      {ResumeMessage(2147483647), "RESM-2147483647"},
      {ResumeMessage(-5), "RESM-0"},
  };
  for (const auto& [cipher, plain] : cases) {
    // The output must stay within the cipher alphabet as well as decipher correctly. The plain
    // text is streamed on failure to name the case.
    EXPECT_TRUE(InCipherAlphabet(cipher)) << plain;
    EXPECT_EQ(Decipher(cipher), plain);
  }
}

// One expected classification. Every case other than an announcement expects an empty identifier,
// and every case other than a size expects a size of 0.
struct RecognitionCase {
  std::string text;
  ArrivalClass kind;
  std::string identifier;
  std::int32_t size;
};

// Each control message is recognised the same way in plain text and enciphered.
TEST(RecognizeArrivalTest, ControlMessagesPlainAndEnciphered) {
  // A prefix counts only with its dash and in upper case, so "DONE" and "hash-abc" are content.
  // "REDY-" is not recognised on arrival either. "SIZE-007" reads as 7, and any text after "DONE-"
  // is ignored.
  const RecognitionCase cases[] = {
      {"HASH-1.14d-7f3a", ArrivalClass::kAnnouncement, "1.14d-7f3a", 0},
      {"HASH-", ArrivalClass::kAnnouncement, "", 0},
      {"HASH-with spaces and -", ArrivalClass::kAnnouncement, "with spaces and -", 0},
      {"SIZE-2500", ArrivalClass::kSize, "", 2500},
      {"SIZE-0", ArrivalClass::kSize, "", 0},
      {"SIZE-007", ArrivalClass::kSize, "", 7},
      {"SIZE-2147483647", ArrivalClass::kSize, "", 2147483647},
      {"DONE-", ArrivalClass::kCompletion, "", 0},
      {"DONE-and then some", ArrivalClass::kCompletion, "", 0},
      {"DONE", ArrivalClass::kContent, "", 0},
      {"hash-abc", ArrivalClass::kContent, "", 0},
      {"REDY-", ArrivalClass::kContent, "", 0},
      {"HASH", ArrivalClass::kContent, "", 0},
  };
  for (const auto& c : cases) {
    for (const bool enciphered : {false, true}) {
      const std::string bytes = enciphered ? Encipher(c.text) : c.text;
      const Arrival arrival = RecognizeArrival(bytes);
      const std::string what = (enciphered ? "enciphered " : "plain ") + c.text;
      EXPECT_EQ(arrival.kind, c.kind) << what;
      EXPECT_EQ(arrival.identifier, c.identifier) << what;
      EXPECT_EQ(arrival.size, c.size) << what;
    }
  }
}

TEST(RecognizeArrivalTest, MalformedSizes) {
  // A size counts only as plain decimal digits that fit a signed 32-bit int. Signs, spaces, line
  // endings, exponents, hex, values from 2147483648 up, trailing letters and an empty argument all
  // give kMalformedSize.
  const char* const arguments[] = {
      "",      "+5",          "-1",   "-0",         " 5",         "5 ",
      "5\r\n", "1e3",         "0x10", "2147483648", "4294967296", "99999999999999999999999",
      "12ab",  "\xEF\xBC\x91"  // a full-width digit one
  };
  for (const char* argument : arguments) {
    const std::string message = std::string("SIZE-") + argument;
    EXPECT_EQ(RecognizeArrival(message).kind, ArrivalClass::kMalformedSize) << message;
    EXPECT_EQ(RecognizeArrival(Encipher(message)).kind, ArrivalClass::kMalformedSize) << message;
  }
}

TEST(RecognizeArrivalTest, IdentifierBytes) {
  // Raw bytes above 127 are kept as they came.
  EXPECT_EQ(RecognizeArrival("HASH-caf\xE9").identifier, "caf\xE9");
  // Deciphered code units above 255 have no byte: '?'.
  const std::string wide =
      QVcrypto::TextToBytes(QVcrypto::EncipherText(u"HASH-\x4E2D"
                                                   u"x",
                                                   kProtocolKey));
  EXPECT_EQ(RecognizeArrival(wide).identifier, "?x");
}

TEST(RecognizeArrivalTest, ContentBlocks) {
  // Since 7 and 256 share no factor, i * 7 + 3 taken modulo 256 runs through every byte value once
  // in each 256 bytes, so the block is far from the cipher alphabet.
  std::string binary(65536, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + 3);
  // The labels treat these twelve characters as alphabet-only text. Such blocks must still be
  // content whenever they do not decipher to a message.
  std::string alphabet_block;
  while (alphabet_block.size() < 65536) alphabet_block += "0123456789QV";
  alphabet_block.resize(65536);
  // Overwriting the first enciphered byte must stop the block from being read as the HASH message
  // it came from.
  std::string damaged = Encipher("HASH-x");
  damaged[0] = 'x';

  const std::vector<std::pair<const char*, std::string>> blocks = {
      {"binary", binary},
      {"empty", ""},
      {"alphabet only, 64 KiB", alphabet_block},
      {"alphabet only, at the longest decipherable length", alphabet_block.substr(0, 32767)},
      {"alphabet only, short", "31415926535897932384626"},
      {"alphabet only, one byte", "Q"},
      {"cipher text with one byte damaged", damaged},
  };
  for (const auto& [what, bytes] : blocks) {
    const Arrival arrival = RecognizeArrival(bytes);
    EXPECT_EQ(arrival.kind, ArrivalClass::kContent) << what;
    EXPECT_TRUE(arrival.identifier.empty()) << what;
  }
}

// The raw bytes of a block decide when they begin with a prefix: the protocol cannot tell such
// a block from a message, which is why the server never sends a message behind content.
TEST(RecognizeArrivalTest, ContentThatBeginsWithAPrefixIsThatMessage) {
  // At 70000 bytes, the tail is longer than the 64 KiB blocks above, which shows that a prefix is
  // matched however long the rest is.
  std::string tail(70000, '\x01');
  const Arrival hash = RecognizeArrival("HASH-" + tail);
  EXPECT_EQ(hash.kind, ArrivalClass::kAnnouncement);
  EXPECT_EQ(hash.identifier, tail);
  // Digits followed by non-digit bytes make a size message with a malformed argument, not content.
  EXPECT_EQ(RecognizeArrival("SIZE-12" + tail).kind, ArrivalClass::kMalformedSize);
  EXPECT_EQ(RecognizeArrival("DONE-" + tail).kind, ArrivalClass::kCompletion);
  // An alphabet-only block that happens to decipher to a message is that message.
  EXPECT_EQ(RecognizeArrival(Encipher("DONE-")).kind, ArrivalClass::kCompletion);
}

TEST(DecideUpdateTest, OutcomeTable) {
  struct Case {
    const char* announced;
    const char* held_id;
    const char* held_status;
    bool present;
    bool needed;
    const char* status_after;
  };
  // With the same identifier, status "1" always needs the patch, while "0" and "2" need it only
  // when the file is absent, and the status is kept. A changed identifier always needs the patch
  // and resets the status to "0".
  const Case cases[] = {
      // Equal identifier: the file and the status decide.
      {"p7", "p7", "0", true, false, "0"},
      {"p7", "p7", "2", true, false, "2"},
      {"p7", "p7", "0", false, true, "0"},
      {"p7", "p7", "2", false, true, "2"},
      {"p7", "p7", "1", true, true, "1"},
      {"p7", "p7", "1", false, true, "1"},
      // A different identifier always needs the patch and starts over.
      {"p8", "p7", "2", true, true, "0"},
      {"p8", "p7", "1", false, true, "0"},
      {"p8", "", "0", true, true, "0"},
      {"", "p7", "2", true, true, "0"},
      {"P7", "p7", "2", true, true, "0"},  // letter case counts
      {"p7 ", "p7", "2", true, true, "0"},
      // An empty announcement equals an empty held identifier.
      {"", "", "2", true, false, "2"},
      {"", "", "0", false, true, "0"},
  };
  for (const auto& c : cases) {
    const UpdateDecision d = DecideUpdate(c.announced, c.held_id, c.held_status, c.present);
    const std::string what = std::string("'") + c.announced + "' vs '" + c.held_id + "', status " +
                             c.held_status + (c.present ? ", present" : ", absent");
    EXPECT_EQ(d.needed, c.needed) << what;
    EXPECT_EQ(d.status, c.status_after) << what;
  }
}

TEST(DecideUpdateTest, StatusIsReadAsANumber) {
  // A status counts as one when it parses as the number 1. Leading zeros, surrounding spaces, a
  // plus sign and a zero fraction are allowed. Empty text, other values and trailing junk are not.
  for (const char* one : {"1", "01", " 1", "1 ", "+1", "1.0", "1.", "001.000"}) {
    EXPECT_TRUE(DecideUpdate("p", "p", one, true).needed) << "'" << one << "'";
  }
  for (const char* other :
       {"", "0", "2", "10", "-1", "1.5", "0.1", ".", "+", "1abc", "one", "1 1", "x1"}) {
    EXPECT_FALSE(DecideUpdate("p", "p", other, true).needed) << "'" << other << "'";
  }
}

TEST(DecideStartTest, ResumesOnlyOnTheTextOne) {
  // Unlike DecideUpdate, DecideStart compares the text exactly, so " 1", "01", "+1" and "1.0" all
  // start fresh.
  EXPECT_EQ(DecideStart("1"), StartKind::kResume);
  for (const char* other : {"0", "2", "", " 1", "01", "1.0", "+1", "11"}) {
    EXPECT_EQ(DecideStart(other), StartKind::kFresh) << "'" << other << "'";
  }
}

}  // namespace
}  // namespace tolvane
