#pragma once

#include <optional>
#include <string>

#include "app/window/layout.h"
#include "controls/pb.h"
#include "platform/ports/canvas.h"

namespace tolvane {

// What the window logic changes on the window at run time; everything else is fixed in kElements.
struct WindowState {
  // A picture that takes the size of the picture it shows (twips).
  struct PictureBox {
    PictureId Picture;
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
  };
  struct Button {
    bool Visible = false;
  };
  struct Label {
    std::u16string Caption;
  };

  // The state of a newly created window, with PB1 placed (so sized) on it. `measurer` measures
  // PB1's caption and must outlive the state; the separator is the platform's decimal separator.
  explicit WindowState(const TextMeasurer& measurer, std::u16string decimal_separator = u".");

  // stapic shows the status's picture, takes its size and moves to its Left.
  void ShowStatus(Status status);

  PictureBox stapic;
  Button btnOK;
  Button btnClose;
  Label lbSpeed;
  Label lbRemain;
  PB PB1;
};

}  // namespace tolvane
