#include "server/options.h"

#include <charconv>
#include <functional>
#include <map>

namespace tolvane::patchd {
namespace {

bool ParseInteger(const std::string& text, std::int64_t min, std::int64_t max,
                  std::int64_t& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty() && value >= min && value <= max;
}

bool ValidIdentifier(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (const char c : id) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::string UsageText() {
  return "Usage: tolvane-patchd --file PATH [options]\n"
         "Serves one patch file to connectors over the patch protocol.\n"
         "\n"
         "  --file PATH          the patch file; publish a new one by renaming over it: new\n"
         "                       connections get the new file, downloads in flight keep theirs\n"
         "  --id TEXT            patch identifier (printable ASCII, at most 255 characters);\n"
         "                       default: SHA-256 of the file's contents in hexadecimal\n"
         "  --bind ADDR          listening address (default 0.0.0.0)\n"
         "  --port N             listening port (default 6110; 0 picks a free one)\n"
         "  --block-size BYTES   content bytes per block, 1 to 16777216 (default 262144)\n"
         "  --plain              send control messages unenciphered\n"
         "  --idle-timeout SEC   drop a client silent for that long (default 300; 0: never)\n"
         "  --verbose            log one line per connection event to stderr\n"
         "  --ready-file PATH    write the bound port to PATH once listening\n"
         "  --help               show this text\n"
         "\n"
         "For fault tests of clients only:\n"
         "  --cut-after BYTES        close a connection after sending that many content bytes\n"
         "  --stall-after BYTES      stop answering after that many content bytes, stay open\n"
         "  --cut-connections N      apply --cut-after/--stall-after to the first N connections\n"
         "                           only (default 1)\n"
         "  --split-writes           send each block in two writes with a short pause between\n"
         "  --merge-writes           send two blocks in one write when two REDY are pending\n";
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine result;
  Options& o = result.options;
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
      {"--cut-after",
       [&](const std::string& v) {
         if (!ParseInteger(v, 0, INT64_MAX, number)) return false;
         o.cut_after = number;
         return true;
       }},
      {"--stall-after",
       [&](const std::string& v) {
         if (!ParseInteger(v, 0, INT64_MAX, number)) return false;
         o.stall_after = number;
         return true;
       }},
      {"--cut-connections",
       [&](const std::string& v) { return ParseInteger(v, 0, INT64_MAX, o.cut_connections); }},
  };
  const std::map<std::string, bool*> flags = {{"--plain", &o.plain},
                                              {"--verbose", &o.verbose},
                                              {"--split-writes", &o.split_writes},
                                              {"--merge-writes", &o.merge_writes}};

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      result.help = true;
      return result;
    }
    if (auto flag = flags.find(arg); flag != flags.end()) {
      *flag->second = true;
      continue;
    }
    auto option = with_value.find(arg);
    if (option == with_value.end()) {
      result.error = "unknown option " + arg;
      return result;
    }
    if (i + 1 == args.size()) {
      result.error = arg + " needs a value";
      return result;
    }
    if (!option->second(args[++i])) {
      result.error = "bad value for " + arg + ": " + args[i];
      return result;
    }
  }
  if (o.file.empty()) result.error = "--file is required";
  return result;
}

}  // namespace tolvane::patchd
