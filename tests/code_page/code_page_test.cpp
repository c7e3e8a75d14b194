// The platform's ANSI code page: plain ASCII stays as it is, and no two identifiers share bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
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

TEST(AnsiCodePage, WhatTheCodePageHoldsIsWrittenInIt) {
  // The bytes of "café" as the registry's ANSI calls store them, written out for each code page
  // a test machine runs in (under Wine the code page follows LANG).
#if defined(_WIN32)
  const std::vector<std::pair<UINT, std::string>> bytes_by_code_page = {
      {1252, "caf\xE9"},     // Western European: C.UTF-8, en_US.UTF-8
      {936, "caf\xA8\xA6"},  // Simplified Chinese (GBK): zh_CN.UTF-8
  };
  const UINT code_page = GetACP();
  const auto row = std::find_if(bytes_by_code_page.begin(), bytes_by_code_page.end(),
                                [&](const auto& r) { return r.first == code_page; });
  if (row == bytes_by_code_page.end()) {
    GTEST_SKIP() << "no bytes written down for code page " << code_page;
  }
  const std::string expected = row->second;
#else
  const std::string expected = "caf\xC3\xA9";  // UTF-8
#endif
  EXPECT_EQ(PlatformCodePage().FromText(u"caf\u00e9"), expected);
}

}  // namespace
}  // namespace tolvane
