/*
 * Shows a MessageBoxW whose buttons and icon come from the kind and maps the pressed button back
 * to a MessageBoxAnswer; only the Yes/No kind can answer anything but Ok.
 */
#include "platform/win32/message_boxes_win32.h"

namespace tolvane {

MessageBoxAnswer Win32MessageBoxes::Show(const std::u16string& title, const std::u16string& text,
                                         MessageBoxKind kind) {
  UINT style = MB_OK;
  switch (kind) {
    case MessageBoxKind::kOkPlain:
      style = MB_OK;
      break;
    case MessageBoxKind::kYesNoInformation:
      style = MB_YESNO | MB_ICONINFORMATION | MB_DEFBUTTON1;
      break;
    case MessageBoxKind::kOkCritical:
      style = MB_OK | MB_ICONERROR;
      break;
  }
  // wchar_t is 16 bits on Windows, so each UTF-16 code unit is copied across unchanged.
  const std::wstring wide_text(text.begin(), text.end());
  const std::wstring wide_title(title.begin(), title.end());
  const int answer = MessageBoxW(owner_, wide_text.c_str(), wide_title.c_str(), style);
  if (kind == MessageBoxKind::kYesNoInformation) {
    return answer == IDYES ? MessageBoxAnswer::kYes : MessageBoxAnswer::kNo;
  }
  return MessageBoxAnswer::kOk;
}

}  // namespace tolvane
