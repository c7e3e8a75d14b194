/*
 * Draws text into a two-colour Mask. Each glyph in the table is a set of polylines on a grid 8
 * units high, scaled to the style's cap height and horizontal unit. Each segment is traced by a
 * Bresenham line that stamps pen-sized squares. 'O' is drawn on its own as a ring with a cross,
 * and a space only advances. CharWidth, TextWidth and DrawChar use the same width rule, so
 * measured and drawn widths agree. TextPicture shrinks the unit until the line fits, then spreads
 * the leftover pixels over the joins and centres what remains.
 */
#include "tools/pictures/lettering.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane::pictures {

namespace {

// A position in grid units: x from 0 to the glyph's width, y from 0 at the cap line to 8 at the
// base line.
struct Point {
  double x;
  double y;
};
using Stroke = std::vector<Point>;

// One character's shape: its width and polylines, where a stroke of a single point is drawn as a
// dot.
struct Glyph {
  char c;
  double width;  // grid units; the pen adds its own width
  std::vector<Stroke> strokes;
};

// y runs down from 0 (cap line) to 8 (base line).
const std::vector<Glyph>& Alphabet() {
  // The function-local static is built once, on the first call, so the pointers Find hands out
  // stay valid for the rest of the program.
  static const std::vector<Glyph> glyphs = {
      {'A', 5, {{{0, 8}, {0, 2}, {2, 0}, {3, 0}, {5, 2}, {5, 8}}, {{0, 5}, {5, 5}}}},
      {'B',
       5,
       {{{0, 0}, {3.5, 0}, {5, 1.5}, {5, 2.5}, {3.5, 4}, {0, 4}},
        {{3.5, 4}, {5, 5.5}, {5, 6.5}, {3.5, 8}, {0, 8}, {0, 0}}}},
      {'C', 5, {{{5, 0}, {2, 0}, {0, 2}, {0, 6}, {2, 8}, {5, 8}}}},
      {'D', 5, {{{0, 0}, {3, 0}, {5, 2}, {5, 6}, {3, 8}, {0, 8}, {0, 0}}}},
      {'E', 4.5, {{{4.5, 0}, {0, 0}, {0, 8}, {4.5, 8}}, {{0, 4}, {3.5, 4}}}},
      {'F', 4.5, {{{4.5, 0}, {0, 0}, {0, 8}}, {{0, 4}, {3.5, 4}}}},
      {'G', 5, {{{5, 0}, {2, 0}, {0, 2}, {0, 6}, {2, 8}, {5, 8}, {5, 4.5}, {3, 4.5}}}},
      {'I', 2, {{{1, 0}, {1, 8}}, {{0, 0}, {2, 0}}, {{0, 8}, {2, 8}}}},
      {'K', 5, {{{0, 0}, {0, 8}}, {{5, 0}, {1.5, 4}, {5, 8}}, {{0, 4}, {1.5, 4}}}},
      {'L', 4.5, {{{0, 0}, {0, 8}, {4.5, 8}}}},
      {'M', 6, {{{0, 8}, {0, 0}, {3, 4.5}, {6, 0}, {6, 8}}}},
      {'N', 5, {{{0, 8}, {0, 0}, {5, 8}, {5, 0}}}},
      {'P', 5, {{{0, 8}, {0, 0}, {3.5, 0}, {5, 1.5}, {5, 3}, {3.5, 4.5}, {0, 4.5}}}},
      {'R',
       5,
       {{{0, 8}, {0, 0}, {3.5, 0}, {5, 1.5}, {5, 3}, {3.5, 4.5}, {0, 4.5}}, {{2, 4.5}, {5, 8}}}},
      {'S',
       5,
       {{{5, 0},
         {1.5, 0},
         {0, 1.5},
         {0, 2.5},
         {1.5, 4},
         {3.5, 4},
         {5, 5.5},
         {5, 6.5},
         {3.5, 8},
         {0, 8}}}},
      {'T', 5, {{{0, 0}, {5, 0}}, {{2.5, 0}, {2.5, 8}}}},
      {'U', 5, {{{0, 0}, {0, 6}, {2, 8}, {3, 8}, {5, 6}, {5, 0}}}},
      {'V', 5, {{{0, 0}, {0, 3}, {2.5, 8}, {5, 3}, {5, 0}}}},
      {'W', 6, {{{0, 0}, {0, 8}, {3, 3.5}, {6, 8}, {6, 0}}}},
      {'/', 4, {{{4, 0}, {0, 8}}}},
      {':', 0, {{{0, 2.5}}, {{0, 8}}}},
      {'.', 0, {{{0, 8}}}},
  };
  return glyphs;
}

// Linear search in which the first matching entry wins; returns nullptr for characters without a
// glyph, including 'O' and space, which callers handle before they get here.
const Glyph* Find(char c) {
  for (const Glyph& g : Alphabet()) {
    if (g.c == c) return &g;
  }
  return nullptr;
}

// The ring is as wide as the letters are high, made odd so that the cross has a middle column.
int RingWidth(const LetterStyle& style) {
  // For example, cap_height 9 gives 9 and cap_height 10 gives 9.
  return style.cap_height % 2 == 1 ? style.cap_height : style.cap_height - 1;
}

// Fills a pen x pen square with (x, y) at its top-left, so a stroke's ink reaches pen-1 pixels to
// the right of and below its points; a pen of 0 or less draws nothing.
void Stamp(Mask& mask, int x, int y, int pen) {
  for (int dy = 0; dy < pen; ++dy) {
    for (int dx = 0; dx < pen; ++dx) mask.Set(x + dx, y + dy);
  }
}

// Bresenham line for all octants, with dy kept negative so one error term covers both axes; it
// stamps at every step, both endpoints included, and stops only on reaching (x1, y1) exactly.
void PenLine(Mask& mask, int x0, int y0, int x1, int y1, int pen) {
  const int dx = std::abs(x1 - x0);
  const int dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1;
  const int sy = y0 < y1 ? 1 : -1;
  int error = dx + dy;
  for (;;) {
    Stamp(mask, x0, y0, pen);
    if (x0 == x1 && y0 == y1) break;
    const int e2 = 2 * error;
    // Both tests can pass in one step, which gives a diagonal move.
    if (e2 >= dy) {
      error += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      error += dx;
      y0 += sy;
    }
  }
}

// Tests each pixel centre's distance from the ring's centre: inside the band from inner to outer
// it is ring, and inside inner on the middle row or column it is cross. For example, cap_height 9
// and pen 2 give size 9, cx = x + 4.5, outer 4.5 and inner 2.35, with the cross on column x+4 and
// row y+4.
void DrawRing(Mask& mask, int x, int y, const LetterStyle& style) {
  const int size = RingWidth(style);
  const double cx = x + size / 2.0;
  const double cy = y + style.cap_height / 2.0;
  const double outer = size / 2.0;
  const double inner = outer - style.pen - 0.15;
  for (int py = y; py < y + style.cap_height; ++py) {
    for (int px = x; px < x + size; ++px) {
      const double d = std::hypot(px + 0.5 - cx, py + 0.5 - cy);
      const bool ring = d <= outer + 0.05 && d >= inner;
      // size is odd, so x + size / 2 is the exact middle column.
      const bool cross = d < inner && (px == x + size / 2 || py == y + style.cap_height / 2);
      if (ring || cross) mask.Set(px, py);
    }
  }
}

}  // namespace

// The pen plus the rounded scaled width. For example, 'E' (4.5) with unit 1.5 and pen 2 gives
// lround(6.75) + 2 = 9; ':' and '.' are only the pen wide; unknown characters are 0.
int CharWidth(char c, const LetterStyle& style) {
  if (c == ' ') return style.space;
  if (c == 'O') return RingWidth(style);
  const Glyph* glyph = Find(c);
  if (glyph == nullptr) return 0;
  return style.pen + static_cast<int>(std::lround(glyph->width * style.unit));
}

// A gap is added only between two neighbouring non-space characters, so "AB C" measures A + gap +
// B + space + C.
int TextWidth(std::string_view text, const LetterStyle& style) {
  int width = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    width += CharWidth(text[i], style);
    const bool letter_pair = i + 1 < text.size() && text[i] != ' ' && text[i + 1] != ' ';
    if (letter_pair) width += style.gap;
  }
  return width;
}

// Returns the same width CharWidth gives, so the advance in TextPicture matches TextWidth. sx maps
// the glyph width onto width - pen and sy maps 0..8 onto 0..cap_height - pen, leaving the pen's
// own extent to fill the rest.
int DrawChar(Mask& mask, char c, int x, int y, const LetterStyle& style) {
  if (c == ' ') return style.space;
  if (c == 'O') {
    DrawRing(mask, x, y, style);
    return RingWidth(style);
  }
  const Glyph* glyph = Find(c);
  if (glyph == nullptr) return 0;
  const int width = CharWidth(c, style);
  // Width-0 glyphs (':' and '.') get sx 0, which puts all their points in column x and avoids
  // dividing by zero.
  const double sx = glyph->width > 0 ? (width - style.pen) / glyph->width : 0;
  const double sy = (style.cap_height - style.pen) / 8.0;
  auto px = [&](const Point& p) { return x + static_cast<int>(std::lround(p.x * sx)); };
  auto py = [&](const Point& p) { return y + static_cast<int>(std::lround(p.y * sy)); };
  for (const Stroke& stroke : glyph->strokes) {
    // A single point gets one stamp; longer strokes are drawn by PenLine between consecutive
    // points.
    if (stroke.size() == 1) Stamp(mask, px(stroke[0]), py(stroke[0]), style.pen);
    for (std::size_t i = 1; i < stroke.size(); ++i) {
      PenLine(mask, px(stroke[i - 1]), py(stroke[i - 1]), px(stroke[i]), py(stroke[i]), style.pen);
    }
  }
  return width;
}

Mask TextPicture(std::string_view text, int width, int height, int cap_height, int pen, int gap) {
  // The unit starts at 0 until the search below sets it; a word space is gap + 3 pixels.
  LetterStyle style{cap_height, pen, 0, gap, gap + 3};
  for (char c : text) {
    // Every character is checked first, because an unknown one would otherwise be drawn silently
    // as zero width.
    if (c != ' ' && c != 'O' && Find(c) == nullptr) {
      throw std::runtime_error("no letter for '" + std::string(1, c) +
                               "' in: " + std::string(text));
    }
  }
  // The widest letters that leave at least one pixel of margin on either side.
  for (double unit = (cap_height - pen) / 8.0 * 1.6; unit > 0.3; unit -= 0.01) {
    // The search starts at 1.6 times the vertical scale and steps down by 0.01; if nothing fits,
    // the last unit tried stays and the spare check below throws.
    style.unit = unit;
    if (TextWidth(text, style) <= width - 2) break;
  }
  // For example, width 100 with a text width of 90 leaves a spare of 8.
  int spare = width - 2 - TextWidth(text, style);
  if (spare < 0) throw std::runtime_error("text does not fit: " + std::string(text));

  // Leftover pixels widen the joins between characters evenly; a few stay for the margins.
  std::vector<int> extra(text.size(), 0);
  const int joins = static_cast<int>(text.size()) - 1;
  // When there are 4 or more spare pixels, all but 2 go to the joins and the 2 stay for the
  // margins; with fewer, all of them go to the margins.
  const int spread = joins > 0 && spare >= 4 ? spare - 2 : 0;
  for (int j = 0; j < joins; ++j) {
    // Cumulative integer division makes the extras sum to exactly spread and differ by at most 1.
    // For example, spread 6 over 4 joins gives 1, 2, 1, 2. The last character's entry stays 0.
    extra[j] = (j + 1) * spread / joins - j * spread / joins;
  }
  spare -= spread;

  Mask mask(width, height);
  // A 1-pixel margin plus half the remaining spare; an odd spare leaves the extra pixel on the
  // right.
  int x = 1 + spare / 2;
  // Vertical centring; an odd leftover puts the extra row below.
  const int y = (height - cap_height) / 2;
  for (std::size_t i = 0; i < text.size(); ++i) {
    x += DrawChar(mask, text[i], x, y, style);
    const bool letter_pair = i + 1 < text.size() && text[i] != ' ' && text[i + 1] != ' ';
    if (letter_pair) x += style.gap;
    x += extra[i];
  }
  return mask;
}

}  // namespace tolvane::pictures
