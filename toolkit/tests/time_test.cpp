/*
 * Tests of TmyFileTime and its helpers: second counts relative to 2000, time-of-day setters with
 * their clamping and rejection, UTC and local round trips, locale formatting and names, and the
 * parsing of date codes. Every time is built through At, so all the tests rest on FromSystemTime.
 */
#include <gtest/gtest.h>

#include "foundation/myFileTime.h"

namespace {

// A failed conversion is recorded as a test failure, but the helper still returns t as it stands.
TmyFileTime At(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms) {
  SYSTEMTIME st = {};
  st.wYear = y, st.wMonth = mo, st.wDay = d, st.wHour = h, st.wMinute = mi, st.wSecond = s,
  st.wMilliseconds = ms;
  TmyFileTime t(0, 0);
  EXPECT_TRUE(t.FromSystemTime(st));
  return t;
}

}  // namespace

TEST(FileTime, SecondsAndDays) {
  EXPECT_EQ(HundredNsPerDay(), 864000000000LL);
  EXPECT_EQ(At(2000, 1, 1, 0, 0, 1, 0).SecondsSince2000(), 1);
  // One second before the epoch gives -1, so the count is signed.
  EXPECT_EQ(At(1999, 12, 31, 23, 59, 59, 0).SecondsSince2000(), -1);
  TmyFileTime t(0, 0);
  EXPECT_EQ(t.SetSecondsSince2000(0), 0x01BF53EB256D4000ull);
  EXPECT_TRUE(t.Equals(0x256D4000, 0x01BF53EB));
  // Milliseconds are dropped: 12:00:00.500 gives 12 * 3600 = 43200.
  EXPECT_EQ(At(2021, 6, 1, 12, 0, 0, 500).SecondOfDay(), 43200);
  TmyFileTime u = At(2021, 6, 1, 12, 0, 0, 500);
  u.SetSecondOfDay(60);
  // Setting second 60 of the day also clears the milliseconds, giving 00:01:00.000.
  EXPECT_TRUE(u.Equals(At(2021, 6, 1, 0, 1, 0, 0)));
  EXPECT_EQ(u.TruncateToDay(true), At(2021, 6, 1, 0, 0, 0, 0).Value());
  EXPECT_EQ(u.TruncateToDay(false), u.Value());
}

TEST(FileTime, TimeOfDayAndConversions) {
  TmyFileTime t = At(2022, 3, 4, 5, 6, 7, 8);
  // An hour of 25 is clamped to the last millisecond of the day and still succeeds, while second
  // 60 is rejected.
  EXPECT_TRUE(t.SetTimeOfDay(25, 0, 0, 0));
  EXPECT_TRUE(t.Equals(At(2022, 3, 4, 23, 59, 59, 999)));
  EXPECT_FALSE(t.SetTimeOfDay(23, 59, 60, 0));
  SYSTEMTIME st;
  ASSERT_TRUE(t.ToSystemTime(&st));
  EXPECT_EQ(st.wDay, 4);

  TmyFileTime local = At(2022, 3, 4, 12, 0, 0, 0);
  TmyFileTime roundTrip = local;
  ASSERT_TRUE(roundTrip.ToUtc());
  ASSERT_TRUE(roundTrip.ToLocal());
  EXPECT_TRUE(roundTrip.Equals(local));

  TmyFileTime utcNow = FileTimeNow(false);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  int64_t now = (int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  EXPECT_LT(std::llabs(now - utcNow.Value()), 5 * HundredNsPerSecond());
}

TEST(FileTime, LocaleTexts) {
  TmyFileTime t = At(2022, 3, 4, 5, 6, 7, 0);
  EXPECT_STREQ(t.FormatDate("yyyy'-'MM'-'dd").CStr(), "2022-03-04");
  EXPECT_STREQ(t.FormatTime("HH':'mm':'ss").CStr(), "05:06:07");
  EXPECT_GT(t.FormatDate(nullptr).Length(), 0u);
  // An all-ones value has no valid date, so formatting gives an empty text.
  EXPECT_EQ(TmyFileTime(0xFFFFFFFF, 0xFFFFFFFF).FormatDate(nullptr).Length(), 0u);  // no date
  EXPECT_STREQ(DayName(0, false).CStr(), "Monday");
  EXPECT_STREQ(DayName(6, true).CStr(), "Sun");
  EXPECT_STREQ(MonthName(2, false).CStr(), "March");  // the index selects full names too
  EXPECT_STREQ(MonthName(11, true).CStr(), "Dec");
  // Month indexes run 0 to 11, so 12 gives an empty text.
  EXPECT_EQ(MonthName(12, true).Length(), 0u);
}

TEST(FileTime, DateCodes) {
  uint32_t number = 0;
  // By these checks a code is a two-digit year after 2000, a month letter A to L, a two-digit day
  // and a three-digit number returned through the pointer.
  EXPECT_EQ(TmyString("00A01123").DateCodeToSeconds(&number), 0);
  EXPECT_EQ(number, 123u);
  EXPECT_EQ(TmyString("00A02000").DateCodeToSeconds(nullptr), 86400);
  // From 2000-01-01 to 2024-12-31 are 24 * 365 + 6 leap days + 365 = 9131 days.
  EXPECT_EQ(TmyString("24L31999").DateCodeToSeconds(nullptr), int64_t(9131) * 86400);
  for (const char* bad : {"00M01000", "00A3200", "0xA01000", "01B30000", "short"})
    EXPECT_EQ(TmyString(bad).DateCodeToSeconds(nullptr), -1) << bad;
}
