// Manager: the hub of the application. Binds the receiver library and olkdsp at run time,
// drives the receiver and its down-converters, routes the tuned channel's audio to the sound
// card, the virtual sound card and the audio spectrum, computes the wideband spectrum of the
// receiver's ADC snapshots, and runs a thread of its own with the polling timers. It never
// touches a window of the user interface: every change is reported through an event delegate,
// fired on the thread named beside it.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/spectrum.h"
#include "audio/wave_out.h"
#include "core/app_settings.h"
#include "core/list_record.h"
#include "core/streams_config.h"
#include "device/vorlik_api.h"
#include "foundation/myContainers.h"
#include "framework/myComponents.h"
#include "framework/myEvent.h"
#include "olkdsp.h"

// The Manager's window part: a hidden component, so that messages sent or posted to it are
// handled on the GUI thread.
using ManagerWindowBase = TmyComponent;

class SocketCom;
class ClientSocket;
class FileHandler;

// Start-up codes: the thread's last error after a failed Manager::Init.
enum : DWORD {
  kErrorReceiverLibraryMissing = 9991000,
  kErrorReceiverLibraryNoFactory = 9991001,
  kErrorReceiverInstance = 9991002,
  kErrorDspLibraryMissing = 9991010,
  kErrorDspLibraryNoFactory = 9991011,
  kErrorFftInstance = 9991012,
  kErrorNoReceiverFound = 9991100,
  kErrorReceiverOpen = 9991101,
};

// Change bits of one streams row.
enum : uint32_t { kRowActiveChanged = 1, kRowStreamChanged = 2, kRowAddressChanged = 4 };
// Results of Manager::ApplyStreamsConfig and Manager::ApplyServerConfig.
enum : uint16_t { kApplyDone = 0, kApplyRowFailed = 1, kApplyCountDiffers = 2, kApplyFormatUnknown = 5 };

// Timer kinds of the Manager thread.
enum TimerKind : uint32_t {
  kTimerConnected = 0,
  kTimerSignalLevel = 1,
  kTimerDeviceState = 2,
  kTimerPreRecord = 3,
  kTimerDiskSpace = 4,
  kTimerStreamsTick = 5,
  kTimerTestStart = 6,
  kTimerTestEnd = 7,
  kTimerWentOffLook = 8,  // one-shot: a receiver found off while connected, looked at again
  kTimerKindCount = 9,
};
// Messages of the Manager thread.
constexpr UINT kMsgTimerRequest = 34068;  // wParam = kind: (re)start the timer
constexpr UINT kMsgTimerKill = 34069;     // wParam = kind: kill the timer
// lParam = the receiver session in which the receiver was found off: start the second look.
constexpr UINT kMsgWentOffLook = 34070;

constexpr uint32_t kAudioFftSize = 8192;
constexpr uint32_t kAdcFftSize = 131072;
constexpr uint32_t kDdcBlockLength = 15680;  // 50 ms at 312500 Hz, a multiple of 64
constexpr uint32_t kReceiverBandwidth = 250000;
constexpr uint32_t kSampleRateCount = 5;

using ChannelFrequencyList = ListRecord<uint32_t>;

// Where a block of the listening path comes from. The path is opened for one source at a time
// (the receiver, or the file that plays) and takes only that source's blocks.
enum class AudioSource : uint8_t { kNone, kReceiver, kPlayback };

class Manager : public ManagerWindowBase, public IVORLIKDeviceCallback {
 public:
  // --- events, in table order; the first argument is the Manager
  TmyEvent<Manager*> OnStreamsConfigApplied;
  TmyEvent<Manager*, BOOL> OnStreamsConfigManualChanged;
  TmyEvent<Manager*, BOOL> OnStreamingChanged;
  TmyEvent<Manager*, BOOL> OnPowerChanged;
  TmyEvent<Manager*, uint32_t> OnTunedChannelChanged;
  TmyEvent<Manager*, float, float> OnSignalLevel;  // peak and RMS in dBm (Manager thread)
  TmyEvent<Manager*, uint8_t> OnAttenuatorChanged;
  TmyEvent<Manager*, BOOL> OnPreamplifierChanged;
  TmyEvent<Manager*, int32_t> OnAudioGainChanged;
  TmyEvent<Manager*> OnAudioSpectrum;                           // library thread
  TmyEvent<Manager*, const VORLIK_ACTIVITY*> OnChannelActivity;  // library thread
  TmyEvent<Manager*> OnAdcSpectrum;                             // library thread
  TmyEvent<Manager*> OnStreamsConfigTick;                       // Manager thread
  TmyEvent<Manager*> OnReceiverDisconnected;                    // Manager thread
  TmyEvent<Manager*> OnDeviceState;
  TmyEvent<Manager*> OnOverTemperature;
  TmyEvent<Manager*> OnPlaybackFileOpened;
  TmyEvent<Manager*> OnFilesClosed;
  TmyEvent<Manager*> OnPlaybackFormat;
  TmyEvent<Manager*> OnPlaybackStarted;
  TmyEvent<Manager*, uint64_t, uint64_t> OnPlaybackPosition;
  TmyEvent<Manager*, uint32_t> OnPlaybackError;
  TmyEvent<Manager*> OnPaused;
  TmyEvent<Manager*> OnResumed;
  TmyEvent<Manager*, uint64_t, uint64_t> OnPreRecordFill;
  TmyEvent<Manager*, uint64_t, uint64_t> OnDiskSpace;
  TmyEvent<Manager*, BOOL*> OnOverwriteQuestion;
  TmyEvent<Manager*> OnRecordingStarted;
  TmyEvent<Manager*> OnRecordingFileChanged;
  TmyEvent<Manager*, uint64_t, uint64_t> OnRecordingProgress;
  TmyEvent<Manager*> OnFileStopped;
  TmyEvent<Manager*, uint32_t> OnRecordingError;
  TmyEvent<Manager*> OnAdaptersListed;
  TmyEvent<Manager*> OnBuiltInTestDone;
  TmyEvent<Manager*, uint32_t> OnAudioSampleRateChanged;

  explicit Manager(AppSettings* settings);
  ~Manager() override;

  // The libraries' file names (the defaults are the product's); set before Init.
  void SetLibraryNames(const char* receiverLibrary, const char* dspLibrary);

  // --- start-up and shut-down
  BOOL Init();  // FALSE with a start-up code as the last error
  BOOL StartServices();
  void Shutdown();
  void LockData() { EnterCriticalSection(&dataLock_); }
  void UnlockData() { LeaveCriticalSection(&dataLock_); }
  void LockConfig() { EnterCriticalSection(&configLock_); }
  void UnlockConfig() { LeaveCriticalSection(&configLock_); }
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  // --- receiver control
  BOOL EnumerateReceivers();
  TmyTypeList<VORLIK_DEVICE_INFO>& GetReceivers() { return receivers_; }
  BOOL OpenReceiver(int32_t index);  // -1: the simulated receiver
  void CloseReceiver();
  BOOL IsReceiverOpen();
  BOOL IsReceiverConnected();  // FALSE once it is gone (or the library cannot tell)
  const VORLIK_DEVICE_INFO& GetOpenReceiver() const { return openReceiver_; }
  BOOL SetPower(BOOL on);
  BOOL SetAttenuator(uint32_t db);
  BOOL SetPreamplifier(BOOL on);
  BOOL SetAudioGain(int32_t db);
  BOOL SetAudioSampleRate(uint32_t index, BOOL force);
  uint32_t GetSampleRateIndex();
  static uint32_t SampleRateFromIndex(uint32_t index);
  static uint32_t GetSampleRateCount() { return kSampleRateCount; }
  uint16_t ApplyStreamsConfig(BOOL* changed, StreamsConfigTable* rows);
  BOOL ApplyChannelRow(const StreamConfigRow* row, uint32_t channelIndex, uint32_t changeBits);
  BOOL ApplyAllChannelRows();
  BOOL StartChannel(uint32_t ddc);
  BOOL StopDdc(uint32_t ddc);
  void StopAllDdcs();
  BOOL StartChannels();
  int32_t GetTunedDdc();
  int32_t FindDdcOfChannel(uint32_t channelIndex);
  BOOL IsDdcMapped(uint32_t ddc);
  int32_t GetChannelOfDdc(uint32_t ddc);  // -1 when free or out of range
  BOOL AnyChannelActive();
  uint32_t GetDdcCount() const { return ddcCount_; }
  uint32_t GetActiveChannelLimit() const { return activeChannelLimit_; }
  void SetActiveChannelLimit(uint32_t limit) { activeChannelLimit_ = limit; }
  const ChannelFrequencyList* GetChannelFrequencies() const { return channelFrequencies_; }
  StreamsConfigTable* GetStreamsConfig() const { return settings_->GetStreamsConfig(); }
  IVORLIKDevice* GetDevice() const { return device_; }

  // --- streams files
  BOOL ExportStreamsConfig(const char* fileName, const StreamsConfigTable* table);
  BOOL ImportStreamsConfig(const char* fileName);  // FALSE when the file or applying it fails

  // --- callbacks and audio routing
  void DDCStreamCallback(IVORLIKDevice* device, UINT32 ddc, const float* iq, UINT32 count,
                         float peak, float rms) override;
  void AudioStreamCallback(IVORLIKDevice* device, UINT32 ddc, UINT32 type, const float* samples,
                           UINT32 count) override;
  void ChannelActivityCallback(IVORLIKDevice* device, const float* levels,
                               const VORLIK_ACTIVITY* activity, UINT16 value) override;
  void AudioPath(const float* samples, uint32_t count, uint16_t channels, AudioSource source);
  BOOL SetupAudioChain();
  BOOL OpenAudioOutputs(uint32_t rate, uint16_t channels, uint16_t bytesPerSample, AudioSource source);
  void SelectSecondaryOutput();
  // A new RTP audio format for the streams; 0, or 5 when a compressed format is unknown.
  uint16_t ApplyServerConfig(BOOL* changed, ServerConfig* record);
  static BOOL IsRtpFormatKnown(const uint8_t* payloadType);
  void SetTunedChannel(uint32_t channel);
  void SetStreamingOn(BOOL on);
  // The sound card's volume from the settings: the stored volume, or 0 while muted.
  void UpdateOutputVolume();
  bool IsPrimaryOutputAvailable() const { return primaryAvailable_; }
  bool IsSecondaryOutputAvailable() const { return secondaryAvailable_; }
  PrimaryWaveOutHandler* GetPrimaryOutput() const { return primary_; }
  SecondaryWaveOutHandler* GetSecondaryOutput() const { return secondary_; }
  bool IsAudioDumpOpen() const { return dumpFile_ != INVALID_HANDLE_VALUE; }

  // --- spectra (read under LockData)
  uint32_t GetSpectrumSize(uint32_t kind);  // 0 ADC, 1 audio
  uint32_t GetAudioRate() const { return audioSpectrum_ ? audioSpectrum_->GetRate() : 0; }
  AdcFftHandler* GetAdcSpectrum() const { return adcSpectrum_; }
  CbkAudioFftHandler* GetAudioSpectrum() const { return audioSpectrum_; }
  void UpdateSpectrumCompensation();

  // --- Manager thread and timers
  BOOL StartThread(HANDLE* handle);
  BOOL StopThread();
  BOOL PostTimerRequest(uint32_t kind);
  // Kills the timer of a kind; from another thread the Manager thread is asked to do it, since
  // a thread timer can only be killed by the thread that owns it.
  void KillTimerKind(uint32_t kind);
  void SetStreamsConfigManual(BOOL manual);
  DWORD GetThreadId() const { return threadId_; }
  uint32_t GetTimerId(uint32_t kind) const { return timerIds_[kind]; }
  void CheckDeviceState();
  void WaitThreads();

  // --- RTP streaming and the command handlers (manager_network.cpp)
  SocketCom* GetSocketCom() const { return socketCom_; }
  BOOL StartStreaming();  // creates SocketCom, binds its events, starts its streams thread
  void StreamAudio(uint32_t ddc, const float* samples, uint32_t count);
  void UpdateStreamingRate();  // the device rate to SocketCom; every stream is checked again
  void RebuildStream(uint32_t channelIndex);
  void HandleLoggedIn(SocketCom* sender, ClientSocket* client);
  void HandleServerConfigCommand(SocketCom* sender, ClientSocket* client, const ServerConfig* record);
  void HandleStreamsConfigCommand(SocketCom* sender, ClientSocket* client,
                                  const StreamsConfigTable* table);
  void HandleAdaptersListed(SocketCom* sender);

  // --- recording and playback (manager_files.cpp)
  FileHandler* GetFileHandler() const { return fileHandler_; }
  BOOL CreateFileHandler(const char* libraryName = "olkwave.dll");
  BOOL OpenPlaybackFile(const wchar_t* path);
  BOOL StartPlayback(uint64_t start);
  BOOL StartRecording(const wchar_t* path);
  void GetFreeDiskSpace();
  BOOL SetRecordingFormatFromRate();

  // --- built-in test and receiver health (manager_health.cpp)
  LRESULT SendToSelf(UINT message, WPARAM wParam, LPARAM lParam);
  // Seam for tests: called on the sending thread right before each SendToSelf sends.
  static void SetSendToSelfHook(void (*hook)(UINT message, WPARAM wParam));
  // Seam for tests: called on the Manager thread after each timed device-state check, so that a
  // test can change the receiver between two checks.
  static void SetDeviceStateCheckHook(void (*hook)());
  // Seam for tests: called on the Manager thread when a second look at a receiver found off
  // begins, before it reads the receiver (ended false), and when it has ended (ended true).
  static void SetWentOffLookHook(void (*hook)(bool ended));
  BOOL StartBuiltInTest();
  void BuiltInTestStep();
  void MeasureTestTone(const float* values, uint32_t count);  // under LockData
  void UpdateBitInfo();
  BOOL AreTemperaturesReady() const { return temperaturesReady_; }
  BOOL IsBuiltInTestRunning() const { return testStep_ != 0; }
  int32_t GetBuiltInTestStep() const { return testStep_; }
  const VORLIK_DEVICE_STATE& GetDeviceStateRecord() const { return deviceState_; }

 private:
  BOOL LoadReceiverApi();
  BOOL LoadDspLibrary();
  static void SetupFft(IOlkDspFft* fft, int32_t floor);
  static unsigned __stdcall ThreadEntry(void* self);
  uint32_t ThreadLoop();
  uint32_t StartTimer(uint32_t kind);
  void KillOwnTimer(uint32_t kind);
  void OnTimer(UINT_PTR id);
  void RecordThread(HANDLE handle);
  void OpenAudioDump();

  AppSettings* settings_;
  char receiverLibraryName_[MAX_PATH] = "VORLIKAPI.dll";
  char dspLibraryName_[MAX_PATH] = "olkdsp.dll";
  HANDLE dumpFile_ = INVALID_HANDLE_VALUE;
  CRITICAL_SECTION configLock_;
  CRITICAL_SECTION dataLock_;
  HMODULE receiverLibrary_ = nullptr;
  VORLIK_CREATE_INSTANCE receiverCreateInstance_ = nullptr;
  IVORLIKDevice* device_ = nullptr;
  TmyTypeList<VORLIK_DEVICE_INFO> receivers_;
  VORLIK_DEVICE_INFO openReceiver_{};
  HMODULE dspLibrary_ = nullptr;
  OlkDspCreateInstanceFn dspCreateInstance_ = nullptr;
  IOlkDspFft* adcFft_ = nullptr;
  AdcFftHandler* adcSpectrum_ = nullptr;
  IOlkDspFft* audioFft_ = nullptr;
  CbkAudioFftHandler* audioSpectrum_ = nullptr;
  ChannelFrequencyList* channelFrequencies_ = nullptr;
  std::unique_ptr<uint32_t[]> ddcIndexes_;
  // Written under the configuration lock, read by the audio callback without it.
  std::unique_ptr<std::atomic<int32_t>[]> channelMap_;
  std::atomic<uint32_t> ddcCount_{0};
  uint32_t activeChannelLimit_ = 0;
  HANDLE threads_[64] = {};
  uint32_t threadCount_ = 0;
  std::atomic<DWORD> threadId_{0};
  HANDLE threadReady_ = nullptr;
  uint32_t timerIds_[kTimerKindCount] = {};  // used on the Manager thread only
  PrimaryWaveOutHandler* primary_ = nullptr;
  SecondaryWaveOutHandler* secondary_ = nullptr;
  RealSecWaveOutHelper* realHelper_ = nullptr;
  NullSecWaveOutHelper* nullHelper_ = nullptr;
  std::atomic<AbstractSecWaveOutHelper*> secondaryHelper_{nullptr};
  std::atomic<bool> primaryAvailable_{false};
  std::atomic<bool> secondaryAvailable_{false};
  // Held shared by a block on its way through the listening path and exclusively while the
  // outputs and the spectrum change format, so that a block is used as it was checked.
  SRWLOCK pathLock_ = SRWLOCK_INIT;
  uint16_t pathChannels_ = 0;  // the channels the outputs and spectrum were opened with
  AudioSource pathSource_ = AudioSource::kNone;  // whose blocks they take
  VORLIK_DEVICE_STATE deviceState_{};
  SocketCom* socketCom_ = nullptr;
  FileHandler* fileHandler_ = nullptr;
  void HandleFileOpened(FileHandler*, BOOL opened);
  void HandleFilesClosed(FileHandler*);
  void HandleFormatChanged(FileHandler*);
  void HandlePlaybackStarted(FileHandler*);
  void HandlePlaybackData(FileHandler*, const float* samples, uint32_t count);
  void HandlePlaybackPosition(FileHandler*, uint64_t position, uint64_t blockTime);
  void HandlePlaybackStopped(FileHandler*);
  void HandlePlaybackError(FileHandler*, uint32_t code);
  void HandlePaused(FileHandler*);
  void HandleResumed(FileHandler*);
  void HandleRecordingStarted(FileHandler*);
  void HandleOverwriteQuestion(FileHandler*, BOOL* answer);
  LRESULT AnswerOverwriteQuestion(LPARAM question);
  void HandleRecordingFileChanged(FileHandler*, const wchar_t* path);
  void HandleRecordingProgress(FileHandler*, uint64_t bytes, uint64_t duration);
  void HandleRecordingStopped(FileHandler*);
  void HandleRecordingError(FileHandler*, uint32_t code);
  void OnTestTimer(uint32_t kind);
  void OnDeviceStateTimer();
  void NewReceiverSession();
  void ArmWentOffLook(uint32_t session);
  void LookAgainAtWentOff(uint32_t session);
  void LookAgainAtWentOffNow(uint32_t session);
  LRESULT HandleOverTemperature(WPARAM kind, LPARAM session);
  std::atomic<BOOL> temperaturesReady_{FALSE};
  // Changes when a receiver is opened or closed and when its power is switched (never 0): a
  // receiver found off in one session is not switched off in another.
  std::atomic<uint32_t> receiverSession_{1};
  // The session a pending second look was armed for, 0 for none. Manager thread only: the
  // look ends with the thread, whose timer it is.
  uint32_t wentOffLookSession_ = 0;
  std::atomic<int32_t> testStep_{0};
  bool testMeasuring_ = false;  // under the data lock, like the two means
  TimeWindowMean testFrequencyMean_;
  TimeWindowMean testLevelMean_;
  UINT32 savedAttenuator_ = 0;
  BOOL savedPreamplifier_ = FALSE;
};

// The over-temperature message the health check sends the Manager's window; wParam 0 for the
// health fault, kReceiverWentOff for a receiver found off with no fault to read; lParam: the
// receiver session it was found in (a report of another session does nothing; an over-temperature
// report naming none, 0, is the open receiver's).
constexpr UINT kMsgOverTemperature = 34479;
constexpr WPARAM kReceiverWentOff = 1;
// The disconnect, sent by the Manager thread to the Manager's window: the files end there.
constexpr UINT kMsgReceiverLost = 34481;
// The writer's overwrite question, put to the GUI thread (lParam: the waiting question).
constexpr UINT kMsgOverwriteQuestion = 34480;
// A test step passes when its level lies within this many dB of the nominal test level.
constexpr float kTestNominalLevel = -34.0f;
constexpr float kTestTolerance = 3.0f;
// The test signal in an ADC spectrum of count bins: the strongest bin of the test band, its
// frequency (Hz, display scale) and the power of it and its two neighbours (dB).
bool MeasureTestSignal(const float* values, uint32_t count, double* frequency, double* level);
bool TestLevelPasses(float level);
