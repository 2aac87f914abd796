/*
 * Plays a selection of a reader's segments as one timeline. SelectSegments caches each chosen
 * segment's info and its start on that timeline. Play locates the start point, starts that segment
 * on the reader and switches the state to delivering, after which the client's Read pulls frames
 * through the reader. Read runs on the client's thread, so segment ends, the end of play, part
 * names and flags go through SendNotifyMessageW to a hidden window owned by the thread that
 * created the player. Each message carries a generation that Stop and Seek increase, so messages
 * sent earlier are dropped. mainLock_ guards the state, and nameLock_ guards the part name.
 */
#include "player/wave_player.h"

#include <cstring>

#include "olkwave_wall.h"
#include "core/sample_format.h"

namespace olkwave {

namespace {

const wchar_t kClassName[] = L"__OLKWAVE_PLAYER__";
// Set from DllMain; when it is null, ModuleInstance finds the module from a code address instead.
HINSTANCE g_instance = nullptr;

// Asks for the module that contains the given code address without adding a reference, so nothing
// has to be freed afterwards.
HINSTANCE ModuleInstance(const void* code) {
  if (g_instance) return g_instance;
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCWSTR>(code), &module);
  return module;
}

}  // namespace

void SetModuleInstance(HINSTANCE instance) { g_instance = instance; }

TOlkWavePlayer::TOlkWavePlayer() {
  HINSTANCE instance = ModuleInstance(reinterpret_cast<const void*>(&WindowProc));
  WNDCLASSEXW existing = {};
  existing.cbSize = sizeof existing;
  // A class of this name registered for this instance with another window procedure is dropped and
  // registered again, so that the windows reach this WindowProc.
  if (GetClassInfoExW(instance, kClassName, &existing) && existing.lpfnWndProc != &WindowProc)
    UnregisterClassW(kClassName, instance);
  if (!GetClassInfoExW(instance, kClassName, &existing)) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);
  }
  // Without a display a top-level window cannot be made; a message-only window carries the
  // notifications just as well. A missing window only loses what travels through it.
  if (!CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, this))
    CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
}

TOlkWavePlayer::~TOlkWavePlayer() {
  // The callback is detached before the reference is dropped, so a reader that outlives the player
  // no longer calls into it.
  if (reader_) {
    reader_->SetCallback(nullptr);
    reader_->Release();
  }
  if (window_) DestroyWindow(window_);
}

ULONG TOlkWavePlayer::AddRef() { return ULONG(InterlockedIncrement(&refs_)); }

ULONG TOlkWavePlayer::Release() {
  const LONG n = InterlockedDecrement(&refs_);
  if (n == 0) delete this;
  return ULONG(n);
}

// Only messages from kMsgNextSegment to kMsgFlags reach HandleMessage, inside Wall so that no
// exception unwinds through the system's dispatch. WM_NCDESTROY clears both the stored pointer and
// window_, so later messages find no player.
LRESULT CALLBACK TOlkWavePlayer::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto* player = static_cast<TOlkWavePlayer*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, LONG_PTR(player));
    player->window_ = window;
    return 0;
  }
  auto* player = reinterpret_cast<TOlkWavePlayer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    if (player) player->window_ = nullptr;
  }
  if (player && message >= kMsgNextSegment && message <= kMsgFlags) {
    Wall([&] { player->HandleMessage(message, wParam, lParam); });  // the system's callback: a wall too
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void TOlkWavePlayer::Notify(UINT message, LPARAM lParam) {
  // wParam carries the generation at the time of sending; HandleMessage compares it with the
  // current one.
  if (window_) SendNotifyMessageW(window_, message, WPARAM(generation_), lParam);
}

void TOlkWavePlayer::HandleMessage(UINT message, WPARAM generation, LPARAM lParam) {
  // Example: Read sends kMsgEnd stamped with generation 3, and the client calls Stop before the
  // message is handled; generation_ becomes 4 and the message is ignored.
  if (LONG(generation) != generation_) return;  // posted before a Stop or a Seek elsewhere
  switch (message) {
    case kMsgNextSegment: {
      // Wrapping to 0 only happens when looping, because Read sends kMsgEnd instead when the last
      // entry ends without a loop. With 3 entries and current_ 2, next is 0.
      const size_t next = current_ + 1 < infos_.size() ? current_ + 1 : 0;
      StartEntry(next, 0);
      // kSwitching is cleared only after the reader has been started and positioned, so Read keeps
      // answering silence until then.
      Locked lock(mainLock_);
      state_ &= ~kSwitching;
      break;
    }
    case kMsgEnd:
      Stop();
      break;
    case kMsgPart:
      if (callback_) {
        // The name is copied under nameLock_ because the reader's event may rewrite it from
        // another thread; the callback gets a pointer that is valid only during the call.
        wchar_t copy[260];
        {
          Locked lock(nameLock_);
          memcpy(copy, partName_, sizeof copy);
        }
        callback_->OnPlayerEvent(static_cast<IOlkWavePlayer*>(this), OLKWAVE_PEV_PART, UINT_PTR(copy), 0);
      }
      break;
    case kMsgFlags:
      if (callback_) callback_->OnPlayerEvent(static_cast<IOlkWavePlayer*>(this), OLKWAVE_PEV_FLAGS, UINT_PTR(lParam), 0);
      break;
  }
}

void TOlkWavePlayer::SetCallback(IOlkWavePlayerCallback* callback) { callback_ = callback; }

BOOL TOlkWavePlayer::SetReader(IOlkWaveFileReader* reader) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    // Passing the current reader again changes nothing. A change stops playback on the old reader,
    // detaches and releases it, and clears the selection, so SelectSegments must run before the
    // next Play.
    if (reader != reader_) {
      if (reader_) {
        Stop();
        reader_->SetCallback(nullptr);
        reader_->Release();
      }
      reader_ = reader;
      if (reader_) {
        reader_->SetCallback(this);
        reader_->AddRef();
      }
      infos_.clear();
      indices_.clear();
      starts_.clear();
      totalDuration_ = totalBytes_ = 0;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

BOOL TOlkWavePlayer::SelectSegments(const DWORD* indices, DWORD count) {
  // The selection is cleared first, so any failure leaves none. Null indices select every segment
  // in order; duplicate indices each become an entry. Example: segments of 2 s and 3 s give
  // starts_ {0, 20000000} and a totalDuration_ of 50000000 (100 ns units).
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    if (!reader_) { SetLastError(ERROR_INVALID_HANDLE); return FALSE; }
    if (playing_) { SetLastError(ERROR_BUSY); return FALSE; }
    DWORD segments = 0;
    // A failed count counts as zero segments: with null indices the selection ends up empty, and
    // any given index fails.
    if (!reader_->GetSegmentCount(&segments)) segments = 0;
    infos_.clear();
    indices_.clear();
    starts_.clear();
    totalDuration_ = totalBytes_ = 0;
    if (indices && count == 0) { SetLastError(ERROR_INVALID_PARAMETER); return FALSE; }
    const DWORD n = indices ? count : segments;
    for (DWORD i = 0; i < n; ++i) {
      const DWORD index = indices ? indices[i] : i;
      TOlkWaveSegmentInfo info = {};
      if (index >= segments || !reader_->GetSegmentInfo(index, &info)) {
        infos_.clear();
        indices_.clear();
        starts_.clear();
        totalDuration_ = totalBytes_ = 0;
        SetLastError(ERROR_INVALID_INDEX);
        return FALSE;
      }
      infos_.push_back(info);
      indices_.push_back(index);
      starts_.push_back(totalDuration_);
      totalDuration_ += info.duration;
      totalBytes_ += info.sampleBytes;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

void TOlkWavePlayer::Locate(uint64_t time, size_t* entry, uint64_t* frame) {
  // Times past the end are clamped to the last 100 ns. Example: entries of 2 s and 3 s at 48000
  // Hz, time 25000000: entry 0 is passed, 5000000 remains, and the result is entry 1, frame 24000.
  // An empty selection gives entry 0, frame 0.
  if (time >= totalDuration_) time = totalDuration_ ? totalDuration_ - 1 : 0;
  for (size_t i = 0; i < infos_.size(); ++i) {
    const TOlkWaveSegmentInfo& info = infos_[i];
    if (info.duration > time) {
      uint64_t f = Time100nsToSamples(FormatRate(info.format), time);
      if (info.frames && f > info.frames - 1) f = info.frames - 1;
      *entry = i;
      *frame = f;
      return;
    }
    time -= info.duration;
  }
  *entry = 0;
  *frame = 0;
}

void TOlkWavePlayer::StartEntry(size_t entry, uint64_t frame) {
  // Integer 32-bit by default; the segment event gets a pointer to it, so the client's handler may
  // change the format before it reaches StartSegment.
  TOlkWaveSampleFormat format = {0, 32};
  if (callback_) {
    callback_->OnPlayerEvent(static_cast<IOlkWavePlayer*>(this), OLKWAVE_PEV_SEGMENT, UINT_PTR(&infos_[entry]),
                             UINT_PTR(&format));
  }
  current_ = entry;
  // A failed start is not reported here: the following Read calls fail and move playback on.
  reader_->StartSegment(indices_[entry], &format);
  reader_->SetPosition(frame);
}

BOOL TOlkWavePlayer::Play(UINT64 start) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    // Checked in order: an open reader, not busy, an index present, then a selection and a
    // callback, each with its own error.
    if (!reader_ || !reader_->IsOpen()) { SetLastError(ERROR_INVALID_HANDLE); return FALSE; }
    if (reader_->IsBusy()) { SetLastError(ERROR_BUSY); return FALSE; }
    BOOL index = FALSE;
    if (!reader_->HasIndex(&index) || !index) { SetLastError(ERROR_INDEX_ABSENT); return FALSE; }
    if (infos_.empty() || !callback_) { SetLastError(ERROR_CAN_NOT_COMPLETE); return FALSE; }
    callback_->OnPlayerEvent(static_cast<IOlkWavePlayer*>(this), OLKWAVE_PEV_STARTED, UINT_PTR(&totalDuration_),
                             UINT_PTR(&totalBytes_));
    // The reader loops by itself only for a single entry; with several entries, Read moves on and
    // wraps through kMsgNextSegment.
    reader_->SetLoop(infos_.size() == 1 ? loop_ : FALSE);
    if (start >= totalDuration_) start = 0;
    size_t entry;
    uint64_t frame;
    Locate(start, &entry, &frame);
    {
      // While switching, a concurrent Read returns silence and TRUE; delivery starts only after
      // StartEntry has positioned the reader.
      Locked lock(mainLock_);
      state_ = kSwitching;
    }
    StartEntry(entry, frame);
    {
      Locked lock(mainLock_);
      playing_ = true;
      state_ = kDelivering;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

BOOL TOlkWavePlayer::Stop() {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    // Does nothing but succeed when not playing. Otherwise the generation is increased under the
    // lock, so notifications already sent are dropped.
    if (playing_) {
      {
        Locked lock(mainLock_);
        InterlockedIncrement(&generation_);
        state_ = kStopped;
        playing_ = false;
      }
      reader_->StopSegment();
      totalDuration_ = 0;
      if (callback_) callback_->OnPlayerEvent(static_cast<IOlkWavePlayer*>(this), OLKWAVE_PEV_STOPPED, 0, 0);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

BOOL TOlkWavePlayer::SetLoop(BOOL loop) {
  const bool on = loop != 0;
  // Reaches the reader at once only for a single playing entry; for several entries, Read checks
  // loop_ when a segment ends.
  if (on != loop_) {
    Locked lock(mainLock_);
    loop_ = on;
    if (playing_ && infos_.size() == 1) reader_->SetLoop(loop_);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL TOlkWavePlayer::GetLoop() { return loop_; }
UINT64 TOlkWavePlayer::GetTotalLength() { return totalDuration_; }

BOOL TOlkWavePlayer::Seek(UINT64 position) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    if (playing_) {
      size_t entry;
      uint64_t frame;
      bool switching = false;
      {
        Locked lock(mainLock_);
        Locate(position, &entry, &frame);
        if (entry == current_) {
          reader_->SetPosition(frame);
        } else {
          // Starting another entry happens outside the lock because its segment event calls the
          // client. Read answers silence meanwhile, and the later generation increase drops
          // notifications from the old segment.
          state_ |= kSwitching;
          switching = true;
        }
      }
      if (switching) {
        StartEntry(entry, frame);
        InterlockedIncrement(&generation_);
        Locked lock(mainLock_);
        state_ &= ~kSwitching;
      }
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

UINT64 TOlkWavePlayer::GetPosition() {
  return Wall<UINT64>(0, [&]() -> UINT64 {
    Locked lock(mainLock_);
    if (!playing_ || infos_.empty()) return 0;
    UINT64 frame = 0;
    reader_->GetPosition(&frame);
    // Example: entry 1 starts at 20000000; reader frame 24000 at 48000 Hz adds 5000000, giving
    // 25000000.
    return SamplesToTime100ns(FormatRate(infos_[current_].format), frame) + starts_[current_];
  });
}

BOOL TOlkWavePlayer::Read(void* buffer, DWORD frames, DWORD bufferBytes, DWORD* done, DWORD* status) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    Locked lock(mainLock_);
    // Not delivering: the buffer is zeroed, and the result is TRUE while switching, so the client
    // keeps reading, or FALSE once stopped.
    if (state_ != kDelivering) {
      if (buffer) memset(buffer, 0, bufferBytes);
      if (done) *done = 0;
      if (status) *status = 0;
      return (state_ & kSwitching) != 0;
    }
    DWORD flags = 0;
    const BOOL more = reader_->Read(buffer, frames, done, &flags);
    if (status) *status = flags;
    // Bit 0 only goes into *status; any other bits are also raised as a flags event on the
    // window's thread.
    if (flags & ~1u) Notify(kMsgFlags, LPARAM(flags & ~1u));
    if (!more) {
      // The last entry ended without a loop: the kMsgEnd handler calls Stop, and this Read answers
      // FALSE.
      if (!loop_ && current_ + 1 >= infos_.size()) {
        Notify(kMsgEnd, 0);
        return FALSE;
      }
      state_ |= kSwitching;  // before the message: on the window's thread it is handled at once
      Notify(kMsgNextSegment, 0);
      return TRUE;
    }
    return TRUE;
  });
}

LONG TOlkWavePlayer::GetInfo(DWORD kind, void* buffer, DWORD size) {
  return Wall<LONG>(-1, [&]() -> LONG {
    Locked lock(mainLock_);
    // 0 without a reader, and -1 only when an exception is caught.
    return reader_ ? reader_->GetInfo(kind, buffer, size) : 0;
  });
}

LONG TOlkWavePlayer::GetExtraInfo(float* points, DWORD count) {
  return Wall<LONG>(-1, [&]() -> LONG {
    Locked lock(mainLock_);
    return reader_ ? reader_->GetExtraInfo(points, count) : 0;
  });
}

void TOlkWavePlayer::OnReaderEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) {
  (void)sender; (void)value2; (void)value3;
  // Runs on the thread of the reader's Read; only part events are used. The name is cut to 259
  // characters and terminated before the window is notified.
  if (code != OLKWAVE_REV_PART) return;
  {
    Locked lock(nameLock_);
    wcsncpy(partName_, reinterpret_cast<const wchar_t*>(value1), 259);
    partName_[259] = 0;
  }
  Notify(kMsgPart, 0);
}

}  // namespace olkwave
