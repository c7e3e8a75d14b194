#include "platform/win32/code_page_win32.h"

#include <windows.h>

#include "cipher/utf8.h"

namespace tolvane {

std::string Win32AnsiCodePage::FromText(std::u16string_view text) const {
  if (text.empty()) return {};
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int units = static_cast<int>(text.size());
  const int length = WideCharToMultiByte(CP_ACP, 0, wide, units, nullptr, 0, nullptr, nullptr);
  if (length > 0) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide, units, bytes.data(), length, nullptr, nullptr);
    // Exact only when the bytes read back as the same text; this also holds where the code page
    // is UTF-8, which has no default character to report.
    const int back = MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, nullptr, 0);
    std::wstring again(static_cast<std::size_t>(back > 0 ? back : 0), L'\0');
    if (back > 0) MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, again.data(), back);
    if (again.size() == text.size() && again.compare(0, again.size(), wide, text.size()) == 0) {
      return bytes;
    }
  }
  return Utf16ToUtf8Exact(text);
}

}  // namespace tolvane
