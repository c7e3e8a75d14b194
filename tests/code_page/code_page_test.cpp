// The platform's ANSI code page: plain ASCII stays as it is, and no two identifiers share bytes.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include "platform/win32/code_page_win32.h"
using PlatformCodePage = tolvane::Win32AnsiCodePage;
#else
#include "platform/posix/code_page_utf8.h"
using PlatformCodePage = tolvane::Utf8CodePage;
#endif

namespace tolvane {
namespace {

TEST(AnsiCodePage, AsciiIsUnchangedAndDifferentTextsNeverShareBytes) {
  const PlatformCodePage code_page;
  EXPECT_EQ(code_page.FromText(u"e2e-patch-1 ~!"), "e2e-patch-1 ~!");
  EXPECT_EQ(code_page.FromText(u""), "");

  const std::vector<std::u16string> texts = {
      u"?",      u"??",     u"補丁",   u"丁補",         u"補",           u"café",
      u"cafe",   u"caf?",   u"ÿ",      u"\u00e9",       u"e\u0301",      u"\U0001F600",
      u"\xD800", u"\xDC00", u"\xFFFD", u"\xD800\xDC00", u"\xDC00\xD800", u"\u20ac",
  };
  std::set<std::string> seen;
  for (const std::u16string& text : texts) {
    const std::string bytes = code_page.FromText(text);
    EXPECT_TRUE(seen.insert(bytes).second) << "a second text gives the bytes of another";
  }
}

#if defined(_WIN32)
TEST(AnsiCodePage, WhatTheCodePageHoldsIsWrittenInIt) {
  // The code page's own bytes, as the registry's ANSI calls would store them.
  const std::u16string text = u"caf\u00e9";
  char expected[16] = {};
  const int length = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(text.data()),
                                         static_cast<int>(text.size()), expected, sizeof expected,
                                         nullptr, nullptr);
  wchar_t back[16] = {};
  MultiByteToWideChar(CP_ACP, 0, expected, length, back, 16);
  if (std::wstring(back) != L"caf\u00e9") GTEST_SKIP() << "the code page has no \u00e9";
  EXPECT_EQ(Win32AnsiCodePage().FromText(text), std::string(expected, length));
}
#endif

}  // namespace
}  // namespace tolvane
