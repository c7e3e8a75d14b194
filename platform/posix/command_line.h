#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The Windows command-line conventions, as pure text functions so that the Linux build can hand a
// program exactly the words a Windows program would have seen.

// Quotes one word so that SplitWindowsCommandLine gives it back unchanged; words without blanks,
// tabs or quotes, and not empty, stay as they are.
std::string QuoteWindowsArgument(std::string_view word);

// Joins words with one blank, each quoted as needed.
std::string JoinWindowsArguments(const std::vector<std::string>& words);

// Splits argument text into words by the rules of the Microsoft C runtime: blanks and tabs separate
// words outside quotes; 2n backslashes before a quote give n backslashes and the quote toggles
// quoting; 2n+1 give n backslashes and a literal quote; "" inside quotes is a literal quote;
// backslashes not before a quote are literal.
std::vector<std::string> SplitWindowsCommandLine(std::string_view text);

// A whole command text: the program name (read the way the C runtime reads its own argv[0]: a
// quote toggles quoting and is dropped, a blank or tab outside quotes ends it, backslashes are
// plain characters) and the argument words that follow.
struct WindowsCommand {
  std::string program;
  std::vector<std::string> arguments;
};
WindowsCommand ParseWindowsCommand(std::string_view text);

}  // namespace tolvane
