/*
 * Encodes the text as UTF-8 whatever the system locale.
 */
#include "platform/posix/utf8_code_page.h"

#include "cipher/utf8.h"

namespace tolvane {

std::string Utf8CodePage::FromText(std::u16string_view text) const {
  return Utf16ToUtf8Exact(text);
}

}  // namespace tolvane
