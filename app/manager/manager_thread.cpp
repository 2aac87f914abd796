// Manager: its thread and the thread timers that poll the receiver.
#include <process.h>

#include "core/app_helpers.h"
#include "manager/manager.h"
#include "manager/file_handler.h"

namespace {
// The look again at a receiver found off waits one connected-check period.
constexpr UINT kTimerPeriods[kTimerKindCount] = {500, 50, 1000, 250, 1000, 1000, 500, 1000, 500};
}

BOOL Manager::StartThread(HANDLE* handle) {
  ResetEvent(threadReady_);
  unsigned id = 0;
  *handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ThreadEntry, this, 0, &id));
  if (!*handle) return FALSE;
  // Requests posted before the thread has its message queue would be lost.
  WaitForSingleObject(threadReady_, INFINITE);
  threadId_ = id;
  return TRUE;
}

unsigned __stdcall Manager::ThreadEntry(void* self) { return static_cast<Manager*>(self)->ThreadLoop(); }

uint32_t Manager::ThreadLoop() {
  MSG msg;
  PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  threadId_ = GetCurrentThreadId();
  wentOffLookSession_ = 0;  // a look of an earlier thread ended with its timer
  SetEvent(threadReady_);
  if (IsReceiverOpen()) PostTimerRequest(kTimerConnected);
  PostTimerRequest(kTimerSignalLevel);
  PostTimerRequest(kTimerPreRecord);
  if (settings_->GetStreamsConfigManual() == 0) SetStreamsConfigManual(FALSE);
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_CLOSE) break;
    if (msg.message == WM_TIMER && !msg.hwnd)
      OnTimer(msg.wParam);
    else if (msg.message == kMsgTimerRequest)
      StartTimer(static_cast<uint32_t>(msg.wParam));
    else if (msg.message == kMsgTimerKill)
      KillOwnTimer(static_cast<uint32_t>(msg.wParam));
    else if (msg.message == kMsgWentOffLook)
      ArmWentOffLook(static_cast<uint32_t>(msg.lParam));
    else
      DispatchMessageA(&msg);
  }
  for (uint32_t kind = 0; kind < kTimerKindCount; ++kind) KillOwnTimer(kind);
  wentOffLookSession_ = 0;
  return 1;
}

BOOL Manager::PostTimerRequest(uint32_t kind) {
  return threadId_ && PostThreadMessageA(threadId_, kMsgTimerRequest, kind, 0);
}

uint32_t Manager::StartTimer(uint32_t kind) {
  if (kind >= kTimerKindCount) return 0;
  KillOwnTimer(kind);
  timerIds_[kind] = static_cast<uint32_t>(SetTimer(nullptr, 0, kTimerPeriods[kind], nullptr));
  return timerIds_[kind];
}

void Manager::KillOwnTimer(uint32_t kind) {
  if (kind >= kTimerKindCount || !timerIds_[kind]) return;
  ::KillTimer(nullptr, timerIds_[kind]);
  timerIds_[kind] = 0;
}

void Manager::KillTimerKind(uint32_t kind) {
  if (!threadId_) return;
  if (GetCurrentThreadId() == threadId_)
    KillOwnTimer(kind);
  else
    PostThreadMessageA(threadId_, kMsgTimerKill, kind, 0);
}

BOOL Manager::StopThread() {
  if (!threadId_) return FALSE;
  // The thread kills its own timers on its way out.
  const BOOL posted = PostThreadMessageA(threadId_, WM_CLOSE, 0, 0);
  threadId_ = 0;
  return posted;
}

void Manager::SetStreamsConfigManual(BOOL manual) {
  settings_->SetStreamsConfigManual(manual ? 1 : 0);
  if (manual)
    KillTimerKind(kTimerStreamsTick);
  else
    PostTimerRequest(kTimerStreamsTick);
  OnStreamsConfigManualChanged(this, manual);
}

void Manager::OnTimer(UINT_PTR id) {
  uint32_t kind = 0;
  while (kind < kTimerKindCount && timerIds_[kind] != id) ++kind;
  switch (kind) {
    case kTimerConnected: {
      if (IsReceiverConnected()) return;
      LogMessageF("Receiver disconnected.");
      KillOwnTimer(kTimerConnected);
      // A receiver that is gone has no state to read: its checks would only find it off.
      KillOwnTimer(kTimerDeviceState);
      // The recording is closed whole (on the GUI thread, where the files are handled) before
      // the event: the notice that follows may wait long for the operator.
      SendToSelf(kMsgReceiverLost, 0, 0);
      OnReceiverDisconnected(this);
      return;
    }
    case kTimerSignalLevel: {
      const int32_t ddc = GetTunedDdc();
      float peak = 0, rms = 0;
      if (ddc >= 0 && device_->GetSignalLevel(static_cast<uint32_t>(ddc), &peak, &rms))
        OnSignalLevel(this, static_cast<float>(VoltsToDbm(peak)), static_cast<float>(VoltsToDbm(rms)));
      return;
    }
    case kTimerDeviceState:
      OnDeviceStateTimer();
      return;
    case kTimerDiskSpace:
      GetFreeDiskSpace();
      return;
    case kTimerPreRecord: {
      uint64_t held = 0, capacity = 0;
      if (fileHandler_) fileHandler_->GetPreRecordFill(&held, &capacity);
      OnPreRecordFill(this, held, capacity);
      return;
    }
    case kTimerStreamsTick:
      OnStreamsConfigTick(this);
      return;
    case kTimerTestStart:
    case kTimerTestEnd:
      KillOwnTimer(kind);
      OnTestTimer(kind);
      return;
    case kTimerWentOffLook: {
      KillOwnTimer(kind);
      const uint32_t session = wentOffLookSession_;
      wentOffLookSession_ = 0;
      LookAgainAtWentOff(session);
      return;
    }
    default:
      return;
  }
}
