// One contract for every platform's SHA-256: the published test vectors, any split of the input
// into pieces, and the reuse rules of Reset and Final.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/hasher/hasher_kind.h"

namespace tolvane::testing_support {
namespace {

std::string Hex(const std::optional<Hasher::Digest>& digest) {
  if (!digest) return "(none)";
  std::string hex;
  for (std::uint8_t byte : *digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

class HasherContract : public ::testing::TestWithParam<HasherKind> {
 protected:
  std::unique_ptr<Hasher> hasher_ = GetParam().make();
};

TEST_P(HasherContract, KnownDigestsWhateverThePieces) {
  const std::string million_a(1000000, 'a');
  // A byte of every value, so that no byte is special to the implementation.
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::size_t> pieces;  // lengths fed one after another; the rest in one piece
    const char* digest;
  } cases[] = {
      {"empty", "", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", {}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks",
       "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       {0, 1, 55},
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a in uneven pieces",
       million_a,
       {1, 63, 64, 65, 4096, 0, 999},
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"every byte value",
       all_bytes,
       {128},
       "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hasher_->Reset();
    std::string_view rest = c.input;
    for (std::size_t length : c.pieces) {
      hasher_->Update(rest.substr(0, length));
      rest.remove_prefix(std::min(length, rest.size()));
    }
    hasher_->Update(rest);
    EXPECT_EQ(Hex(hasher_->Final()), c.digest);
  }
}

TEST_P(HasherContract, ResetForgetsAndFinalEndsTheDigest) {
  // A fresh hasher is ready without a Reset.
  hasher_->Update("abc");
  EXPECT_EQ(Hex(hasher_->Final()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A spent digest gives nothing rather than a digest of a part.
  hasher_->Update("more");
  EXPECT_FALSE(hasher_->Final().has_value());

  hasher_->Reset();
  hasher_->Update("something to forget");
  hasher_->Reset();
  EXPECT_EQ(Hex(hasher_->Final()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

INSTANTIATE_TEST_SUITE_P(Platform, HasherContract, ::testing::ValuesIn(PlatformHashers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane::testing_support
