/*
 * Opens the picture files that sit beside the sources and checks their bytes against the kPictures
 * and kIconImages tables. The BMP files must carry the table's size and pixel form, and their
 * pixel data must end exactly at the end of the file. Text pictures must use the key colour and
 * white, and their ink must split into one column group per non-space character of their words.
 * The icon must list the table's images in order, and the cursor's hot spot must fall on an opaque
 * pixel. All tests share the little-endian readers, the row-padding rule and the info-header
 * parser defined first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/window/pictures.h"

namespace tolvane {
namespace {

// The build names the committed pictures' folder; TOLVANE_SOURCE_DIR overrides it.
std::string ReadPicture(std::string_view file) {
  const char* root = std::getenv("TOLVANE_SOURCE_DIR");
  // A set environment variable takes precedence over the folder fixed at build time.
  const std::string folder =
      root != nullptr ? std::string(root) + "/app/window/pictures" : TOLVANE_PICTURES_DIR;
  std::ifstream in(folder + "/" + std::string(file), std::ios::binary);
  std::ostringstream bytes;
  // An unopened file gives an empty string, and each test's size assertion then stops it before
  // any offset is read.
  bytes << in.rdbuf();
  return bytes.str();
}

std::uint32_t U16(const std::string& b, std::size_t at) {
  // Low byte first: the bytes 0x34 then 0x12 give 0x1234; at() throws rather than read past the
  // end.
  return static_cast<std::uint8_t>(b.at(at)) | static_cast<std::uint8_t>(b.at(at + 1)) << 8;
}
std::uint32_t U32(const std::string& b, std::size_t at) {
  return U16(b, at) | U16(b, at + 2) << 16;
}

// BMP rows are padded to whole 4-byte words: 10 pixels at 24 bits is 240 bits, giving (240 + 31) /
// 32 = 8 words or 32 bytes, and at 1 bit it gives one word, 4 bytes.
int RowBytes(int width, int bits) {
  return ((width * bits + 31) / 32) * 4;
}

// A parsed BITMAPINFOHEADER at `at`.
struct Dib {
  std::uint32_t header_size, width, height, bits, compression;
};
Dib ReadDib(const std::string& b, std::size_t at) {
  // Header size, width and height are at 0, 4 and 8, the 16-bit bit count at 14 and compression at
  // 16, all relative to the header's start.
  return Dib{U32(b, at), U32(b, at + 4), U32(b, at + 8), U16(b, at + 14), U32(b, at + 16)};
}

TEST(PictureFiles, BitmapsHaveTheirSizeAndForm) {
  for (const PictureInfo& info : kPictures) {
    // Icons and cursors have their own tests below.
    if (info.form != PictureForm::kBmp24 && info.form != PictureForm::kBmp1Keyed) continue;
    SCOPED_TRACE(std::string(info.file));
    const std::string b = ReadPicture(info.file);
    // 62 bytes are the 14-byte file header, the 40-byte info header and two 4-byte palette
    // entries, the smallest file a 1-bit picture can have.
    ASSERT_GT(b.size(), 62u);
    EXPECT_EQ(b.substr(0, 2), "BM");
    // Bytes 2 to 5 hold the file's total length.
    EXPECT_EQ(U32(b, 2), b.size());
    const Dib dib = ReadDib(b, 14);
    const int bits = info.form == PictureForm::kBmp24 ? 24 : 1;
    EXPECT_EQ(dib.header_size, 40u);
    EXPECT_EQ(dib.width, static_cast<std::uint32_t>(info.width));
    EXPECT_EQ(dib.height, static_cast<std::uint32_t>(info.height));  // bottom-up
    EXPECT_EQ(dib.bits, static_cast<std::uint32_t>(bits));
    EXPECT_EQ(dib.compression, 0u);
    // Offset 10 holds where the pixels start; the file must end right after height padded rows,
    // with nothing after them.
    EXPECT_EQ(b.size(), U32(b, 10) + static_cast<std::size_t>(RowBytes(info.width, bits)) *
                                         static_cast<std::size_t>(info.height));
  }
}

// White ink on the key colour; every character a separate group of columns, so no two letters
// touch, and a free column on either side.
TEST(PictureFiles, TextPicturesShowTheirWordsWhiteOnTheKeyColour) {
  for (const PictureInfo& info : kPictures) {
    if (info.form != PictureForm::kBmp1Keyed) continue;
    SCOPED_TRACE(std::string(info.file));
    const std::string b = ReadPicture(info.file);
    ASSERT_GT(b.size(), 62u);
    EXPECT_EQ(U32(b, 54) & 0xFFFFFF, 0xFF00FFu);  // entry 0, B G R: the key colour
    EXPECT_EQ(U32(b, 58) & 0xFFFFFF, 0xFFFFFFu);  // entry 1: white
    const std::size_t pixels = U32(b, 10);
    const int row_bytes = RowBytes(info.width, 1);
    auto ink = [&](int x, int y) {
      // Rows are stored bottom-up, so the top row y = 0 is the last one in the file.
      const std::size_t row = pixels + static_cast<std::size_t>((info.height - 1 - y) * row_bytes);
      // The leftmost pixel is a byte's high bit: x = 9 reads byte 1 with mask 0x40. A set bit
      // selects palette entry 1, the white ink.
      return (static_cast<std::uint8_t>(b.at(row + x / 8)) & (0x80 >> (x % 8))) != 0;
    };
    int groups = 0;
    bool previous = false;
    for (int x = 0; x < info.width; ++x) {
      bool column = false;
      for (int y = 0; y < info.height; ++y) column = column || ink(x, y);
      // A group starts at each inked column that follows an empty one.
      if (column && !previous) ++groups;
      previous = column;
      if (x == 0 || x == info.width - 1) {
        EXPECT_FALSE(column) << "ink at the edge";
      }
    }
    int characters = 0;
    // Spaces make no group, so the words "ab c" need exactly three.
    for (char c : info.words) characters += c != ' ';
    EXPECT_EQ(groups, characters) << info.words;
  }
}

TEST(PictureFiles, IconHasNineImages) {
  const std::string b = ReadPicture(GetPicture(PictureId::kIcon).file);
  ASSERT_GT(b.size(), 6u);
  // An icon directory starts with a zero word and type 1, then the image count.
  EXPECT_EQ(U16(b, 0), 0u);
  EXPECT_EQ(U16(b, 2), 1u);  // icon
  ASSERT_EQ(U16(b, 4), kIconImages.size());
  for (std::size_t i = 0; i < kIconImages.size(); ++i) {
    const IconImage& expected = kIconImages[i];
    SCOPED_TRACE(std::to_string(expected.size) + " px, " + std::to_string(expected.bits) + " bits");
    // The 6-byte directory header is followed by one 16-byte entry per image.
    const std::size_t entry = 6 + 16 * i;
    EXPECT_EQ(static_cast<std::uint8_t>(b.at(entry)), expected.size);
    EXPECT_EQ(static_cast<std::uint8_t>(b.at(entry + 1)), expected.size);
    // The colour count byte is 16 for 4-bit images and 0 for the rest.
    EXPECT_EQ(static_cast<std::uint8_t>(b.at(entry + 2)), expected.bits == 4 ? 16 : 0);
    EXPECT_EQ(U16(b, entry + 6), static_cast<std::uint32_t>(expected.bits));
    const std::uint32_t size = U32(b, entry + 8);
    const std::uint32_t offset = U32(b, entry + 12);
    ASSERT_LE(offset + size, b.size());
    const Dib dib = ReadDib(b, offset);
    EXPECT_EQ(dib.width, static_cast<std::uint32_t>(expected.size));
    EXPECT_EQ(dib.height, static_cast<std::uint32_t>(expected.size * 2));  // colour and mask
    EXPECT_EQ(dib.bits, static_cast<std::uint32_t>(expected.bits));
    // Palettes have 1 << bits entries of 4 bytes each, so 4-bit images need 64 bytes, 8-bit ones
    // 1024 and 24-bit ones none.
    const std::size_t palette = expected.bits < 24 ? (4u << expected.bits) : 0;
    // Each image is its header, palette, colour rows and 1-bit mask rows: 32 px at 8 bits gives 40
    // + 1024 + (32 + 4) × 32 = 2216 bytes.
    EXPECT_EQ(size, 40 + palette +
                        static_cast<std::size_t>(
                            (RowBytes(expected.size, expected.bits) + RowBytes(expected.size, 1)) *
                            expected.size));
  }
}

TEST(PictureFiles, HandCursorPointsWithItsFingertip) {
  const PictureInfo& info = GetPicture(PictureId::kHandCursor);
  const std::string b = ReadPicture(info.file);
  ASSERT_GT(b.size(), 22u);
  // Type 2 marks a cursor file, in which the entry's two words at 10 and 12 hold the hot spot
  // rather than planes and bit count.
  EXPECT_EQ(U16(b, 2), 2u);  // cursor
  ASSERT_EQ(U16(b, 4), 1u);
  EXPECT_EQ(static_cast<std::uint8_t>(b.at(6)), 32);
  EXPECT_EQ(static_cast<std::uint8_t>(b.at(7)), 32);
  EXPECT_EQ(U16(b, 10), 11u);  // hot spot x
  EXPECT_EQ(U16(b, 12), 5u);   // hot spot y
  // The single entry starts at 6, so its image offset lies at 6 + 12 = 18.
  const std::uint32_t offset = U32(b, 18);
  const Dib dib = ReadDib(b, offset);
  EXPECT_EQ(dib.width, 32u);
  EXPECT_EQ(dib.height, 64u);
  EXPECT_EQ(dib.bits, 8u);

  // The hot spot lies on the hand, not on its transparent surroundings, and the pixel above it
  // is the outline's.
  const std::size_t mask = offset + 40 + 256 * 4 + 32 * 32;
  auto transparent = [&](int x, int y) {
    // Mask rows are 32 bits, 4 bytes, and bottom-up like the colour rows.
    const std::size_t row = mask + static_cast<std::size_t>((31 - y) * 4);
    return (static_cast<std::uint8_t>(b.at(row + x / 8)) & (0x80 >> (x % 8))) != 0;
  };
  // The hot spot and the pixel above it are opaque, while two rows up is transparent, so the spot
  // sits at the hand's tip.
  EXPECT_FALSE(transparent(11, 5));
  EXPECT_FALSE(transparent(11, 4));
  EXPECT_TRUE(transparent(11, 3));
  EXPECT_TRUE(transparent(0, 0));
}

}  // namespace
}  // namespace tolvane
