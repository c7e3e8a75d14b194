/*
 * Test doubles for drawing. FixedMeasurer gives every character the same box, so text positions
 * can be worked out by hand. RecordingCanvas measures through a FixedMeasurer and, instead of
 * painting, appends each fill, picture and text call to a public list. Tests compare that list
 * against FillCall, PictureCall and TextCall values using defaulted equality, and clear it between
 * draws.
 */
#pragma once

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "platform/ports/canvas.h"

namespace tolvane {

// Readable failure messages.
inline void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.left << ", " << r.top << ", " << r.width << ", " << r.height << "}";
}

namespace testing {

// Measures every character of every font as the same box, so expected positions are exact.
class FixedMeasurer : public TextMeasurer {
 public:
  FixedMeasurer(float char_width, float height) : char_width_(char_width), height_(height) {}
  TextSize Measure(const Font&, std::u16string_view text) const override {
    // The font is ignored and the height never depends on the text. With width 20, "abc" measures
    // 60 wide, and empty text measures 0.
    return TextSize{char_width_ * static_cast<float>(text.size()), height_};
  }

 private:
  float char_width_;
  float height_;
};

struct FillCall {
  Rect rect;
  Rgb colour;
  friend bool operator==(const FillCall&, const FillCall&) = default;
};
struct PictureCall {
  PictureId picture;
  float left;
  float top;
  std::optional<Rgb> transparent;
  friend bool operator==(const PictureCall&, const PictureCall&) = default;
};
struct TextCall {
  std::u16string text;
  Font font;
  Rgb colour;
  TextAlign align;
  Rect box;
  Rect clip;
  friend bool operator==(const TextCall&, const TextCall&) = default;
};
using CanvasCall = std::variant<FillCall, PictureCall, TextCall>;

class RecordingCanvas : public Canvas {
 public:
  // The defaults of 45 by 195 match the measurer used by the PB tests.
  RecordingCanvas(float char_width = 45, float height = 195) : measurer_(char_width, height) {}
  TextSize Measure(const Font& font, std::u16string_view text) const override {
    return measurer_.Measure(font, text);
  }
  void FillRect(const Rect& rect, Rgb colour) override { calls.push_back(FillCall{rect, colour}); }
  void DrawPicture(PictureId picture, float left, float top,
                   std::optional<Rgb> transparent) override {
    calls.push_back(PictureCall{picture, left, top, transparent});
  }
  void DrawText(std::u16string_view text, const Font& font, Rgb colour, TextAlign align,
                const Rect& box, const Rect& clip) override {
    calls.push_back(TextCall{std::u16string(text), font, colour, align, box, clip});
  }

  // Calls are stored in the order they were made; the canvas itself never clears them.
  std::vector<CanvasCall> calls;

 private:
  FixedMeasurer measurer_;
};

}  // namespace testing
}  // namespace tolvane
