/*
 * Paints the main window's client area onto a Canvas from a read-only WindowState. It fills the
 * background colour and draws the background picture first. It then walks kElements from last to
 * first, drawing pictures and labels. Unless the caller leaves them out, a second reverse walk
 * draws the progress bar and the visible picture buttons so they land on top.
 */
#include "app/window/window_look.h"

#include <iterator>

#include "app/window/layout.h"
#include "app/window/pictures.h"

namespace tolvane {

namespace {

Rect PlaceOf(const Element& element) {
  return Rect{static_cast<float>(element.left), static_cast<float>(element.top),
              static_cast<float>(element.width), static_cast<float>(element.height)};
}

// Two-colour pictures get the key colour as their transparent colour; every other form is drawn
// with none.
void DrawPicture(Canvas& canvas, PictureId picture, int left, int top) {
  canvas.DrawPicture(picture, static_cast<float>(left), static_cast<float>(top),
                     TransparentColour(picture));
}

// Only these two labels carry run-time captions; any other name gives nullptr and that label is
// left undrawn.
const std::u16string* LabelCaption(const WindowState& state, std::string_view name) {
  if (name == "lbSpeed") return &state.lbSpeed.Caption;
  if (name == "lbRemain") return &state.lbRemain.Caption;
  return nullptr;
}

// Any name other than the two buttons gives nullptr, and DrawWindow then skips that button.
const WindowState::Button* ButtonState(const WindowState& state, std::string_view name) {
  if (name == "btnOK") return &state.btnOK;
  if (name == "btnClose") return &state.btnClose;
  return nullptr;
}

}  // namespace

void DrawButtonTile(PictureId tile, Canvas& canvas, float left, float top) {
  canvas.DrawPicture(tile, left, top, std::nullopt);
}

void DrawWindow(const WindowState& state, Canvas& canvas, WindowParts parts) {
  canvas.FillRect(Rect{0, 0, kClientWidth, kClientHeight}, kWindowBackColour);
  // Larger than the client area, so it covers all of it.
  DrawPicture(canvas, kWindowBackground, 0, 0);

  // Pictures and labels first, back to front; the child windows lie above them all.
  for (auto it = kElements.rbegin(); it != kElements.rend(); ++it) {
    const Element& element = *it;
    switch (element.kind) {
      case ElementKind::kPicture:
        // stapic's picture and place come from the state, which ShowStatus changes, and it is
        // drawn whatever the element's visible flag says.
        if (element.name == "stapic") {
          DrawPicture(canvas, state.stapic.Picture, state.stapic.Left, state.stapic.Top);
        } else if (element.visible) {
          DrawPicture(canvas, *element.picture, element.left, element.top);
        }
        break;
      case ElementKind::kLabel:
        if (const std::u16string* caption = LabelCaption(state, element.name)) {
          const Rect place = PlaceOf(element);
          canvas.DrawText(*caption, Font{}, kLabelColour, element.align, place, place);
        }
        break;
      default:
        break;
    }
  }
  if (parts == WindowParts::kWithoutChildWindows) return;

  // A separate pass, so the bar and buttons cover every picture and label whatever their place in
  // kElements.
  for (auto it = kElements.rbegin(); it != kElements.rend(); ++it) {
    const Element& element = *it;
    if (element.kind == ElementKind::kProgressBar) {
      DrawPB(state.PB1, canvas, static_cast<float>(element.left), static_cast<float>(element.top));
    } else if (element.kind == ElementKind::kPictureButton) {
      const WindowState::Button* button = ButtonState(state, element.name);
      if (button != nullptr && button->Visible) {
        DrawButtonTile(*element.picture, canvas, static_cast<float>(element.left),
                       static_cast<float>(element.top));
      }
    }
  }
}

}  // namespace tolvane
