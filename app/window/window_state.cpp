/*
 * Builds the window's run-time state from the fixed kElements layout and lets ShowStatus swap the
 * status picture, keeping each picture box sized to its picture in twips.
 */
#include "app/window/window_state.h"

#include <string>

#include "app/window/pictures.h"

namespace tolvane {

namespace {

// The box takes the element's place but its picture's size: a 307 by 420 pixel picture gives 4605
// by 6300 twips.
WindowState::PictureBox PictureBoxOf(const Element& element) {
  const PictureInfo& picture = GetPicture(*element.picture);
  return WindowState::PictureBox{*element.picture, element.left, element.top,
                                 picture.width * kTwipsPerPixel, picture.height * kTwipsPerPixel};
}

}  // namespace

WindowState::WindowState(const TextMeasurer& measurer, std::u16string decimal_separator)
    : stapic(PictureBoxOf(GetElement("stapic"))),
      btnOK{GetElement("btnOK").visible},
      btnClose{GetElement("btnClose").visible},
      lbSpeed{std::u16string(GetElement("lbSpeed").text)},
      lbRemain{std::u16string(GetElement("lbRemain").text)},
      PB1(measurer, std::move(decimal_separator)) {
  // PB1 is sized only after construction, from the layout's PB1 element.
  const Element& bar = GetElement("PB1");
  PB1.Resize(static_cast<float>(bar.width), static_cast<float>(bar.height));
}

void WindowState::ShowStatus(Status status) {
  const StatusPicture& shown = GetStatusPicture(status);
  const PictureInfo& picture = GetPicture(shown.picture);
  stapic.Picture = picture.id;
  stapic.Width = picture.width * kTwipsPerPixel;
  stapic.Height = picture.height * kTwipsPerPixel;
  // Only Left moves; Top stays where the layout put it.
  stapic.Left = shown.left;
}

}  // namespace tolvane
