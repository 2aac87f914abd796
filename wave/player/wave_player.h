// TOlkWavePlayer: plays a selection of a reader's segments. The client's playback thread pulls
// samples with Read; segment switches, the automatic stop and events 8 and 17 travel through a
// hidden window to the thread that created the player.
#pragma once

#include <string>
#include <vector>

#include "io/critical_section.h"
#include "olkwave/olkwave.h"

namespace olkwave {

class TOlkWavePlayer final : public IOlkWavePlayer, public IOlkWaveFileReaderCallback {
 public:
  TOlkWavePlayer();

  ULONG AddRef() override;
  ULONG Release() override;
  void SetCallback(IOlkWavePlayerCallback* callback) override;
  BOOL SetReader(IOlkWaveFileReader* reader) override;
  BOOL SelectSegments(const DWORD* indices, DWORD count) override;
  BOOL Play(UINT64 start) override;
  BOOL Stop() override;
  BOOL SetLoop(BOOL loop) override;
  BOOL GetLoop() override;
  UINT64 GetTotalLength() override;
  BOOL Seek(UINT64 position) override;
  UINT64 GetPosition() override;
  BOOL Read(void* buffer, DWORD frames, DWORD bufferBytes, DWORD* done, DWORD* status) override;
  LONG GetInfo(DWORD kind, void* buffer, DWORD size) override;
  LONG GetExtraInfo(float* points, DWORD count) override;

  void OnReaderEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) override;

 private:
  ~TOlkWavePlayer();
  enum : uint8_t { kDelivering = 0, kStopped = 1, kSwitching = 2 };
  enum : UINT { kMsgNextSegment = 0x83E8, kMsgEnd = 0x83E9, kMsgPart = 0x83EA, kMsgFlags = 0x83EB };

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void HandleMessage(UINT message, WPARAM generation, LPARAM lParam);
  void Notify(UINT message, LPARAM lParam);
  void Locate(uint64_t time, size_t* entry, uint64_t* frame);
  void StartEntry(size_t entry, uint64_t frame);

  volatile LONG refs_ = 1;
  IOlkWaveFileReader* reader_ = nullptr;
  IOlkWavePlayerCallback* callback_ = nullptr;
  std::vector<TOlkWaveSegmentInfo> infos_;
  std::vector<DWORD> indices_;
  std::vector<uint64_t> starts_;
  uint64_t totalDuration_ = 0, totalBytes_ = 0;
  bool playing_ = false;
  volatile uint8_t state_ = kStopped;
  bool loop_ = true;
  size_t current_ = 0;
  volatile LONG generation_ = 0;
  wchar_t partName_[260] = {};
  CriticalSection nameLock_, mainLock_;
  HWND window_ = nullptr;
};

// The module handle the player registers its window class with.
void SetModuleInstance(HINSTANCE instance);

}  // namespace olkwave
