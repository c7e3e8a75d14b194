#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::patchd {

// Chosen by measurement (scripts/bench, bench/results): one acknowledgement round trip per block,
// so small blocks lose; on a quiet machine 256 KiB nearly doubled 64 KiB's throughput, and 1 MiB
// blocks arrive in pieces that each cost a round trip of their own.
inline constexpr std::int64_t kDefaultBlockSize = 256 * 1024;
inline constexpr std::int64_t kMaxBlockSize = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxIdLength = 255;

struct Options {
  std::string file;
  std::optional<std::string> id;  // default: derived from the file's contents
  std::string bind = "0.0.0.0";
  int port = 6110;
  std::int64_t block_size = kDefaultBlockSize;
  bool plain = false;
  bool verbose = false;
  int idle_timeout_seconds = 300;  // 0: never
  std::string ready_file;

  // Fault injection for tests of clients.
  std::optional<std::int64_t> cut_after;
  std::optional<std::int64_t> stall_after;
  std::int64_t cut_connections = 1;
  bool split_writes = false;
  bool merge_writes = false;
};

struct ParsedCommandLine {
  Options options;
  bool help = false;
  std::string error;  // non-empty: unusable command line
};

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string UsageText();

}  // namespace tolvane::patchd
