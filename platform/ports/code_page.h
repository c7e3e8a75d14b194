#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// The system's ANSI code page: how a text deciphered from the wire becomes the bytes that the
// session compares and the registry stores.
class AnsiCodePage {
 public:
  virtual ~AnsiCodePage() = default;
  // Different texts always give different bytes.
  virtual std::string FromText(std::u16string_view text) const = 0;
};

}  // namespace tolvane
