/*
 * Parses the server's command line into Options and picks a block size for each client.
 * ParseCommandLine handles --help first, then flags, then built-in options that take a value, then
 * options the caller adds (the fault build's). It calls the matching setter and stops at the first
 * error. Cross-option rules are checked after the loop. ParseInteger and SplitHostPort are
 * validators shared with the added options.
 */
#include "server/options.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

namespace tolvane::patchd {
namespace {

// Valid means 1 to kMaxIdLength characters, each printable ASCII from space (0x20) to tilde
// (0x7e).
bool ValidIdentifier(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (const char c : id) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

bool ParseInteger(const std::string& text, std::int64_t min, std::int64_t max,
                  std::int64_t& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be the number: "12x", " 12" and "+12" all fail, as does "65536" against a
  // maximum of 65535.
  return ec == std::errc() && ptr == end && !text.empty() && value >= min && value <= max;
}

bool SplitHostPort(const std::string& text, std::string& host, int& port) {
  // The port follows the last colon: "[::1]:9100" gives the host "[::1]", stripped to "::1", and
  // port 9100.
  const std::size_t colon = text.rfind(':');
  // A colon in first place means an empty host.
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // "::1:9100" is rejected, because the split would be ambiguous without brackets.
    return false;  // an IPv6 address needs its brackets
  }
  std::int64_t number = 0;
  if (!ParseInteger(text.substr(colon + 1), 1, 65535, number)) return false;
  port = static_cast<int>(number);
  return !host.empty();
}

std::string UsageText() {
  return "Usage: tolvane-patchd --file PATH [options]\n"
         "Serves one patch file to connectors over the patch protocol.\n"
         "\n"
         "  --file PATH          the patch file; publish a new one by renaming over it: new\n"
         "                       connections get the new file, downloads in flight keep theirs\n"
         "  --id TEXT            patch identifier (printable ASCII, at most 255 characters);\n"
         "                       default: the first line of the signature file when it names\n"
         "                       the file's size and SHA-256 (see tolvane-sign), else the\n"
         "                       SHA-256 of the file's contents in hexadecimal. With --id no\n"
         "                       signature file is read; not with the two options below\n"
         "  --signature FILE     the signature file (default: the patch's path with \".sig\"\n"
         "                       added); read again whenever it or the patch changes, so the\n"
         "                       two may be published in either order; one that names\n"
         "                       another file is ignored\n"
         "  --require-signature  never announce a file without a matching signature: keep\n"
         "                       serving the last one that had one and log why; with none\n"
         "                       at start, start but close every client at once until one\n"
         "                       comes\n"
         "  --bind ADDR          listening address (default 0.0.0.0)\n"
         "  --port N             listening port (default " +
         std::to_string(kPatchPort) +
         "; 0 picks a free one)\n"
         "  --block-size BYTES   content bytes per block, 1 to 16777216 (default: 1048576, or\n"
         "                       a third of the file up to 16777216 for clients a round trip\n"
         "                       of 1 ms or more away)\n"
         "  --plain              send control messages unenciphered\n"
         "  --idle-timeout SEC   drop a client silent for that long (default 300; 0: never)\n"
         "  --drain-seconds SEC  on SIGTERM stop accepting and let downloads in flight run\n"
         "                       this long before closing them (default 30; SIGINT: at once)\n"
         "  --metrics HOST:PORT  serve Prometheus metrics at http://HOST:PORT/metrics\n"
         "  --verbose            log one line per connection event to stderr\n"
         "  --events FILE        write events to FILE for programs, one JSON object a line:\n"
         "                       listening, reloaded, signature, connected, announced, blocks,\n"
         "                       resume, content, complete, closed, draining, stopping\n"
         "  --ready-file PATH    write the bound port to PATH once listening\n"
         "  --help               show this text\n";
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args,
                                   const std::vector<ExtraOption>& extra) {
  ParsedCommandLine result;
  Options& o = result.options;
  // Scratch space for the values that are narrowed to int after their range check.
  std::int64_t number = 0;

  const std::map<std::string, std::function<bool(const std::string&)>> with_value = {
      {"--file", [&](const std::string& v) { return !(o.file = v).empty(); }},
      {"--id",
       [&](const std::string& v) {
         o.id = v;
         return ValidIdentifier(v);
       }},
      {"--bind", [&](const std::string& v) { return !(o.bind = v).empty(); }},
      {"--port",
       [&](const std::string& v) {
         if (!ParseInteger(v, 0, 65535, number)) return false;
         o.port = static_cast<int>(number);
         return true;
       }},
      {"--block-size",
       [&](const std::string& v) { return ParseInteger(v, 1, kMaxBlockSize, o.block_size); }},
      {"--idle-timeout",
       [&](const std::string& v) {
         if (!ParseInteger(v, 0, 86400, number)) return false;
         o.idle_timeout_seconds = static_cast<int>(number);
         return true;
       }},
      {"--ready-file", [&](const std::string& v) { return !(o.ready_file = v).empty(); }},
      {"--drain-seconds",
       [&](const std::string& v) {
         if (!ParseInteger(v, 0, 86400, number)) return false;
         o.drain_seconds = static_cast<int>(number);
         return true;
       }},
      {"--signature", [&](const std::string& v) { return !(o.signature = v).empty(); }},
      {"--events", [&](const std::string& v) { return !(o.events = v).empty(); }},
      {"--metrics",
       [&](const std::string& v) {
         std::string host;
         int port = 0;
         // The original text is kept; host and port are parsed here only to validate it.
         o.metrics = v;
         return SplitHostPort(v, host, port);
       }},
  };
  const std::map<std::string, bool*> flags = {{"--plain", &o.plain},
                                              {"--verbose", &o.verbose},
                                              {"--require-signature", &o.require_signature}};

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns at once, so later arguments are never checked and --file is not required.
    if (arg == "--help" || arg == "-h") {
      result.help = true;
      return result;
    }
    if (auto flag = flags.find(arg); flag != flags.end()) {
      *flag->second = true;
      continue;
    }
    std::function<bool(const std::string&)> set;
    bool takes_value = true;
    // Built-in options are looked up first, so an added option with a built-in name never runs.
    if (auto option = with_value.find(arg); option != with_value.end()) {
      set = option->second;
    } else if (auto added = std::find_if(extra.begin(), extra.end(),
                                         [&](const ExtraOption& e) { return e.name == arg; });
               added != extra.end()) {
      set = added->set;
      takes_value = added->takes_value;
    } else {
      result.error = "unknown option " + arg;
      return result;
    }
    if (!takes_value) {
      // An option that takes no value is called with an empty string.
      if (!set("")) result.error = "bad use of " + arg;
      if (!result.error.empty()) return result;
      continue;
    }
    if (i + 1 == args.size()) {
      result.error = arg + " needs a value";
      return result;
    }
    // The ++i consumes the value. A value starting with "--" is still taken as the value, so
    // "--file --plain" sets the file to "--plain".
    if (!set(args[++i])) {
      result.error = "bad value for " + arg + ": " + args[i];
      return result;
    }
  }
  // These checks do not return early, so when both fail, the second message overwrites the first.
  if (o.file.empty()) result.error = "--file is required";
  // A fixed identifier is never a signature's: asking for both is a mistake.
  if (o.id && (!o.signature.empty() || o.require_signature)) {
    result.error = "--id cannot be combined with --signature or --require-signature";
  }
  return result;
}

// An explicit --block-size always wins. Below kLongRoundTripMicroseconds the least default
// applies. Otherwise the size is a third of the file, rounded up and clamped: for 10000000 bytes,
// (10000000 + 2) / 3 = 3334000.
std::int64_t BlockSizeFor(const Options& options, std::int64_t file_size,
                          std::int64_t round_trip_microseconds) {
  if (options.block_size > 0) return options.block_size;
  if (round_trip_microseconds < kLongRoundTripMicroseconds) return kLeastDefaultBlockSize;
  // Adding 2 rounds up, so three blocks always cover the whole file.
  return std::clamp((file_size + 2) / 3, kLeastDefaultBlockSize, kMaxBlockSize);
}

}  // namespace tolvane::patchd
