#include "controls/pb.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tolvane {

namespace {

// Every step of the arithmetic below is rounded to its own precision, as the algorithm is defined:
// the 32-bit x86 build would otherwise keep intermediate results in 80-bit registers and, for
// example, read (29 / 100) * 100 as 29 where double precision gives 28.999999999999996.
double D(double value) {
  volatile double stored = value;
  return stored;
}
float F(double value) {
  volatile float stored = static_cast<float>(value);
  return stored;
}

std::u16string Widen(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// Shortest fixed form of a number: no exponent, no trailing zeros, no separator for whole numbers.
std::u16string ShortNumber(double value, std::u16string_view decimal_separator) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::u16string text;
  if (ec != std::errc()) return text;
  for (const char* p = buffer; p != end; ++p) {
    if (*p == '.') {
      text += decimal_separator;
    } else {
      text += static_cast<char16_t>(*p);
    }
  }
  return text;
}

double FloorToHundredths(double value) {
  return std::floor(value * 100) / 100;
}

// A whole number from any double: toward zero, NaN as 0, out of range to the nearest end.
std::int64_t WholePart(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

Rect Intersect(const Rect& a, const Rect& b) {
  const float left = std::max(a.left, b.left);
  const float top = std::max(a.top, b.top);
  const float right = std::min(a.left + a.width, b.left + b.width);
  const float bottom = std::min(a.top + a.height, b.top + b.height);
  return Rect{left, top, std::max(0.0f, right - left), std::max(0.0f, bottom - top)};
}

bool IsEmpty(const Rect& r) {
  return r.width <= 0 || r.height <= 0;
}

}  // namespace

std::u16string BuildSizeText(std::int64_t bytes, std::u16string_view decimal_separator) {
  const double m = D(static_cast<double>(bytes));
  if (bytes > 1048576) {
    return ShortNumber(FloorToHundredths(D(D(m / 1024) / 1024)), decimal_separator) + u" MB";
  }
  if (bytes > 1024) {
    return ShortNumber(FloorToHundredths(D(m / 1024)), decimal_separator) + u" KB";
  }
  return Widen(std::to_string(bytes)) + u" Bytes";
}

PB::PB(const TextMeasurer& measurer, std::u16string decimal_separator)
    : measurer_(measurer), decimal_separator_(std::move(decimal_separator)) {
  size_text_ = BuildSizeText(ValueMax, decimal_separator_);
}

void PB::SetMaxValue(double NMaxV) {
  ValueMax = WholePart(NMaxV);
  size_text_ = BuildSizeText(ValueMax, decimal_separator_);
  Resize(width_, height_);
}

void PB::SetValue(double NNowValue) {
  ValueNow = std::min(WholePart(NNowValue), ValueMax);
  fin_.Width = F(BarWidth());
  RedrawCaption();
}

void PB::Resize(float width, float height) {
  width_ = width;
  height_ = height;
  ValueNow = std::min(ValueNow, ValueMax);
  fin_.Left = 0;
  fin_.Top = 0;
  fin_.Width = F(BarWidth());
  // Reaches below the bottom edge so that no gap shows under the bar.
  fin_.Height = height_ + 8;
  RedrawCaption();
}

// The part done, kept within 0 to 1: a maximum of 0 or below, or a value below 0, shows as empty
// instead of dividing by zero or drawing a bar of negative width.
double PB::Share() const {
  if (ValueMax <= 0) return 0;
  const double share = D(D(static_cast<double>(ValueNow)) / D(static_cast<double>(ValueMax)));
  return std::clamp(share, 0.0, 1.0);
}

// A sliver wider than the exact share, so that even an empty bar shows.
double PB::BarWidth() const {
  return Share() * width_ + 8;
}

void PB::RedrawCaption() {
  const double percent = D(Share() * 100);
  c_percent_.Caption = Widen(std::to_string(WholePart(percent))) + u" % of " + size_text_;
  const TextSize extent = measurer_.Measure(CaptionFont(), c_percent_.Caption);
  c_percent_.Width = extent.width;
  c_percent_.Height = extent.height;
  c_percent_.Left = F((width_ - c_percent_.Width) / 2.0);
  c_percent_.Top = F((height_ - c_percent_.Height) / 2.0);

  if (F(c_percent_.Left + 10.0) < fin_.Width) {
    c_percent_r_.Caption = c_percent_.Caption;
    c_percent_r_.Height = c_percent_.Height;
    c_percent_r_.Left = c_percent_.Left;
    c_percent_r_.Top = c_percent_.Top;
    // The white copy ends 10 twips before the bar's right end.
    c_percent_r_.Width = F(F(fin_.Width - c_percent_.Left) - 10.0);
  } else {
    c_percent_r_.Width = 0;
  }
}

void DrawPB(const PB& pb, Canvas& canvas, float left, float top) {
  const Rect area{left, top, pb.Width(), pb.Height()};
  if (IsEmpty(area)) return;
  canvas.FillRect(area, kPBGround);

  const PB::Bar& fin = pb.Fin();
  const Rect bar = Intersect(Rect{left + fin.Left, top + fin.Top, fin.Width, fin.Height}, area);
  if (!IsEmpty(bar)) canvas.FillRect(bar, kPBBarColour);

  const Font font = PB::CaptionFont();
  const PB::Label& grey = pb.CPercent();
  const Rect grey_box{left + grey.Left, top + grey.Top, grey.Width, grey.Height};
  canvas.DrawText(grey.Caption, font, kPBBarColour, TextAlign::kLeft, grey_box,
                  Intersect(grey_box, area));

  const PB::Label& white = pb.CPercentR();
  if (white.Width > 0) {
    const Rect white_box{left + white.Left, top + white.Top, white.Width, white.Height};
    const Rect clip = Intersect(white_box, area);
    if (!IsEmpty(clip)) {
      canvas.DrawText(white.Caption, font, kPBGround, TextAlign::kLeft, white_box, clip);
    }
  }
}

}  // namespace tolvane
