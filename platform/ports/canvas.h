#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// Every coordinate, size and text measure of this port is in twips (1/1440 inch), as the window's
// layout is; the platform converts (15 twips are one pixel at 96 dots per inch). Values are single
// precision because the controls compute fractional positions; the platform rounds them to pixels.

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Rect {
  float left = 0;
  float top = 0;
  float width = 0;
  float height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// An empty face means the platform's default window font (points are then ignored).
struct Font {
  std::u16string face;
  int points = 0;
  friend bool operator==(const Font&, const Font&) = default;
};

enum class TextAlign { kLeft, kCenter, kRight };

struct TextSize {
  float width = 0;
  float height = 0;
  friend bool operator==(const TextSize&, const TextSize&) = default;
};

// The pictures the program carries (see app/window/pictures.h for their files and forms).
enum class PictureId {
  kStone,
  kIcon,
  kOkTile,
  kCloseTile,
  kHandCursor,
  kSpeed,
  kKbs,
  kRemain,
  kDownloading,
  kCannotConnect,
  kConnecting,
  kUpdateCompleted,
  kUpdateFailed,
};

// The extent of a text in a font, as a label that sizes itself to its text would take.
class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  virtual TextSize Measure(const Font& font, std::u16string_view text) const = 0;
};

// A stateless drawing surface: each call draws over what is already there.
class Canvas : public TextMeasurer {
 public:
  virtual void FillRect(const Rect& rect, Rgb colour) = 0;
  // The picture at its own size, its top-left corner at (left, top); pixels of the transparent
  // colour are not drawn.
  virtual void DrawPicture(PictureId picture, float left, float top,
                           std::optional<Rgb> transparent) = 0;
  // One line of text on a transparent ground. The text is placed in `box` by `align`
  // (horizontally; its top at the box's top) and only the part inside `clip` is drawn.
  virtual void DrawText(std::u16string_view text, const Font& font, Rgb colour, TextAlign align,
                        const Rect& box, const Rect& clip) = 0;
};

}  // namespace tolvane
