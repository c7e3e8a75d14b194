#pragma once

#include <string>
#include <string_view>

// UTF-8 at the edges of the program (terminal, operator tools); the core's texts are UTF-16.
namespace tolvane {

// An unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// As above, but an unpaired surrogate keeps its own three-byte form, so that different texts never
// give the same bytes.
std::string Utf16ToUtf8Exact(std::u16string_view text);
// A malformed or overlong sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace tolvane
