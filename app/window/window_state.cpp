#include "app/window/window_state.h"

#include <string>

#include "app/window/pictures.h"

namespace tolvane {

namespace {

const Element& ErrpicElement(int index) {
  static const char* const kNames[kErrpicCount] = {"errpic(0)", "errpic(1)", "errpic(2)",
                                                   "errpic(3)"};
  return GetElement(kNames[index]);
}

WindowState::PictureBox PictureBoxOf(const Element& element) {
  const PictureInfo& picture = GetPicture(*element.picture);
  return WindowState::PictureBox{*element.picture, element.left, element.top,
                                 picture.width * kTwipsPerPixel, picture.height * kTwipsPerPixel};
}

}  // namespace

std::optional<PictureId> ErrpicPicture(int index) {
  if (index < 0 || index >= kErrpicCount) return std::nullopt;
  return ErrpicElement(index).picture;
}

WindowState::WindowState(const TextMeasurer& measurer, std::u16string decimal_separator)
    : stapic(PictureBoxOf(GetElement("stapic"))),
      btnOK{GetElement("btnOK").visible},
      btnClose{GetElement("btnClose").visible},
      lbSpeed{std::u16string(GetElement("lbSpeed").text)},
      lbRemain{std::u16string(GetElement("lbRemain").text)},
      PB1(measurer, std::move(decimal_separator)) {
  const Element& bar = GetElement("PB1");
  PB1.Resize(static_cast<float>(bar.width), static_cast<float>(bar.height));
}

void WindowState::ShowErrpic(int index) {
  const std::optional<PictureId> held = ErrpicPicture(index);
  if (!held) return;
  const PictureInfo& picture = GetPicture(*held);
  stapic.Picture = picture.id;
  stapic.Width = picture.width * kTwipsPerPixel;
  stapic.Height = picture.height * kTwipsPerPixel;
}

}  // namespace tolvane
