/*
 * Turns the window's state into text on a stream. Draw writes the status picture's words as a line
 * whenever the picture changes. Once the downloading picture has appeared, it also writes the
 * progress text. On a terminal that text is redrawn in place with a bar; elsewhere it is written
 * as new lines, at a rate limited through the Clock. Repaint and Finish drive Draw, and Finish
 * forces one last draw before stopping all drawing. ShowMessageBox and Note first end an open
 * progress line, so their own text starts on a fresh line.
 */
#include "platform/posix/terminal_view.h"

#include <algorithm>

#include "app/window/pictures.h"

namespace tolvane {

namespace {

// The carriage return takes the cursor to column 0, and the ANSI erase-to-end-of-line sequence
// then wipes the old text before the redraw.
constexpr char kClearLine[] = "\r\033[K";
constexpr int kBarCells = 24;

// "[#########               ] " from the bar's share.
std::string TextBar(const PB& pb) {
  // A zero or negative maximum leaves the share at 0, giving an empty bar and avoiding a division
  // by zero.
  double share = 0;
  if (pb.MaxValue() > 0) {
    share =
        std::clamp(static_cast<double>(pb.Value()) / static_cast<double>(pb.MaxValue()), 0.0, 1.0);
  }
  // Truncates: 50 of 100 gives 12 cells, and 99 of 100 gives 23, so the bar is full only at the
  // maximum.
  const int filled = static_cast<int>(share * kBarCells);
  // The 24 cells plus '[', ']' and a trailing space make 27 characters.
  std::string bar(kBarCells + 3, ' ');
  bar.front() = '[';
  // Overwrites `filled` characters from index 1; when filled is 0 nothing changes.
  bar.replace(1, filled, filled, '#');
  bar[kBarCells + 1] = ']';
  return bar;
}

}  // namespace

TextSize FixedWidthMeasurer::Measure(const Font&, std::u16string_view text) const {
  // The font is ignored and width grows with UTF-16 code units: "abc" measures 225 by 195 twips.
  return TextSize{kCharWidth * static_cast<float>(text.size()), kLineHeight};
}

TerminalView::TerminalView(std::FILE* out, bool is_terminal, Clock& clock,
                           TerminalMessageBoxes boxes)
    : out_(out), is_terminal_(is_terminal), clock_(clock), boxes_(boxes) {}

std::string TerminalView::ProgressText(const WindowState& window) {
  return Utf16ToUtf8(window.PB1.CPercent().Caption) + "   " + Utf16ToUtf8(window.lbSpeed.Caption) +
         " KB/s   remaining " + Utf16ToUtf8(window.lbRemain.Caption);
}

MessageBoxAnswer TerminalView::ShowMessageBox(const std::u16string& title,
                                              const std::u16string& text, MessageBoxKind kind) {
  // The box's text must not land in the middle of the progress line.
  EndProgressLine();
  return boxes_.Show(title, text, kind);
}

// The text goes to standard error, but an open progress line on out_ is ended first so the note
// does not continue it.
void TerminalView::Note(const std::string& line) {
  EndProgressLine();
  std::fprintf(stderr, "tolvane: %s\n", line.c_str());
  std::fflush(stderr);
}

// Runs only after Invalidate, or after a progress change held back by the interval, has set
// dirty_.
void TerminalView::Repaint() {
  if (dirty_) Draw(false);
}

// Draw(true) must run before finished_ is set, because Draw returns at once when finished_ is
// true.
void TerminalView::Finish() {
  if (finished_) return;
  Draw(true);
  finished_ = true;
  EndProgressLine();
}

void TerminalView::Draw(bool force) {
  if (window_ == nullptr || !shown_ || finished_) return;
  const WindowState& window = *window_;
  bool wrote = false;

  // shown_status_ starts empty, so the first draw always writes a status line.
  if (shown_status_ != window.stapic.Picture) {
    shown_status_ = window.stapic.Picture;
    if (window.stapic.Picture == PictureId::kDownloading) download_seen_ = true;
    // Clears the unfinished progress line so the status line replaces it; progress_open_ becoming
    // false then triggers the reopen below.
    if (progress_open_) std::fputs(kClearLine, out_);
    const std::string_view words = GetPicture(window.stapic.Picture).words;
    std::fprintf(out_, "%.*s\n", static_cast<int>(words.size()), words.data());
    progress_open_ = false;
    wrote = true;
  }

  bool progress_pending = false;
  if (download_seen_) {
    const std::int64_t now = clock_.NowMilliseconds();
    const std::int64_t interval = is_terminal_ ? kTerminalIntervalMs : kLineIntervalMs;
    // With no earlier progress draw, a draw is always due.
    const bool due = force || !last_progress_ms_ || now - *last_progress_ms_ >= interval;
    // A terminal line just cleared by a status line is put back at once.
    const bool reopen = is_terminal_ && !progress_open_;
    if (due || reopen) {
      std::string text = ProgressText(window);
      if (is_terminal_) {
        // Unchanged text is not rewritten unless the line is being reopened, and the time is
        // recorded only when something is written.
        if (text != shown_progress_ || reopen) {
          std::fprintf(out_, "%s%s%s", kClearLine, TextBar(window.PB1).c_str(), text.c_str());
          progress_open_ = true;
          last_progress_ms_ = now;
          wrote = true;
        }
      } else if (text != shown_progress_) {
        std::fprintf(out_, "%s\n", text.c_str());
        last_progress_ms_ = now;
        wrote = true;
      }
      // Also stored when nothing was written, since the text then equals what is shown.
      shown_progress_ = std::move(text);
    } else {
      progress_pending = true;
    }
  }

  // A change held back by the interval is drawn on a later event (the speed timer ticks every
  // second, so one always comes).
  dirty_ = progress_pending;
  if (wrote) std::fflush(out_);
}

// Progress lines are only opened on a terminal, so on other outputs this returns at once.
void TerminalView::EndProgressLine() {
  if (!progress_open_) return;
  std::fputs("\n", out_);
  std::fflush(out_);
  progress_open_ = false;
}

}  // namespace tolvane
