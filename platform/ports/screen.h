#pragma once

#include <string>

namespace tolvane {

enum class MessageBoxKind {
  kOkPlain,           // one OK button, no icon
  kYesNoInformation,  // Yes and No, the information icon, Yes the default
  kOkCritical,        // one OK button, the error icon
};

enum class MessageBoxAnswer { kOk, kYes, kNo };

// What the window logic asks of the display: modal boxes, and a repaint of the window's state
// (which the platform reads from the window object it holds).
class Screen {
 public:
  virtual ~Screen() = default;
  virtual MessageBoxAnswer ShowMessageBox(const std::u16string& title, const std::u16string& text,
                                          MessageBoxKind kind) = 0;
  // The window state changed; redraw once the current handler has returned.
  virtual void Invalidate() = 0;
  // A line that says why, for whoever reads the program's output (the terminal of the Linux build,
  // a redirected standard error of the exe); the window itself shows only its pictures.
  virtual void Note(const std::string& line) = 0;
};

}  // namespace tolvane
