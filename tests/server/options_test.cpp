/*
 * Tests the patch server's command-line parsing and block sizing. It covers the defaults when only
 * --file is given, every option parsed into Options, and values that must produce a non-empty
 * error. It also covers the rule that sizes blocks from file size and round-trip time when no size
 * is given, and fault options that parse only when the test server passes its extra option list.
 */
#include "server/options.h"

#include "server/faults/fault_plan.h"

#include <gtest/gtest.h>

namespace tolvane::patchd {
namespace {

TEST(CommandLine, DefaultsAndEveryOption) {
  // --file alone is enough; all other options take their defaults.
  ParsedCommandLine parsed = ParseCommandLine({"--file", "p.mpq"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.port, 6110);
  EXPECT_EQ(parsed.options.block_size, 0);  // sized to the file
  EXPECT_FALSE(parsed.options.id.has_value());
  EXPECT_EQ(parsed.options.drain_seconds, 30);
  EXPECT_EQ(parsed.options.metrics, "");

  parsed = ParseCommandLine(
      {"--file",          "p.mpq", "--id",         "v1.14 b",    "--bind",       "127.0.0.1",
       "--port",          "0",     "--block-size", "16777216",   "--plain",      "--verbose",
       "--drain-seconds", "0",     "--metrics",    "[::1]:9110", "--ready-file", "r",
       "--idle-timeout",  "0",     "--events",     "e.jsonl"});
  ASSERT_EQ(parsed.error, "");
  const Options& o = parsed.options;
  EXPECT_EQ(o.id, "v1.14 b");
  EXPECT_EQ(o.bind, "127.0.0.1");
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.block_size, 16777216);
  EXPECT_TRUE(o.plain && o.verbose);
  EXPECT_EQ(o.drain_seconds, 0);
  EXPECT_EQ(o.metrics, "[::1]:9110");
  EXPECT_EQ(o.ready_file, "r");
  EXPECT_EQ(o.idle_timeout_seconds, 0);
  EXPECT_EQ(o.events, "e.jsonl");
  EXPECT_EQ(o.signature, "");
  EXPECT_FALSE(o.require_signature);

  // A signature path and --require-signature are accepted together when no fixed --id is given.
  parsed = ParseCommandLine({"--file", "p", "--signature", "elsewhere.sig", "--require-signature"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.signature, "elsewhere.sig");
  EXPECT_TRUE(parsed.options.require_signature);

  EXPECT_TRUE(ParseCommandLine({"--help"}).help);
}

TEST(CommandLine, BlocksAreSizedToTheConnectionUnlessGiven) {
  struct Case {
    std::int64_t option, file, round_trip_us, block;
  };
  constexpr std::int64_t kMiB = 1024 * 1024;
  // The cases fit this rule. A nonzero option is returned unchanged. Below 1000 µs the block is 1
  // MiB. From 1000 µs on, it is a third of the file rounded up, kept between 1 MiB and 16 MiB: 36
  // MiB gives 12 MiB, 3 MiB + 1 gives 1 MiB + 1, 48 MiB gives 16 MiB, and 2048 MiB is capped at 16
  // MiB.
  const Case cases[] = {
      {0, 36 * kMiB, 0, kMiB},               // near (or unknown): 1 MiB
      {0, 36 * kMiB, 999, kMiB},             //
      {0, 0, 1000, kMiB},                    // far, small files: the least default
      {0, 3 * kMiB - 1, 80'000, kMiB},       //
      {0, 3 * kMiB + 1, 80'000, kMiB + 1},   // rounded up: three blocks cover the file
      {0, 36 * kMiB, 1000, 12 * kMiB},       //
      {0, 48 * kMiB, 200'000, 16 * kMiB},    // the largest block
      {0, 2048 * kMiB, 200'000, 16 * kMiB},  //
      {1000, 36 * kMiB, 200'000, 1000},      // the operator's choice stands
      {16 * kMiB, 1000, 0, 16 * kMiB},       //
  };
  for (const Case& c : cases) {
    Options options;
    options.block_size = c.option;
    EXPECT_EQ(BlockSizeFor(options, c.file, c.round_trip_us), c.block)
        << c.option << " " << c.file << " " << c.round_trip_us;
  }
}

TEST(CommandLine, RejectsUnusableValues) {
  // Rejected here: no --file, an unknown option, and a value missing at the end. Also rejected: a
  // block size of 0, above 16 MiB, or with a suffix; a port outside 0 to 65535; and an identifier
  // that is empty, non-ASCII, contains a line break, or is 256 characters long. So are a negative
  // drain, a metrics address without host, without a nonzero port, or with an unbracketed IPv6
  // host, and empty or missing signature and events paths.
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
      {"--file", "p", "--drain-seconds", "-1"},
      {"--file", "p", "--metrics", "9110"},
      {"--file", "p", "--metrics", "localhost:"},
      {"--file", "p", "--metrics", "::1:9110"},
      {"--file", "p", "--metrics", "127.0.0.1:0"},
      {"--file", "p", "--signature", ""},
      {"--file", "p", "--signature"},
      {"--file", "p", "--events", ""},
      {"--file", "p", "--events"},
      // A fixed identifier cannot be a signature's.
      {"--file", "p", "--id", "x", "--signature", "p.sig"},
      {"--file", "p", "--require-signature", "--id", "x"},
      // Faults exist only in the test server.
      {"--file", "p", "--cut-after", "5"},
      {"--file", "p", "--stall-after", "5"},
      {"--file", "p", "--cut-connections", "2"},
      {"--file", "p", "--split-writes"},
      {"--file", "p", "--merge-writes"},
  };
  // The arguments are joined so a failing case names itself.
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_NE(ParseCommandLine(args).error, "") << joined;
  }
}

TEST(CommandLine, TheTestServerAddsItsFaults) {
  FaultOptions faults;
  // The parse writes fault values straight into faults, which the checks below read, while shared
  // options such as --plain still land in parsed.options.
  const std::vector<ExtraOption> extra = FaultCommandLine(faults);
  const ParsedCommandLine parsed =
      ParseCommandLine({"--file", "p", "--cut-after", "10", "--cut-connections", "3",
                        "--stall-after", "0", "--split-writes", "--merge-writes", "--plain"},
                       extra);
  ASSERT_EQ(parsed.error, "");
  EXPECT_TRUE(parsed.options.plain);
  EXPECT_EQ(faults.cut_after, 10);
  EXPECT_EQ(faults.stall_after, 0);
  EXPECT_EQ(faults.cut_connections, 3);
  EXPECT_TRUE(faults.split_writes && faults.merge_writes);
  // Even with the extra options, --cut-after rejects a negative count and a missing value,
  // although 0 is accepted for --stall-after above.
  EXPECT_NE(ParseCommandLine({"--file", "p", "--cut-after", "-5"}, extra).error, "");
  EXPECT_NE(ParseCommandLine({"--file", "p", "--cut-after"}, extra).error, "");
}

}  // namespace
}  // namespace tolvane::patchd
