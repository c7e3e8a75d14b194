#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::pictures {

struct Colour {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

// A picture in memory: colours, and which pixels are transparent (for cursors).
struct Image {
  Image(int w, int h, Colour fill = {})
      : width(w), height(h), pixels(w * h, fill), opaque(w * h, 1) {}
  Colour& at(int x, int y) { return pixels[y * width + x]; }
  Colour at(int x, int y) const { return pixels[y * width + x]; }
  bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }

  int width;
  int height;
  std::vector<Colour> pixels;
  std::vector<std::uint8_t> opaque;
};

// One bit a pixel: set pixels are ink.
struct Mask {
  Mask(int w, int h) : width(w), height(h), bits(w * h, 0) {}
  bool Get(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < height && bits[y * width + x] != 0;
  }
  void Set(int x, int y) {
    if (x >= 0 && y >= 0 && x < width && y < height) bits[y * width + x] = 1;
  }
  int width;
  int height;
  std::vector<std::uint8_t> bits;
};

using Palette = std::vector<Colour>;

// Windows' sixteen standard colours, and a 256-colour palette (a 6x6x6 cube, greys and blues).
Palette StandardPalette16();
Palette Palette256();

// File images, byte for byte.
std::string Bmp24(const Image& image);
// Two colours: palette entry 0 is `key` (the ground), entry 1 `ink`.
std::string Bmp1(const Mask& mask, Colour key, Colour ink);
struct IconEntry {
  Image image;
  int bits;  // 4, 8 or 24
};
std::string Ico(const std::vector<IconEntry>& entries);
// One 256-colour image; transparent where the image is not opaque.
std::string Cur(const Image& image, int hot_x, int hot_y);

}  // namespace tolvane::pictures
