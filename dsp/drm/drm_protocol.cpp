/*
 * Implements the platform-free half of the helper protocol: the helper's file name, the check of a
 * reply header, the conversion of a received status record into the client's layout, and the
 * packing of IF samples into blocks traded through an IDrmLink. Feed drives the traffic: each full
 * block goes through Exchange, whose header the helper vets with CheckDrmReply, and the resulting
 * record and audio are handed to the caller. All multi-byte fields are little-endian, read and
 * written through ReadU32 and WriteU32.
 */
#include "drm/drm_protocol.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace olkdsp {

std::wstring DrmProgramName(const std::wstring& host_file_name) {
  std::wstring name = host_file_name;
  const size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos) {
    size_t cut = dot;
    // "rx-.exe" has its dot at 3 and a '-' at 2, so it cuts to "rx" and gives "rx-DRM.exe"; a name
    // without a dot is kept whole.
    if (cut > 0 && name[cut - 1] == L'-') --cut;
    name.resize(cut);
  }
  return name + L"-DRM.exe";
}

namespace {

uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Converts the text of a received field of `field` bytes into a client field of `chars` units.
void CopyText(const uint8_t* received, uint32_t field, uint8_t* client, uint32_t chars,
              DrmAnsiToWide convert) {
  const char* text = reinterpret_cast<const char*>(received);
  uint32_t bytes = 0;
  while (bytes < field && text[bytes] != 0) ++bytes;
  // Zero-initialised, so the units after the terminator pad the client field with zeros; callers
  // pass chars of at most 256.
  uint16_t wide[256 + 1] = {};
  // A text that cannot be converted exactly becomes empty rather than partly filled.
  if (!convert(text, bytes, wide, chars)) wide[0] = 0;
  memcpy(client, wide, size_t(chars) * 2);
}

}  // namespace

DrmReplyCheck CheckDrmReply(const uint8_t* header, DrmReply* reply) {
  reply->status = ReadU32(header);
  reply->frames = int32_t(ReadU32(header + 4));
  reply->record = header + 8;
  if (reply->status != 0) return DrmReplyCheck::kFailed;
  // A count above 2^31 reads as negative here, so 0xFFFFFFFF becomes -1 and is treated as a lost
  // stream.
  if (reply->frames < 0 || reply->frames > kDrmMaxReplyFrames) return DrmReplyCheck::kDesync;
  return DrmReplyCheck::kAudio;
}

void BuildDrmClientStatus(const uint8_t* r, uint8_t* c, DrmAnsiToWide convert) {
  // Cleared first so that skipped items and unmapped bytes stay zero.
  memset(c, 0, kDrmClientStatusBytes);
  WriteU32(c, 1);
  memcpy(c + 4, r + 4, 16);   // w1-w4
  memcpy(c + 20, r + 20, 4);  // h1, h2
  memcpy(c + 24, r + 24, 4);  // w5
  memcpy(c + 28, r + 32, 8);  // d0
  c[36] = r[40];              // b1
  memcpy(c + 37, r + 44, 4);  // h3, h4
  c[41] = r[48];              // b2
  memcpy(c + 42, r + 56, 32);  // d1-d4
  CopyText(r + 88, 152, c + 74, 145, convert);
  for (uint32_t k = 0; k < 4; ++k) {
    // Each of the four entries is 1064 received bytes and 2081 client bytes: one byte, four
    // 256-unit texts, then 32 bytes at offset 2049.
    const uint8_t* e = r + 240 + 1064 * k;
    uint8_t* o = c + 364 + 2081 * k;
    o[0] = e[0];
    for (uint32_t t = 0; t < 4; ++t) CopyText(e + 4 + 256 * t, 256, o + 1 + 512 * t, 256, convert);
    memcpy(o + 2049, e + 1032, 32);
  }
  for (uint32_t k = 0; k < 4; ++k) {
    const uint8_t* item = r + 4496 + 16 * k;
    uint8_t* o = c + 8688 + 13 * k;
    if (ReadU32(item) == 0) continue;
    const uint8_t kind = item[4];
    WriteU32(o, 1);
    o[4] = kind;
    WriteU32(o + 5, ReadU32(item + 8) != 0 ? 1 : 0);
    WriteU32(o + 9, kind <= 2 ? ReadU32(item + 12) : 0);
  }
}

DrmBlockAssembler::DrmBlockAssembler() {
  block_ = static_cast<uint8_t*>(calloc(1, kDrmAudioBlockBytes));
  audio_ = static_cast<int16_t*>(calloc(size_t(kDrmMaxReplyFrames) * 2, sizeof(int16_t)));
  record_ = static_cast<uint8_t*>(calloc(1, kDrmStatusRecordBytes));
}

DrmBlockAssembler::~DrmBlockAssembler() {
  free(block_);
  free(audio_);
  free(record_);
}

uint32_t DrmBlockAssembler::Feed(IDrmLink* link, const float* samples, uint32_t count,
                                 int16_t* audio, uint32_t audio_capacity, uint8_t* record,
                                 bool* record_changed) {
  uint32_t produced = 0;
  *record_changed = false;
  if (!Usable()) return 0;
  // The samples start after the three header bytes, at an odd offset, so each is stored with
  // memcpy.
  int16_t* pcm = reinterpret_cast<int16_t*>(block_ + 3);
  for (uint32_t i = 0; i < count; ++i) {
    // x 32767, rounded, saturated
    const float v = samples[i] * 32767.0f;
    // 1.5 full scale gives 49150.5, which is clamped to 32767 before rounding.
    const long r = lrintf(v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v);
    int16_t s = int16_t(r);
    memcpy(pcm + fill_, &s, 2);
    if (++fill_ < kDrmBlockSamples) continue;
    fill_ = 0;
    block_[0] = reset_flag_;
    block_[1] = option_a_;
    block_[2] = option_b_;
    // The reset flag reaches the helper in exactly one block.
    reset_flag_ = 0;
    int32_t frames = 0;
    if (!link->Exchange(block_, record_, audio_, &frames)) {
      // A gap: the helper hears of it through the reset flag of the next block.
      reset_flag_ = 1;
      // A first word of 0 marks the caller's record invalid, matching the check below.
      memset(record, 0, 4);
      *record_changed = true;
      continue;
    }
    if (ReadU32(record_) == 1) {
      memcpy(record, record_, kDrmStatusRecordBytes);
      *record_changed = true;
    }
    // Every reply's audio is kept: a second reply in the same call is appended, not put in
    // place of the first.
    uint32_t take = uint32_t(frames);
    // Frames beyond the caller's capacity are dropped.
    if (take > audio_capacity - produced) take = audio_capacity - produced;
    memcpy(audio + size_t(produced) * 2, audio_, size_t(take) * 4);
    produced += take;
  }
  return produced;
}

}  // namespace olkdsp
