/*
 * Checks that GatewayListHex, a comma-separated run of two-digit lowercase hex codes, parses into
 * the expected list of NUL-terminated ASCII strings closed by one extra empty string. It also
 * checks that the configured patch host sits third in that list and equals kDefaultPatchHost.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/gateway_list.h"

namespace tolvane {
namespace {

TEST(GatewayListHex, HoldsTheSeventeenGatewayStringsForTheConfiguredHost) {
  const std::string hex = GatewayListHex;
  std::vector<unsigned> codes;
  std::size_t at = 0;
  while (true) {
    std::size_t comma = hex.find(',', at);
    // When no comma remains, npos as the length takes the rest of the text, so the last piece is
    // parsed like every other.
    std::string piece = hex.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    ASSERT_EQ(piece.size(), 2u) << "piece " << codes.size();
    for (char c : piece) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << piece;
    codes.push_back(std::stoul(piece, nullptr, 16));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  // Every code must be 7-bit ASCII.
  for (unsigned code : codes) EXPECT_LT(code, 0x80u);
  ASSERT_GE(codes.size(), 2u);
  // The list ends in two NULs: one closes the last string and the other forms the closing empty
  // string.
  EXPECT_EQ(codes[codes.size() - 2], 0u);
  EXPECT_EQ(codes.back(), 0u);

  // Starting with one empty string gives the first code a place to go; each 0 closes the current
  // string and opens the next, so the two final NULs leave "Europe", "" and then an empty piece.
  std::vector<std::string> strings(1);
  for (unsigned code : codes) {
    if (code == 0) {
      strings.emplace_back();
    } else {
      strings.back().push_back(static_cast<char>(code));
    }
  }
  // Splitting at every NUL leaves one empty piece behind the last.
  ASSERT_EQ(strings.back(), "");
  strings.pop_back();
  const std::vector<std::string> expected = {
      "1002", "0-58751",   TOLVANE_PATCH_HOST,  "-8", "Hong Kong", "uswest.battle.net",
      "8",    "U.S. West", "useast.battle.net", "6",  "U.S. East", "asia.battle.net",
      "-9",   "Asia",      "europe.battle.net", "-1", "Europe",
      "",  // the closing empty string
  };
  EXPECT_EQ(strings, expected);
  EXPECT_EQ(std::string(kDefaultPatchHost), TOLVANE_PATCH_HOST);
}

}  // namespace
}  // namespace tolvane
