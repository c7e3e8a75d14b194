#include "controls/pb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "tests/controls/recording_canvas.h"

namespace tolvane {
namespace {

using testing::FillCall;
using testing::FixedMeasurer;
using testing::RecordingCanvas;
using testing::TextCall;

constexpr float kW = 4335;  // PB1's size on the main window
constexpr float kH = 255;

// 45 twips (3 pixels) a character, 195 twips (13 pixels) high.
class PBTest : public ::testing::Test {
 protected:
  PBTest() : pb(measurer) { pb.Resize(kW, kH); }
  FixedMeasurer measurer{45, 195};
  PB pb;
};

TEST(BuildSizeText, Table) {
  struct Case {
    std::int64_t bytes;
    std::u16string text;
  };
  const Case cases[] = {
      {0, u"0 Bytes"},          {1, u"1 Bytes"},
      {1024, u"1024 Bytes"},  // thresholds are strict
      {1025, u"1 KB"},          {1536, u"1.5 KB"},
      {1048575, u"1023.99 KB"},  // cut, never rounded up
      {1048576, u"1024 KB"},    {1048577, u"1 MB"},
      {3000000, u"2.86 MB"},    {123456789, u"117.73 MB"},
      {5368709120, u"5120 MB"}, {std::numeric_limits<std::int64_t>::max(), u"8796093022208 MB"},
      {-5, u"-5 Bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildSizeText(c.bytes, u"."), c.text) << c.bytes;
  }
}

TEST(BuildSizeText, UsesTheGivenDecimalSeparator) {
  EXPECT_EQ(BuildSizeText(1536, u","), u"1,5 KB");
  EXPECT_EQ(BuildSizeText(3000000, u"\u066B"), u"2\u066B86 MB");
  EXPECT_EQ(BuildSizeText(2097152, u","), u"2 MB");

  FixedMeasurer measurer{45, 195};
  PB pb(measurer, u",");
  pb.SetMaxValue(1536);
  EXPECT_EQ(pb.SizeText(), u"1,5 KB");
}

TEST_F(PBTest, StartsAsAnEmptyBarOfOneByte) {
  EXPECT_EQ(pb.MaxValue(), 1);
  EXPECT_EQ(pb.Value(), 0);
  EXPECT_EQ(pb.SizeText(), u"1 Bytes");
  EXPECT_EQ(pb.Fin().Left, 0);
  EXPECT_EQ(pb.Fin().Top, 0);
  EXPECT_EQ(pb.Fin().Width, 8);
  EXPECT_EQ(pb.Fin().Height, kH + 8);
  EXPECT_EQ(pb.CPercent().Caption, u"0 % of 1 Bytes");
  EXPECT_EQ(pb.CPercentR().Width, 0);
}

TEST_F(PBTest, PercentIsTruncatedAfterDividing) {
  pb.SetMaxValue(100);
  struct Case {
    double value;
    std::u16string caption;
    float bar;
  };
  const Case cases[] = {
      {29, u"28 % of 100 Bytes", 1265.15f},
      {57, u"56 % of 100 Bytes", 2478.95f},
      {50, u"50 % of 100 Bytes", 2175.5f},
      {100, u"100 % of 100 Bytes", kW + 8},
  };
  for (const Case& c : cases) {
    pb.SetValue(c.value);
    EXPECT_EQ(pb.CPercent().Caption, c.caption);
    EXPECT_FLOAT_EQ(pb.Fin().Width, c.bar) << c.value;
    // Centred in the whole control, not over the bar.
    const float text_width = 45.0f * static_cast<float>(c.caption.size());
    EXPECT_EQ(pb.CPercent().Width, text_width);
    EXPECT_EQ(pb.CPercent().Left, (kW - text_width) / 2);
    EXPECT_EQ(pb.CPercent().Top, 30);
  }
}

TEST_F(PBTest, ValuesAreCutToTheMaximum) {
  pb.SetMaxValue(100);
  pb.SetValue(150);
  EXPECT_EQ(pb.Value(), 100);
  EXPECT_EQ(pb.CPercent().Caption, u"100 % of 100 Bytes");
  EXPECT_EQ(pb.Fin().Width, kW + 8);

  // Lowering the maximum cuts the value at once and keeps the size text in step.
  pb.SetValue(80);
  pb.SetMaxValue(2048);
  EXPECT_EQ(pb.Value(), 80);
  pb.SetMaxValue(50);
  EXPECT_EQ(pb.Value(), 50);
  EXPECT_EQ(pb.SizeText(), u"50 Bytes");
  EXPECT_EQ(pb.CPercent().Caption, u"100 % of 50 Bytes");
  EXPECT_EQ(pb.Fin().Width, kW + 8);
}

TEST_F(PBTest, ArgumentsKeepTheirWholePartOnly) {
  pb.SetMaxValue(1000.99);
  EXPECT_EQ(pb.MaxValue(), 1000);
  EXPECT_EQ(pb.SizeText(), u"1000 Bytes");
  const struct {
    double argument;
    std::int64_t stored;
  } cases[] = {{10.9, 10}, {-0.5, 0}, {-3.7, -3}, {999.999, 999}, {std::nan(""), 0}, {1e300, 1000}};
  for (const auto& c : cases) {
    pb.SetValue(c.argument);
    EXPECT_EQ(pb.Value(), c.stored) << c.argument;
  }
}

TEST_F(PBTest, ResizeScalesTheBarAndRecentresTheCaption) {
  pb.SetMaxValue(100);
  pb.SetValue(50);
  pb.Resize(2000, 300);
  EXPECT_EQ(pb.Fin().Width, 1008);
  EXPECT_EQ(pb.Fin().Height, 308);
  EXPECT_EQ(pb.CPercent().Left, (2000 - 45.0f * 17) / 2);
  EXPECT_EQ(pb.CPercent().Top, (300 - 195.0f) / 2);
}

// Caption "N % of 1000 Bytes" (18 characters, 360 twips) centred in 1000 twips: 320 to 680.
TEST(PBWhiteCaption, CoversTheCaptionUpToTenTwipsBeforeTheBarsEnd) {
  FixedMeasurer measurer{20, 195};
  PB pb(measurer);
  pb.Resize(1000, 255);
  pb.SetMaxValue(1000);
  struct Case {
    double value;  // the bar ends at value + 8
    float white_width;
  };
  const Case cases[] = {
      {300, 0},    // bar ends at 308: all grey
      {322, 0},    // 330 is not left of 320 + 10
      {323, 1},    // 331: one twip of white
      {500, 178},  // half way
      {700, 378},  // beyond the caption's right end + 10: whole caption white
  };
  for (const Case& c : cases) {
    pb.SetValue(c.value);
    ASSERT_EQ(pb.CPercent().Left, 320);
    EXPECT_EQ(pb.CPercentR().Width, c.white_width) << c.value;
    if (c.white_width > 0) {
      EXPECT_EQ(pb.CPercentR().Caption, pb.CPercent().Caption);
      EXPECT_EQ(pb.CPercentR().Left, pb.CPercent().Left);
      EXPECT_EQ(pb.CPercentR().Top, pb.CPercent().Top);
    }
  }
}

TEST_F(PBTest, NoMaximumOrNegativeValuesShowAnEmptyBar) {
  const struct {
    double max;
    double value;
    std::int64_t stored;
    std::u16string caption;
  } cases[] = {
      {0, 0, 0, u"0 % of 0 Bytes"},
      {0, 5, 0, u"0 % of 0 Bytes"},
      {-10, 5, -10, u"0 % of -10 Bytes"},
      {100, -50, -50, u"0 % of 100 Bytes"},
  };
  for (const auto& c : cases) {
    pb.SetMaxValue(c.max);
    pb.SetValue(c.value);
    EXPECT_EQ(pb.Value(), c.stored);
    EXPECT_EQ(pb.CPercent().Caption, c.caption);
    EXPECT_EQ(pb.Fin().Width, 8) << c.max << " " << c.value;
    EXPECT_EQ(pb.CPercentR().Width, 0);
    RecordingCanvas canvas;
    DrawPB(pb, canvas, 0, 0);
    EXPECT_EQ(canvas.calls.size(), 3u);  // ground, sliver of bar, grey caption
  }
}

TEST(DrawPB, PaintsGroundBarAndBothCaptionsClippedToTheControl) {
  RecordingCanvas canvas(20, 195);
  PB pb(canvas);
  pb.Resize(1000, 255);
  pb.SetMaxValue(1000);
  pb.SetValue(500);
  DrawPB(pb, canvas, 120, 720);

  const Font tahoma{u"Tahoma", 8};
  const Rect area{120, 720, 1000, 255};
  const Rect caption{440, 750, 360, 195};
  const Rect white{440, 750, 178, 195};
  ASSERT_EQ(canvas.calls.size(), 4u);
  EXPECT_EQ(std::get<FillCall>(canvas.calls[0]), (FillCall{area, Rgb{255, 255, 255}}));
  // The bar reaches 8 twips below the control; only its part inside is painted.
  EXPECT_EQ(std::get<FillCall>(canvas.calls[1]),
            (FillCall{Rect{120, 720, 508, 255}, Rgb{128, 128, 128}}));
  EXPECT_EQ(std::get<TextCall>(canvas.calls[2]),
            (TextCall{u"50 % of 1000 Bytes", tahoma, Rgb{128, 128, 128}, TextAlign::kLeft, caption,
                      caption}));
  EXPECT_EQ(std::get<TextCall>(canvas.calls[3]),
            (TextCall{u"50 % of 1000 Bytes", tahoma, Rgb{255, 255, 255}, TextAlign::kLeft, white,
                      white}));

  // A full bar is W + 8 wide but never painted outside the control.
  pb.SetValue(1000);
  canvas.calls.clear();
  DrawPB(pb, canvas, 120, 720);
  EXPECT_EQ(std::get<FillCall>(canvas.calls[1]).rect, area);
  // The white copy may be wider than its text; it still ends inside the control.
  EXPECT_EQ(std::get<TextCall>(canvas.calls[3]).clip, (Rect{430, 750, 688, 195}));
}

}  // namespace
}  // namespace tolvane
