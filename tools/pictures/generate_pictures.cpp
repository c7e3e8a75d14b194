// Draws every picture of the main window from code and writes the files the Windows build
// compiles into its resources. Usage: tolvane_pictures <output folder>
//
// The output depends on nothing but this code, so the committed files can be checked against a
// fresh run.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "app/window/pictures.h"
#include "tools/pictures/image.h"
#include "tools/pictures/lettering.h"

namespace tolvane::pictures {
namespace {

// ---- Noise ---------------------------------------------------------------------------------

double Hash(int x, int y, std::uint32_t seed) {
  // Mixes the seed and both coordinates by multiplying each with its own odd constant and XORing
  // the products, then alternates shifts and multiplies so that neighbouring inputs land far
  // apart. Only the low 24 bits are kept and divided by 2^24, so the result lies in [0, 1), and
  // the same inputs always give the same value, which keeps every picture repeatable.
  std::uint32_t h = seed * 0x9E3779B9u ^ static_cast<std::uint32_t>(x) * 0x85EBCA6Bu ^
                    static_cast<std::uint32_t>(y) * 0xC2B2AE35u;
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return (h & 0xFFFFFF) / static_cast<double>(0x1000000);
}

// Eases a fraction from 0 to 1 with zero slope at both ends, so noise cells join without creases;
// t = 0.25 gives 0.15625.
double Smooth(double t) {
  return t * t * (3 - 2 * t);
}

// Bilinear blend of the hashed values at the four lattice corners around (x, y), with both
// fractions eased by Smooth; at x = 2.5 the corner weights are 0.5 and 0.5. std::floor, not
// truncation, keeps negative coordinates (Stone samples x = -1) in the correct cell. The result
// stays in [0, 1).
double ValueNoise(double x, double y, std::uint32_t seed) {
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  const double fx = Smooth(x - x0);
  const double fy = Smooth(y - y0);
  const double a = Hash(x0, y0, seed);
  const double b = Hash(x0 + 1, y0, seed);
  const double c = Hash(x0, y0 + 1, seed);
  const double d = Hash(x0 + 1, y0 + 1, seed);
  return (a + (b - a) * fx) * (1 - fy) + (c + (d - c) * fx) * fy;
}

// Rough stone: large lumps, smaller bumps and a fine grain, 0 to 1.
double StoneHeight(double x, double y, std::uint32_t seed) {
  double sum = 0;
  double weight = 0.5;
  double total = 0;
  // Scales 56, 28, 14, 7 and 3.5 give five octaves with weights 0.5, 0.31, about 0.19, 0.12 and
  // 0.07. Each octave takes the next seed so the layers are independent, and dividing by the
  // summed weight keeps the result in [0, 1].
  for (double scale = 56; scale >= 2; scale /= 2) {
    sum += weight * ValueNoise(x / scale, y / scale, seed++);
    total += weight;
    weight *= 0.62;
  }
  return sum / total;
}

// Rounds to the nearest integer, then clips: 300.4 gives 255 and -2 gives 0.
std::uint8_t Clamp8(double v) {
  return static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::lround(v)), 0, 255));
}

// A dark grey stone surface lit from the top left, with a few darker fissures.
Image Stone(int width, int height, double brightness, std::uint32_t seed) {
  Image image(width, height);
  // The height grid has a one-pixel border, so edge pixels can read H(x - 1, y - 1) and H(x + 1, y
  // + 1) without bounds checks. The index maps -1 to width onto columns 0 to width + 1.
  std::vector<double> h((width + 2) * (height + 2));
  auto H = [&](int x, int y) -> double& { return h[(y + 1) * (width + 2) + (x + 1)]; };
  for (int y = -1; y <= height; ++y) {
    for (int x = -1; x <= width; ++x) H(x, y) = StoneHeight(x, y, seed);
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The difference across the diagonal brightens pixels whose top-left neighbour is higher
      // than their bottom-right one. Multiplied by 650, it supplies the shading.
      const double slope = H(x - 1, y - 1) - H(x + 1, y + 1);
      // Fissures follow a wandering line of a noise field whose domain is itself disturbed.
      const double wx = x + 14 * ValueNoise(x / 17.0, y / 17.0, seed + 55);
      const double wy = y + 14 * ValueNoise(x / 17.0 + 9, y / 17.0, seed + 56);
      const double fissure = std::abs(ValueNoise(wx / 46.0, wy / 30.0, seed + 77) - 0.5);
      // Worked example: brightness 100, height 0.6 and slope 0.01 give 100 + 8 + 6.5 = 114.5,
      // before a per-pixel grain of up to ±9.
      double v = brightness + (H(x, y) - 0.5) * 80 + slope * 650;
      v += (Hash(x, y, seed + 99) - 0.5) * 18;
      // Only pixels close to the noise's 0.5 contour are darkened. The factor runs from 0.45 on
      // the line itself to 0.45 + 0.014 * 20 = 0.73 at its edge.
      if (fissure < 0.014) v *= 0.45 + fissure * 20;
      // The +3, +1 and -3 offsets tint the grey slightly warm.
      image.at(x, y) = Colour{Clamp8(v + 3), Clamp8(v + 1), Clamp8(v - 3)};
    }
  }
  return image;
}

// ---- Shapes with soft edges ------------------------------------------------------------------

struct Vec {
  double x;
  double y;
};

// Projects p onto the line through a and b and clamps t to [0, 1], so points beyond either end
// measure to the nearer endpoint. A zero-length segment measures to a. Callers test distance <=
// radius to get round-ended strokes.
double SegmentDistance(Vec p, Vec a, Vec b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Paints `colour` over the image where `inside` holds, 4 x 4 samples a pixel.
void Paint(Image& image, Colour colour, const std::function<bool(Vec)>& inside) {
  // Coverage comes from 16 samples at quarter-pixel centres, and hits / 16 is the blend weight.
  // Painting black with 8 hits over a value of 100 gives 50. Pixels with no hits keep their
  // colour. Every pixel of the image is tested, so `inside` runs 16 times per pixel.
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      int hits = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          if (inside(Vec{x + (sx + 0.5) / 4, y + (sy + 0.5) / 4})) ++hits;
        }
      }
      if (hits == 0) continue;
      const double a = hits / 16.0;
      Colour& c = image.at(x, y);
      c = Colour{Clamp8(c.r * (1 - a) + colour.r * a), Clamp8(c.g * (1 - a) + colour.g * a),
                 Clamp8(c.b * (1 - a) + colour.b * a)};
    }
  }
}

// ---- Button tiles ----------------------------------------------------------------------------

Image Tile(std::uint32_t seed) {
  // `ring` is the pixel's distance to the nearest edge. Rings 0 to 3 form the frame: a dark
  // outline, gold, dark brown and a bevel. Pixels from ring 4 inward keep the stone.
  Image image = Stone(39, 38, 100, seed);
  const int w = image.width;
  const int h = image.height;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int ring = std::min({x, y, w - 1 - x, h - 1 - y});
      Colour& c = image.at(x, y);
      if (ring == 0) {
        c = Colour{28, 24, 18};
      } else if (ring == 1) {
        // Gold, brighter on the lit edges.
        const bool lit = x <= y * w / h && x + y < w;
        c = lit ? Colour{236, 198, 92} : Colour{190, 148, 58};
      } else if (ring == 2) {
        c = Colour{92, 70, 30};
      } else if (ring == 3) {
        // The bevel line at x == 3 or y == 3 is brightened by 1.35. The remaining ring 3 pixels,
        // including the corners at the last four columns and rows, are darkened by 0.7.
        const bool lit = x < w - 4 && y < h - 4 && (x == 3 || y == 3);
        const double f = lit ? 1.35 : 0.7;
        c = Colour{Clamp8(c.r * f), Clamp8(c.g * f), Clamp8(c.b * f)};
      }
    }
  }
  return image;
}

Image OkTile() {
  // Both tiles use seed 11, so they share the same stone beneath their marks.
  Image image = Tile(11);
  const Vec a{10.5, 19.5};
  const Vec b{16.5, 26.0};
  const Vec c{29.0, 11.0};
  // A soft light edge first keeps the black mark readable on the grey stone.
  Paint(image, Colour{150, 146, 138},
        [&](Vec p) { return SegmentDistance(p, a, b) <= 3.3 || SegmentDistance(p, b, c) <= 3.3; });
  Paint(image, Colour{10, 10, 10},
        [&](Vec p) { return SegmentDistance(p, a, b) <= 2.5 || SegmentDistance(p, b, c) <= 2.5; });
  return image;
}

Image CloseTile() {
  Image image = Tile(11);
  const Vec centre{19.5, 19.0};
  const double outer = 11.5;
  const double inner = 8.2;
  // Dividing by sqrt 2 puts a and b on the inner circle at 45 degrees: 8.2 / 1.414 is about 5.8.
  // The bar therefore crosses the ring's hole diagonally.
  const double d = inner / std::sqrt(2.0);
  const Vec a{centre.x - d, centre.y - d};
  const Vec b{centre.x + d, centre.y + d};
  // `grow` widens the ring and the bar by the same amount, so one shape test serves both the light
  // halo (0.8) and the black sign (0).
  auto sign = [&](Vec p, double grow) {
    const double r = std::hypot(p.x - centre.x, p.y - centre.y);
    return (r <= outer + grow && r >= inner - grow) ||
           (r < inner && SegmentDistance(p, a, b) <= 1.7 + grow);
  };
  Paint(image, Colour{150, 146, 138}, [&](Vec p) { return sign(p, 0.8); });
  Paint(image, Colour{10, 10, 10}, [&](Vec p) { return sign(p, 0); });
  return image;
}

// ---- Hand cursor -----------------------------------------------------------------------------

Image HandCursor() {
  struct Part {
    Vec a;
    Vec b;
    double r;
    bool finger;
  };
  // The index finger points up with its tip at the hot spot; the other fingers are bent.
  const std::vector<Part> parts = {
      {{11.5, 7.5}, {11.5, 18.0}, 2.5, true},     // index
      {{16.25, 13.0}, {16.25, 19.0}, 2.2, true},  // middle
      {{20.4, 14.0}, {20.4, 19.0}, 2.0, true},    // ring
      {{24.0, 16.0}, {24.0, 20.0}, 1.8, true},    // little
      {{5.3, 17.3}, {10.0, 23.0}, 2.1, false},    // thumb
  };
  // Pixel centres sit at +0.5. The first part within its radius wins, so earlier parts cover later
  // ones where they overlap. 100 marks the palm and wrist rectangles, and -1 marks empty space.
  // Coordinates just outside the 32 x 32 grid are fine because the test is purely geometric.
  auto owner = [&](int x, int y) -> int {
    const Vec p{x + 0.5, y + 0.5};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (SegmentDistance(p, parts[i].a, parts[i].b) <= parts[i].r) return static_cast<int>(i);
    }
    const bool palm = p.x > 9 && p.x < 26 && p.y > 17 && p.y < 26.5;
    const bool wrist = p.x > 11 && p.x < 24 && p.y >= 26.5 && p.y < 30;
    return palm || wrist ? 100 : -1;
  };
  Image image(32, 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const int o = owner(x, y);
      // Image starts fully opaque, so every pixel is first cleared and only shape and outline
      // pixels are made opaque.
      image.opaque[y * 32 + x] = 0;
      if (o >= 0) {
        image.opaque[y * 32 + x] = 1;
        const int left = owner(x - 1, y);
        // A finger pixel (indices 0 to 3) whose left neighbour belongs to a different finger turns
        // black, drawing the line between fingers. The thumb and palm never form creases.
        const bool crease = o < 4 && left >= 0 && left < 4 && left != o;
        image.at(x, y) = crease ? Colour{0, 0, 0} : Colour{255, 255, 255};
        continue;
      }
      bool edge = false;
      // A transparent pixel with any of its eight neighbours inside the hand becomes the one-pixel
      // black outline.
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) edge = edge || owner(x + dx, y + dy) >= 0;
      }
      if (edge) {
        image.opaque[y * 32 + x] = 1;
        image.at(x, y) = Colour{0, 0, 0};
      }
    }
  }
  return image;
}

// ---- Window icon -----------------------------------------------------------------------------

// At 16 colours the letters are the palette's pure blue; a gradient would fall apart into teal.
Image Icon(int size, int bits) {
  // The icon starts black. A silver ring just inside the edge, at least 1.3 px thick (size / 11 at
  // larger sizes), is painted in four horizontal bands: greys 232, 206, 180 and 154 from top to
  // bottom, with blue 6 higher.
  Image image(size, size, Colour{0, 0, 0});
  const double c = size / 2.0;
  const double outer = c - 0.4;
  const double thickness = std::max(1.3, size / 11.0);
  // Silver, lighter at the top as if lit from above.
  for (int band = 0; band < 4; ++band) {
    const auto v = static_cast<std::uint8_t>(232 - band * 26);
    Paint(image, Colour{v, v, static_cast<std::uint8_t>(v + 6 > 255 ? 255 : v + 6)}, [&](Vec p) {
      const double r = std::hypot(p.x - c, p.y - c);
      const double part = p.y / size;
      return r <= outer && r >= outer - thickness && part >= band / 4.0 && part < (band + 1) / 4.0;
    });
  }

  // For size 32 these are pen 2, cap 12 and a third style value of 1.5. The text is centred, with
  // y = (32 - 12) / 2 = 10.
  const int pen = size / 16;
  const int cap = size * 3 / 8;
  const LetterStyle style{cap, pen, size / 32.0 + 0.5, pen, 0};
  const int text_width = TextWidth("BN", style);
  Mask letters(size, size);
  int x = (size - text_width) / 2;
  const int y = (size - cap) / 2;
  // Each letter advances x by the width DrawChar returns plus the style's gap.
  x += DrawChar(letters, 'B', x, y, style) + style.gap;
  DrawChar(letters, 'N', x, y, style);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      if (!letters.Get(px, py)) continue;
      // t runs from 0 on the first letter row to 1 on row y + cap - 1. Red falls from 70 to 20 and
      // green from 150 to 70, while blue stays at 255.
      const double t = static_cast<double>(py - y) / std::max(1, cap - 1);
      image.at(px, py) =
          bits == 4 ? Colour{0, 0, 255} : Colour{Clamp8(70 - 50 * t), Clamp8(150 - 80 * t), 255};
    }
  }
  return image;
}

// ---- Files -----------------------------------------------------------------------------------

// Letter height and pen of each text picture; the width follows from the picture's size.
struct TextLook {
  PictureId id;
  int cap_height;
  int pen;
  int gap;
};
// Each entry is id, cap height, pen and gap. Ids not listed here and not handled by the switch in
// Render get no picture.
constexpr TextLook kTextLooks[] = {
    {PictureId::kSpeed, 11, 2, 2},           {PictureId::kKbs, 12, 2, 1},
    {PictureId::kRemain, 12, 2, 2},          {PictureId::kDownloading, 12, 2, 2},
    {PictureId::kCannotConnect, 11, 2, 2},   {PictureId::kConnecting, 11, 2, 2},
    {PictureId::kUpdateCompleted, 13, 2, 2}, {PictureId::kUpdateFailed, 13, 2, 2},
};

std::string Render(const PictureInfo& info) {
  // The key colour fills the ground of every text picture (palette entry 0 of Bmp1).
  const Colour key{kPictureKeyColour.r, kPictureKeyColour.g, kPictureKeyColour.b};
  switch (info.id) {
    case PictureId::kStone:
      // The background stone uses brightness 56 and seed 1, so it is darker than the tiles' 100.
      return Bmp24(Stone(info.width, info.height, 56, 1));
    case PictureId::kOkTile:
      return Bmp24(OkTile());
    case PictureId::kCloseTile:
      return Bmp24(CloseTile());
    case PictureId::kHandCursor:
      return Cur(HandCursor(), kHandCursorHotSpot.x, kHandCursorHotSpot.y);
    case PictureId::kIcon: {
      std::vector<IconEntry> entries;
      entries.reserve(kIconImages.size());
      // One icon image is made per size and bit depth in kIconImages, and all are packed into a
      // single file.
      for (const IconImage& image : kIconImages) {
        entries.push_back(IconEntry{Icon(image.size, image.bits), image.bits});
      }
      return Ico(entries);
    }
    default:
      break;
  }
  for (const TextLook& look : kTextLooks) {
    if (look.id == info.id) {
      const Mask mask =
          TextPicture(info.words, info.width, info.height, look.cap_height, look.pen, look.gap);
      return Bmp1(mask, key, Colour{255, 255, 255});
    }
  }
  // An empty string means no renderer matched; main reports it as a write failure.
  return {};
}

}  // namespace
}  // namespace tolvane::pictures

int main(int argc, char** argv) {
  // Exit code 2 means bad usage and 1 means a failed write. The loop stops at the first failure,
  // so files written before it stay on disk.
  if (argc != 2) {
    std::cerr << "usage: tolvane_pictures <output folder>\n";
    return 2;
  }
  const std::string folder = argv[1];
  for (const tolvane::PictureInfo& info : tolvane::kPictures) {
    const std::string bytes = tolvane::pictures::Render(info);
    const std::string path = folder + "/" + std::string(info.file);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (bytes.empty() || !out) {
      std::cerr << "cannot write " << path << "\n";
      return 1;
    }
  }
  return 0;
}
