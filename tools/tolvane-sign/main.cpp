// tolvane-sign: signs a patch file for tolvane-patchd and for connectors built with keys, and
// checks a patch against its signature.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {
namespace {

constexpr int kFailed = 1;
constexpr int kUsageError = 2;

constexpr char kUsage[] =
    "Usage: tolvane-sign --key KEY.pem --version N [--signature FILE] PATCH\n"
    "       tolvane-sign --verify --key PUB.pem [--signature FILE] PATCH\n"
    "Signs a patch file for tolvane-patchd and connectors built with keys, or checks one.\n"
    "\n"
    "Signing hashes PATCH and writes PATCH.sig: one line, the signed identifier\n"
    "s1.VERSION.SIZE.SHA256.SIGNATURE, which tolvane-patchd announces when the .sig lies\n"
    "beside the patch. The line is printed too. The .sig is replaced in one step (written\n"
    "under another name in the same folder, then renamed), so a server never reads half of\n"
    "it. Publish the patch and its .sig in either order.\n"
    "\n"
    "  --key PEM          signing: the P-256 private key, made with\n"
    "                       openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256\n"
    "                       -out key.pem\n"
    "                     --verify: the public key (openssl pkey -in key.pem -pubout) or\n"
    "                     the private key\n"
    "  --version N        the patch's version: 1 to 15 digits, no leading zero; raise it\n"
    "                     with every release (a date and time such as 202612131500 works)\n"
    "  --signature FILE   the signature file to write or check (default: PATCH.sig)\n"
    "  --verify           check that PATCH has the size and SHA-256 its signature file\n"
    "                     names and that the signature is good under the key; prints\n"
    "                     \"PATCH: good signature, version N\"\n"
    "  --help             show this text\n"
    "\n"
    "Exit status: 0 done (signed, or a good signature); 1 failed, the reason on stderr (a\n"
    "file that cannot be read or written, a key that is not P-256, a signature that does\n"
    "not match); 2 usage error.\n";

struct CommandLine {
  bool help = false;
  bool verify = false;
  std::string key;
  std::optional<std::string> version;
  std::string signature;
  std::string patch;
  std::string error;  // non-empty: unusable
};

CommandLine Parse(const std::vector<std::string>& args) {
  CommandLine c;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      c.help = true;
      return c;
    }
    if (arg == "--verify") {
      c.verify = true;
      continue;
    }
    if (arg == "--key" || arg == "--version" || arg == "--signature") {
      if (i + 1 == args.size()) {
        c.error = arg + " needs a value";
        return c;
      }
      const std::string& value = args[++i];
      if (arg == "--key") c.key = value;
      if (arg == "--version") c.version = value;
      if (arg == "--signature") c.signature = value;
      continue;
    }
    if (arg.starts_with("-") && arg != "-") {
      c.error = "unknown option " + arg;
      return c;
    }
    if (!c.patch.empty()) {
      c.error = "one patch file only";
      return c;
    }
    c.patch = arg;
  }
  if (c.patch.empty()) c.error = "no patch file";
  if (c.key.empty()) c.error = "--key is required";
  if (c.verify && c.version) c.error = "--version is for signing, not --verify";
  if (!c.verify && !c.version) c.error = "--version is required to sign";
  return c;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  const CommandLine command = Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (command.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!command.error.empty()) {
    std::fprintf(stderr, "tolvane-sign: %s (see --help)\n", command.error.c_str());
    return kUsageError;
  }
  std::fprintf(stderr, "tolvane-sign: not built yet\n");
  return kFailed;
}
