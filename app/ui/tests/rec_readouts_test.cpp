// The recording panel's read-out texts and the second parts of its error boxes.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "ui/rec_readouts.h"

namespace {

// Turns the library string into std::string, so EXPECT_EQ compares text rather than pointers.
std::string S(const TmyString& t) { return t.CStr(); }

// Hours are not wrapped at a day, and milliseconds below a whole second are dropped: 90000000 ms
// shows 25:00:00, and 999 ms still shows 00:00:00.
TEST(RecordingReadouts, PositionsInHoursMinutesAndSecondsPastADay) {
  struct Case {
    uint64_t ms;
    const char* text;
  } cases[] = {{0, "00:00:00"},       {999, "00:00:00"},        {1000, "00:00:01"}, {59999, "00:00:59"},
               {60000, "00:01:00"},   {3723000, "01:02:03"},    {90000000, "25:00:00"},
               {360000000000ull, "100000:00:00"}};
  for (const Case& c : cases) EXPECT_EQ(S(FormatPosition(c.ms)), c.text) << c.ms;
}

TEST(RecordingReadouts, PreRecordPercentRoundsAndTheLowByteIsShown) {
  EXPECT_EQ(PreRecordPercent(0, 0), 0);
  EXPECT_EQ(PreRecordPercent(7, 0), 0);  // an empty ring, not a division by zero
  // The percent is rounded to nearest: 1 of 3 is 33.3 and shows 33, while 2 of 3 is 66.7 and shows
  // 67.
  EXPECT_EQ(PreRecordPercent(1, 3), 33);
  EXPECT_EQ(PreRecordPercent(2, 3), 67);
  EXPECT_EQ(PreRecordPercent(1000, 1000), 100);
  EXPECT_EQ(S(FormatPercent(67)), "67 %");
  // Only the low byte of the value is printed: 300 minus 256 leaves 44.
  EXPECT_EQ(S(FormatPercent(300)), "44 %");
  EXPECT_EQ(S(FormatBytes(0)), "0 B");
  // The text is searched rather than compared whole, so only 1572864 bytes reading as 1.5 M is
  // fixed, not what follows it.
  EXPECT_NE(S(FormatBytes(3 * 1024 * 1024 / 2)).find("1.5 M"), std::string::npos) << S(FormatBytes(1572864));
}

TEST(RecordingReadouts, BlockTimeAsLocalDateAndTime) {
  // 2026-12-14 12:34:56 local time, through the same conversion back.
  SYSTEMTIME local = {2026, 12, 1, 14, 12, 34, 56, 0};
  FILETIME localTime, utc;
  ASSERT_TRUE(SystemTimeToFileTime(&local, &localTime));
  // The expected text comes from converting local time to a UTC file time. BlockDateTimeText must
  // convert back to local time to print the same clock values, which keeps the test independent of
  // the machine's time zone.
  ASSERT_TRUE(LocalFileTimeToFileTime(&localTime, &utc));
  const uint64_t value = uint64_t(utc.dwHighDateTime) << 32 | utc.dwLowDateTime;
  EXPECT_EQ(S(BlockDateTimeText(value)), "2026/12/14  12:34:56");
}

TEST(RecordingReadouts, ErrorBoxDetailsForEveryState) {
  struct Case {
    bool playback;
    uint32_t state, code;
    const char* text;
  } cases[] = {
      {true, 1, 0, "Loop setting failure."},
      {true, 2, 0, "Records setting failure."},
      {true, 3, 0, "Cannot play the file."},
      {true, 4, 0, "Cannot create thread."},
      {true, 5, 0x1F, "Reading failure, error = 0x001F."},
      {true, 9, 0, "Unknown error."},
      {false, 1, 5, "The file cannot be opened. Check that the file path is correct."},
      {false, 2, 0x70, "Writing failure, error = 0x0070."},
      {false, 3, 0x12345, "Error = 0x12345."},
      {false, 0, 0, "Unknown error."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(S(c.playback ? PlaybackErrorDetail(c.state, c.code) : RecordingErrorDetail(c.state, c.code)), c.text)
        << c.playback << " " << c.state;
}

}  // namespace
