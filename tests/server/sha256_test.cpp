/*
 * Checks Sha256 against known digests however its input is split across Update calls. Digest feeds
 * the data in fixed-size pieces and hex-encodes the result of Finish. Each case runs with pieces
 * around the 64-byte block size, and with one piece larger than the whole input.
 */
#include "server/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::patchd {
namespace {

std::string Digest(const std::string& data, std::size_t piece) {
  Sha256 hash;
  // Empty data skips the loop, so Finish follows no Update. substr clamps the last piece, so 10
  // bytes in pieces of 4 go as 4, 4 and 2.
  for (std::size_t i = 0; i < data.size(); i += piece) {
    hash.Update(std::string_view(data).substr(i, piece));
  }
  return ToHex(hash.Finish());
}

TEST(Sha256, KnownDigestsWhateverThePieces) {
  struct Case {
    std::string data;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padding block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1000}, c.data.size() + 1}) {
      EXPECT_EQ(Digest(c.data, piece), c.digest)
          << c.data.size() << " bytes in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace tolvane::patchd
