// tolvane-cipher encipher|decipher [--key K]: one text per line on stdin, one result per line on
// stdout, UTF-8 on both sides. A line that overflows the cipher is reported on stderr with its
// number, gives an empty output line (so that the lines stay aligned) and makes the exit status 1.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "cipher/qvcrypto.h"

namespace {

namespace qv = tolvane::QVcrypto;

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string FromUtf8(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    int extra = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
      out.push_back(u'\xFFFD');
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= static_cast<std::size_t>(extra); ++j) {
      if (i + j >= in.size()) break;
      const auto next = static_cast<unsigned char>(in[i + j]);
      if ((next & 0xC0) != 0x80) break;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (j <= static_cast<std::size_t>(extra) || cp < minimum || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\xFFFD');
      i += j;
      continue;
    }
    i += j;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// UTF-16 to UTF-8; a lone surrogate (possible in deciphered text) becomes U+FFFD.
std::string ToUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// DecipherText with its overflows made visible, so that the tool can report them.
std::u16string Decipher(std::u16string_view cipher, std::u16string_view key) {
  const std::u16string merged = qv::MergeOddEven(qv::DecipherCore(cipher, key, true));
  return merged.size() < 3 ? std::u16string() : merged.substr(2);
}

int Usage() {
  std::cerr << "usage: tolvane-cipher encipher|decipher [--key K]\n"
               "  one text per line on stdin (UTF-8), one result per line on stdout;\n"
               "  the default key is M7QRTA\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view mode = argv[1];
  if (mode != "encipher" && mode != "decipher") return Usage();
  std::u16string key = u"M7QRTA";  // the patch protocol's key
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--key" && i + 1 < argc) {
      key = FromUtf8(argv[++i]);
    } else if (arg.substr(0, 6) == "--key=") {
      key = FromUtf8(arg.substr(6));
    } else {
      return Usage();
    }
  }

  std::ios::sync_with_stdio(false);
  bool failed = false;
  std::string line;
  for (long number = 1; std::getline(std::cin, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::u16string text = FromUtf8(line);
    try {
      const std::u16string result =
          mode == "encipher" ? qv::EncipherText(text, key) : Decipher(text, key);
      std::cout << ToUtf8(result) << '\n';
    } catch (const qv::OverflowError& e) {
      std::cout << '\n';
      std::cerr << "tolvane-cipher: line " << number << ": overflow (" << e.what() << ")\n";
      failed = true;
    }
  }
  std::cout.flush();
  return failed ? 1 : 0;
}
