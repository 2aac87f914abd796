// Manager: construction, library binding, start-up of the services and shut-down.
#include "manager/manager.h"

#include <cstdio>
#include <cstring>

#include "core/app_helpers.h"
#include "manager/file_handler.h"
#include "net/socket_com.h"

namespace {

// An export found by name, as the function type the library declares.
template <class Function>
Function GetExport(HMODULE module, const char* name) {
  // GetProcAddress yields FARPROC or null when the name is not exported; the cast goes through
  // void* to the library's declared type, and each caller checks for null.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

// No parent and zero size make the window part message-only; threadReady_ is a manual-reset event
// that starts unsignalled.
Manager::Manager(AppSettings* settings)
    : ManagerWindowBase("", 0, WS_EX_LEFT, 0, 0, 0, 0, nullptr), settings_(settings) {
  InitializeCriticalSection(&configLock_);
  InitializeCriticalSection(&dataLock_);
  threadReady_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  OpenAudioDump();
}

// The raw dump of the listening path (32-bit floats) is written only when a path is set.
void Manager::OpenAudioDump() {
  // Without settings or with an empty path, dumpFile_ stays INVALID_HANDLE_VALUE, which
  // IsAudioDumpOpen reports. CREATE_ALWAYS truncates an existing file, and a failure is only
  // logged.
  const TmyString path = settings_ ? settings_->GetAudioDumpPath() : TmyString();
  if (path.Length() == 0) return;
  dumpFile_ = CreateFileA(path.CStr(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dumpFile_ == INVALID_HANDLE_VALUE)
    LogMessage("Audio dump %s not opened, err=%lu", path.CStr(), GetLastError());
}

void Manager::SetLibraryNames(const char* receiverLibrary, const char* dspLibrary) {
  // "%s" with snprintf copies at most MAX_PATH - 1 characters and always ends the string with a
  // terminator.
  std::snprintf(receiverLibraryName_, sizeof(receiverLibraryName_), "%s", receiverLibrary);
  std::snprintf(dspLibraryName_, sizeof(dspLibraryName_), "%s", dspLibrary);
}

BOOL Manager::LoadReceiverApi() {
  receiverLibrary_ = LoadLibraryA(receiverLibraryName_);
  if (!receiverLibrary_) {
    SetLastError(kErrorReceiverLibraryMissing);
    return FALSE;
  }
  receiverCreateInstance_ = GetExport<VORLIK_CREATE_INSTANCE>(receiverLibrary_, "CreateInstance");
  if (!receiverCreateInstance_) {
    SetLastError(kErrorReceiverLibraryNoFactory);
    return FALSE;
  }
  void* object = nullptr;
  // This factory returns nonzero for success, whereas the DSP factory below returns 0 for success.
  if (!receiverCreateInstance_(VORLIK_ID_DEVICE, &object) || !object) {
    SetLastError(kErrorReceiverInstance);
    return FALSE;
  }
  device_ = static_cast<IVORLIKDevice*>(object);
  return TRUE;
}

void Manager::SetupFft(IOlkDspFft* fft, int32_t floor) {
  fft->SetWindowType(4);
  fft->SetDbFloor(floor);
}

BOOL Manager::LoadDspLibrary() {
  dspLibrary_ = LoadLibraryA(dspLibraryName_);
  if (!dspLibrary_) {
    SetLastError(kErrorDspLibraryMissing);
    return FALSE;
  }
  dspCreateInstance_ = GetExport<OlkDspCreateInstanceFn>(dspLibrary_, "CreateInstance");
  if (!dspCreateInstance_) {
    SetLastError(kErrorDspLibraryNoFactory);
    return FALSE;
  }
  void* object = nullptr;
  if (dspCreateInstance_(OLKDSP_CLASS_FFT_DOUBLE, &object) != 0 || !object) {
    SetLastError(kErrorFftInstance);
    return FALSE;
  }
  // Two separate FFT instances let the ADC and audio spectra keep their own settings, here floors
  // of -160 and -150 dB.
  adcFft_ = static_cast<IOlkDspFft*>(object);
  SetupFft(adcFft_, -160);
  object = nullptr;
  if (dspCreateInstance_(OLKDSP_CLASS_FFT_DOUBLE, &object) != 0 || !object) {
    SetLastError(kErrorFftInstance);
    return FALSE;
  }
  audioFft_ = static_cast<IOlkDspFft*>(object);
  SetupFft(audioFft_, -150);
  return TRUE;
}

BOOL Manager::Init() {
  // The stages short-circuit: once one fails, the later ones are not tried, and the last error is
  // the failing stage's start-up code.
  if (!LoadReceiverApi() || !LoadDspLibrary() || !CreateFileHandler()) return FALSE;
  adcSpectrum_ = new AdcFftHandler(adcFft_);
  adcSpectrum_->SetMeanWindow(0);
  adcSpectrum_->Configure(50000000, 200000000, 100000000, kAdcFftSize, kAdcFftSize);
  audioSpectrum_ = new CbkAudioFftHandler(audioFft_);
  audioSpectrum_->SetMeanWindow(0);
  primary_ = new PrimaryWaveOutHandler();
  // Only a failed listing of the primary devices fails Init; the result of selecting the virtual
  // sound card is not checked.
  if (!primary_->ListDevices()) return FALSE;
  secondary_ = new SecondaryWaveOutHandler();
  secondary_->SelectVirtualSoundCard();
  realHelper_ = new RealSecWaveOutHelper(secondary_);
  nullHelper_ = new NullSecWaveOutHelper(secondary_);
  // Both helpers live as long as the Manager; secondaryHelper_ points at one of them, starting
  // with the null one.
  secondaryHelper_ = nullHelper_;
  return TRUE;
}

void Manager::RecordThread(HANDLE handle) {
  // threads_ holds up to 64 handles, which WaitThreads later waits for and closes.
  if (threadCount_ < sizeof(threads_) / sizeof(threads_[0])) threads_[threadCount_++] = handle;
}

BOOL Manager::StartServices() {
  // A second start replaces the running thread instead of adding one beside it.
  StopThread();
  if (socketCom_) socketCom_->Stop();  // its streams thread is one of the recorded threads
  WaitThreads();
  HANDLE thread = nullptr;
  if (!StartThread(&thread)) {
    // Nothing may run on a Manager thread that does not exist.
    const DWORD error = GetLastError();
    LogMessage("Manager thread not started, err=%lu", error);
    // A failed start that left no error code is still reported as ERROR_NOT_ENOUGH_MEMORY, so
    // callers never see 0.
    SetLastError(error ? error : ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  RecordThread(thread);
  if (!StartStreaming()) {
    // The error is read before Shutdown, whose calls may overwrite the thread's last error.
    const DWORD error = GetLastError();
    Shutdown();
    SetLastError(error);
    return FALSE;
  }
  if (!SetAudioGain(settings_->GetAudioGain())) {
    const DWORD error = GetLastError();
    Shutdown();
    SetLastError(error);
    return FALSE;
  }
  // Unlike gain and power, a failed sample-rate setting does not stop the start.
  SetAudioSampleRate(static_cast<uint32_t>(settings_->GetAudioSampleRate()), TRUE);
  if (!SetPower(settings_->GetPowerOn())) {
    const DWORD error = GetLastError();
    Shutdown();
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

void Manager::Shutdown() {
  // The playback thread must end before anything it feeds goes away.
  if (fileHandler_) fileHandler_->Stop(TRUE);
  if (IsReceiverOpen()) {
    StopAllDdcs();
    CloseReceiver();
  }
  // Shutdown only asks the threads to stop; WaitThreads waits for them, as the destructor does
  // next.
  StopThread();
  if (socketCom_) socketCom_->Stop();
}

// Waits for a thread while answering the messages other threads send to this thread's windows:
// the Manager thread may be inside a send to the Manager's window (its health report), which
// only this thread can answer. Posted messages stay queued.
static void WaitAnsweringSends(HANDLE thread) {
  for (;;) {
    // Wakes when the thread ends (WAIT_OBJECT_0) or when a message is sent to this thread
    // (WAIT_OBJECT_0 + 1).
    const DWORD result = MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_SENDMESSAGE);
    if (result == WAIT_OBJECT_0 + 1) {
      MSG msg;
      // Peeking with PM_QS_SENDMESSAGE delivers pending sent messages as a side effect;
      // PM_NOREMOVE leaves posted ones in the queue.
      PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
      continue;
    }
    // Any other result, such as WAIT_FAILED, falls back to a plain wait.
    if (result != WAIT_OBJECT_0) WaitForSingleObject(thread, INFINITE);
    return;
  }
}

void Manager::WaitThreads() {
  for (uint32_t i = 0; i < threadCount_; ++i) {
    if (threads_[i]) {
      WaitAnsweringSends(threads_[i]);
      CloseHandle(threads_[i]);
    }
    threads_[i] = nullptr;
  }
  // Reset so that the next StartServices records its threads from the first slot.
  threadCount_ = 0;
}

Manager::~Manager() {
  // Every thread is stopped and waited for before anything it uses is deleted or released.
  Shutdown();
  WaitThreads();
  if (device_) device_->Release();
  device_ = nullptr;
  FreeListMessage(&channelFrequencies_);
  receivers_.SetCount(0);
  ddcIndexes_.reset();
  channelMap_.reset();
  ddcCount_ = 0;
  SafeDelete(socketCom_);
  SafeDelete(fileHandler_);
  SafeDelete(adcSpectrum_);
  SafeDelete(audioSpectrum_);
  SafeDelete(primary_);
  SafeDelete(secondary_);
  SafeDelete(realHelper_);
  SafeDelete(nullHelper_);
  // The FFT instances and the device are released before FreeLibrary, since their methods are code
  // of those libraries.
  if (adcFft_) adcFft_->Release();
  if (audioFft_) audioFft_->Release();
  adcFft_ = audioFft_ = nullptr;
  FreeLibraryAndClear(&receiverLibrary_);
  FreeLibraryAndClear(&dspLibrary_);
  DeleteCriticalSection(&configLock_);
  DeleteCriticalSection(&dataLock_);
  CloseHandleAndClear(&dumpFile_);
  if (threadReady_) CloseHandle(threadReady_);
}

LRESULT Manager::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // Runs on the GUI thread; a lost receiver stops playback and recording and waits for them to
  // end.
  if (message == kMsgOverTemperature) return HandleOverTemperature(wParam, lParam);
  if (message == kMsgReceiverLost) {
    if (fileHandler_) fileHandler_->Stop(TRUE);
    return 0;
  }
  if (message == kMsgOverwriteQuestion) return AnswerOverwriteQuestion(lParam);
  return ManagerWindowBase::WndProc(message, wParam, lParam);
}
