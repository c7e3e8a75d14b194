#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace tolvane::patchd {

// Why the server ended a connection; each is a label value of the closed-connections counter.
enum class CloseReason {
  kClient,
  kDone,
  kIdle,
  kBadInput,
  kError,
  kCut,
  kDrained,
  kStopped,
  kNoSignedPatch,  // --require-signature and no signed file yet
};
inline constexpr std::size_t kCloseReasons = 9;
const char* CloseReasonLabel(CloseReason reason);

// What the server counts for its operators, in the Prometheus text format.
struct Metrics {
  std::uint64_t connections_open = 0;
  std::uint64_t connections_accepted = 0;
  std::array<std::uint64_t, kCloseReasons> connections_closed{};
  std::uint64_t downloads_started = 0;
  std::uint64_t downloads_resumed = 0;
  std::uint64_t downloads_completed = 0;
  std::uint64_t content_bytes_sent = 0;
  bool draining = false;

  struct Patch {
    bool present = false;  // false only while --require-signature waits for a signed file
    std::string id;
    std::int64_t size = 0;
    bool is_signed = false;
    std::uint64_t version = 0;  // of a signed patch
    std::chrono::system_clock::time_point published{};
    std::chrono::duration<double> hash_time{};
  } patch;

  std::string Render() const;
};

}  // namespace tolvane::patchd
