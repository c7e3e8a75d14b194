#pragma once

#include <windows.h>

#include <string>

#include "platform/ports/screen.h"

namespace tolvane {

// Modal message boxes (MessageBoxW) over an owner window, which may be none.
class Win32MessageBoxes {
 public:
  explicit Win32MessageBoxes(HWND owner = nullptr) : owner_(owner) {}
  void SetOwner(HWND owner) { owner_ = owner; }

  // The texts go to the box as UTF-16, unchanged. Closing a Yes/No box without an answer
  // counts as No.
  MessageBoxAnswer Show(const std::u16string& title, const std::u16string& text,
                        MessageBoxKind kind);

 private:
  HWND owner_;
};

}  // namespace tolvane
