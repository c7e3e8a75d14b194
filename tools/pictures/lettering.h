#pragma once

#include <string_view>

#include "tools/pictures/image.h"

namespace tolvane::pictures {

// An angular capital alphabet drawn with a square pen: straight strokes, cut corners, and an O
// that is a ring with a cross. Letters are designed on a grid 8 units high.

struct LetterStyle {
  int cap_height;  // pixels, pen included
  int pen;         // square pen, pixels
  double unit;     // horizontal pixels per grid unit
  int gap;         // pixels between letters
  int space;       // pixels of a word space
};

// Pixel width of one character drawn in `style` (0 for characters the alphabet lacks).
int CharWidth(char c, const LetterStyle& style);
// Width of a whole line, gaps and spaces included.
int TextWidth(std::string_view text, const LetterStyle& style);
// Draws one character with its top-left corner at (x, y); returns its width.
int DrawChar(Mask& mask, char c, int x, int y, const LetterStyle& style);

// Draws `text` filling a `width` x `height` two-colour picture exactly: the letters are made as
// wide as they fit, the pixels left over widen the gaps, and the line is centred.
Mask TextPicture(std::string_view text, int width, int height, int cap_height, int pen,
                 int gap = 2);

}  // namespace tolvane::pictures
