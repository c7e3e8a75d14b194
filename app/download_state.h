#pragma once

#include <array>
#include <string_view>

namespace tolvane {

// The download's states. Form1 holds one of them, and every change goes through Form1::Enter.
enum class DownloadState {
  kIdle,          // before Form_Load: nothing asked for yet
  kConnecting,    // no download in this run yet: a connection, its announcement and the size
  kTransferring,  // the size is handled: content comes on this connection up to it, into the file
  kResuming,      // a download of this run is between connections: the next size resumes it
  kInstalling,    // the complete download is put in place; the game starts next
  kRefused,       // nothing is installed and nothing reconnects: the player chooses OK or Close
  kEnded,         // the game was started or the window closed: nothing runs any more
};

// The session's deadlines, all on the one-shot Reconnecter timer: the earliest armed one is next.
enum class SessionDeadline {
  kConnectSpacing,  // a connection request held back, so that two are a second apart
  kRetry,           // a new session, a while after a failure
  kRequests,        // the request window's next look at the requests in flight
};
inline constexpr std::size_t kSessionDeadlines = 3;

// What each state allows, written once; Form1's handlers ask this table, not the state's name.
struct DownloadStateRules {
  DownloadState state;
  std::string_view name;
  // An arrival is read as the server's messages: "HASH-", "SIZE-", "DONE-".
  bool reads_messages;
  // An arrival is content up to the size; only a short "DONE-" ends it early.
  bool takes_content;
  // A download of this run: the watchdog drops it when it stalls, and a "DONE-" checks its file.
  bool under_way;
  // A close or an error of the connection leads to a new session.
  bool reconnects;
  // The deadlines that may be armed; entering a state disarms the others.
  bool connect_deadlines;  // kConnectSpacing and kRetry
  bool request_deadline;   // kRequests
};

// clang-format off
inline constexpr std::array<DownloadStateRules, 7> kDownloadStates{{
    //                                              messages content under_way reconnects connect request
    {DownloadState::kIdle,         "idle",          false,   false,  false,    false,     false,  false},
    {DownloadState::kConnecting,   "connecting",    true,    false,  false,    true,      true,   false},
    {DownloadState::kTransferring, "transferring",  false,   true,   true,     true,      false,  true},
    {DownloadState::kResuming,     "resuming",      true,    false,  true,     true,      true,   false},
    {DownloadState::kInstalling,   "installing",    false,   false,  false,    false,     false,  false},
    {DownloadState::kRefused,      "refused",       false,   false,  false,    false,     false,  false},
    {DownloadState::kEnded,        "ended",         false,   false,  false,    false,     false,  false},
}};
// clang-format on

constexpr const DownloadStateRules& RulesOf(DownloadState state) {
  for (const DownloadStateRules& rules : kDownloadStates) {
    if (rules.state == state) return rules;
  }
  throw "unknown download state";
}

constexpr bool Allows(DownloadState state, SessionDeadline deadline) {
  const DownloadStateRules& rules = RulesOf(state);
  return deadline == SessionDeadline::kRequests ? rules.request_deadline : rules.connect_deadlines;
}

}  // namespace tolvane
