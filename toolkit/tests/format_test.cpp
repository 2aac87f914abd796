/*
 * Table-driven checks of the integer, hex, float, frequency, size, duration, mixed-radix, hex-dump
 * and IP formatters. Each case pairs arguments with the exact text expected. The wide-string twins
 * are checked against the same text in a few cases, and in one case they differ.
 */
#include <gtest/gtest.h>

#include "foundation/myFormat.h"

// digits is a minimum number of digits, padded with zeros after the sign, and width pads with
// spaces on the left: -5 gives "-005", then "  -005" at width 6. Longer values are never cut, as
// 123 with 2 shows.
TEST(Format, IntegersAndHex) {
  struct Case {
    int64_t v;
    uint32_t digits, width;
    const char* text;
  } ints[] = {{-5, 3, 0, "-005"}, {-5, 3, 6, "  -005"}, {0, 0, 0, "0"}, {123, 2, 2, "123"},
              {INT64_MIN, 0, 0, "-9223372036854775808"}};
  for (const auto& c : ints) {
    EXPECT_STREQ(IntToString(c.v, c.digits, c.width).CStr(), c.text);
    EXPECT_EQ(IntToWString(c.v, c.digits, c.width).Length(), strlen(c.text));
  }
  struct Hex {
    uint64_t v;
    uint32_t digits;
    const char* text;
  } hexes[] = {{0, 0, "0"}, {255, 4, "00ff"}, {255, 0, "ff"}, {0xABC, 2, "abc"},
               {~0ull, 0, "ffffffffffffffff"}, {1, 20, "0000000000000001"}};
  for (const auto& c : hexes) EXPECT_STREQ(HexToString(c.v, c.digits).CStr(), c.text);
  EXPECT_STREQ(HexToWString(255, 4).CStr(), L"00ff");
}

// The last two cases check that results longer than 16 characters come back whole.
TEST(Format, FloatKeepsWholeText) {
  struct Case {
    double v;
    uint32_t n, m;
    const char* text;
  } cases[] = {
      {0.05, 2, 0, "0.05"},  {1.5, 0, 2, "1.5"},   {2, 0, 2, "2"},       {-1.25, 1, 1, "-1.25"},
      {3.14159, 2, 0, "3.14"}, {100, 0, 0, "100"}, {0.5, 1, 3, "0.5"},
      {123456789012.345, 3, 0, "123456789012.345"},  // longer than 16 characters: not cut
      {-98765432109876.5, 1, 0, "-98765432109876.5"},
  };
  for (const auto& c : cases) EXPECT_STREQ(FloatToString(c.v, c.n, c.m).CStr(), c.text) << c.text;
  EXPECT_STREQ(FloatToWString(1.5, 0, 2).CStr(), L"1.5");
}

// With e at -1 the unit is chosen from the value and preceded by a space. A given e fixes the unit
// with no space: 145375000 with 3 gives "145375kHz". Without trim the fraction keeps every digit
// down to hertz: six for MHz, three for kHz.
TEST(Format, FrequencyTable) {
  struct Case {
    int64_t hz;
    bool trim;
    int e;
    const char* text;
  } cases[] = {
      {145375000, true, -1, "145.375 MHz"}, {145375000, false, -1, "145.375000 MHz"},
      {145375000, true, 3, "145375kHz"},    {500, true, 3, "0.5kHz"},
      {500, true, -1, "500 Hz"},            {-2500, true, -1, "-2.5 kHz"},
      {2000000000, true, -1, "2 GHz"},      {1000, false, -1, "1.000 kHz"},
      {7, true, 5, "7Hz"},                  {0, true, 6, "0MHz"},
  };
  for (const auto& c : cases) EXPECT_STREQ(FrequencyToString(c.hz, c.trim, c.e).CStr(), c.text) << c.text;
  EXPECT_STREQ(FrequencyToWString(500, true, 3).CStr(), L"0.5kHz");
}

// binary divides by 1024 and decimal by 1000, so 1536 bytes is "1.5 kB" or "1.536 kB". round drops
// the fraction, giving "2 kB" either way.
TEST(Format, SizeTable) {
  struct Case {
    uint64_t bytes;
    bool round, binary;
    const char* text;
  } cases[] = {
      {1536, false, true, "1.5 kB"},  {1536, true, true, "2 kB"},     {1536, false, false, "1.536 kB"},
      {1536, true, false, "2 kB"},    {999, false, false, "999 B"},   {1000, false, false, "1 kB"},
      {5ull << 40, false, true, "5 TB"}, {1500000000000ull, true, false, "2 TB"}, {0, false, true, "0 B"},
  };
  for (const auto& c : cases) EXPECT_STREQ(SizeToString(c.bytes, c.round, c.binary).CStr(), c.text) << c.text;
  EXPECT_STREQ(SizeToWString(1999, true).CStr(), L"1 kB");
  EXPECT_STREQ(SizeToWString(1500, false).CStr(), L"1.5 kB");
  EXPECT_STREQ(SizeToWString(2000000000000ull, true).CStr(), L"2000 GB");  // no TB in the wide twin
}

// v is 1 day, 1 hour, 1 minute, 1 second and 1 ms. The first flag shows milliseconds and the
// second shows days; with days off the hours run past 24, as in "25:01:01.001".
TEST(Format, DurationsAndMixedRadix) {
  const uint64_t day = 86400000, hour = 3600000, minute = 60000;
  uint64_t v = day + hour + minute + 1000 + 1;
  EXPECT_STREQ(DurationToString(v, true, true).CStr(), " 1 day 1:01:01.001");
  EXPECT_STREQ(DurationToString(2 * day + v, false, true).CStr(), "3 days 1:01:01");
  EXPECT_STREQ(DurationToString(v, true, false).CStr(), "25:01:01.001");
  EXPECT_STREQ(DurationToString(61000, false, true).CStr(), "0:01:01");
  EXPECT_STREQ(DurationToWString(v, false).CStr(), L"25:01:01");

  // The format gives a radix for each field: 3725 is 1 h 2 min 5 s. Leading fields that are zero
  // are left out, so 59 shows alone and "d" appears only with whole days. With the last flag,
  // 0x1234 splits by 0x100 into 0x12 and 0x34.
  EXPECT_STREQ(FormatMixedRadix(3725, "24:060:060", false).CStr(), "1:02:05");
  EXPECT_STREQ(FormatMixedRadix(59, "24:060:060", false).CStr(), "59");
  EXPECT_STREQ(FormatMixedRadix(2 * 86400 + 3725, "d 24:060:060", false).CStr(), "2d 1:02:05");
  EXPECT_STREQ(FormatMixedRadix(3725, "d 24:060:060", false).CStr(), "1:02:05");
  EXPECT_STREQ(FormatMixedRadix(0x1234, "0100.0100", true).CStr(), "012.034");
  EXPECT_STREQ(FormatMixedRadix(25, "99999999999999999999999:10", false).CStr(), "2:5");
}

// The last argument groups bytes and puts a space after each full group, the last one too, as in
// "ff10 ". A group of 0 adds no spaces. The IpToString flag reads the address bytes in the reverse
// order.
TEST(Format, DumpsAndAddresses) {
  const unsigned char bytes[] = {0x01, 0xAB, 0xFF, 0x10};
  EXPECT_STREQ(HexDump(bytes, 3, 2).CStr(), "01ab ff");
  EXPECT_STREQ(HexDump(bytes, 4, 2).CStr(), "01ab ff10 ");
  EXPECT_STREQ(HexDump(bytes, 2, 0).CStr(), "01ab");
  EXPECT_STREQ(HexDumpW(bytes, 1, 1).CStr(), L"01 ");
  EXPECT_STREQ(IpToString(0xC0A80001, false).CStr(), "192.168.0.1");
  EXPECT_STREQ(IpToString(0x0100A8C0, true).CStr(), "192.168.0.1");
}
