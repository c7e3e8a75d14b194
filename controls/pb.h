#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ports/canvas.h"

namespace tolvane {

// "1 Bytes", "1.5 KB", "2.86 MB": a byte count in the shortest form, kilo- and megabytes cut (not
// rounded) to two decimals, with the given decimal separator.
std::u16string BuildSizeText(std::int64_t bytes, std::u16string_view decimal_separator);

// The progress bar for a byte transfer: a grey bar growing from the left on a white ground and a
// centred caption ("45 % of 2.86 MB") that is white where the bar lies under it.
//
// The model keeps the geometry of its parts in its own coordinates, in twips; DrawPB paints it.
class PB {
 public:
  // A part that sizes itself to its caption; Width may be set narrower, which cuts the text.
  struct Label {
    std::u16string Caption;
    float Left = 0;
    float Top = 0;
    float Width = 0;
    float Height = 0;
  };
  struct Bar {
    float Left = 0;
    float Top = 0;
    float Width = 0;
    float Height = 0;
  };

  // The caption's font, set on both labels at every redraw.
  static Font CaptionFont() { return Font{u"Tahoma", 8}; }

  // The separator is the platform's (Windows: the user's locale; Linux: the numeric locale).
  // `measurer` must outlive the control.
  explicit PB(const TextMeasurer& measurer, std::u16string decimal_separator = u".");

  std::int64_t MaxValue() const { return ValueMax; }
  // Takes any number and keeps its whole part (toward zero); the value is cut to the new maximum.
  void SetMaxValue(double NMaxV);
  std::int64_t Value() const { return ValueNow; }
  // Takes any number and keeps its whole part (toward zero), cut to the maximum.
  void SetValue(double NNowValue);
  // The host placed or resized the control (twips).
  void Resize(float width, float height);

  float Width() const { return width_; }
  float Height() const { return height_; }
  const std::u16string& SizeText() const { return size_text_; }
  const Bar& Fin() const { return fin_; }
  const Label& CPercent() const { return c_percent_; }
  const Label& CPercentR() const { return c_percent_r_; }

 private:
  double Share() const;
  double BarWidth() const;
  void RedrawCaption();

  // Named as the control's own state: bytes done and bytes in all.
  std::int64_t ValueNow = 0;
  std::int64_t ValueMax = 1;

  const TextMeasurer& measurer_;
  std::u16string decimal_separator_;
  std::u16string size_text_;
  float width_ = 0;
  float height_ = 0;
  Bar fin_;
  Label c_percent_;
  Label c_percent_r_;
};

// Paints the control with its top-left corner at (left, top) of the canvas, clipped to its area.
void DrawPB(const PB& pb, Canvas& canvas, float left, float top);

inline constexpr Rgb kPBGround{255, 255, 255};
inline constexpr Rgb kPBBarColour{128, 128, 128};

}  // namespace tolvane
