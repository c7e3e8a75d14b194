#pragma once

#include "platform/ports/code_page.h"

namespace tolvane {

// Linux has no ANSI code page; its locales speak UTF-8, and so does this program's registry store
// and terminal. Unpaired surrogates keep their own form, so no two texts share their bytes.
class Utf8CodePage final : public AnsiCodePage {
 public:
  std::string FromText(std::u16string_view text) const override;
};

}  // namespace tolvane
