/*
 * Quotes, joins and splits command-line text by the Microsoft C runtime's rules, so that words
 * joined here split back into the same words. ParseWindowsCommand reads the program name by the
 * simpler argv[0] rule, then hands the rest to the splitter.
 */
#include "platform/posix/command_line.h"

#include <cstddef>

namespace tolvane {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::string QuoteWindowsArgument(std::string_view word) {
  // An empty word must still be quoted, or it would vanish between separators.
  if (!word.empty() && word.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(word);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Every backslash before a quote must be doubled, and the quote itself escaped.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  // Backslashes before the closing quote are doubled so they do not escape it.
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

std::string JoinWindowsArguments(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text += QuoteWindowsArgument(words[i]);
  }
  return text;
}

std::vector<std::string> SplitWindowsCommandLine(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = text.size();
  for (;;) {
    while (i < n && IsBlank(text[i])) ++i;
    // Trailing blanks give no empty word; only a quoted pair such as "" yields one.
    if (i >= n) break;
    std::string word;
    bool in_quotes = false;
    for (;;) {
      std::size_t backslashes = 0;
      while (i < n && text[i] == '\\') {
        ++backslashes;
        ++i;
      }
      bool copy = true;
      if (i < n && text[i] == '"') {
        // For example, 3 backslashes and a quote give one backslash and a literal quote, while 4
        // give two backslashes and toggle quoting.
        if (backslashes % 2 == 0) {
          if (in_quotes && i + 1 < n && text[i + 1] == '"') {
            ++i;  // "" inside quotes: a literal quote, quoting goes on
          } else {
            copy = false;
            in_quotes = !in_quotes;
          }
        }
        backslashes /= 2;
      }
      word.append(backslashes, '\\');
      // The end of the text ends the word even inside an unclosed quote.
      if (i >= n || (!in_quotes && IsBlank(text[i]))) break;
      if (copy) word.push_back(text[i]);
      ++i;
    }
    words.push_back(std::move(word));
  }
  return words;
}

WindowsCommand ParseWindowsCommand(std::string_view text) {
  WindowsCommand command;
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool in_quotes = false;
  // Backslashes are plain here, so a quote inside the name cannot be escaped.
  for (; i < text.size() && (in_quotes || !IsBlank(text[i])); ++i) {
    if (text[i] == '"') {
      in_quotes = !in_quotes;
    } else {
      command.program.push_back(text[i]);
    }
  }
  // The blank that ended the name stays in the rest; the splitter skips it.
  command.arguments = SplitWindowsCommandLine(text.substr(i));
  return command;
}

}  // namespace tolvane
