#include "server/options.h"

#include <gtest/gtest.h>

namespace tolvane::patchd {
namespace {

TEST(CommandLine, DefaultsAndEveryOption) {
  ParsedCommandLine parsed = ParseCommandLine({"--file", "p.mpq"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.port, 6110);
  EXPECT_EQ(parsed.options.block_size, kDefaultBlockSize);
  EXPECT_FALSE(parsed.options.id.has_value());
  EXPECT_FALSE(parsed.options.cut_after.has_value());

  parsed = ParseCommandLine({"--file",
                             "p.mpq",
                             "--id",
                             "v1.14 b",
                             "--bind",
                             "127.0.0.1",
                             "--port",
                             "0",
                             "--block-size",
                             "16777216",
                             "--plain",
                             "--verbose",
                             "--cut-after",
                             "10",
                             "--cut-connections",
                             "3",
                             "--stall-after",
                             "0",
                             "--split-writes",
                             "--merge-writes",
                             "--ready-file",
                             "r",
                             "--idle-timeout",
                             "0"});
  ASSERT_EQ(parsed.error, "");
  const Options& o = parsed.options;
  EXPECT_EQ(o.id, "v1.14 b");
  EXPECT_EQ(o.bind, "127.0.0.1");
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.block_size, 16777216);
  EXPECT_TRUE(o.plain && o.verbose && o.split_writes && o.merge_writes);
  EXPECT_EQ(o.cut_after, 10);
  EXPECT_EQ(o.stall_after, 0);
  EXPECT_EQ(o.cut_connections, 3);
  EXPECT_EQ(o.ready_file, "r");
  EXPECT_EQ(o.idle_timeout_seconds, 0);

  EXPECT_TRUE(ParseCommandLine({"--help"}).help);
}

TEST(CommandLine, RejectsUnusableValues) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--port", "6110"},
      {"--file", "p", "--frobnicate"},
      {"--file"},
      {"--file", "p", "--block-size", "0"},
      {"--file", "p", "--block-size", "16777217"},
      {"--file", "p", "--block-size", "64k"},
      {"--file", "p", "--port", "65536"},
      {"--file", "p", "--port", "-1"},
      {"--file", "p", "--id", ""},
      {"--file", "p", "--id", "caf\xc3\xa9"},
      {"--file", "p", "--id", "line\nbreak"},
      {"--file", "p", "--id", std::string(256, 'x')},
      {"--file", "p", "--cut-after", "-5"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_NE(ParseCommandLine(args).error, "") << joined;
  }
}

}  // namespace
}  // namespace tolvane::patchd
