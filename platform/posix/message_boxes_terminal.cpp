/*
 * Prints a message box as text on the stream and returns a fixed answer without reading any input.
 */
#include "platform/posix/message_boxes_terminal.h"

#include <cstdint>

namespace tolvane {

MessageBoxAnswer TerminalMessageBoxes::Show(const std::u16string& title, const std::u16string& text,
                                            MessageBoxKind kind) {
  std::string body = Utf16ToUtf8(text);
  std::string lines;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Drops the \r of each CRLF pair, so "a\r\nb" prints as "a\nb". A lone \r stays.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    lines.push_back(body[i]);
  }
  // Only the Yes/No kind answers No; every other kind answers OK.
  MessageBoxAnswer answer =
      kind == MessageBoxKind::kYesNoInformation ? MessageBoxAnswer::kNo : MessageBoxAnswer::kOk;
  const char* marker = kind == MessageBoxKind::kOkCritical ? "error: " : "";
  const char* reply = answer == MessageBoxAnswer::kNo ? "[Yes/No] No (no one to ask)" : "[OK]";
  std::fprintf(out_, "== %s%s ==\n%s\n%s\n", marker, Utf16ToUtf8(title).c_str(), lines.c_str(),
               reply);
  std::fflush(out_);
  return answer;
}

}  // namespace tolvane
