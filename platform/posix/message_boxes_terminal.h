#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "cipher/utf8.h"
#include "platform/ports/screen.h"

namespace tolvane {

// Message boxes for a terminal: the title and the text go to the stream (stderr by default) as
// UTF-8, line breaks as the terminal's own. Nobody is asked: a box with OK answers OK, and the
// Yes/No question answers No, the choice that changes nothing.
class TerminalMessageBoxes {
 public:
  explicit TerminalMessageBoxes(std::FILE* out = stderr) : out_(out) {}
  MessageBoxAnswer Show(const std::u16string& title, const std::u16string& text,
                        MessageBoxKind kind);

 private:
  std::FILE* out_;
};

}  // namespace tolvane
