// tolvane-sign: signs a patch file for tolvane-patchd and for connectors built with keys, and
// checks a patch against its signature.

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/hasher_openssl.h"
#include "platform/posix/signature_verifier_openssl.h"
#include "session/signed_identifier.h"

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

// Filled by Parse; a non-empty error makes main print it and exit with kUsageError.
struct CommandLine {
  bool help = false;
  bool verify = false;
  std::string key;
  std::optional<std::string> version;
  std::string signature;
  std::string patch;
  std::string error;  // non-empty: unusable
};

// Help returns at once, ignoring everything after it. Option values are taken verbatim, even when
// they start with '-', and a repeated option keeps its last value. The final checks run in order
// and each overwrites error, so the last one that fails is the one reported: with no arguments at
// all it is "--version is required to sign".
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
    // A lone "-" counts as a file name, not an option.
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

// A step that failed, with the reason for stderr.
struct Failure {
  std::string reason;
};

// Whole digits, 1 to 15 of them, no leading zero: what a signed identifier's version may be.
std::optional<std::uint64_t> ParseVersion(const std::string& text) {
  // At most 15 digits keeps the value below 10^15, far inside uint64, so the loop cannot overflow;
  // a leading-zero rule also rejects "0".
  if (text.empty() || text.size() > 15 || text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// A key file is small; anything larger is not one.
constexpr std::size_t kMostKeyFile = 1 << 20;
// A signed identifier is under 200 characters.
constexpr std::size_t kMostSignatureLine = 1024;

// At most `limit` bytes from the start of the file.
std::string ReadStart(const std::string& path, std::size_t limit) {
  // Reads until limit or end of file and retries on EINTR; a longer file is cut at limit without
  // error. The descriptor is closed on every path.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure{"cannot open " + path + ": " + std::strerror(errno)};
  std::string bytes(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, bytes.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw Failure{"cannot read " + path + ": " + std::strerror(error)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

// Closes the descriptor when it leaves scope, so the throws in HashFile do not leak it.
struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

struct FileDigest {
  std::int64_t size = 0;
  Hasher::Digest sha256{};
};

// The patch's size and SHA-256, read in pieces: a patch may be larger than the memory to spare.
FileDigest HashFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure{"cannot open " + path + ": " + std::strerror(errno)};
  const Descriptor closer{fd};
  struct stat st {};
  // S_ISREG rejects directories, devices and pipes before anything is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw Failure{path + " is not a file"};
  OpenSslHasher hasher;
  std::vector<char> buffer(1 << 20);
  FileDigest digest;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure{"cannot read " + path + ": " + std::strerror(errno)};
    if (n == 0) break;
    hasher.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    digest.size += n;
    // Checked after each read, so an oversized file fails as soon as the count passes the int32
    // limit instead of being hashed to the end.
    if (digest.size > std::numeric_limits<std::int32_t>::max()) {
      throw Failure{path + " is larger than 2147483647 bytes, more than a connector takes"};
    }
  }
  const std::optional<Hasher::Digest> sha256 = hasher.Final();
  if (!sha256) throw Failure{"cannot hash " + path};
  digest.sha256 = *sha256;
  return digest;
}

// One deleter for every OpenSSL type used here; overloading picks the matching free function.
struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// An encrypted key would make libcrypto ask for a pass phrase on the terminal.
int NoPassphrase(char*, int, int, void*) {
  // Returning -1 makes decryption of an encrypted key fail instead of prompting, and
  // ReadSigningKey then reports it as unreadable.
  return -1;
}

constexpr char kMakeKey[] =
    "make one with: openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem";

struct SigningKey {
  Owned<EVP_PKEY> key;
  EcPublicKey public_key{};
};

// The key is parsed twice: as a private key, and through PublicKeyFromPem for the point. No
// private key but a point means a public-key file; a private key without a point means not P-256.
// ERR_clear_error drops any errors queued by a failed parse.
SigningKey ReadSigningKey(const std::string& path) {
  const std::string pem = ReadStart(path, kMostKeyFile);
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  SigningKey signing;
  if (bio) signing.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  const std::optional<EcPublicKey> point = PublicKeyFromPem(pem);
  if (!signing.key) {
    if (point) throw Failure{path + " is a public key; signing needs the private key"};
    throw Failure{path + " holds no private key in PEM that can be read without a pass phrase (" +
                  kMakeKey + ")"};
  }
  if (!point)
    throw Failure{path + " is not a P-256 key; only ECDSA P-256 is used (" + kMakeKey + ")"};
  signing.public_key = *point;
  return signing;
}

// ECDSA with SHA-256 over `message`, as r||s.
EcSignature Sign(EVP_PKEY* key, const std::string& message) {
  // Calls EVP_DigestSign twice: first with a null buffer to learn the largest DER length, then to
  // sign. The DER result is decoded and r and s are each left-padded to 32 bytes, making 64 bytes
  // of r||s; BN_bn2binpad fails on a number that needs more than 32 bytes.
  Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
  std::size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, bytes, message.size()) != 1) {
    throw Failure{"cannot sign"};
  }
  std::vector<unsigned char> der(length);
  // The second call updates length to the actual DER size, which is what the decoding uses.
  if (EVP_DigestSign(context.get(), der.data(), &length, bytes, message.size()) != 1) {
    throw Failure{"cannot sign"};
  }
  const unsigned char* in = der.data();
  Owned<ECDSA_SIG> parsed(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(length)));
  EcSignature signature{};
  if (!parsed || BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), signature.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), signature.data() + 32, 32) != 32) {
    throw Failure{"cannot sign: libcrypto gave a signature that is not ECDSA"};
  }
  return signature;
}

// Replaces `path` with `text` in one step: a reader sees the old file or the new one, whole.
void WriteAtomically(const std::string& path, const std::string& text) {
  const std::filesystem::path target(path);
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // A hidden name in the same folder keeps the rename within one file system; "patch.sig" becomes
  // ".patch.sig.XXXXXX".
  std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    throw Failure{"cannot create a file in " + folder.string() + ": " + std::strerror(errno)};
  }
  // mkstemp makes it private; a server running as another user must be able to read it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Reading the umask means setting it and restoring it. The file then gets the mode an ordinary
  // new file would, for example 0644 under umask 022.
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
  for (std::size_t written = 0; ok && written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a failure, which ends the loop instead of spinning.
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // Saves the errno of the first failing step (fchmod, write or fsync) before close can overwrite
  // it.
  const int error = errno;
  // close runs even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // If everything up to close succeeded, the failure came from rename, so its errno is used;
    // otherwise the saved one is.
    const int why = ok ? errno : error;
    ::unlink(temporary.c_str());
    throw Failure{"cannot write " + path + ": " + std::strerror(why)};
  }
  // The rename itself survives a crash only once the folder is on disk.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Without --signature, the .sig path is the patch path plus ".sig".
std::string SignaturePath(const CommandLine& command) {
  return command.signature.empty() ? command.patch + ".sig" : command.signature;
}

int SignPatch(const CommandLine& command, std::uint64_t version) {
  // The key is read before the patch is hashed, so a bad key fails before a long read.
  const SigningKey signing = ReadSigningKey(command.key);
  const FileDigest digest = HashFile(command.patch);
  const std::optional<std::string> text = SignedText(version, digest.size, digest.sha256);
  // SignedText gives nothing when the size or version cannot be encoded.
  if (!text) throw Failure{"cannot sign " + command.patch + ": size or version out of range"};
  const EcSignature signature = Sign(signing.key.get(), *text);
  // A key or library fault must not reach a server as a signature no connector accepts.
  OpenSslSignatureVerifier verifier;
  // Checked before anything is written, so a failure leaves any old .sig in place.
  if (!verifier.Verify(signing.public_key, *text, signature)) {
    throw Failure{"the signature just made does not verify under the key's public half"};
  }
  const std::string identifier = SignedIdentifierText(*text, signature);
  // The file gets the identifier plus a newline, and the same line goes to stdout.
  WriteAtomically(SignaturePath(command), identifier + "\n");
  std::printf("%s\n", identifier.c_str());
  return 0;
}

int VerifyPatch(const CommandLine& command) {
  // The key file is read only through PublicKeyFromPem.
  const std::string pem = ReadStart(command.key, kMostKeyFile);
  const std::optional<EcPublicKey> key = PublicKeyFromPem(pem);
  if (!key) throw Failure{command.key + " is not a P-256 public or private key in PEM"};
  const std::string path = SignaturePath(command);
  // Only the first line is used, and a trailing CR is dropped, so a file with CRLF endings still
  // parses.
  std::string line = ReadStart(path, kMostSignatureLine);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  // The same line tolvane-patchd would announce.
  const std::optional<SignedIdentifier> signed_id = ParseSignedIdentifier(line);
  if (!signed_id) throw Failure{path + ": the first line is not a signed identifier"};
  OpenSslSignatureVerifier verifier;
  // The signature is checked before the patch is hashed, so a bad line fails without reading the
  // patch.
  if (!verifier.Verify(*key, signed_id->signed_text, signed_id->signature)) {
    throw Failure{path + ": bad signature: not made with the key of " + command.key +
                  ", or the line was changed"};
  }
  const FileDigest digest = HashFile(command.patch);
  // Both values come from one pass of HashFile; the size is compared first so that its mismatch
  // gets its own message.
  if (digest.size != signed_id->size) {
    throw Failure{command.patch + " has " + std::to_string(digest.size) + " bytes; " + path +
                  " names " + std::to_string(signed_id->size)};
  }
  if (digest.sha256 != signed_id->sha256) {
    throw Failure{command.patch + " has SHA-256 " + HexSha256(digest.sha256) + "; " + path +
                  " names " + HexSha256(signed_id->sha256)};
  }
  // unsigned long long matches %llu for the uint64 version on every platform.
  std::printf("%s: good signature, version %llu\n", command.patch.c_str(),
              static_cast<unsigned long long>(signed_id->version));
  return 0;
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
  // Parse guarantees that signing mode has a version, so the dereference in the sign branch always
  // holds a value.
  std::optional<std::uint64_t> version;
  if (command.version) {
    version = ParseVersion(*command.version);
    if (!version) {
      std::fprintf(stderr,
                   "tolvane-sign: bad --version %s: 1 to 15 digits, no leading zero (see "
                   "--help)\n",
                   command.version->c_str());
      return kUsageError;
    }
  }
  // Only Failure is caught here; any other exception escapes main.
  try {
    return command.verify ? VerifyPatch(command) : SignPatch(command, *version);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "tolvane-sign: %s\n", failure.reason.c_str());
    return kFailed;
  }
}
