/*
 * Plays float audio through the waveOut API as 16-bit PCM. Enqueue copies frames into a one-second
 * float ring under the class lock and signals the feed thread. The feed thread converts ring
 * frames into a fixed set of WAVEHDR blocks. The callback thread receives MM_WOM_DONE, unprepares
 * the finished block and wakes the feed thread again. The first kWaveBlocksHeldBack blocks after
 * an open wait in pending_ and are written together. Each handler class binds one static
 * WaveOutClassState holding the lock, the device handle and the start event.
 */
#include "audio/wave_out.h"

#include <initguid.h>
#include <mmdeviceapi.h>
#include <functiondiscoverykeys_devpkey.h>
#include <process.h>
#include <setupapi.h>

#include <cstring>

#include "core/app_helpers.h"

#ifndef DRV_QUERYFUNCTIONINSTANCEID
#define DRV_QUERYFUNCTIONINSTANCEID (DRV_RESERVED + 17)
#define DRV_QUERYFUNCTIONINSTANCEIDSIZE (DRV_RESERVED + 18)
#endif

namespace {

// The primary and secondary handlers each pass their own object to the base constructor.
WaveOutClassState g_primaryState;
WaveOutClassState g_secondaryState;

// The virtual sound card's device interface class and its two sub-device names.
const GUID kVirtualCardInterface = {0xB029D310, 0x284D, 0x4F05,
                                    {0x9A, 0xFF, 0xD9, 0x93, 0x70, 0x7A, 0xED, 0xC4}};
// Each string is appended to the interface's device path to open one sub-device.
constexpr const char* kVirtualCardSubDevices[2] = {"\\b029d310-284d-4f05-9aff-d993707aedc4",
                                                   "\\0d13c528-a6fc-47f1-8fee-c5dd46f1fbb1"};

// Holds the state's critical section for its scope, so early returns unlock too.
class ClassLock {
 public:
  explicit ClassLock(WaveOutClassState* s) : s_(s) { EnterCriticalSection(&s_->lock); }
  ~ClassLock() { LeaveCriticalSection(&s_->lock); }

 private:
  WaveOutClassState* s_;
};

// The endpoint's friendly name through the multimedia device API, empty when unavailable.
TmyString EndpointName(IMMDeviceEnumerator* enumerator, UINT id) {
  // An empty name makes ListDevices fall back to the caps name.
  if (!enumerator) return TmyString();
  size_t size = 0;
  // The first query returns the endpoint ID size in bytes; zero or more than 4096 is refused.
  if (waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<UINT_PTR>(id)),
                     DRV_QUERYFUNCTIONINSTANCEIDSIZE, reinterpret_cast<DWORD_PTR>(&size), 0) !=
          MMSYSERR_NOERROR ||
      size == 0 || size > 4096)
    return TmyString();
  // One extra zeroed element keeps the ID terminated: 100 bytes give 51 wide characters.
  std::vector<wchar_t> endpointId(size / sizeof(wchar_t) + 1, 0);
  if (waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<UINT_PTR>(id)),
                     DRV_QUERYFUNCTIONINSTANCEID, reinterpret_cast<DWORD_PTR>(endpointId.data()),
                     size) != MMSYSERR_NOERROR)
    return TmyString();
  TmyString name;
  IMMDevice* device = nullptr;
  if (SUCCEEDED(enumerator->GetDevice(endpointId.data(), &device)) && device) {
    IPropertyStore* store = nullptr;
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store)) && store) {
      PROPVARIANT value;
      PropVariantInit(&value);
      if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR) {
        char text[1024];
        if (WideCharToMultiByte(CP_ACP, 0, value.pwszVal, -1, text, sizeof(text), nullptr,
                                nullptr) > 0) {
          // Forces termination of the converted name.
          text[sizeof(text) - 1] = 0;
          name = text;
        }
      }
      // This frees the string GetValue allocated.
      PropVariantClear(&value);
      store->Release();
    }
    device->Release();
  }
  return name;
}

}  // namespace

// count is in samples (frames times channels). Values are clamped to ±32767 and truncated toward
// zero, so 0.5 at scale 32767 gives 16383.
void ConvertToPcm16(int16_t* out, const float* in, uint32_t count, float scale) {
  for (uint32_t i = 0; i < count; ++i) {
    float v = in[i] * scale;
    // NaN compares false both ways and is written as silence.
    if (!(v == v)) v = 0;
    if (v > 32767.0f) v = 32767.0f;
    if (v < -32767.0f) v = -32767.0f;
    out[i] = static_cast<int16_t>(v);
  }
}

bool IsVirtualSoundCard(UINT waveOutId) {
  WAVEOUTCAPSA caps;
  if (waveOutGetDevCapsA(waveOutId, &caps, sizeof(caps)) != MMSYSERR_NOERROR) return false;
  // Terminates a name that filled the whole field.
  caps.szPname[sizeof(caps.szPname) - 1] = 0;
  return _strnicmp(caps.szPname, kVirtualSoundCardName, sizeof(kVirtualSoundCardName)) == 0 ||
         std::strstr(caps.szPname, "Ostrevan Virtual") != nullptr;
}

// started is manual-reset, so it stays signalled until StopCallbackThread resets it; dataEvent_ is
// auto-reset. CoInitialize here is balanced by CoUninitialize in Teardown.
AbstractWaveOutHandler::AbstractWaveOutHandler(WaveOutClassState* state) : state_(state) {
  InitializeCriticalSection(&state_->lock);
  state_->started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  state_->handle = nullptr;
  state_->blockIndex = 0;
  dataEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  SetVolume(kMaxWaveVolume);
  CoInitialize(nullptr);
}

// Threads and the device are stopped before the events, buffers and lock they use are released;
// the lock goes last.
void AbstractWaveOutHandler::Teardown() {
  Close();
  StopCallbackThread();
  if (dataEvent_) {
    SetEvent(dataEvent_);
    CloseHandle(dataEvent_);
    dataEvent_ = nullptr;
  }
  FreeBuffers();
  names_.SetCount(0);
  ids_.clear();
  CoUninitialize();
  if (state_->started) CloseHandle(state_->started);
  state_->started = nullptr;
  DeleteCriticalSection(&state_->lock);
}

bool AbstractWaveOutHandler::ListDevices() {
  names_.SetCount(0);
  ids_.clear();
  // Entry 0 is always the mapper, and ids_ runs parallel to names_, so skipped devices make device
  // numbers differ from waveOut IDs: with ID 1 unreadable, numbers 1 and 2 map to IDs 0 and 2.
  names_.Add("Wave Mapper");
  ids_.push_back(WAVE_MAPPER);
  IMMDeviceEnumerator* enumerator = nullptr;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                              __uuidof(IMMDeviceEnumerator),
                              reinterpret_cast<void**>(&enumerator))))
    enumerator = nullptr;
  bool ok = true;
  const UINT count = waveOutGetNumDevs();
  for (UINT id = 0; id < count; ++id) {
    TmyString name = EndpointName(enumerator, id);
    if (name.Length() == 0) {
      WAVEOUTCAPSA caps;
      const MMRESULT r = waveOutGetDevCapsA(id, &caps, sizeof(caps));
      // Out of memory ends the listing and returns false, keeping the entries found so far.
      if (r == MMSYSERR_NOMEM) {
        ok = false;
        break;
      }
      if (r != MMSYSERR_NOERROR) continue;  // unreadable devices are left out
      caps.szPname[sizeof(caps.szPname) - 1] = 0;
      name = caps.szPname;
    }
    names_.Add(name);
    ids_.push_back(id);
  }
  if (enumerator) enumerator->Release();
  return ok;
}

UINT AbstractWaveOutHandler::DeviceIdOf(uint32_t deviceNumber) const {
  // An out-of-range number falls back to the mapper.
  return deviceNumber < ids_.size() ? ids_[deviceNumber] : WAVE_MAPPER;
}

void AbstractWaveOutHandler::SetVolume(uint8_t volume) {
  const float v = static_cast<float>(volume > kMaxWaveVolume ? kMaxWaveVolume : volume) / kMaxWaveVolume;
  // The curve is cubic: half of kMaxWaveVolume gives 0.125 * 32767, about 4096.
  scale_ = v * v * v * 32767.0f;
}

bool AbstractWaveOutHandler::StartCallbackThread() {
  unsigned id = 0;
  callbackThread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &CallbackThread, this, 0, &id));
  if (!callbackThread_) return false;
  callbackThreadId_ = id;
  // waveOutOpen posts to the thread: it must have its queue first.
  WaitForSingleObject(state_->started, INFINITE);
  return true;
}

bool AbstractWaveOutHandler::StartFeedThread() {
  // stop_ is cleared first so an earlier stop does not end the new thread at once.
  stop_ = 0;
  unsigned id = 0;
  feedThread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &FeedThread, this, 0, &id));
  return feedThread_ != nullptr;
}

void AbstractWaveOutHandler::StopCallbackThread() {
  if (!callbackThread_) return;
  // Waiting for started ensures the thread's queue exists before the quit is posted. The event is
  // reset at the end, so the next start waits for its own thread.
  WaitForSingleObject(state_->started, INFINITE);
  PostThreadMessageA(callbackThreadId_, kWaveCallbackQuit, 0, 0);
  WaitForSingleObject(callbackThread_, INFINITE);
  CloseHandle(callbackThread_);
  callbackThread_ = nullptr;
  callbackThreadId_ = 0;
  ResetEvent(state_->started);
}

void AbstractWaveOutHandler::StopFeedThread() {
  if (!feedThread_) return;
  InterlockedExchange(&stop_, 1);
  // The signal wakes a thread blocked on dataEvent_ so it sees stop_.
  SetEvent(dataEvent_);
  WaitForSingleObject(feedThread_, INFINITE);
  CloseHandle(feedThread_);
  feedThread_ = nullptr;
}

unsigned __stdcall AbstractWaveOutHandler::CallbackThread(void* param) {
  auto* self = static_cast<AbstractWaveOutHandler*>(param);
  MSG msg;
  PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  SetEvent(self->state_->started);
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == MM_WOM_DONE) {
      // The block becomes free for the feed thread once it is unprepared.
      {
        ClassLock lock(self->state_);
        auto* header = reinterpret_cast<WAVEHDR*>(msg.lParam);
        // Unpreparing clears WHDR_PREPARED, which FeedBlock, IsIdle and FramesHeld all test. After
        // Close the handle is null and the blocks are already unprepared.
        if (self->state_->handle) waveOutUnprepareHeader(self->state_->handle, header, sizeof(WAVEHDR));
      }
      // Frames that found no free block are fed now.
      SetEvent(self->dataEvent_);
    } else if (msg.message == kWaveCallbackQuit) {
      break;
    } else {
      DispatchMessageA(&msg);
    }
  }
  return 0;
}

unsigned __stdcall AbstractWaveOutHandler::FeedThread(void* param) {
  auto* self = static_cast<AbstractWaveOutHandler*>(param);
  while (!self->stop_) {
    // Several signals before a wake merge into one; FeedBlock then drains as much as the free
    // blocks allow.
    WaitForSingleObject(self->dataEvent_, INFINITE);
    if (self->stop_) break;
    self->FeedBlock();
  }
  return 0;
}

void AbstractWaveOutHandler::FreeBuffers() {
  ring_.clear();
  ring_.shrink_to_fit();
  readPosition_ = writePosition_ = available_ = 0;
  // Each block is one VirtualAlloc allocation holding its header and its data.
  for (WAVEHDR* block : blocks_) VirtualFree(block, 0, MEM_RELEASE);
  blocks_.clear();
  pending_.clear();
  state_->blockIndex = 0;
}

bool AbstractWaveOutHandler::OpenDevice(uint32_t deviceNumber, uint32_t rate, uint16_t channels) {
  const UINT id = DeviceIdOf(deviceNumber);
  // The device open at this format goes on: a reopen would throw away what it still holds (a gap
  // at every segment of a playback). For another format it first plays that out.
  if (IsOpen() && id == openId_ && rate == rate_ && channels == channels_) return true;
  PlayOut();
  Close();
  {
    ClassLock lock(state_);
    // pending_ and started_ are reset so the new device gets its own held-back start.
    pending_.clear();
    started_ = false;
  }
  // A zero rate or channel count is refused only after the old device has closed.
  if (rate == 0 || channels == 0) return false;
  // Both threads start before waveOutOpen, which needs the callback thread's ID. FeedBlock does
  // nothing until the handle below is set.
  if (!StartCallbackThread() || !StartFeedThread()) {
    Close();
    return false;
  }
  {
    ClassLock lock(state_);
    FreeBuffers();
    rate_ = rate;
    channels_ = channels;
    ring_.assign(size_t(rate) * channels, 0.0f);
    const uint32_t frames = WaveBlockFrames(rate);
    // The rate is rounded down to whole blocks: if WaveBlockFrames returns 1024 at 48000 Hz, the
    // capacity is 46 * 1024 = 47104 frames.
    blockCapacity_ = (rate / frames) * frames;  // about one second
    // The PCM data follows the header in the same allocation, and lpData points just past it.
    const SIZE_T bytes = sizeof(WAVEHDR) + SIZE_T(blockCapacity_) * channels * sizeof(int16_t);
    while (blocks_.size() < kWaveBlockCount) {
      auto* block = static_cast<WAVEHDR*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT, PAGE_READWRITE));
      if (!block) break;
      std::memset(block, 0, sizeof(WAVEHDR));
      block->lpData = reinterpret_cast<LPSTR>(block + 1);
      blocks_.push_back(block);
    }
  }
  // On a partial allocation the blocks obtained stay in blocks_ until the next FreeBuffers.
  if (blocks_.size() < kWaveBlockCount) {
    Close();
    return false;
  }
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  format.nAvgBytesPerSec = rate * channels * 2;
  format.nBlockAlign = static_cast<WORD>(channels * 2);
  format.wBitsPerSample = 16;
  HWAVEOUT handle = nullptr;
  if (waveOutOpen(&handle, id, &format, callbackThreadId_, 0, CALLBACK_THREAD) != MMSYSERR_NOERROR) {
    Close();
    return false;
  }
  {
    ClassLock lock(state_);
    // The handle is published under the lock because both threads read it.
    state_->handle = handle;
    openId_ = id;
  }
  if (id != WAVE_MAPPER && IsVirtualSoundCard(id)) OpenVirtualSoundCard();
  return true;
}

void AbstractWaveOutHandler::OpenVirtualSoundCard() {
  HDEVINFO set = SetupDiGetClassDevsA(&kVirtualCardInterface, nullptr, nullptr,
                                      DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof(data);
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &kVirtualCardInterface, 0, &data)) {
    DWORD size = 0;
    // This first call only reports the detail size it needs.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
    std::vector<uint8_t> buffer(size + sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    // cbSize is the fixed structure size, not the buffer size.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (size && SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr)) {
      for (int i = 0; i < 2; ++i) {
        const TmyString path = TmyString(detail->DevicePath) + kVirtualCardSubDevices[i];
        cardHandles_[i] = CreateFileA(path.CStr(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // The first failure stops the loop; handles are closed in Close.
        if (cardHandles_[i] == INVALID_HANDLE_VALUE) break;
      }
    }
  }
  SetupDiDestroyDeviceInfoList(set);
}

// Frames in the ring and in the blocks the device holds; under the class lock.
uint64_t AbstractWaveOutHandler::FramesHeld() const {
  // Prepared blocks include queued, playing and held-back ones. A 188416-byte stereo block counts
  // 47104 frames.
  uint64_t held = available_;
  for (const WAVEHDR* block : blocks_)
    if (block->dwFlags & WHDR_PREPARED) held += block->dwBufferLength / (channels_ * sizeof(int16_t));
  return held;
}

// Lets the device play what the ring and its blocks hold, blocks still held back for the start
// included; bounded by as long as that plays and a little more, for a device that stalls.
void AbstractWaveOutHandler::PlayOut() {
  uint64_t held = 0;
  {
    ClassLock lock(state_);
    if (!state_->handle || rate_ == 0) return;
    held = FramesHeld();
    // Held-back blocks are written now; otherwise they would never play, and the wait would always
    // run to its limit.
    if (!started_) WritePending();
  }
  SetEvent(dataEvent_);
  // 96000 frames at 48000 Hz give 2000 + 1000 = 3000 ms.
  const DWORD limit = DWORD(held * 1000 / rate_) + 1000;
  const DWORD start = GetTickCount();
  while (!IsIdle() && GetTickCount() - start < limit) Sleep(5);
}

void AbstractWaveOutHandler::Close() {
  // The threads are joined before the lock is taken, because the callback thread takes that lock
  // on each MM_WOM_DONE.
  StopCallbackThread();
  StopFeedThread();
  ClassLock lock(state_);
  if (state_->handle) {
    framesDiscarded_ += FramesHeld();
    waveOutReset(state_->handle);
    // waveOutReset returns every block, but with the callback thread gone nobody else unprepares
    // them.
    for (WAVEHDR* block : blocks_)
      if (block->dwFlags & WHDR_PREPARED) waveOutUnprepareHeader(state_->handle, block, sizeof(WAVEHDR));
    waveOutClose(state_->handle);
    state_->handle = nullptr;
  }
  for (HANDLE& h : cardHandles_) CloseHandleAndClear(&h);
  pending_.clear();
  started_ = false;
}

void AbstractWaveOutHandler::Enqueue(const float* frames, uint32_t count) {
  {
    ClassLock lock(state_);
    if (ring_.empty() || !frames || count == 0) return;
    // More than the ring holds: only its last second is kept.
    if (count > rate_) {
      // Only the last rate_ frames are kept: 50000 frames at 48000 Hz skip the first 2000.
      frames += size_t(count - rate_) * channels_;
      count = rate_;
    }
    // Each block fed afterwards holds at most this many frames, so block size follows the caller's
    // chunk size.
    lastBlock_ = count < blockCapacity_ ? count : blockCapacity_;
    // The copy wraps in two parts: at rate 48000 with writePosition_ 47000 and 2000 frames, 1000
    // go to the end, 1000 to the start, and writePosition_ becomes 1000.
    const uint32_t first = count < rate_ - writePosition_ ? count : rate_ - writePosition_;
    std::memcpy(&ring_[size_t(writePosition_) * channels_], frames,
                size_t(first) * channels_ * sizeof(float));
    std::memcpy(ring_.data(), frames + size_t(first) * channels_,
                size_t(count - first) * channels_ * sizeof(float));
    writePosition_ = (writePosition_ + count) % rate_;
    available_ += count;
    if (available_ > rate_) {
      // The writer overtook the reader: play from the oldest frame still held.
      available_ = rate_;
      readPosition_ = writePosition_;
    }
  }
  SetEvent(dataEvent_);
}

void AbstractWaveOutHandler::FeedBlock() {
  ClassLock lock(state_);
  while (state_->handle && available_ > 0) {
    WAVEHDR* block = blocks_[state_->blockIndex];
    // A block the device still holds (queued or playing) is never refilled.
    if (block->dwFlags & WHDR_PREPARED) return;
    state_->blockIndex = (state_->blockIndex + 1) % kWaveBlockCount;
    const uint32_t frames = available_ < lastBlock_ ? available_ : lastBlock_;
    auto* out = reinterpret_cast<int16_t*>(block->lpData);
    const uint32_t first = frames < rate_ - readPosition_ ? frames : rate_ - readPosition_;
    ConvertToPcm16(out, &ring_[size_t(readPosition_) * channels_], first * channels_, scale_);
    ConvertToPcm16(out + size_t(first) * channels_, ring_.data(), (frames - first) * channels_, scale_);
    readPosition_ = (readPosition_ + frames) % rate_;
    available_ -= frames;
    block->dwBufferLength = frames * channels_ * sizeof(int16_t);
    block->dwFlags = 0;
    if (waveOutPrepareHeader(state_->handle, block, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) return;
    if (started_) {
      // A failed write unprepares the block so it can be filled again.
      if (waveOutWrite(state_->handle, block, sizeof(WAVEHDR)) == MMSYSERR_NOERROR)
        ++blocksWritten_;
      else
        waveOutUnprepareHeader(state_->handle, block, sizeof(WAVEHDR));
    } else {
      pending_.push_back(block);
      // Playback begins only once this many blocks are queued together.
      if (pending_.size() >= kWaveBlocksHeldBack) WritePending();
    }
  }
}

bool AbstractWaveOutHandler::IsIdle() {
  ClassLock lock(state_);
  if (available_ > 0) return false;
  for (WAVEHDR* block : blocks_)
    if (block->dwFlags & WHDR_PREPARED) return false;
  return true;
}

// Runs under the class lock. A failed write leaves the rest pending and started_ unchanged;
// success lets later blocks be written directly.
void AbstractWaveOutHandler::WritePending() {
  while (!pending_.empty()) {
    if (waveOutWrite(state_->handle, pending_.front(), sizeof(WAVEHDR)) != MMSYSERR_NOERROR) return;
    ++blocksWritten_;
    pending_.pop_front();
  }
  started_ = true;
}

PrimaryWaveOutHandler::PrimaryWaveOutHandler() : AbstractWaveOutHandler(&g_primaryState) {}
PrimaryWaveOutHandler::~PrimaryWaveOutHandler() { Teardown(); }
// Device number 0 is always the mapper.
bool PrimaryWaveOutHandler::Open(uint32_t rate, uint16_t channels) { return OpenDevice(0, rate, channels); }

SecondaryWaveOutHandler::SecondaryWaveOutHandler() : AbstractWaveOutHandler(&g_secondaryState) {}
SecondaryWaveOutHandler::~SecondaryWaveOutHandler() { Teardown(); }

bool SecondaryWaveOutHandler::Open(uint32_t rate, uint16_t channels) {
  // deviceNumber_ is 0, the mapper, unless SelectVirtualSoundCard found a card.
  return OpenDevice(deviceNumber_, rate, channels);
}

bool SecondaryWaveOutHandler::SelectVirtualSoundCard() {
  found_ = false;
  // Resetting first means a failed search leaves the mapper selected.
  deviceNumber_ = 0;
  name_ = TmyString();
  if (!ListDevices()) return false;
  // The search starts at 1 to skip the mapper, and the first match wins.
  for (uint32_t i = 1; i < GetDeviceNames().Count(); ++i) {
    if (IsVirtualSoundCard(DeviceIdOf(i))) {
      deviceNumber_ = i;
      found_ = true;
      name_ = *GetDeviceNames().Item(i);
      break;
    }
  }
  return found_;
}
