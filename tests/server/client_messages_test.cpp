/*
 * Tests the server's request parsing. A MessageTable built from the protocol key recognizes each
 * salted enciphering of the fixed requests. A MessageReader accumulates bytes across reads, splits
 * them into Request values, and fails with a reason on input it cannot match. CipherWithSalt
 * builds the enciphering for a chosen salt so every salt can be covered, while Cipher lets the
 * library pick one. The reader tests cover merged and split messages, malformed input, the
 * pending-byte limit, and how many decipher attempts a byte-at-a-time feed costs.
 */
#include "server/client_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cipher/qvcrypto.h"

namespace tolvane::patchd {
namespace {

constexpr std::u16string_view kKey = u"M7QRTA";

std::string Cipher(std::string_view plain) {
  return QVcrypto::EncipherBytes(plain, kKey);
}

// The salt becomes two decimal digits in front of the plain text before the odd/even split and
// core enciphering. For example, salt 7 gives "07" and salt 42 gives "42"; the tests use 0 to 98.
std::string CipherWithSalt(int salt, std::string_view plain) {
  std::u16string salted{static_cast<char16_t>(u'0' + salt / 10),
                        static_cast<char16_t>(u'0' + salt % 10)};
  salted += QVcrypto::BytesToText(plain);
  return QVcrypto::TextToBytes(QVcrypto::EncipherCore(QVcrypto::SplitOddEven(salted), kKey));
}

// Built once on first use and shared by every test in this file.
const MessageTable& Table() {
  static const MessageTable table(kKey);
  return table;
}

const Request kReady{RequestKind::kReady};
const Request kSize{RequestKind::kSize};
Request Resume(std::int64_t k) {
  return Request{RequestKind::kResume, k};
}

TEST(MessageTable, EverySaltOfEveryRequestIsKnownAndNoneIsAPrefixOfAnother) {
  EXPECT_TRUE(Table().PrefixFree());
  // Three digits are appended after each enciphered prefix so the match has to stop at the prefix:
  // length must equal the prefix size, not the whole text.
  for (int salt = 0; salt <= 98; ++salt) {
    for (const auto& [plain, expected] : {std::pair{"REDY-", kReady}, std::pair{"SIZE-", kSize}}) {
      const std::string text = CipherWithSalt(salt, plain);
      // This starts as kResume, which neither expected request is, so a match that left it
      // untouched fails the comparison.
      Request request{RequestKind::kResume};
      std::size_t length = 0;
      ASSERT_TRUE(Table().MatchPrefix(text + "123", request, length)) << plain << salt;
      EXPECT_EQ(request, expected);
      EXPECT_EQ(length, text.size());
    }
  }
  // The client's own enciphering lands in the table whatever salt it draws.
  for (int i = 0; i < 200; ++i) {
    Request request{RequestKind::kResume};
    std::size_t length = 0;
    EXPECT_TRUE(Table().MatchPrefix(Cipher("REDY-"), request, length));
  }
}

struct FeedCase {
  const char* name;
  std::vector<std::string> chunks;  // fed one after another
  std::vector<Request> expected;
  // True when some Feed must fail; in that case the requests gathered are not compared.
  bool bad = false;
};

TEST(MessageReader, SplitsMergedAndJoinsSplitMessages) {
  const std::string redy = Cipher("REDY-");
  const std::string redy2 = Cipher("REDY-");
  const std::string size = Cipher("SIZE-");
  const std::string resume = Cipher("RESM-1234");
  const std::vector<FeedCase> cases = {
      {"one ready", {redy}, {kReady}},
      {"two readies in one read", {redy + redy2}, {kReady, kReady}},
      {"size then ready", {size + redy}, {kSize, kReady}},
      {"three in one read", {redy + size + redy2}, {kReady, kSize, kReady}},
      {"ready then resume", {redy + resume}, {kReady, Resume(1234)}},
      {"ready split in two", {redy.substr(0, 7), redy.substr(7)}, {kReady}},
      {"ready plus half a ready", {redy + redy2.substr(0, 5), redy2.substr(5)}, {kReady, kReady}},
      {"resume split in two", {resume.substr(0, 10), resume.substr(10)}, {Resume(1234)}},
      {"resume from zero", {Cipher("RESM-0")}, {Resume(0)}},
      {"resume with leading zeros", {Cipher("RESM-007")}, {Resume(7)}},
      {"line breaks are ignored", {redy.substr(0, 3) + "\r\n" + redy.substr(3) + "\r\n"}, {kReady}},
      {"half a message waits", {size.substr(0, size.size() - 1)}, {}},
      {"plain text", {"REDY-"}, {}, true},
      {"binary", {std::string("\x00\x01\xff", 3)}, {}, true},
      {"lower case", {"3v"}, {}, true},
      {"unknown message", {Cipher("HELO-")}, {}, true},
      {"ready with an argument", {Cipher("REDY-now")}, {}, true},
      {"resume without offset", {Cipher("RESM-")}, {}, true},
      {"negative resume", {Cipher("RESM--5")}, {}, true},
      {"resume with a sign", {Cipher("RESM-+5")}, {}, true},
      {"resume with text", {Cipher("RESM-12ab")}, {}, true},
      {"absurd resume", {Cipher("RESM-9999999999999999999")}, {}, true},
      {"oversized", {std::string(MessageReader::kMaxPending + 1, '7')}, {}, true},
      {"oversized in pieces", std::vector<std::string>(5, std::string(1000, 'V')), {}, true},
  };
  // Each case gets a fresh reader. Line breaks inside and after a message are skipped, and an
  // incomplete message waits without error. Failures include text that is not enciphered, an
  // unknown request, an argument where none belongs, a resume offset that is missing, signed,
  // mixed with letters or too large, and more than kMaxPending bytes pending.
  for (const FeedCase& c : cases) {
    MessageReader reader(Table());
    std::vector<Request> got;
    std::string reason;
    bool ok = true;
    // ok short-circuits, so chunks after the first failure are never fed.
    for (const std::string& chunk : c.chunks) ok = ok && reader.Feed(chunk, got, reason);
    EXPECT_EQ(!ok, c.bad) << c.name << ": " << reason;
    if (!c.bad) {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(MessageReader, AcceptsARequestCutAtAnyPoint) {
  for (const std::string& text : {Cipher("REDY-"), Cipher("RESM-65536")}) {
    // Every cut from 1 to size - 1, so the first Feed never holds the whole request; nothing may
    // be left pending afterward.
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
      MessageReader reader(Table());
      std::vector<Request> got;
      std::string reason;
      ASSERT_TRUE(reader.Feed(text.substr(0, cut), got, reason)) << reason;
      ASSERT_TRUE(reader.Feed(text.substr(cut), got, reason)) << reason;
      ASSERT_EQ(got.size(), 1u) << text << " cut at " << cut;
      EXPECT_EQ(reader.pending(), 0u);
    }
  }
}

// A byte at a time is how a client would make the reader do the most work per byte it sends.
std::vector<Request> FeedByteByByte(MessageReader& reader, std::string_view bytes) {
  std::vector<Request> got;
  std::string reason;
  for (const char c : bytes) {
    EXPECT_TRUE(reader.Feed(std::string_view(&c, 1), got, reason)) << reason;
  }
  return got;
}

// A request is salt + "XXXX-" + at most 18 digits: 7 to 25 characters, one length each.
constexpr std::size_t kRequestLengths = 25 - 7 + 1;

// The offsets run from one digit to 18, with leading zeros in the last, giving the shortest and
// longest resume bodies. Pairing salt with 98 - salt puts both ends of the salt range into the
// same feed.
TEST(MessageReader, TakesTheLongestRequestsAByteAtATime) {
  for (const std::string offset : {"0", "2147483647", "999999999999999999", "000000000000000042"}) {
    for (int salt = 0; salt <= 98; ++salt) {
      const std::string size = CipherWithSalt(salt, "SIZE-");
      const std::string ready = CipherWithSalt(98 - salt, "REDY-");
      const std::string resume = CipherWithSalt(salt, "RESM-" + offset);
      // Even the longest request must fit within the reader's pending limit.
      ASSERT_LE(resume.size(), MessageReader::kMaxPending) << offset << " salt " << salt;

      MessageReader reader(Table());
      EXPECT_EQ(FeedByteByByte(reader, size + ready), (std::vector<Request>{kSize, kReady}));
      // No request may appear until the final byte arrives.
      EXPECT_TRUE(FeedByteByByte(reader, resume.substr(0, resume.size() - 1)).empty());
      EXPECT_EQ(FeedByteByByte(reader, resume.substr(resume.size() - 1)),
                std::vector<Request>{Resume(std::stoll(offset))})
          << offset << " salt " << salt;
      EXPECT_EQ(reader.pending(), 0u);
      // The count covers this reader's whole life across all three feeds, yet stays within 19, one
      // per possible request length, so the reader cannot be retrying a decipher at every byte.
      EXPECT_LE(reader.decipher_attempts(), kRequestLengths);
    }
  }
}

TEST(MessageReader, DropsATrickleOfCipherAlphabetAfterFewDecipherings) {
  std::string noise;
  // A fixed-seed linear congruential step gives the same 4096 characters from the 12-character
  // alphabet on every run.
  std::uint32_t state = 12345;
  for (int i = 0; i < 4096; ++i) {
    state = state * 1103515245u + 12345u;
    noise += "0123456789QV"[(state >> 16) % 12];
  }
  const std::pair<const char*, std::string> cases[] = {
      {"Q", std::string(4096, 'Q')},
      {"V", std::string(4096, 'V')},
      {"0", std::string(4096, '0')},
      {"9", std::string(4096, '9')},
      {"whole alphabet",
       [] {
         std::string s;
         while (s.size() < 4096) s += "QV0123456789";
         return s;
       }()},
      {"noise", noise},
      {"after a ready", Cipher("REDY-") + noise},
  };
  for (const auto& [name, bytes] : cases) {
    MessageReader reader(Table());
    std::vector<Request> got;
    std::string reason;
    std::size_t fed = 0;
    // One byte per Feed until the reader rejects. Pending must stay within kMaxPending the whole
    // time.
    while (fed < bytes.size() && reader.Feed(bytes.substr(fed, 1), got, reason)) {
      ++fed;
      ASSERT_LE(reader.pending(), MessageReader::kMaxPending) << name;
    }
    // Each input must be dropped before its end, with a reason, and with no more decipher attempts
    // than there are request lengths.
    EXPECT_LT(fed, bytes.size()) << name << ": never dropped";
    EXPECT_FALSE(reason.empty()) << name;
    EXPECT_LE(reader.decipher_attempts(), kRequestLengths) << name;
  }
}

}  // namespace
}  // namespace tolvane::patchd
