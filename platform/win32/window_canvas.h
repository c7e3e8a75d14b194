#pragma once

#include <windows.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ports/canvas.h"

namespace tolvane {

// The program is not DPI-aware: it works in pixels of 96 DPI, where 15 twips make one pixel, and
// Windows scales the whole window at other settings (Wine leaves it at its 96-DPI size).
inline constexpr int kWin32TwipsPerPixel = 15;
int TwipsToPixels(float twips);

// The fonts the window draws with, created once: an empty face is the default GUI font, at its
// size at 96 DPI.
class GdiFonts {
 public:
  GdiFonts() = default;
  ~GdiFonts();
  GdiFonts(const GdiFonts&) = delete;
  GdiFonts& operator=(const GdiFonts&) = delete;

  HFONT Get(const Font& font);

 private:
  std::map<std::pair<std::u16string, int>, HFONT> created_;
};

// Text extents with GDI (GetTextExtentPoint32W), in twips.
class GdiTextMeasurer final : public TextMeasurer {
 public:
  GdiTextMeasurer();
  ~GdiTextMeasurer() override;
  GdiTextMeasurer(const GdiTextMeasurer&) = delete;
  GdiTextMeasurer& operator=(const GdiTextMeasurer&) = delete;

  TextSize Measure(const Font& font, std::u16string_view text) const override;
  // The same, in pixels, on any device context.
  static SIZE MeasurePixels(HDC dc, HFONT font, std::u16string_view text);
  GdiFonts& fonts() const { return fonts_; }

 private:
  HDC dc_;
  mutable GdiFonts fonts_;
};

// The pictures of the resources, each held as a 32-bit bitmap so that every one can be drawn
// with its transparent colour in the same way.
class GdiPictures {
 public:
  explicit GdiPictures(HINSTANCE instance);
  ~GdiPictures();
  GdiPictures(const GdiPictures&) = delete;
  GdiPictures& operator=(const GdiPictures&) = delete;

  // Null for a picture that is not a bitmap (the icon, the cursor) or failed to load.
  HBITMAP Get(PictureId picture) const;
  SIZE SizeOf(PictureId picture) const;

 private:
  static constexpr std::size_t kCount = static_cast<std::size_t>(PictureId::kUpdateFailed) + 1;
  std::array<HBITMAP, kCount> bitmaps_{};
  std::array<SIZE, kCount> sizes_{};
};

// A Canvas on a device context whose origin is the twips origin of the drawing.
class GdiCanvas final : public Canvas {
 public:
  GdiCanvas(HDC dc, const GdiPictures& pictures, const GdiTextMeasurer& measurer);
  ~GdiCanvas() override;
  GdiCanvas(const GdiCanvas&) = delete;
  GdiCanvas& operator=(const GdiCanvas&) = delete;

  TextSize Measure(const Font& font, std::u16string_view text) const override;
  void FillRect(const Rect& rect, Rgb colour) override;
  void DrawPicture(PictureId picture, float left, float top,
                   std::optional<Rgb> transparent) override;
  void DrawText(std::u16string_view text, const Font& font, Rgb colour, TextAlign align,
                const Rect& box, const Rect& clip) override;

 private:
  HDC dc_;
  HDC source_;
  const GdiPictures& pictures_;
  const GdiTextMeasurer& measurer_;
};

}  // namespace tolvane
