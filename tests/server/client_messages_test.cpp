#include "server/client_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cipher/qvcrypto.h"

namespace tolvane::patchd {
namespace {

constexpr std::u16string_view kKey = u"M7QRTA";

std::string Cipher(std::string_view plain) {
  return QVcrypto::EncipherBytes(plain, kKey);
}

std::string CipherWithSalt(int salt, std::string_view plain) {
  std::u16string salted{static_cast<char16_t>(u'0' + salt / 10),
                        static_cast<char16_t>(u'0' + salt % 10)};
  salted += QVcrypto::BytesToText(plain);
  return QVcrypto::TextToBytes(QVcrypto::EncipherCore(QVcrypto::SplitOddEven(salted), kKey));
}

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
  for (int salt = 0; salt <= 98; ++salt) {
    for (const auto& [plain, expected] : {std::pair{"REDY-", kReady}, std::pair{"SIZE-", kSize}}) {
      const std::string text = CipherWithSalt(salt, plain);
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
  for (const FeedCase& c : cases) {
    MessageReader reader(Table());
    std::vector<Request> got;
    std::string reason;
    bool ok = true;
    for (const std::string& chunk : c.chunks) ok = ok && reader.Feed(chunk, got, reason);
    EXPECT_EQ(!ok, c.bad) << c.name << ": " << reason;
    if (!c.bad) {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(MessageReader, AcceptsARequestCutAtAnyPoint) {
  for (const std::string& text : {Cipher("REDY-"), Cipher("RESM-65536")}) {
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

}  // namespace
}  // namespace tolvane::patchd
