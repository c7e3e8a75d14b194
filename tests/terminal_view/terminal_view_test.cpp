#include "platform/posix/terminal_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/fake_clock.h"

namespace tolvane {
namespace {

// The view writing into a memory buffer, over a window state the test changes.
class TerminalViewTest : public ::testing::Test {
 protected:
  void Open(bool terminal) {
    out_ = open_memstream(&buffer_, &size_);
    ASSERT_NE(out_, nullptr);
    view_.emplace(out_, terminal, clock_, TerminalMessageBoxes(out_));
    view_->Attach(window_);
  }
  void TearDown() override {
    if (out_ != nullptr) std::fclose(out_);
    std::free(buffer_);
  }
  // What was written since the last call.
  std::string Written() {
    std::fflush(out_);
    std::string all(buffer_, size_);
    std::string fresh = all.substr(read_);
    read_ = all.size();
    return fresh;
  }
  void Event() {
    view_->Invalidate();
    view_->Repaint();
  }
  void StartDownload(std::int64_t size) {
    window_.ShowStatus(Status::kDownloading);
    window_.PB1.SetMaxValue(static_cast<double>(size));
  }

  FixedWidthMeasurer measurer_;
  WindowState window_{measurer_};
  testing::FakeClock clock_;
  std::FILE* out_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::size_t read_ = 0;
  std::optional<TerminalView> view_;
};

TEST_F(TerminalViewTest, NothingIsDrawnBeforeTheWindowIsShown) {
  Open(false);
  view_->Repaint();
  view_->Finish();
  EXPECT_EQ(Written(), "");
}

TEST_F(TerminalViewTest, PipeGetsStatusLinesAndAtMostOneProgressLineASecond) {
  Open(false);
  window_.ShowStatus(Status::kConnecting);
  Event();
  EXPECT_EQ(Written(), "CONNECTING TO SERVER ...\n");
  Event();
  EXPECT_EQ(Written(), "") << "an unchanged state is not drawn again";

  StartDownload(3 * 1024 * 1024);
  Event();
  EXPECT_EQ(Written(), "DOWNLOADING UPDATE ...\n0 % of 3 MB   0 KB/s   remaining 0\n");

  window_.PB1.SetValue(1024 * 1024);
  clock_.Advance(400);
  Event();
  EXPECT_EQ(Written(), "") << "held back until a second has passed";
  window_.lbSpeed.Caption = u"512";
  window_.lbRemain.Caption = u"4 sec";
  clock_.Advance(600);
  view_->Repaint();  // the held-back change is still due without a new Invalidate
  EXPECT_EQ(Written(), "33 % of 3 MB   512 KB/s   remaining 4 sec\n");

  window_.PB1.SetValue(3 * 1024 * 1024);
  window_.ShowStatus(Status::kCompleted);
  Event();
  view_->Finish();
  EXPECT_EQ(Written(), "UPDATE COMPLETED\n100 % of 3 MB   512 KB/s   remaining 4 sec\n");
}

TEST_F(TerminalViewTest, TerminalRedrawsTheProgressLineInPlace) {
  Open(true);
  StartDownload(2 * 1024 * 1024);
  Event();
  EXPECT_EQ(Written(),
            "DOWNLOADING UPDATE ...\n\r\033[K[                        ] 0 % of 2 MB   0 KB/s   "
            "remaining 0");

  window_.PB1.SetValue(1024 * 1024);
  clock_.Advance(TerminalView::kTerminalIntervalMs);
  Event();
  EXPECT_EQ(Written(), "\r\033[K[############            ] 50 % of 2 MB   0 KB/s   remaining 0");

  // A status line clears the progress line, takes its place, and the progress line follows.
  window_.ShowStatus(Status::kCannotConnect);
  Event();
  EXPECT_EQ(Written(),
            "\r\033[KCANNOT CONNECT TO SERVER.\n\r\033[K[############            ] 50 % of 2 MB  "
            " 0 KB/s   remaining 0");

  // A message box starts on a line of its own.
  view_->ShowMessageBox(u"T", u"text", MessageBoxKind::kOkCritical);
  EXPECT_EQ(Written(), "\n== error: T ==\ntext\n[OK]\n");
  view_->Finish();
  EXPECT_EQ(Written(), "\r\033[K[############            ] 50 % of 2 MB   0 KB/s   remaining 0\n");
  // The launch and the program's end both finish the view; the second time draws nothing.
  view_->Finish();
  EXPECT_EQ(Written(), "");
}

}  // namespace
}  // namespace tolvane
