// The digital-radio bridge's platform-free parts: the helper's file name, untrusted replies,
// the client status record with texts read only within their fields, and block assembly
// (header bytes, a failed exchange, two replies in one call).
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drm/drm_protocol.h"

using namespace olkdsp;

namespace {

// Both helpers copy through memcpy in host byte order, so fields at any offset of the byte buffers
// can be read or written without alignment concerns.
void PutU32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t GetU32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Widens each byte to one 16-bit unit, copies at most out_chars - 1 of them and always writes a
// terminator. For example, 152 bytes into a 145-unit field give 144 characters and a 0, which is
// what the status test expects.
bool Latin1(const char* text, uint32_t bytes, uint16_t* out, uint32_t out_chars) {
  uint32_t n = bytes < out_chars - 1 ? bytes : out_chars - 1;
  for (uint32_t i = 0; i < n; ++i) out[i] = uint8_t(text[i]);
  out[n] = 0;
  return true;
}

// Reads at most `chars` 16-bit units starting at byte `offset` and stops at the first 0. If no
// terminator turns up inside the field, it records a test failure but still returns what it read,
// so one bad field does not stop the remaining checks.
std::u16string TextAt(const uint8_t* client, size_t offset, size_t chars) {
  std::u16string s;
  for (size_t i = 0; i < chars; ++i) {
    uint16_t c;
    memcpy(&c, client + offset + 2 * i, 2);
    if (c == 0) return s;
    s += char16_t(c);
  }
  ADD_FAILURE() << "text at " << offset << " not terminated within its field";
  return s;
}

TEST(DrmProtocol, HelperProgramName) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"rx.exe", L"rx-DRM.exe"},
      {L"rx-.exe", L"rx-DRM.exe"},
      {L"rx", L"rx-DRM.exe"},
      {L"my.app.exe", L"my.app-DRM.exe"},
      {L"Host Program.exe", L"Host Program-DRM.exe"}};
  // From these cases: a final ".exe" is replaced by "-DRM.exe", one is added when there is none, a
  // '-' just before it is absorbed, and dots or spaces earlier in the name are kept.
  for (const auto& c : cases) EXPECT_EQ(std::wstring(c.second), DrmProgramName(c.first));
}

TEST(DrmProtocol, RepliesAreChecked) {
  struct Case {
    uint32_t status;
    int32_t frames;
    DrmReplyCheck expected;
  };
  // A nonzero status gives kFailed whatever the frame count. With status 0, counts from 0 to 19200
  // are audio, and 19201 or any negative count is a desync.
  const Case cases[] = {{0, 0, DrmReplyCheck::kAudio},        {0, 8192, DrmReplyCheck::kAudio},
                        {0, 19200, DrmReplyCheck::kAudio},    {0, 19201, DrmReplyCheck::kDesync},
                        {0, -1, DrmReplyCheck::kDesync},      {0, INT32_MIN, DrmReplyCheck::kDesync},
                        {7, 50000, DrmReplyCheck::kFailed}};
  std::vector<uint8_t> header(kDrmReplyHeaderBytes);
  for (const Case& c : cases) {
    PutU32(header.data(), c.status);
    // The cast keeps the two's-complement bits, so -1 reaches the checker as 0xFFFFFFFF and
    // INT32_MIN as 0x80000000.
    PutU32(header.data() + 4, uint32_t(c.frames));
    DrmReply reply;
    EXPECT_EQ(c.expected, CheckDrmReply(header.data(), &reply)) << c.status << " " << c.frames;
    // The record pointer is set to the byte after the 8-byte status and count in every case,
    // including failed and desynced replies.
    EXPECT_EQ(header.data() + 8, reply.record);
  }
}

TEST(DrmProtocol, ClientStatusRecord) {
  // The client buffer starts as 0xEE so that any byte the builder leaves unwritten fails the
  // checks. The record starts zeroed, so every field not set below is empty.
  std::vector<uint8_t> r(kDrmStatusRecordBytes, 0), c(kDrmClientStatusBytes, 0xEE);
  PutU32(&r[0], 1);
  for (uint32_t i = 0; i < 4; ++i) PutU32(&r[4 + 4 * i], 100 + i);
  // On a little-endian host these bytes read back as 0x56781234, which is what the check at 99
  // expects.
  r[20] = 0x34, r[21] = 0x12, r[22] = 0x78, r[23] = 0x56;
  PutU32(&r[24], 555);
  const double d0 = 1.5, d4 = -2.25;
  memcpy(&r[32], &d0, 8);
  r[40] = 9;
  r[44] = 1, r[46] = 2;
  r[48] = 7;
  memcpy(&r[80], &d4, 8);
  // 152 units do not fit the client's 145-unit field at offset 74, so the converter cuts the text
  // to 144 characters plus a terminator.
  memset(&r[88], 'A', 152);  // fills its field: no terminator
  // Record entries are 1064 bytes apart starting at 240. Client entries are 2081 bytes apart
  // starting at 364, as e1 shows below.
  r[240 + 1064] = 3;         // entry 1
  memcpy(&r[240 + 1064 + 4], "first", 6);
  // 256 'B's with no terminator come out as 255 characters plus a terminator in the 256-unit
  // client field.
  memset(&r[240 + 1064 + 4 + 256], 'B', 256);  // second text of entry 1 unterminated
  memcpy(&r[240 + 1064 + 1032 + 24], &d4, 8);
  // Items: 0 absent, 1 kind 2 with flag and value, 2 kind 5 (value not taken).
  PutU32(&r[4496 + 16], 1), r[4496 + 16 + 4] = 2, PutU32(&r[4496 + 16 + 8], 42),
      PutU32(&r[4496 + 16 + 12], 77);
  // The value 99 is written in item 2 only so the test can show it is dropped for kind 5.
  PutU32(&r[4496 + 32], 1), r[4496 + 32 + 4] = 5, PutU32(&r[4496 + 32 + 12], 99);

  // Converts the record into the client layout, using Latin1 for every text field.
  BuildDrmClientStatus(r.data(), c.data(), Latin1);
  EXPECT_EQ(1u, GetU32(&c[0]));
  EXPECT_EQ(103u, GetU32(&c[16]));
  EXPECT_EQ(0x56781234u, GetU32(&c[20]));
  EXPECT_EQ(555u, GetU32(&c[24]));
  double v;
  memcpy(&v, &c[28], 8);
  EXPECT_EQ(1.5, v);
  EXPECT_EQ(9, c[36]);
  // The record's kind bytes at 44 and 46 land two bytes apart at 37 and 39, so the client packs
  // these fields differently from the record.
  EXPECT_EQ(1, c[37]);
  EXPECT_EQ(2, c[39]);
  EXPECT_EQ(7, c[41]);
  memcpy(&v, &c[66], 8);
  EXPECT_EQ(-2.25, v);
  EXPECT_EQ(std::u16string(144, u'A'), TextAt(c.data(), 74, 145));
  const size_t e1 = 364 + 2081;
  EXPECT_EQ(3, c[e1]);
  EXPECT_EQ(u"first", TextAt(c.data(), e1 + 1, 256));
  EXPECT_EQ(std::u16string(255, u'B'), TextAt(c.data(), e1 + 513, 256));
  // The entry's third text was never written in the record, so it arrives as an empty, terminated
  // string.
  EXPECT_EQ(u"", TextAt(c.data(), e1 + 1025, 256));
  memcpy(&v, &c[e1 + 2073], 8);
  EXPECT_EQ(-2.25, v);
  // Client items are 13 bytes apart (8688, 8701, 8714), and an absent item is zeroed completely
  // rather than left at 0xEE.
  for (size_t i = 8688; i < 8688 + 13; ++i) EXPECT_EQ(0, c[i]) << "absent item";
  EXPECT_EQ(1u, GetU32(&c[8701]));
  EXPECT_EQ(2, c[8705]);
  // The flag word 42 arrives as 1, so a nonzero flag is stored as 1.
  EXPECT_EQ(1u, GetU32(&c[8706]));
  EXPECT_EQ(77u, GetU32(&c[8710]));
  EXPECT_EQ(5, c[8714 + 4]);
  // For kind 5 the value field is zero even though the record held 99.
  EXPECT_EQ(0u, GetU32(&c[8714 + 9]));
}

// Answers with `frames` frames whose samples count the exchanges; fails the exchanges listed.
struct FakeLink : IDrmLink {
  // The first three bytes of every block sent, in order, including blocks whose exchange fails.
  std::vector<std::vector<uint8_t>> headers;
  // 1-based numbers of the exchanges that return false.
  std::vector<int> failing;
  int32_t frames = 100;
  bool Exchange(const uint8_t* block, uint8_t* record, int16_t* out, int32_t* count) override {
    headers.push_back({block[0], block[1], block[2]});
    // The header is pushed before the failure check, so n counts failed exchanges too. The samples
    // and the record's second word therefore identify which exchange produced them.
    const int n = int(headers.size());
    for (int f : failing)
      if (f == n) return false;
    PutU32(record, 1);
    PutU32(record + 4, uint32_t(n));
    // Writes two int16 values per frame.
    for (int32_t i = 0; i < 2 * frames; ++i) out[i] = int16_t(n);
    *count = frames;
    return true;
  }
  uint32_t SendDataFolder(const uint16_t*, uint32_t) override { return 0; }
  DrmAnsiToWide TextConverter() const override { return Latin1; }
};

TEST(DrmProtocol, BlockAssemblyKeepsEveryReplysAudio) {
  DrmBlockAssembler assembler;
  ASSERT_TRUE(assembler.Usable());
  FakeLink link;
  // Two full blocks plus 100 samples, so one call completes two exchanges and leaves 100 samples
  // buffered.
  std::vector<float> samples(2 * kDrmBlockSamples + 100, 0.25f);
  // Room for 1000 frames of two int16 values each. The capacity passed to Feed is 1000.
  std::vector<int16_t> audio(2 * 1000);
  std::vector<uint8_t> record(kDrmStatusRecordBytes);
  bool changed = false;

  // The two options travel as bytes 1 and 2 of every block header.
  assembler.SetOptions(3, 4);
  // Two full blocks complete in one call: both replies' audio comes out, in order.
  uint32_t got = assembler.Feed(&link, samples.data(), uint32_t(samples.size()), audio.data(),
                                1000, record.data(), &changed);
  // Exchanges 1 and 2 each return 100 frames. The second reply's audio starts at frame 100, which
  // is interleaved index 200.
  EXPECT_EQ(200u, got);
  EXPECT_EQ(1, audio[0]);
  EXPECT_EQ(2, audio[2 * 100]);
  EXPECT_TRUE(changed);
  // The record holds the last successful reply, which is exchange 2.
  EXPECT_EQ(2u, GetU32(&record[4]));
  EXPECT_EQ(100u, assembler.Fill());  // the rest waits
  ASSERT_EQ(2u, link.headers.size());
  // Byte 0 is 1 only on the first block of a stream and on the block after a failure.
  EXPECT_EQ((std::vector<uint8_t>{1, 3, 4}), link.headers[0]);  // a new stream starts reset
  EXPECT_EQ((std::vector<uint8_t>{0, 3, 4}), link.headers[1]);

  // A failed exchange: no audio, the record marked absent, the next block says reset.
  link.failing = {3};
  got = assembler.Feed(&link, samples.data(), 2 * kDrmBlockSamples, audio.data(), 1000,
                       record.data(), &changed);
  EXPECT_EQ(100u, got);
  EXPECT_EQ(4, audio[0]);
  EXPECT_EQ((std::vector<uint8_t>{1, 3, 4}), link.headers[3]);

  // The 100 buffered samples plus one block complete a single block. That exchange fails, so no
  // audio comes out and the record's status word is cleared to 0.
  link.failing = {5};
  got = assembler.Feed(&link, samples.data(), kDrmBlockSamples, audio.data(), 1000,
                       record.data(), &changed);
  EXPECT_EQ(0u, got);
  EXPECT_TRUE(changed);
  EXPECT_EQ(0u, GetU32(&record[0]));

  // More audio than the caller has room for is cut at its capacity.
  link.failing.clear();
  // 19200 is the largest count the reply check accepts, so the reply is audio. Feed returns only
  // the 1000 frames that fit.
  link.frames = 19200;
  got = assembler.Feed(&link, samples.data(), kDrmBlockSamples, audio.data(), 1000,
                       record.data(), &changed);
  EXPECT_EQ(1000u, got);
}

}  // namespace
