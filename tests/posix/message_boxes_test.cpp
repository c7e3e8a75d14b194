/*
 * Tests the terminal message boxes, which print the title and text as UTF-8 to a stdio stream and
 * answer at once without asking, and tests the UTF-16 to UTF-8 conversion.
 */
#include "platform/posix/message_boxes_terminal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tolvane {
namespace {

std::string ShowAndCapture(const std::u16string& title, const std::u16string& text,
                           MessageBoxKind kind, MessageBoxAnswer* answer) {
  // A temporary file takes the output; ftell after Show gives the bytes written, which size the
  // buffer read back after rewinding.
  std::FILE* out = std::tmpfile();
  *answer = TerminalMessageBoxes(out).Show(title, text, kind);
  std::string captured(static_cast<std::size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  captured.resize(std::fread(captured.data(), 1, captured.size(), out));
  std::fclose(out);
  return captured;
}

TEST(TerminalMessageBoxes, PrintsUtf8AndAnswersWithoutAsking) {
  const struct {
    MessageBoxKind kind;
    MessageBoxAnswer answer;
  } cases[] = {
      {MessageBoxKind::kOkPlain, MessageBoxAnswer::kOk},
      {MessageBoxKind::kYesNoInformation, MessageBoxAnswer::kNo},
      {MessageBoxKind::kOkCritical, MessageBoxAnswer::kOk},
  };
  for (const auto& c : cases) {
    MessageBoxAnswer answer;
    std::string shown = ShowAndCapture(u"確定進行遊戲", u"第一行\r\nsecond line", c.kind, &answer);
    EXPECT_EQ(answer, c.answer);
    EXPECT_NE(shown.find("確定進行遊戲"), std::string::npos) << shown;
    // The text came with CRLF, so it must appear with a plain newline and no carriage return
    // anywhere. The yes/no kind answers no.
    EXPECT_NE(shown.find("第一行\nsecond line\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\r'), std::string::npos);
  }
}

TEST(TerminalMessageBoxes, Utf16ToUtf8) {
  EXPECT_EQ(Utf16ToUtf8(u"Usage:"), "Usage:");
  EXPECT_EQ(Utf16ToUtf8(u"終止。"), "終止。");
  // A surrogate pair becomes one four-byte UTF-8 sequence.
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // An unpaired high surrogate becomes U+FFFD, encoded EF BF BD, and the x after it is kept; a
  // lone low surrogate gives U+FFFD too.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800') + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xDC00')), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tolvane
