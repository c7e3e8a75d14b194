/*
 * Stands in for the screen: it records every message box shown, answers each from a scripted
 * queue, counts invalidations and keeps each note line. With the queue empty, a yes/no box gets No
 * and any other kind gets OK, so a test that scripts nothing declines every question.
 */
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/ports/screen.h"

namespace tolvane::testing {

class RecordingScreen : public Screen {
 public:
  struct Box {
    std::u16string title;
    std::u16string text;
    MessageBoxKind kind;
  };

  MessageBoxAnswer ShowMessageBox(const std::u16string& title, const std::u16string& text,
                                  MessageBoxKind kind) override {
    boxes.push_back({title, text, kind});
    // Each scripted answer is used once, in order, whatever kind of box it meets.
    if (answers.empty())
      return kind == MessageBoxKind::kYesNoInformation ? MessageBoxAnswer::kNo
                                                       : MessageBoxAnswer::kOk;
    MessageBoxAnswer answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void Invalidate() override { ++invalidations; }
  void Note(const std::string& line) override { notes.push_back(line); }

  std::vector<Box> boxes;
  std::deque<MessageBoxAnswer> answers;  // scripted; No (or OK) when empty
  int invalidations = 0;
  std::vector<std::string> notes;
};

}  // namespace tolvane::testing
