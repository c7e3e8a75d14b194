/*
 * Shows message boxes as plain text on a stream, for when there is no window to show them in.
 * Title and body are converted from UTF-16 to UTF-8, CRLF becomes LF, and a fixed answer comes
 * back without asking anyone.
 */
#include "platform/posix/terminal_message_boxes.h"

#include <cstdint>

namespace tolvane {

namespace {

void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Example: the pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
      // AppendUtf8 writes as four bytes; the low unit is then skipped.
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A lone high or low surrogate becomes U+FFFD instead of being encoded on its own.
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

MessageBoxAnswer TerminalMessageBoxes::Show(const std::u16string& title, const std::u16string& text,
                                            MessageBoxKind kind) {
  std::string body = Utf16ToUtf8(text);
  std::string lines;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Only a CR that comes right before an LF is dropped; a lone CR is kept.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    lines.push_back(body[i]);
  }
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
