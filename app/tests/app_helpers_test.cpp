// Helpers of the application core: log line, texts, numbers, addresses, file-dialog filters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/app_helpers.h"

namespace {

// Holds the last line the log sink received; CaptureLine copies each line into it.
std::string g_lastLine;
void CaptureLine(const char* line) { g_lastLine = line; }

// Installs the capture sink before each test and removes it afterwards, so later tests do not
// write into g_lastLine.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogSink(&CaptureLine); }
  void TearDown() override { SetLogSink(nullptr); }
};

TEST_F(LogTest, LineCarriesTimeTitleAndTextUnchanged) {
  // The text itself holds a format sign, so this checks that the text passed as an argument is
  // copied and not read as a format.
  LogMessageF("%s", "50%d done");
  // "[YYYY-M-DD hh:mm:ss] {VORLIK Sonobuoy} 50%d done\r\n"
  ASSERT_EQ(g_lastLine[0], '[');
  const size_t close = g_lastLine.find("] {VORLIK Sonobuoy} ");
  ASSERT_NE(close, std::string::npos);
  EXPECT_GE(close, 15u);
  // Adding 20 skips the separator searched for above.
  EXPECT_EQ(g_lastLine.substr(close + 20), "50%d done\r\n");
  LogMessage("Receiver %s.", "disconnected");
  EXPECT_NE(g_lastLine.find("} Receiver disconnected.\r\n"), std::string::npos);
}

TEST_F(LogTest, OverlongTextIsCutAndStillEndsTheLine) {
  const std::string text(3000, 'x');
  LogMessageF("%s", text.c_str());
  // 3000 characters overflow the line buffer: the line is cut to the buffer minus its terminator
  // and still ends with a carriage return and line feed.
  EXPECT_EQ(g_lastLine.size(), kLogLineSize - 1);
  EXPECT_EQ(g_lastLine.substr(g_lastLine.size() - 2), "\r\n");
}

TEST(Helpers, ShortTextIsBounded) {
  char out[kShortTextSize];
  FormatShortText(out, "%s", std::string(500, 'y').c_str());
  // 500 characters are cut to the buffer minus its terminator.
  EXPECT_EQ(std::strlen(out), kShortTextSize - 1);
}

// While testTime is 0, every result reads "Not tested" and the summary reads "-", whatever the
// passed mask holds.
TEST(Helpers, BitResultTexts) {
  BitInfo info{};
  info.passed = 0x7;
  EXPECT_STREQ(BitResultText(&info, 3).CStr(), "Not tested");
  EXPECT_STREQ(FormatBitResult(&info, false).CStr(), "-");
  // Any nonzero testTime makes the results count as tested; from here on, bit k − 1 of passed
  // gives test k.
  info.testTime = 132000000000000000ULL;
  info.passed = 0x5;  // tests 1 and 3
  EXPECT_STREQ(BitResultText(&info, 1).CStr(), "Passed");
  EXPECT_STREQ(BitResultText(&info, 2).CStr(), "Failed");
  EXPECT_STREQ(BitResultText(&info, 3).CStr(), "Passed");
  EXPECT_STREQ(BitResultText(&info, 7).CStr(), "Passed");
  info.frequency = 162250000;
  info.level = -23.456f;
  EXPECT_STREQ(FormatBitResult(&info, false).CStr(), "162.250000 MHz @ -23.46 dB");
  // With the date flag, only the length is checked.
  EXPECT_EQ(FormatBitResult(&info, true).Length(), 19u);  // "YYYY-MM-DD hh:mm:ss"
}

// FormatHz picks the unit by magnitude: 999 stays in Hz, 1500 becomes kHz with the requested
// decimals, the sign is kept, and 0 is printed without decimals.
TEST(Helpers, NumberTexts) {
  struct HzCase {
    int64_t hz;
    int decimals;
    const char* text;
  } hz[] = {{999, 3, "999 Hz"},          {1500, 3, "1.500 kHz"},       {-2500, 1, "-2.5 kHz"},
            {162250000, 3, "162.250 MHz"}, {2000000000, 0, "2 GHz"}, {0, 2, "0 Hz"}};
  for (const HzCase& c : hz) EXPECT_STREQ(FormatHz(c.hz, c.decimals, 0).CStr(), c.text) << c.hz;
  // -16384 stands for no reading and prints "-"; the value one above it is printed as a number.
  EXPECT_STREQ(FormatTemperature(-16384).CStr(), "-");
  EXPECT_STREQ(FormatTemperature(-16383).CStr(), "-16383 \xB0" "C");
  EXPECT_STREQ(FormatDb(-3.14159f, 1).CStr(), "-3.1 dB");
  EXPECT_STREQ(FormatErrorCode(0x1F).CStr(), "0x001F");
  struct RoundCase {
    double x;
    uint32_t n;
    double result;
  } rounds[] = {{2.5, 0, 3}, {-2.5, 0, -3}, {1.234, 2, 1.23}, {1.235001, 2, 1.24}, {0.0, 0, 0}};
  for (const RoundCase& c : rounds) EXPECT_DOUBLE_EQ(RoundDecimals(c.x, c.n), c.result) << c.x;
  // 0.2236068 V across 50 ohm gives 0.05 / 50 = 0.001 W, which is 0 dBm.
  EXPECT_NEAR(VoltsToDbm(0.2236068), 0.0, 1e-5);  // 1 mW at 50 ohm
  EXPECT_NEAR(DbmToVolts(VoltsToDbm(1e-6)), 1e-6, 1e-12);
  // The two bytes of the word are swapped: 0x0100 gives 0x0001.
  EXPECT_EQ(MakeVersionWord(0x0100), 0x0001);
}

// CopyNetAddr moves record bytes 2 and 3 to bytes 6 and 7 and zeroes their old places; FormatIPv4
// reads the address back from the packed form, and UnpackNetAddr restores the record.
TEST(Helpers, PackedAddressRoundTrip) {
  const uint8_t record[8] = {192, 168, 10, 77, 0, 0, 0, 0};
  const Pack_NetAddr* packed = CopyNetAddr(record);
  const uint8_t expected[8] = {192, 168, 0, 0, 0, 0, 10, 77};
  EXPECT_EQ(std::memcmp(packed->bytes, expected, 8), 0);
  Pack_NetAddr copy = *packed;
  EXPECT_STREQ(FormatIPv4(&copy).CStr(), "192.168.10.77");
  EXPECT_EQ(std::memcmp(UnpackNetAddr(&copy), record, 8), 0);
}

TEST(Helpers, FilterEntriesAreWrittenAndBounded) {
  const FileTypeRecord wav{"WAV files", "wav"};
  const FileTypeRecord two{"Recordings", "wav;okf;"};
  char buffer[128];
  // 24 bytes: "WAV files (*.wav)" is 17 characters, then a zero, "*.wav" (5), and a zero.
  ASSERT_EQ(AddFilterEntry(buffer, sizeof(buffer), &wav), 24);
  EXPECT_EQ(std::memcmp(buffer, "WAV files (*.wav)\0*.wav\0", 24), 0);
  // A buffer one byte short of the 24 needed makes the call write nothing and return 0.
  EXPECT_EQ(AddFilterEntry(buffer, 23, &wav), 0);
  // The trailing ';' adds no empty pattern: two patterns give 37 bytes.
  const int n = AddFilterEntry(buffer, sizeof(buffer), &two);
  EXPECT_EQ(std::string(buffer, size_t(n)), std::string("Recordings (*.wav;*.okf)\0*.wav;*.okf\0", 37));
  const FileTypeRecord list[2] = {wav, two};
  OPENFILENAMEA ofn{};
  // The last argument ends up in nFilterIndex; the entries follow one another, 24 + 37 bytes, then
  // one more zero.
  BuildFileFilter(&ofn, buffer, sizeof(buffer), list, 2, 2);
  EXPECT_EQ(ofn.lpstrFilter, buffer);
  EXPECT_EQ(ofn.nFilterIndex, 2u);
  EXPECT_EQ(buffer[24 + 37], 0);  // the closing zero byte
  // Too small for the second entry: the list ends after the first.
  char small[40];
  // 24 + 37 = 61 bytes do not fit in 40, so only the first entry is written.
  BuildFileFilter(&ofn, small, sizeof(small), list, 2, 1);
  EXPECT_EQ(small[24], 0);
}

// An extension is replaced only when it matches a listed one exactly, so "WAV" in upper case is
// kept and appended to; a dot in a directory name is not taken as an extension.
TEST(Helpers, FileExtensionReplacedOnlyForListedExtensions) {
  const FileTypeRecord list[1] = {{"WAV files", "wav"}};
  struct Case {
    const char* name;
    const char* ext;
    const char* result;
  } cases[] = {{"rec.WAV", "wav", "rec.WAV.wav"}, {"rec.wav", "dat", "rec.dat"},
               {"rec.txt", "wav", "rec.txt.wav"}, {"c:\\a.b\\rec", "wav", "c:\\a.b\\rec.wav"}};
  for (const Case& c : cases)
    EXPECT_STREQ(SetFileExtension(c.name, c.ext, list, 1).CStr(), c.result) << c.name;
}

// The open and save records differ only in their Flags here; nMaxFile is MAX_PATH.
TEST(Helpers, DialogRecordsAndBuffers) {
  OPENFILENAMEA ofn;
  char name[MAX_PATH] = "";
  InitOpenFileDialog(&ofn, nullptr, "Import Streams Configuration", "c:\\", name);
  EXPECT_EQ(ofn.lStructSize, sizeof(OPENFILENAMEA));
  EXPECT_EQ(ofn.Flags, 0x880Cu);
  EXPECT_EQ(ofn.nMaxFile, 260u);
  InitSaveFileDialog(&ofn, nullptr, "Export Streams Configuration", "c:\\", name);
  EXPECT_EQ(ofn.Flags, 0x880Au);
  void* p = nullptr;
  uint32_t size = 64;
  // Passing true zero-fills the buffer, so its last byte reads 0; FreeBuffer also sets the pointer
  // to null.
  ASSERT_TRUE(AllocBuffer(&p, &size, true));
  EXPECT_EQ(static_cast<uint8_t*>(p)[63], 0);
  FreeBuffer(&p);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
