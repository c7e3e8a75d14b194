/*
 * Gives a text's bytes as the UTF-8 that Utf16ToUtf8Exact produces.
 */
#include "platform/posix/code_page_utf8.h"

#include "cipher/utf8.h"

namespace tolvane {

std::string Utf8CodePage::FromText(std::u16string_view text) const {
  return Utf16ToUtf8Exact(text);
}

}  // namespace tolvane
