#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "platform/ports/canvas.h"

namespace tolvane {

// The main window, in twips of its client area.
inline constexpr std::u16string_view kWindowTitle = u"Tolvane";
inline constexpr int kClientWidth = 4575;   // 305 pixels
inline constexpr int kClientHeight = 1980;  // 132 pixels
inline constexpr Rgb kWindowBackColour{0, 0, 0};
inline constexpr PictureId kWindowBackground = PictureId::kStone;
inline constexpr Rgb kLabelColour{255, 255, 255};

enum class ElementKind {
  kTimer,
  kPictureButton,
  kProgressBar,
  kSocket,
  kPicture,
  kPictureHolder,  // holds a picture for others to copy, never shown
  kLabel,
};

struct Element {
  std::string_view name;
  ElementKind kind;
  bool placed = false;  // timers and the socket have no place on the window
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool visible = false;
  int tab_index = -1;  // -1: not in the tab order
  std::optional<PictureId> picture = std::nullopt;
  std::u16string_view text = u"";  // labels
  TextAlign align = TextAlign::kLeft;
  std::u16string_view tooltip = u"";
  bool hand_cursor = false;
  int interval_ms = 0;  // timers: 0 does not tick
};

// Every element in stacking order, front to back: an earlier element is drawn over a later one.
// The picture buttons and the progress bar are child windows and lie above all the rest.
inline constexpr std::array<Element, 17> kElements{{
    {.name = "SpeedCounter", .kind = ElementKind::kTimer, .interval_ms = 1000},
    {.name = "btnOK",
     .kind = ElementKind::kPictureButton,
     .placed = true,
     .left = 3000,
     .top = 1200,
     .width = 585,
     .height = 570,
     .visible = false,
     .tab_index = 2,
     .picture = PictureId::kOkTile,
     .tooltip = u"Launch Diablo II",
     .hand_cursor = true},
    {.name = "btnClose",
     .kind = ElementKind::kPictureButton,
     .placed = true,
     .left = 3720,
     .top = 1200,
     .width = 585,
     .height = 570,
     .visible = true,
     .tab_index = 1,
     .picture = PictureId::kCloseTile,
     .tooltip = u"Exit",
     .hand_cursor = true},
    {.name = "PB1",
     .kind = ElementKind::kProgressBar,
     .placed = true,
     .left = 120,
     .top = 720,
     .width = 4335,
     .height = 255,
     .visible = true,
     .tab_index = 0},
    {.name = "Timeouter", .kind = ElementKind::kTimer, .interval_ms = 0},
    {.name = "Winsck", .kind = ElementKind::kSocket},
    {.name = "Image3",
     .kind = ElementKind::kPicture,
     .placed = true,
     .left = 600,
     .top = 1440,
     .width = 945,
     .height = 240,
     .visible = true,
     .picture = PictureId::kRemain},
    {.name = "lbRemain",
     .kind = ElementKind::kLabel,
     .placed = true,
     .left = 1560,
     .top = 1490,
     .width = 930,
     .height = 180,
     .visible = true,
     .tab_index = 4,
     .text = u"0",
     .align = TextAlign::kCenter},
    {.name = "Image2",
     .kind = ElementKind::kPicture,
     .placed = true,
     .left = 1920,
     .top = 1200,
     .width = 465,
     .height = 270,
     .visible = true,
     .picture = PictureId::kKbs},
    {.name = "Image1",
     .kind = ElementKind::kPicture,
     .placed = true,
     .left = 600,
     .top = 1200,
     .width = 765,
     .height = 195,
     .visible = true,
     .picture = PictureId::kSpeed},
    {.name = "lbSpeed",
     .kind = ElementKind::kLabel,
     .placed = true,
     .left = 1320,
     .top = 1245,
     .width = 570,
     .height = 180,
     .visible = true,
     .tab_index = 3,
     .text = u"0",
     .align = TextAlign::kRight},
    {.name = "errpic(4)",
     .kind = ElementKind::kPictureHolder,
     .placed = true,
     .left = 4800,
     .top = 2040,
     .width = 1650,
     .height = 255,
     .picture = PictureId::kUpdateFailed},
    {.name = "errpic(3)",
     .kind = ElementKind::kPictureHolder,
     .placed = true,
     .left = 4800,
     .top = 1800,
     .width = 2220,
     .height = 255,
     .picture = PictureId::kUpdateCompleted},
    {.name = "errpic(2)",
     .kind = ElementKind::kPictureHolder,
     .placed = true,
     .left = 4800,
     .top = 1560,
     .width = 3015,
     .height = 225,
     .picture = PictureId::kConnecting},
    {.name = "errpic(1)",
     .kind = ElementKind::kPictureHolder,
     .placed = true,
     .left = 4800,
     .top = 1320,
     .width = 3390,
     .height = 225,
     .picture = PictureId::kCannotConnect},
    {.name = "errpic(0)",
     .kind = ElementKind::kPictureHolder,
     .placed = true,
     .left = 4800,
     .top = 1080,
     .width = 2865,
     .height = 240,
     .picture = PictureId::kDownloading},
    {.name = "stapic",
     .kind = ElementKind::kPicture,
     .placed = true,
     .left = 1250,
     .top = 240,
     .width = 2220,
     .height = 255,
     .visible = true,
     .picture = PictureId::kUpdateCompleted},
}};

// What the status line says, each as the picture stapic shows and the Left that puts it roughly in
// the middle of the window. The picture holder errpic(i) keeps the picture of the i-th status.
enum class Status { kDownloading, kCannotConnect, kConnecting, kCompleted, kFailed };

struct StatusPicture {
  Status status;
  PictureId picture;
  int left;
};

inline constexpr std::array<StatusPicture, 5> kStatusPictures{{
    {Status::kDownloading, PictureId::kDownloading, 840},
    {Status::kCannotConnect, PictureId::kCannotConnect, 720},
    {Status::kConnecting, PictureId::kConnecting, 840},
    {Status::kCompleted, PictureId::kUpdateCompleted, 1250},
    {Status::kFailed, PictureId::kUpdateFailed, 1470},
}};

constexpr const StatusPicture& GetStatusPicture(Status status) {
  for (const StatusPicture& entry : kStatusPictures) {
    if (entry.status == status) return entry;
  }
  throw "unknown status";
}

// The element of that name; the names are the ones above, and an unknown name is a programming
// error that fails the build when used in a constant expression.
constexpr const Element& GetElement(std::string_view name) {
  for (const Element& element : kElements) {
    if (element.name == name) return element;
  }
  throw "unknown element";
}

}  // namespace tolvane
