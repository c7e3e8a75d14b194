#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "app/window/window_state.h"
#include "platform/ports/canvas.h"
#include "platform/ports/clock.h"
#include "platform/ports/screen.h"
#include "platform/posix/message_boxes_terminal.h"

namespace tolvane {

// The window's state as terminal text. Each status picture becomes a line of its words as it
// changes; once a download has begun, one progress line follows (the bar's caption, the speed and
// the remaining time). On a terminal that line is redrawn in place, at most every
// `kTerminalIntervalMs`; elsewhere (a pipe, a file) it is written as a new line at most once a
// second, and only when it changed. Message boxes go to standard error as text.
class TerminalView final : public Screen {
 public:
  static constexpr std::int64_t kTerminalIntervalMs = 200;
  static constexpr std::int64_t kLineIntervalMs = 1000;

  TerminalView(std::FILE* out, bool is_terminal, Clock& clock,
               TerminalMessageBoxes boxes = TerminalMessageBoxes());

  // The state to show; it must outlive the view. Nothing is drawn before it and before the first
  // Invalidate (the window is shown once its load handler has run to its end).
  void Attach(const WindowState& window) { window_ = &window; }

  MessageBoxAnswer ShowMessageBox(const std::u16string& title, const std::u16string& text,
                                  MessageBoxKind kind) override;
  void Invalidate() override {
    dirty_ = true;
    shown_ = true;
  }
  // On standard error, as the message boxes.
  void Note(const std::string& line) override;

  // After every event: draws what changed, when a draw is due.
  void Repaint();
  // Before the program ends: draws the latest state whatever the time and ends the progress line.
  // Nothing is drawn afterwards.
  void Finish();

  // The progress line as it would be drawn now (without the bar a terminal gets).
  static std::string ProgressText(const WindowState& window);

 private:
  void Draw(bool force);
  void EndProgressLine();

  std::FILE* out_;
  bool is_terminal_;
  Clock& clock_;
  TerminalMessageBoxes boxes_;
  const WindowState* window_ = nullptr;

  bool dirty_ = false;
  bool shown_ = false;
  bool finished_ = false;
  std::optional<PictureId> shown_status_;
  bool download_seen_ = false;
  std::string shown_progress_;  // last progress text written
  bool progress_open_ = false;  // a terminal line holds the progress text, without its newline
  std::optional<std::int64_t> last_progress_ms_;
};

// A fixed-width stand-in for "Tahoma" 8 points (about 5 by 13 pixels a character), in twips.
class FixedWidthMeasurer final : public TextMeasurer {
 public:
  static constexpr float kCharWidth = 75;
  static constexpr float kLineHeight = 195;
  TextSize Measure(const Font& font, std::u16string_view text) const override;
};

}  // namespace tolvane
