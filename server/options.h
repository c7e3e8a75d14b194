#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::patchd {

// Measured over loopback with a one-REDY-per-arrival client on a 50 MB file: 16 KiB gave about
// 170 MB/s, 64 KiB and 256 KiB about 270 MB/s, 1 MiB less (its blocks arrive in pieces, each
// answered). 64 KiB amortises the acknowledgement round trip and keeps blocks short.
inline constexpr std::int64_t kDefaultBlockSize = 64 * 1024;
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
