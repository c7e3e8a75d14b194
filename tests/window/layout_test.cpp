/*
 * Checks the static layout table against an expected list of every element, front to back, with
 * its place, visibility and tab stop, along with the client size and the title. It then checks
 * rules that hold across the table. Each picture element matches its picture's size. Shown
 * elements fit the client area, and picture holders lie to its right. Buttons, labels and timers
 * carry their properties, and the tab stops run 0 to 4 without repeats.
 */
#include "app/window/layout.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/window/pictures.h"

namespace tolvane {
namespace {

// Rows follow kElements index by index, so any change to the stacking order must be made in both
// lists.
TEST(Layout, ElementsInStackingOrderWithTheirPlaces) {
  struct Row {
    std::string name;
    ElementKind kind;
    int left, top, width, height;
    bool visible;
    int tab;
  };
  using K = ElementKind;
  const std::vector<Row> expected = {
      {"SpeedCounter", K::kTimer, 0, 0, 0, 0, false, -1},
      {"btnOK", K::kPictureButton, 3000, 1200, 585, 570, false, 2},
      {"btnClose", K::kPictureButton, 3720, 1200, 585, 570, true, 1},
      {"PB1", K::kProgressBar, 120, 720, 4335, 255, true, 0},
      {"Timeouter", K::kTimer, 0, 0, 0, 0, false, -1},
      {"Winsck", K::kSocket, 0, 0, 0, 0, false, -1},
      {"Image3", K::kPicture, 600, 1440, 945, 240, true, -1},
      {"lbRemain", K::kLabel, 1560, 1490, 930, 180, true, 4},
      {"Image2", K::kPicture, 1920, 1200, 465, 270, true, -1},
      {"Image1", K::kPicture, 600, 1200, 765, 195, true, -1},
      {"lbSpeed", K::kLabel, 1320, 1245, 570, 180, true, 3},
      {"errpic(4)", K::kPictureHolder, 4800, 2040, 1650, 255, false, -1},
      {"errpic(3)", K::kPictureHolder, 4800, 1800, 2220, 255, false, -1},
      {"errpic(2)", K::kPictureHolder, 4800, 1560, 3015, 225, false, -1},
      {"errpic(1)", K::kPictureHolder, 4800, 1320, 3390, 225, false, -1},
      {"errpic(0)", K::kPictureHolder, 4800, 1080, 2865, 240, false, -1},
      {"stapic", K::kPicture, 1250, 240, 2220, 255, true, -1},
  };
  // An assertion rather than an expectation, so the loop below never indexes past the end of
  // kElements.
  ASSERT_EQ(kElements.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Element& e = kElements[i];
    const Row& r = expected[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(e.name, r.name);
    EXPECT_EQ(e.kind, r.kind);
    EXPECT_EQ(e.left, r.left);
    EXPECT_EQ(e.top, r.top);
    EXPECT_EQ(e.width, r.width);
    EXPECT_EQ(e.height, r.height);
    // The placed flag has no column of its own: a zero width, as for the two timers and the
    // socket, means the element has no place on the window.
    EXPECT_EQ(e.placed, r.width > 0);
    EXPECT_EQ(e.visible, r.visible);
    EXPECT_EQ(e.tab_index, r.tab);
  }
  EXPECT_EQ(kClientWidth, 305 * kTwipsPerPixel);
  EXPECT_EQ(kClientHeight, 132 * kTwipsPerPixel);
  EXPECT_EQ(kWindowTitle, u"Tolvane");
}

// Pictures are not stretched, so every picture element has its picture's size; buttons too.
TEST(Layout, PictureElementsHaveTheirPicturesSize) {
  for (const Element& e : kElements) {
    // Elements without a picture, such as labels, timers and the bar, have nothing to compare and
    // are skipped.
    if (!e.picture) continue;
    SCOPED_TRACE(std::string(e.name));
    const PictureInfo& picture = GetPicture(*e.picture);
    // Picture sizes are in pixels and element sizes in twips, so btnOK's 585 must equal its tile's
    // pixel width times kTwipsPerPixel.
    EXPECT_EQ(e.width, picture.width * kTwipsPerPixel);
    EXPECT_EQ(e.height, picture.height * kTwipsPerPixel);
  }
}

TEST(Layout, ShownElementsLieInsideTheClientAreaAndHoldersOutside) {
  for (const Element& e : kElements) {
    SCOPED_TRACE(std::string(e.name));
    if (e.kind == ElementKind::kPictureHolder) {
      // Holders sit at or beyond the right edge, where they keep the status pictures out of sight;
      // their size still counts below in ShowStatus.
      EXPECT_GE(e.left, kClientWidth);
    } else if (e.placed) {
      EXPECT_GE(e.left, 0);
      // Only placed elements are checked; for example, PB1 ends at 120 + 4335 = 4455 and must not
      // pass kClientWidth.
      EXPECT_LE(e.left + e.width, kClientWidth);
      EXPECT_LE(e.top + e.height, kClientHeight);
    }
  }
  // The background picture covers the client area.
  const PictureInfo& stone = GetPicture(kWindowBackground);
  EXPECT_GE(stone.width * kTwipsPerPixel, kClientWidth);
  EXPECT_GE(stone.height * kTwipsPerPixel, kClientHeight);
}

TEST(Layout, ButtonsLabelsTimers) {
  const Element& ok = GetElement("btnOK");
  const Element& close = GetElement("btnClose");
  EXPECT_EQ(ok.tooltip, u"Launch Diablo II");
  EXPECT_EQ(close.tooltip, u"Exit");
  EXPECT_TRUE(ok.hand_cursor && close.hand_cursor);
  EXPECT_EQ(ok.picture, PictureId::kOkTile);
  EXPECT_EQ(close.picture, PictureId::kCloseTile);

  EXPECT_EQ(GetElement("lbSpeed").align, TextAlign::kRight);
  EXPECT_EQ(GetElement("lbRemain").align, TextAlign::kCenter);
  EXPECT_EQ(GetElement("lbSpeed").text, u"0");
  EXPECT_EQ(GetElement("lbRemain").text, u"0");

  EXPECT_EQ(GetElement("SpeedCounter").interval_ms, 1000);
  EXPECT_EQ(GetElement("Timeouter").interval_ms, 0);

  // A negative tab index means no tab stop.
  std::set<int> tabs;
  for (const Element& e : kElements) {
    if (e.tab_index >= 0) {
      // insert returns false in second on a repeat, so two elements with the same tab index fail
      // here, naming the later one.
      EXPECT_TRUE(tabs.insert(e.tab_index).second) << e.name;
    }
  }
  // Set equality also rules out gaps, so the stops must be exactly 0 to 4.
  EXPECT_EQ(tabs, (std::set<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace tolvane
