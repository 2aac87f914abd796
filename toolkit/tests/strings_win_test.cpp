/*
 * Checks conversions between the narrow and wide strings through Windows code pages, wide
 * formatting, and the long form of an existing path.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include "foundation/myString.h"

TEST(String, FormatAndConversion) {
  TmyWString w;
  w.Format(L"%d", 7);
  EXPECT_STREQ(w.CStr(), L"7");

  TmyString text("abc");
  wchar_t exact[4], tooSmall[3];
  // The count excludes the terminator. A buffer of 3 cannot hold "abc" plus its terminator, so the
  // answer is -1.
  EXPECT_EQ(text.ToWide(exact, 4, CP_ACP), 3);
  EXPECT_STREQ(exact, L"abc");
  EXPECT_EQ(text.ToWide(tooSmall, 3, CP_ACP), -1);

  TmyWString utf(L"\u00e9t\u00e9");
  // Code page 1252 is given, with -1 as the length, so the text runs up to its terminator.
  TmyString latin1(utf.CStr(), 1252, -1);
  EXPECT_STREQ(latin1.CStr(), "\xE9t\xE9");
  EXPECT_STREQ(latin1.Recode(1252, CP_UTF8).CStr(), "\xC3\xA9t\xC3\xA9");
  TmyWString fromLatin("\xE9", 1252, -1);
  EXPECT_STREQ(fromLatin.CStr(), L"\u00e9");
  EXPECT_STREQ(TmyWString(L"x").ToNarrow().CStr(), "x");
  EXPECT_STREQ(("a" + TmyWString(L"b")).CStr(), L"ab");
}


TEST(String, LongAndShortPath) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  TmyString t(temp);
  EXPECT_GT(t.LongPath().Length(), 0u);
  EXPECT_EQ(t.LongPath().Length(), strlen(t.LongPath().CStr()));
  // A path that does not exist gives an empty long path.
  EXPECT_EQ(TmyString("Z:\\no\\such\\path").LongPath().Length(), 0u);
}
