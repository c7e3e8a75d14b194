#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/protocol.h"

namespace tolvane::patchd {

// Without --block-size, blocks are sized to the connection. Over a round trip of a millisecond or
// more, every time the client runs out of requests the link idles for a round trip or more; the
// connector keeps the first request and two more out while it learns the block size, so a block
// of a third of the file has the whole file asked for before the link can run dry. Nearer (a
// loopback, a switch away) that idle is well under a millisecond, and 1 MiB blocks measured
// faster on loopback than larger ones. Below 1 MiB, blocks only cost requests: one send of the
// client's each, and under Wine a send is two wineserver round trips. Measured with
// scripts/bench and bench/exe_bench.py.
inline constexpr std::int64_t kLeastDefaultBlockSize = 1024 * 1024;
inline constexpr std::int64_t kLongRoundTripMicroseconds = 1000;
inline constexpr std::int64_t kMaxBlockSize = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxIdLength = 255;

struct Options {
  std::string file;
  std::optional<std::string> id;  // default: derived from the file's contents
  std::string bind = "0.0.0.0";
  int port = kPatchPort;
  std::int64_t block_size = 0;  // 0: sized to the file (BlockSizeFor)
  bool plain = false;
  bool verbose = false;
  int idle_timeout_seconds = 300;  // 0: never
  std::string ready_file;
  int drain_seconds = 30;  // after SIGTERM
  std::string metrics;     // HOST:PORT of the metrics endpoint; empty: none
  std::string signature;   // the signature file; empty: the file's path + ".sig"
  bool require_signature = false;
  std::string events;  // the events file (events.cpp); empty: none
};

// The block size for a file of `file_size` bytes over a connection whose round trip is so long.
std::int64_t BlockSizeFor(const Options& options, std::int64_t file_size,
                          std::int64_t round_trip_microseconds);

// An option a particular build adds to the command line (the test server's faults).
struct ExtraOption {
  std::string name;
  bool takes_value = false;
  // Given the value (empty for a flag); false when the value is unusable.
  std::function<bool(const std::string&)> set;
};

struct ParsedCommandLine {
  Options options;
  bool help = false;
  std::string error;  // non-empty: unusable command line
};

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args,
                                   const std::vector<ExtraOption>& extra = {});
std::string UsageText();

// A whole number in [min, max], all of `text`.
bool ParseInteger(const std::string& text, std::int64_t min, std::int64_t max, std::int64_t& value);
// HOST:PORT, or [HOST]:PORT for an IPv6 address.
bool SplitHostPort(const std::string& text, std::string& host, int& port);

}  // namespace tolvane::patchd
