// tolvane-cipher encipher|decipher [--key K]: one text per line on stdin, one result per line on
// stdout, UTF-8 on both sides. A line that overflows the cipher is reported on stderr with its
// number, gives an empty output line (so that the lines stay aligned) and makes the exit status 1.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "cipher/qvcrypto.h"
#include "cipher/utf8.h"
#include "session/protocol.h"

namespace {

namespace qv = tolvane::QVcrypto;
using tolvane::Utf16ToUtf8;
using tolvane::Utf8ToUtf16;

// DecipherText with its overflows made visible, so that the tool can report them.
std::u16string Decipher(std::u16string_view cipher, std::u16string_view key) {
  return qv::Unsalt(qv::DecipherCore(cipher, key, true));
}

int Usage() {
  std::cerr << "usage: tolvane-cipher encipher|decipher [--key K]\n"
               "  one text per line on stdin (UTF-8), one result per line on stdout;\n"
               "  the default key is the patch protocol's, "
            << Utf16ToUtf8(tolvane::kProtocolKey) << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view mode = argv[1];
  if (mode != "encipher" && mode != "decipher") return Usage();
  std::u16string key(tolvane::kProtocolKey);
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--key" && i + 1 < argc) {
      key = Utf8ToUtf16(argv[++i]);
    } else if (arg.substr(0, 6) == "--key=") {
      key = Utf8ToUtf16(arg.substr(6));
    } else {
      return Usage();
    }
  }

  std::ios::sync_with_stdio(false);
  bool failed = false;
  std::string line;
  for (long number = 1; std::getline(std::cin, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::u16string text = Utf8ToUtf16(line);
    try {
      const std::u16string result =
          mode == "encipher" ? qv::EncipherText(text, key) : Decipher(text, key);
      std::cout << Utf16ToUtf8(result) << '\n';
    } catch (const qv::OverflowError& e) {
      std::cout << '\n';
      std::cerr << "tolvane-cipher: line " << number << ": overflow (" << e.what() << ")\n";
      failed = true;
    }
  }
  std::cout.flush();
  return failed ? 1 : 0;
}
