// A signed identifier has exactly one text: whatever parses must come back, byte for byte, from
// its fields through the builders the signing tool uses. The same holds for base64url alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/signed_identifier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto decoded = tolvane::Base64UrlDecode(input)) {
    if (tolvane::Base64UrlEncode(*decoded) != input) std::abort();
  }

  const auto parsed = tolvane::ParseSignedIdentifier(input);
  if (!parsed) return 0;
  if (tolvane::SignedIdentifierText(parsed->signed_text, parsed->signature) != input) std::abort();
  const auto signed_text = tolvane::SignedText(parsed->version, parsed->size, parsed->sha256);
  if (!signed_text || *signed_text != parsed->signed_text) std::abort();
  return 0;
}
