// The pipe protocol between the digital-radio bridge and its helper program olkdrm, and the
// parts of the bridge that need no platform call: the helper's file name, the check of a reply
// (the helper's replies are not trusted), the client status record, and the assembly of IF
// blocks with the collection of every reply's audio.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace olkdsp {

constexpr uint32_t kDrmTextBlockBytes = 1024;      // decoder path, data folder: ANSI, terminated
constexpr uint32_t kDrmBlockSamples = 8192;        // int16 IF samples at 48000 Hz per block
constexpr uint32_t kDrmAudioBlockBytes = 3 + 2 * kDrmBlockSamples;  // reset, option A, option B
constexpr uint32_t kDrmStatusRecordBytes = 4568;
constexpr uint32_t kDrmReplyHeaderBytes = 8 + kDrmStatusRecordBytes;  // status, frames, record
constexpr int32_t kDrmMaxReplyFrames = 19200;      // stereo int16 frames at 48000 Hz
constexpr uint32_t kDrmClientStatusBytes = 8740;
constexpr uint32_t kDrmRateHz = 48000;

// The helper's file name for the host's file name: cut at the last '.', together with a '-'
// right before it, then "-DRM.exe" ("rx.exe" and "rx-.exe" give "rx-DRM.exe").
std::wstring DrmProgramName(const std::wstring& host_file_name);

enum class DrmReplyCheck {
  kAudio,   // status 0: `frames` stereo frames (0..19200) follow
  kFailed,  // status not 0: nothing follows; the exchange failed but the stream is in step
  kDesync,  // status 0 with a frame count below 0 or above the limit: the stream is lost
};

struct DrmReply {
  uint32_t status = 0;
  int32_t frames = 0;
  const uint8_t* record = nullptr;  // kDrmStatusRecordBytes
};

DrmReplyCheck CheckDrmReply(const uint8_t* header, DrmReply* reply);

// Converts `bytes` ANSI bytes (no terminator among them) into at most out_chars - 1 UTF-16
// units and terminates; false when the text cannot be converted exactly.
typedef bool (*DrmAnsiToWide)(const char* text, uint32_t bytes, uint16_t* out, uint32_t out_chars);

// The client record (8740 bytes) from a received record whose first u32 is 1. Every text is
// read only within its field: one without a terminator ends at the field's end.
void BuildDrmClientStatus(const uint8_t* received, uint8_t* client, DrmAnsiToWide convert);

// One exchange with the helper: sends a full audio block, receives the reply's status record
// and audio frames. False for a failed exchange (no audio, record absent).
class IDrmLink {
 public:
  virtual ~IDrmLink() = default;
  virtual bool Exchange(const uint8_t* block, uint8_t* record, int16_t* frames,
                        int32_t* frame_count) = 0;
  // Sends the data folder (UTF-16, `chars` units); 0 when accepted, else the helper's answer
  // or the system's error.
  virtual uint32_t SendDataFolder(const uint16_t* folder, uint32_t chars) = 0;
  // The conversion of the status record's ANSI texts.
  virtual DrmAnsiToWide TextConverter() const = 0;
};

// Collects the real IF signal into 8192-sample blocks with their three header bytes, runs an
// exchange for every full block, and keeps the audio of every reply of one call (two replies
// that complete within one call both count).
class DrmBlockAssembler {
 public:
  DrmBlockAssembler();
  ~DrmBlockAssembler();
  DrmBlockAssembler(const DrmBlockAssembler&) = delete;
  DrmBlockAssembler& operator=(const DrmBlockAssembler&) = delete;

  bool Usable() const { return block_ && audio_; }

  // Feeds `count` IF samples (float, full scale 1.0). Audio frames of the replies are appended
  // to `audio` (interleaved int16 stereo) up to `audio_capacity` frames; returns their number.
  // `record_valid` is set when a reply carried a valid status record (copied to `record`),
  // cleared after a failed exchange.
  uint32_t Feed(IDrmLink* link, const float* samples, uint32_t count, int16_t* audio,
                uint32_t audio_capacity, uint8_t* record, bool* record_changed);

  void SetOptions(uint8_t a, uint8_t b) {
    option_a_ = a;
    option_b_ = b;
  }
  // The next block tells the helper that the signal restarted.
  void MarkReset() { reset_flag_ = 1; }
  uint32_t Fill() const { return fill_; }

 private:
  uint8_t* block_ = nullptr;
  int16_t* audio_ = nullptr;  // one reply's frames
  uint8_t* record_ = nullptr;
  uint32_t fill_ = 0;
  uint8_t reset_flag_ = 1;
  uint8_t option_a_ = 1;
  uint8_t option_b_ = 0;
};

}  // namespace olkdsp
