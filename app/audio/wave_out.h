// Wave-out outputs: the tuned channel's float audio to a sound card (primary) and to the
// virtual sound card (secondary), as 16-bit PCM through waveOut. The audio threads copy blocks
// into a one-second ring; a feed thread per output converts them into device blocks, and a
// callback thread per output takes the device's completion messages.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "foundation/myString.h"
#include "foundation/myStringList.h"

constexpr char kVirtualSoundCardName[] = "Ostrevan Virtual Sound Card";
constexpr uint32_t kWaveBlockCount = 5;
constexpr uint32_t kWaveBlocksHeldBack = 4;
constexpr uint8_t kMaxWaveVolume = 31;
constexpr UINT kWaveCallbackQuit = 0x87D0;

// State shared by every output of one concrete class (one instance each in the application).
struct WaveOutClassState {
  CRITICAL_SECTION lock;
  HWAVEOUT handle = nullptr;
  HANDLE started = nullptr;  // set once the callback thread has its message queue
  uint32_t blockIndex = 0;
};

// Block length in frames for a rate: 50 ms rounded to a multiple of 64.
inline uint32_t WaveBlockFrames(uint32_t rate) { return (rate * 50 / 1000 + 63) & ~63u; }
// sample x scale, limited to +-32767, truncated toward zero.
void ConvertToPcm16(int16_t* out, const float* in, uint32_t count, float scale);
// A waveOut device whose name is the virtual sound card's.
bool IsVirtualSoundCard(UINT waveOutId);

class AbstractWaveOutHandler {
 public:
  virtual ~AbstractWaveOutHandler() = default;
  AbstractWaveOutHandler(const AbstractWaveOutHandler&) = delete;
  AbstractWaveOutHandler& operator=(const AbstractWaveOutHandler&) = delete;

  // "Wave Mapper" and one entry per readable waveOut device, each with its waveOut id.
  bool ListDevices();
  TmyStringList& GetDeviceNames() { return names_; }
  // The waveOut id of a list entry (WAVE_MAPPER for entry 0 or an unknown entry).
  UINT DeviceIdOf(uint32_t deviceNumber) const;

  // The device already open at this rate and channel count goes on with what it holds; at another
  // format (or device) it first plays that out, then reopens.
  virtual bool Open(uint32_t rate, uint16_t channels) = 0;
  void Close();
  bool IsOpen() const { return state_->handle != nullptr; }
  // Copies frames into the ring; the feed thread plays them. Does nothing while closed.
  void Enqueue(const float* frames, uint32_t count);
  void SetVolume(uint8_t volume);  // 0..31, cube law; larger values are full scale
  float GetScale() const { return scale_; }
  uint32_t GetRate() const { return rate_; }
  uint16_t GetChannels() const { return channels_; }
  // Blocks handed to the device so far (for tests and diagnostics).
  uint32_t GetBlocksWritten() const { return blocksWritten_; }
  // Frames that a Close found still waiting in the ring or the device's blocks and threw away
  // (for tests and diagnostics).
  uint64_t GetFramesDiscarded() const { return framesDiscarded_; }
  // Nothing waits in the ring and the device holds no block.
  bool IsIdle();

 protected:
  explicit AbstractWaveOutHandler(WaveOutClassState* state);
  bool OpenDevice(uint32_t deviceNumber, uint32_t rate, uint16_t channels);
  void Teardown();

 private:
  bool StartCallbackThread();
  bool StartFeedThread();
  void StopCallbackThread();
  void StopFeedThread();
  void FreeBuffers();
  void FeedBlock();
  void WritePending();
  uint64_t FramesHeld() const;
  void PlayOut();
  static unsigned __stdcall CallbackThread(void* self);
  static unsigned __stdcall FeedThread(void* self);
  void OpenVirtualSoundCard();

  WaveOutClassState* state_;
  TmyStringList names_;
  std::vector<UINT> ids_;  // waveOut id of each list entry
  HANDLE dataEvent_ = nullptr;
  DWORD callbackThreadId_ = 0;
  HANDLE callbackThread_ = nullptr;
  HANDLE feedThread_ = nullptr;
  volatile LONG stop_ = 0;
  uint32_t rate_ = 0;
  uint16_t channels_ = 0;
  std::vector<float> ring_;  // one second of frames
  uint32_t readPosition_ = 0, writePosition_ = 0;
  uint32_t available_ = 0;  // frames written and not yet played
  uint32_t lastBlock_ = 0;
  uint32_t blockCapacity_ = 0;  // frames a device block holds
  std::vector<WAVEHDR*> blocks_;
  std::deque<WAVEHDR*> pending_;
  bool started_ = false;
  float scale_ = 32767.0f;
  uint32_t blocksWritten_ = 0;
  uint64_t framesDiscarded_ = 0;
  UINT openId_ = WAVE_MAPPER;  // the waveOut id the device was opened with
  HANDLE cardHandles_[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
};

// The sound card: always the wave mapper.
class PrimaryWaveOutHandler : public AbstractWaveOutHandler {
 public:
  PrimaryWaveOutHandler();
  ~PrimaryWaveOutHandler() override;
  bool Open(uint32_t rate, uint16_t channels) override;
};

// The virtual sound card, found by its name; without one it opens the wave mapper and the
// Manager's null helper keeps it silent.
class SecondaryWaveOutHandler : public AbstractWaveOutHandler {
 public:
  SecondaryWaveOutHandler();
  ~SecondaryWaveOutHandler() override;
  bool Open(uint32_t rate, uint16_t channels) override;
  bool SelectVirtualSoundCard();
  bool IsDeviceFound() const { return found_; }
  uint32_t GetDeviceNumber() const { return deviceNumber_; }
  TmyString GetDeviceName() const { return name_; }

 private:
  uint32_t deviceNumber_ = 0;
  bool found_ = false;
  TmyString name_;
};

// Whether the secondary output gets the listening path's audio.
class AbstractSecWaveOutHelper {
 public:
  explicit AbstractSecWaveOutHelper(SecondaryWaveOutHandler* output) : output_(output) {}
  virtual ~AbstractSecWaveOutHelper() = default;
  virtual void Forward(const float* samples, uint32_t count) = 0;

 protected:
  SecondaryWaveOutHandler* output_;
};

class RealSecWaveOutHelper : public AbstractSecWaveOutHelper {
 public:
  using AbstractSecWaveOutHelper::AbstractSecWaveOutHelper;
  void Forward(const float* samples, uint32_t count) override { output_->Enqueue(samples, count); }
};

class NullSecWaveOutHelper : public AbstractSecWaveOutHelper {
 public:
  using AbstractSecWaveOutHelper::AbstractSecWaveOutHelper;
  void Forward(const float*, uint32_t) override {}
};
