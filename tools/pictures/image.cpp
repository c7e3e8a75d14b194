/*
 * Encodes in-memory Images and Masks as the bytes of Windows BMP, ICO and CUR files. Small writers
 * append little-endian fields to a string. Each pixel row is padded to a 4-byte multiple and
 * written bottom row first, and palette entries are stored blue, green, red, zero. Bmp24 and Bmp1
 * put a 14-byte file header before the 40-byte info header. Ico and Cur build each image with
 * IconImageData (a header with doubled height, the palette, colour rows, then the AND mask), and
 * IconFile prepends the directory with each image's size and offset.
 */
#include "tools/pictures/image.h"

#include <cstdint>
#include <limits>

namespace tolvane::pictures {

namespace {

// Low byte first: 0x1234 is written as 0x34, 0x12.
void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Rounds the row's bits up to a multiple of 32. For width 39 at 24 bits: 936 bits become 30 words,
// which is 120 bytes (117 used, 3 padding).
int RowBytes(int width, int bits) {
  return ((width * bits + 31) / 32) * 4;
}

// BITMAPINFOHEADER; `stored_height` is doubled inside icons and cursors (colour plus mask).
void PutInfoHeader(std::string& out, int width, int stored_height, int bits, std::uint32_t size,
                   int colours_used) {
  // 40 is the header's own size in bytes; the 1 after the height is the plane count.
  Put32(out, 40);
  Put32(out, static_cast<std::uint32_t>(width));
  Put32(out, static_cast<std::uint32_t>(stored_height));
  Put16(out, 1);
  Put16(out, static_cast<std::uint16_t>(bits));
  Put32(out, 0);  // no compression
  Put32(out, size);
  Put32(out, 3780);  // 96 dots per inch
  Put32(out, 3780);
  // Zero means the full palette for the bit depth; Bmp1 passes 2 for its two entries.
  Put32(out, static_cast<std::uint32_t>(colours_used));
  Put32(out, 0);
}

void PutPalette(std::string& out, const Palette& palette) {
  for (const Colour& c : palette) {
    out += static_cast<char>(c.b);
    out += static_cast<char>(c.g);
    out += static_cast<char>(c.r);
    out += '\0';
  }
}

// Weighted squared distance with green counted 4, red 3 and blue 2. Strict < keeps the lower index
// on ties, and an empty palette yields 0.
int Nearest(const Palette& palette, Colour c) {
  int best = 0;
  int best_distance = std::numeric_limits<int>::max();
  for (int i = 0; i < static_cast<int>(palette.size()); ++i) {
    const int dr = palette[i].r - c.r;
    const int dg = palette[i].g - c.g;
    const int db = palette[i].b - c.b;
    const int distance = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
    if (distance < best_distance) {
      best_distance = distance;
      best = i;
    }
  }
  return best;
}

// Colour rows, bottom row first, at 4, 8 or 24 bits a pixel.
std::string ColourRows(const Image& image, int bits, const Palette& palette) {
  std::string rows;
  const int row_bytes = RowBytes(image.width, bits);
  for (int y = image.height - 1; y >= 0; --y) {
    std::string row(row_bytes, '\0');
    for (int x = 0; x < image.width; ++x) {
      // Transparent pixels are written as black. Combined with a set AND-mask bit, this leaves the
      // screen beneath them unchanged.
      const Colour c = image.opaque[y * image.width + x] ? image.at(x, y) : Colour{};
      if (bits == 24) {
        row[x * 3] = static_cast<char>(c.b);
        row[x * 3 + 1] = static_cast<char>(c.g);
        row[x * 3 + 2] = static_cast<char>(c.r);
      } else if (bits == 8) {
        row[x] = static_cast<char>(Nearest(palette, c));
      } else {
        const int index = Nearest(palette, c);
        // Even x goes in the high nibble and odd x in the low one: x = 5 lands in the low nibble
        // of byte 2. Indices from the 16-entry palette always fit in a nibble.
        row[x / 2] = static_cast<char>(row[x / 2] | (x % 2 == 0 ? index << 4 : index));
      }
    }
    rows += row;
  }
  return rows;
}

// The AND mask of an icon or cursor: set bits are transparent.
std::string MaskRows(const Image& image) {
  std::string rows;
  const int row_bytes = RowBytes(image.width, 1);
  for (int y = image.height - 1; y >= 0; --y) {
    std::string row(row_bytes, '\0');
    for (int x = 0; x < image.width; ++x) {
      if (!image.opaque[y * image.width + x]) {
        // The leftmost pixel is the most significant bit: x = 10 sets 0x20 in byte 1.
        row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
      }
    }
    rows += row;
  }
  return rows;
}

std::string IconImageData(const Image& image, int bits) {
  // 24-bit images carry no palette; Cur always asks for 8 bits.
  const Palette palette = bits == 4 ? StandardPalette16() : bits == 8 ? Palette256() : Palette{};
  const std::string colour = ColourRows(image, bits, palette);
  const std::string mask = MaskRows(image);
  std::string out;
  PutInfoHeader(out, image.width, image.height * 2, bits,
                static_cast<std::uint32_t>(colour.size() + mask.size()), 0);
  PutPalette(out, palette);
  return out + colour + mask;
}

// ICONDIR and its entries; for cursors the planes and bit count fields hold the hot spot.
std::string IconFile(int type, const std::vector<std::string>& images,
                     const std::vector<std::pair<const Image*, int>>& info, int hot_x, int hot_y) {
  std::string out;
  Put16(out, 0);
  Put16(out, static_cast<std::uint16_t>(type));
  Put16(out, static_cast<std::uint16_t>(images.size()));
  // The first image follows the 6-byte ICONDIR and one 16-byte entry per image; with two images it
  // starts at byte 38.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const Image& image = *info[i].first;
    const int bits = info[i].second;
    // 256 and larger are stored as 0.
    out += static_cast<char>(image.width >= 256 ? 0 : image.width);
    out += static_cast<char>(image.height >= 256 ? 0 : image.height);
    // The colour count is 16 for 4-bit images and 0 otherwise.
    out += static_cast<char>(bits == 4 ? 16 : 0);
    out += '\0';
    // Icons (type 1) store 1 plane and the bit count here; cursors (type 2) store the hot spot.
    Put16(out, static_cast<std::uint16_t>(type == 2 ? hot_x : 1));
    Put16(out, static_cast<std::uint16_t>(type == 2 ? hot_y : bits));
    Put32(out, static_cast<std::uint32_t>(images[i].size()));
    Put32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const std::string& image : images) out += image;
  return out;
}

}  // namespace

Palette StandardPalette16() {
  // Entry 12 is pure blue, so Icon's 4-bit letters (0, 0, 255) map to it exactly.
  return {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
          {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
          {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
          {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
}

Palette Palette256() {
  Palette palette;
  // Steps of 51 (0 to 255) give a 216-entry cube. With 24 greys and 16 blues the palette holds
  // exactly 256 entries.
  for (int r = 0; r < 6; ++r) {
    for (int g = 0; g < 6; ++g) {
      for (int b = 0; b < 6; ++b) {
        palette.push_back(Colour{static_cast<std::uint8_t>(r * 51),
                                 static_cast<std::uint8_t>(g * 51),
                                 static_cast<std::uint8_t>(b * 51)});
      }
    }
  }
  // Greys between the cube's steps, then blues for the icon's letters.
  for (int i = 1; i <= 24; ++i) {
    // The greys run 15, 25 and so on up to 245.
    const auto v = static_cast<std::uint8_t>(i * 10 + 5);
    palette.push_back(Colour{v, v, v});
  }
  for (int i = 0; i < 16; ++i) {
    palette.push_back(Colour{static_cast<std::uint8_t>(i * 8),
                             static_cast<std::uint8_t>(40 + i * 10),
                             static_cast<std::uint8_t>(140 + i * 7)});
  }
  return palette;
}

std::string Bmp24(const Image& image) {
  const std::string rows = ColourRows(image, 24, {});
  std::string out = "BM";
  // 54 is the 14-byte file header plus the 40-byte info header, which is also where the pixels
  // begin.
  Put32(out, static_cast<std::uint32_t>(54 + rows.size()));
  Put32(out, 0);
  Put32(out, 54);
  PutInfoHeader(out, image.width, image.height, 24, static_cast<std::uint32_t>(rows.size()), 0);
  return out + rows;
}

std::string Bmp1(const Mask& mask, Colour key, Colour ink) {
  std::string rows;
  const int row_bytes = RowBytes(mask.width, 1);
  for (int y = mask.height - 1; y >= 0; --y) {
    std::string row(row_bytes, '\0');
    for (int x = 0; x < mask.width; ++x) {
      // A set mask bit selects palette index 1 (ink); a clear bit selects the key.
      if (mask.Get(x, y)) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
    }
    rows += row;
  }
  std::string out = "BM";
  // 62 is 54 plus two 4-byte palette entries.
  Put32(out, static_cast<std::uint32_t>(62 + rows.size()));
  Put32(out, 0);
  Put32(out, 62);
  PutInfoHeader(out, mask.width, mask.height, 1, static_cast<std::uint32_t>(rows.size()), 2);
  PutPalette(out, {key, ink});
  return out + rows;
}

std::string Ico(const std::vector<IconEntry>& entries) {
  std::vector<std::string> images;
  std::vector<std::pair<const Image*, int>> info;
  for (const IconEntry& entry : entries) {
    images.push_back(IconImageData(entry.image, entry.bits));
    info.emplace_back(&entry.image, entry.bits);
  }
  // The hot spot is unused for icons, so zeros are passed.
  return IconFile(1, images, info, 0, 0);
}

std::string Cur(const Image& image, int hot_x, int hot_y) {
  return IconFile(2, {IconImageData(image, 8)}, {{&image, 8}}, hot_x, hot_y);
}

}  // namespace tolvane::pictures
