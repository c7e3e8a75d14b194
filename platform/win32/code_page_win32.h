#pragma once

#include "platform/ports/code_page.h"

namespace tolvane {

// The process's ANSI code page (CP_ACP). A text the code page cannot hold exactly (best-fit and
// default characters would make different texts alike) is written as UTF-8 instead.
class Win32AnsiCodePage final : public AnsiCodePage {
 public:
  std::string FromText(std::u16string_view text) const override;
};

}  // namespace tolvane
