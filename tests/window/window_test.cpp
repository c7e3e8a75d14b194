/*
 * Builds a WindowState over a recording canvas and checks three things. Its fields must start as
 * the layout table says. ShowStatus must copy a holder's picture into the status picture and
 * re-centre it. DrawWindow must turn the state into an exact sequence of canvas calls. The same
 * canvas serves as the state's measurer and as the drawing target, so text measured when the state
 * is built and calls recorded while drawing come from one object. The drawing tests change fields
 * the way the program logic would and then look for the matching calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>

#include "app/window/pictures.h"
#include "app/window/window_look.h"
#include "app/window/window_state.h"
#include "tests/controls/recording_canvas.h"

namespace tolvane {
namespace {

using testing::CanvasCall;
using testing::FillCall;
using testing::PictureCall;
using testing::RecordingCanvas;
using testing::TextCall;

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kGrey{128, 128, 128};

TEST(WindowState, StartsAsTheLayoutSays) {
  RecordingCanvas measurer;
  WindowState state(measurer);
  EXPECT_EQ(state.stapic.Picture, PictureId::kUpdateCompleted);
  EXPECT_EQ(state.stapic.Left, 1250);
  EXPECT_EQ(state.stapic.Top, 240);
  EXPECT_EQ(state.stapic.Width, 2220);
  EXPECT_EQ(state.stapic.Height, 255);
  EXPECT_FALSE(state.btnOK.Visible);
  EXPECT_TRUE(state.btnClose.Visible);
  EXPECT_EQ(state.lbSpeed.Caption, u"0");
  EXPECT_EQ(state.lbRemain.Caption, u"0");
  // Placed on the window, so already sized: an empty bar and its grey caption.
  EXPECT_EQ(state.PB1.Width(), 4335);
  EXPECT_EQ(state.PB1.Height(), 255);
  EXPECT_EQ(state.PB1.Fin().Width, 8);
  EXPECT_EQ(state.PB1.CPercent().Caption, u"0 % of 1 Bytes");
}

TEST(WindowState, StatusPictureTakesTheSizeOfTheCopiedPicture) {
  RecordingCanvas measurer;
  WindowState state(measurer);
  const struct {
    Status status;
    std::string_view holder;
    PictureId picture;
    int left, width, height;
  } cases[] = {
      {Status::kDownloading, "errpic(0)", PictureId::kDownloading, 840, 2865, 240},
      {Status::kCannotConnect, "errpic(1)", PictureId::kCannotConnect, 720, 3390, 225},
      {Status::kConnecting, "errpic(2)", PictureId::kConnecting, 840, 3015, 225},
      {Status::kCompleted, "errpic(3)", PictureId::kUpdateCompleted, 1250, 2220, 255},
      {Status::kFailed, "errpic(4)", PictureId::kUpdateFailed, 1470, 1650, 255},
  };
  // The table must cover every entry of kStatusPictures, so adding a status without a case fails
  // here.
  ASSERT_EQ(std::size(cases), kStatusPictures.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    state.ShowStatus(c.status);
    EXPECT_EQ(state.stapic.Picture, c.picture);
    EXPECT_EQ(state.stapic.Width, c.width);
    EXPECT_EQ(state.stapic.Height, c.height);
    // The state computes the left edge from the new width: Completed puts its 2220 twips at 1250,
    // so its middle lies at 1250 + 1110 = 2360.
    EXPECT_EQ(state.stapic.Left, c.left);
    // The picture shown must be the one its holder in the layout table carries.
    EXPECT_EQ(GetElement(c.holder).picture, c.picture);
    // Centred within a few pixels, and inside the window.
    const int middle = c.left + state.stapic.Width / 2;
    // The tolerance is ten pixels expressed in twips.
    EXPECT_LE(std::abs(middle - kClientWidth / 2), 10 * kTwipsPerPixel);
    EXPECT_LE(c.left + state.stapic.Width, kClientWidth);
  }
}

// The window right after start: background, status picture, the meters' pictures and zeros, the
// empty bar and only the Close button.
TEST(DrawWindow, InitialLook) {
  RecordingCanvas canvas;
  WindowState state(canvas);
  DrawWindow(state, canvas);

  const auto key = kPictureKeyColour;
  const Rect speed{1320, 1245, 570, 180};
  const Rect remain{1560, 1490, 930, 180};
  const Rect bar{120, 720, 4335, 255};
  const std::u16string caption = u"0 % of 1 Bytes";  // 14 characters of 45 twips
  // The caption is centred across the bar: x = 120 + (4335 − 630) / 2 = 1972.5, width 630 = 14 ×
  // 45, and it sits 30 twips below the bar's top.
  const Rect caption_box{120 + (4335 - 630) / 2.0f, 720 + 30, 630, 195};
  // After the black fill, the expected calls walk kElements from its end to its start, back to
  // front. Holders, timers, the socket and the hidden btnOK draw nothing; the background and the
  // button tiles are drawn without the key colour.
  const std::vector<CanvasCall> expected = {
      FillCall{Rect{0, 0, 4575, 1980}, Rgb{0, 0, 0}},
      PictureCall{PictureId::kStone, 0, 0, std::nullopt},
      PictureCall{PictureId::kUpdateCompleted, 1250, 240, key},
      TextCall{u"0", Font{}, kWhite, TextAlign::kRight, speed, speed},
      PictureCall{PictureId::kSpeed, 600, 1200, key},
      PictureCall{PictureId::kKbs, 1920, 1200, key},
      TextCall{u"0", Font{}, kWhite, TextAlign::kCenter, remain, remain},
      PictureCall{PictureId::kRemain, 600, 1440, key},
      FillCall{bar, kWhite},
      FillCall{Rect{120, 720, 8, 255}, kGrey},
      TextCall{caption, Font{u"Tahoma", 8}, kGrey, TextAlign::kLeft, caption_box, caption_box},
      PictureCall{PictureId::kCloseTile, 3720, 1200, std::nullopt},
  };
  // The count is checked first, so the loop never indexes past either vector.
  ASSERT_EQ(canvas.calls.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(canvas.calls[i], expected[i]) << "call " << i;
  }
}

TEST(DrawWindow, FollowsTheStateTheLogicChanges) {
  RecordingCanvas canvas;
  WindowState state(canvas);
  state.ShowStatus(Status::kCannotConnect);
  state.btnOK.Visible = true;
  state.lbSpeed.Caption = u"118";
  state.lbRemain.Caption = u"-----";
  state.PB1.SetMaxValue(3000000);
  // Half of 3000000 bytes; 3000000 / 1048576 gives the 2.86 MB of the caption.
  state.PB1.SetValue(1500000);
  DrawWindow(state, canvas);

  auto has = [&](const CanvasCall& call) {
    return std::find(canvas.calls.begin(), canvas.calls.end(), call) != canvas.calls.end();
  };
  // The cannot-connect picture is 3390 wide, so re-centring moves it to 720.
  EXPECT_TRUE(has(PictureCall{PictureId::kCannotConnect, 720, 240, kPictureKeyColour}));
  EXPECT_FALSE(has(PictureCall{PictureId::kUpdateCompleted, 1250, 240, kPictureKeyColour}));
  const Rect speed{1320, 1245, 570, 180};
  const Rect remain{1560, 1490, 930, 180};
  EXPECT_TRUE(has(TextCall{u"118", Font{}, kWhite, TextAlign::kRight, speed, speed}));
  EXPECT_TRUE(has(TextCall{u"-----", Font{}, kWhite, TextAlign::kCenter, remain, remain}));
  // Both buttons, OK in front of Close; the white half of the caption over the bar.
  ASSERT_TRUE(std::holds_alternative<PictureCall>(canvas.calls.back()));
  EXPECT_EQ(std::get<PictureCall>(canvas.calls.back()).picture, PictureId::kOkTile);
  EXPECT_EQ(std::get<PictureCall>(canvas.calls.end()[-2]).picture, PictureId::kCloseTile);
  // The white half of the caption is the last call before the two buttons.
  const auto& white = std::get<TextCall>(canvas.calls.end()[-3]);
  EXPECT_EQ(white.text, u"50 % of 2.86 MB");
  EXPECT_EQ(white.colour, kWhite);
}

TEST(DrawWindow, LeavesChildWindowsToThePlatformWhenAsked) {
  RecordingCanvas canvas;
  WindowState state(canvas);
  state.btnOK.Visible = true;
  DrawWindow(state, canvas, WindowParts::kWithoutChildWindows);
  // Of the twelve initial calls, the bar's three and the Close tile are dropped, which leaves the
  // eight up to the kRemain picture.
  ASSERT_EQ(canvas.calls.size(), 8u);
  EXPECT_EQ(std::get<PictureCall>(canvas.calls.back()).picture, PictureId::kRemain);
}

}  // namespace
}  // namespace tolvane
