#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/protocol.h"

namespace tolvane::patchd {

// Chosen by measurement (scripts/bench, bench/exe_bench.py): with requests in flight the block no
// longer costs a round trip, but every request costs the client a send, and under Wine a send is
// two wineserver round trips; 1 MiB is one request per arrival of the connector's, and over
// emulated links it is as fast as 256 KiB.
inline constexpr std::int64_t kDefaultBlockSize = 1024 * 1024;
inline constexpr std::int64_t kMaxBlockSize = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxIdLength = 255;

struct Options {
  std::string file;
  std::optional<std::string> id;  // default: derived from the file's contents
  std::string bind = "0.0.0.0";
  int port = kPatchPort;
  std::int64_t block_size = kDefaultBlockSize;
  bool plain = false;
  bool verbose = false;
  int idle_timeout_seconds = 300;  // 0: never
  std::string ready_file;
  int drain_seconds = 30;  // after SIGTERM
  std::string metrics;     // HOST:PORT of the metrics endpoint; empty: none
};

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
