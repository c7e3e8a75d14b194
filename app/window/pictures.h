#pragma once

#include <array>
#include <string_view>

#include "platform/ports/canvas.h"

namespace tolvane {

enum class PictureForm {
  kBmp24,      // 24-bit colour bitmap
  kBmp1Keyed,  // two-colour bitmap: palette 0 is the transparent key colour, palette 1 white
  kIcon,       // .ico with the images of kIconImages
  kCursor256,  // .cur, one 256-colour image with a hot spot
};

// The ground of every two-colour picture, never drawn.
inline constexpr Rgb kPictureKeyColour{255, 0, 255};
inline constexpr int kTwipsPerPixel = 15;  // at 96 dots per inch

struct PictureInfo {
  PictureId id;
  std::string_view file;  // in app/window/pictures/
  int width;              // pixels; for the icon its largest image
  int height;
  PictureForm form;
  std::string_view words;  // the text a text picture shows, exactly
};

struct IconImage {
  int size;  // square, pixels
  int bits;  // 4 (16 colours), 8 (256 colours) or 24
};

inline constexpr std::array<IconImage, 9> kIconImages{{
    {16, 4},
    {16, 8},
    {16, 24},
    {32, 4},
    {32, 8},
    {32, 24},
    {48, 4},
    {48, 8},
    {48, 24},
}};

struct HotSpot {
  int x;
  int y;
};
inline constexpr HotSpot kHandCursorHotSpot{11, 5};  // the index fingertip

inline constexpr std::array<PictureInfo, 13> kPictures{{
    {PictureId::kStone, "stone.bmp", 307, 420, PictureForm::kBmp24, ""},
    {PictureId::kIcon, "tolvane.ico", 48, 48, PictureForm::kIcon, ""},
    {PictureId::kOkTile, "ok.bmp", 39, 38, PictureForm::kBmp24, ""},
    {PictureId::kCloseTile, "close.bmp", 39, 38, PictureForm::kBmp24, ""},
    {PictureId::kHandCursor, "hand.cur", 32, 32, PictureForm::kCursor256, ""},
    {PictureId::kSpeed, "speed.bmp", 51, 13, PictureForm::kBmp1Keyed, "SPEED:"},
    {PictureId::kKbs, "kbs.bmp", 31, 18, PictureForm::kBmp1Keyed, "KB/S"},
    {PictureId::kRemain, "remain.bmp", 63, 16, PictureForm::kBmp1Keyed, "REMAIN:"},
    {PictureId::kDownloading, "downloading.bmp", 191, 16, PictureForm::kBmp1Keyed,
     "DOWNLOADING UPDATE ..."},
    {PictureId::kCannotConnect, "cannot_connect.bmp", 226, 15, PictureForm::kBmp1Keyed,
     "CANNOT CONNECT TO SERVER."},
    {PictureId::kConnecting, "connecting.bmp", 201, 15, PictureForm::kBmp1Keyed,
     "CONNECTING TO SERVER ..."},
    {PictureId::kUpdateCompleted, "update_completed.bmp", 148, 17, PictureForm::kBmp1Keyed,
     "UPDATE COMPLETED"},
    {PictureId::kUpdateFailed, "update_failed.bmp", 110, 17, PictureForm::kBmp1Keyed,
     "UPDATE FAILED"},
}};

constexpr const PictureInfo& GetPicture(PictureId id) {
  for (const PictureInfo& info : kPictures) {
    if (info.id == id) return info;
  }
  return kPictures[0];  // unreachable: every id is in the table
}

// The colour a picture's transparent pixels have, if it has any.
constexpr std::optional<Rgb> TransparentColour(PictureId id) {
  if (GetPicture(id).form == PictureForm::kBmp1Keyed) return kPictureKeyColour;
  return std::nullopt;
}

}  // namespace tolvane
