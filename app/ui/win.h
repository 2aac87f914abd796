// Win: the application's one top-level window. It owns the Manager (created by its start-up
// message), the menu bar, the receiver, activity and tabs panels, and the child windows it
// opens. Every Manager event reaches it on the GUI thread as a posted private message, except
// the channel activity, which goes to the activity scope under the scope's own lock.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/app_settings.h"
#include "foundation/myContainers.h"
#include "framework/myComponents.h"
#include "framework/myMenu.h"
#include "manager/manager.h"
#include "ui/stream_rows.h"

class Tmy_Btn2;
class Tmy_Edit;
class Tmy_Label;
class Tmy_Panel;
class Tmy_ScrollBar;
class Tmy_SMeter;
class Tmy_Splitter;
class Tmy_TabControl;
class TmyScope;
class TmyScopeZoomed;
class ActivityScope;
class Tmy_IntEdit;
class Led;
class TmyLogo;

// Private messages of the main window.
enum : UINT {
  kMsgStartup = 33778,
  kMsgOpenReceiver = 33868,
  kMsgStartServices = 33869,
  kMsgOpenPlaybackFile = 33968,  // heap TmyString with the file name
  kMsgStreamsApplied = 34178,
  kMsgManualChanged = 34179,
  kMsgStreamingChanged = 34183,
  kMsgPowerChanged = 34268,
  kMsgTunedChannel = 34278,
  kMsgSignalLevel = 34288,
  kMsgAttenuator = 34308,
  kMsgPreamplifier = 34309,
  kMsgAudioSpectrum = 34368,
  kMsgAdcSpectrum = 34378,
  kMsgAutoStreamsTick = 34468,
  kMsgPlaybackFormat = 34568,    // a playback's format is known: the audio rate rule
  kMsgPlaybackPosition = 34578,  // wParam position (100 ns), lParam the block's FILETIME or 0
  kMsgPlaybackError = 34580,
  kMsgPreRecord = 34618,         // wParam bytes held, lParam capacity
  kMsgRecordingFile = 34628,     // heap TmyString with the new file name
  kMsgRecordingError = 34629,
  kMsgRecordingProgress = 34631,  // wParam bytes, lParam duration (100 ns)
  kMsgDiskSpace = 34632,          // wParam free bytes, lParam recording time left (ms)
  kMsgDisconnected = 34668,
  kMsgAdaptersListed = 34868,
};

// Start-up codes set by the window around the receiver opening.
enum : DWORD { kStartupNoReceiver = 9991100, kStartupOpenFailed = 9991101 };

constexpr char kMainCaption[] = "Ostrevan VORLIK Sonobuoy";
constexpr char kAppCaption[] = "VORLIK Sonobuoy";
constexpr char kHelpFileName[] = "VORLIK.chm";
constexpr uint32_t kActivityCount = 101;
constexpr UINT_PTR kStatusTimer = 10;  // channel n at index n; 0 and 100 stay empty
constexpr UINT_PTR kSeekTimer = 20;    // one seek per 20-ms rest of the position slider

class Win : public TmyComponent {
 public:
  Win(AppSettings* settings, int x, int y);
  ~Win() override;

  Manager* GetManager() const { return manager_; }
  AppSettings* GetSettings() const { return settings_; }

  void OnTimer(uintptr_t id);
  void Timer(uintptr_t id) override { OnTimer(id); }
  void MouseWheel(uint32_t keysAndSteps, TmyControl* sender) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

  BOOL PostToSelf(UINT message, WPARAM wParam, LPARAM lParam);
  void ShowMessage(const TmyString& caption, const TmyString& text, int beep);
  void ShowError(const TmyString& text, const TmyString& detail);
  void ShowAbout(HWND owner, const TmyString& title, uint32_t channels);

  // Start-up (three posted steps).
  int Initialize();
  int OpenReceiver();
  int UpdateTitle(int32_t index);
  void ApplyReceiverSettings();
  void StartServices();

  // The one place that derives enabled and pressed states.
  void UpdateControlStates();

  // The folder of recordings named without one: Documents\Ostrevan\VORLIK, created on demand.
  static TmyString GetDataFolder();
  // The pre-record read-out: capacity and how full the ring is ("0 %" for an empty ring).
  static TmyString PreRecordText(uint64_t held, uint64_t capacity);

 private:
  void BuildWindow();
  void BuildMenu();
  void BuildPanels();
  void CreateReceiverPanel();
  void CreateActivityPanel();
  void CreateTabsPanel();
  void CreateMonitorPage();
  void CreateStreamingPage();
  void CreateRecordingPanel();
  void BindManagerEvents();
  void CloseChildWindows();
  void ShowSettings();
  void ShowBuiltInTest();
  void ShowChildWindow(TmyComponent* child, TmyComponent** slot);
  void SaveOnClose();

  // Menu commands.
  void OnMenuCommand(TmyMenu* menu, TmyMenuItem item);
  void ExportStreamsConfig();
  void ImportStreamsConfig();
  void ShowHelp();
  BOOL StreamsFileDialog(bool save, char* fileName);

  // Panel handlers.
  void OnWindowResize(TmyControl* sender);
  void OnPowerClick(TmyControl* sender);
  void OnAttenClick(TmyControl* sender);
  void OnPreampClick(TmyControl* sender);
  void ShowAttenuator(uint32_t db);
  void OnPrevNextClick(TmyControl* sender);
  void OnUnitClick(TmyControl* sender);
  void OnDetectorClick(TmyControl* sender);
  void OnVolumeScroll(TmyControl* sender);
  void OnMuteClick(TmyControl* sender);
  // Channel activity: resize, threshold drag, picks (tuning, markers) and cursor read-outs.
  void OnActivityResize(TmyControl* sender);
  void OnActivityMouseDown(TmyControl* sender, uint32_t keys, int x, int y);
  void OnActivityMouseMove(TmyControl* sender, uint32_t keys, int x, int y);
  void OnActivityMouseUp(TmyControl* sender, uint32_t keys, int x, int y);
  void OnActivityPick(TmyControl* sender, int64_t x, int32_t keys);
  void ShowMarkerMenu(int64_t x);
  void OnAudioScopeResize(TmyControl* sender);
  void OnAudioScopePick(TmyControl* sender, int64_t x, int32_t keys);
  void OnSpectrumResize(TmyControl* sender);
  void OnSpectrumPick(TmyControl* sender, int64_t x, int32_t keys);
  void OnChannelSelect(TmyControl* sender);
  void OnVolumeEdit(TmyControl* sender);
  void FillChannelList();
  void MarkTunedChannel(int64_t channel);
  void DrawActivity();
  void DrawThresholdLine();
  int ThresholdFromY();
  bool IsOnThresholdLine();
  int ActivityThreshold();
  void DragThresholdTo(int dbm);
  void UpdateSpectrumRange();
  // A page at the end of the tab control, its header in the shared bold header font.
  class Tmy_Tab* AddTabPage(Tmy_TabControl* tabs, const char* caption);
  void ResetAudioScopeRange();
  void OnMarkerOk(class MarkerWin* dialog);
  // RTP streaming page.
  void BuildStreamRows();
  void OnStreamingPageResize(TmyControl* sender);
  void OnStreamRowChange(StreamConfigPnl* row, int flag);
  void OnApplyClick(TmyControl* sender);
  void ApplyStreamRows();
  void OnModeClick(TmyControl* sender);
  void SetManualMode(bool manual);
  void AutoActivateRows();
  void OnThresholdChange(TmyControl* sender);
  void OnEnableClick(TmyControl* sender);
  void ShowStreamingSettings();
  void UpdateStreamingStates();
  void FillAdapterList();
  void OnAdapterSelect(TmyControl* sender);
  void OnMulticastSelect(TmyControl* sender);
  void OnCopyDestSelect(TmyControl* sender);
  void OnCopyAddressClick(TmyControl* sender);
  void OnTabChange(TmyControl* sender);
  // Recording and playback panel.
  void PlaceRecordingGroup();
  void ApplyRecordingSettings();
  void UpdateRecordingStates();
  void BindRecordingEvents();
  bool OnRecordingMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void CollapseRecordingOptions();
  void PostFileName(const TmyString& name);
  void ReopenPlaybackFile();
  void OnRecordClick(TmyControl* sender);
  void OnStopClick(TmyControl* sender);
  void OnPlayClick(TmyControl* sender);
  void OnPauseClick(TmyControl* sender);
  void OnLoopClick(TmyControl* sender);
  void OnSeekSliderChange(TmyControl* sender, uint64_t position);
  void SeekToSlider();
  void OnFileButton(TmyControl* sender);
  void OnPathEditKey(TmyControl* sender, uint32_t key, uint32_t flags);
  void OnPathEditFocus(TmyControl* sender, int gained);
  void OnIfFileExistsChange(TmyControl* sender);
  void OnSplitClick(TmyControl* sender);
  void ApplySplit();
  void OnOptionsClick(TmyControl* sender);
  void OnFileFormatClick(TmyControl* sender);
  void OnInsertChannelCheck(TmyControl* sender);
  void OnInsertDateTimeCheck(TmyControl* sender);
  void OnShowDateTimeCheck(TmyControl* sender);
  void ShowPlaybackFile();
  void ShowPosition(uint64_t position, uint64_t blockTime);
  void ShowPlaybackError(uint32_t state, uint32_t code);
  void ShowRecordingError(uint32_t state, uint32_t code);
  // The status indicator: a notice over the audio spectrum and a symbol on the Monitor tab,
  // blinking every 300 ms while a file is played or recorded.
  void SetStatus(const char* text, COLORREF textColour, int symbol, int symbolSize, COLORREF symbolColour);
  void StopStatusBlink();
  void UpdateStatusBlink();

  // Displays.
  void ApplyVolume();
  void ShowTunedChannel(uint32_t channel);
  void ShowSignalLevel(float peak, float rms);
  void DrawAudioSpectrum();
  void DrawAdcSpectrum();
  void ReloadStreamRows();
  void RebuildTunableChannels();
  void LayoutStreamRows();
  StreamsConfigTable* TableFromRows();
  void FitTabsPanel();

  // Manager events (the thread named in the Manager's table).
  void EvStreamsApplied(Manager*);
  void EvManualChanged(Manager*, BOOL manual);
  void EvStreamingChanged(Manager*, BOOL on);
  void EvPowerChanged(Manager*, BOOL on);
  void EvTunedChannel(Manager*, uint32_t channel);
  void EvSignalLevel(Manager*, float peak, float rms);
  void EvAttenuator(Manager*, uint8_t db);
  void EvPreamplifier(Manager*, BOOL on);
  void EvAudioSpectrum(Manager*);
  void EvChannelActivity(Manager*, const VORLIK_ACTIVITY* activity);
  void EvAdcSpectrum(Manager*);
  void EvDisconnected(Manager*);
  void EvAutoStreamsTick(Manager*);
  void EvAdaptersListed(Manager*);
  void EvOverTemperature(Manager*);
  void EvAudioSampleRate(Manager*, uint32_t rate);
  void EvAudioGain(Manager*, int32_t db);
  void EvDeviceState(Manager*);
  void EvOverwriteQuestion(Manager*, BOOL* answer);
  void EvBuiltInTestDone(Manager*);
  void EvRecordingStarted(Manager*);
  void EvRecordingFileChanged(Manager*);
  void EvPlaybackFormat(Manager*);
  void EvRecordingProgress(Manager*, uint64_t bytes, uint64_t duration);
  void EvRecordingError(Manager*, uint32_t code);
  void EvPlaybackStarted(Manager*);
  void EvPlaybackPosition(Manager*, uint64_t position, uint64_t blockTime);
  void EvPlaybackError(Manager*, uint32_t code);
  void EvFileStopped(Manager*);
  void EvPreRecordFill(Manager*, uint64_t held, uint64_t capacity);
  void EvPlaybackFileOpened(Manager*);
  void EvFilesClosed(Manager*);
  void EvDiskSpace(Manager*, uint64_t freeBytes, uint64_t msLeft);
  void OnPrebufferChange(TmyControl* sender);

  TmyMainMenu* mainMenu_ = nullptr;
  TmyMenuItem exportItem_, importItem_, exitItem_, settingsItem_, bitItem_, contentsItem_,
      aboutItem_;

  // Receiver panel.
  Tmy_Panel* receiverPanel_ = nullptr;
  Tmy_Panel* attenPanel_ = nullptr;
  TmyLogo* logo_ = nullptr;
  Tmy_Btn2* PowerBtn = nullptr;
  Tmy_Btn2* AttenBtn = nullptr;
  class Tmy_ComboBox* AttenList = nullptr;
  Tmy_Btn2* PreampBtn = nullptr;
  // Activity panel.
  Tmy_Panel* activityPanel_ = nullptr;
  ActivityScope* ActivityView = nullptr;
  TmyScopeZoomed* SpectrumScope = nullptr;
  // Tabs panel and Monitor page.
  Tmy_Panel* tabsPanel_ = nullptr;
  Tmy_TabControl* Tabs = nullptr;
  Led* StreamingLamp = nullptr;
  Tmy_Panel* leftColumn_ = nullptr;
  Tmy_Panel* channelRow_ = nullptr;
  class Tmy_ComboBox* ChannelList = nullptr;
  Tmy_Btn2* PrevChannelBtn = nullptr;
  Tmy_Btn2* NextChannelBtn = nullptr;
  Tmy_SMeter* SMeter = nullptr;
  Tmy_Btn2* UnitDbmBtn = nullptr;
  Tmy_Btn2* UnitSBtn = nullptr;
  Tmy_Btn2* UnitUvBtn = nullptr;
  Tmy_Btn2* PeakBtn = nullptr;
  Tmy_Btn2* RmsBtn = nullptr;
  Tmy_Btn2* AvgBtn = nullptr;
  Tmy_IntEdit* VolumeEdit = nullptr;
  Tmy_ScrollBar* VolumeBar = nullptr;
  Tmy_Btn2* MuteBtn = nullptr;
  TmyScopeZoomed* AudioScope = nullptr;
  // Configuration page (RTP streaming).
  TmyControl* streamingPage_ = nullptr;
  std::unique_ptr<ScrollListPanel> StreamList;
  Tmy_Panel* streamHeaderPanel_ = nullptr;
  std::vector<Tmy_Label*> ColumnHeaders;
  std::vector<Tmy_Panel*> HeaderRules;
  std::vector<Tmy_Panel*> ColumnRules;
  Tmy_Panel* adapterPanel_ = nullptr;
  class Tmy_ComboBox* AdapterList = nullptr;
  std::vector<std::wstring> listedAdapters_;  // the names AdapterList was last filled with
  class Tmy_ComboBox* MulticastList = nullptr;
  Tmy_Btn2* CopyAddressBtn = nullptr;
  class Tmy_ComboBox* CopyDestList = nullptr;
  Tmy_Btn2* ManualBtn = nullptr;
  Tmy_Btn2* AutoBtn = nullptr;
  Tmy_Btn2* ApplyBtn = nullptr;
  Tmy_Panel* thresholdPanel_ = nullptr;
  class Tmy_IntEdit* ThresholdEdit = nullptr;
  Tmy_Btn2* EnableBtn = nullptr;
  StreamRowList StreamRows;
  // The row whose Active button went down last; may no longer be active.
  StreamConfigPnl* LastActiveRow = nullptr;
  // Recording and playback: a group over the Monitor page's bottom strip, its options panel
  // dropping below it while Options is down.
  Tmy_Panel* recordingGroup_ = nullptr;
  int recordingCollapsedHeight_ = 0;
  // Set from a move of the position slider to its seek: playback positions leave it alone.
  bool seekPending_ = false;
  Tmy_Panel* timePanel_ = nullptr;
  class TmyStringGrid* PositionGrid = nullptr;
  Tmy_Label* DateTimeLabel = nullptr;
  class BarSlider* SeekSlider = nullptr;
  Tmy_Panel* diskPanel_ = nullptr;
  class TmyStringGrid* DiskGrid = nullptr;
  Tmy_Btn2* FileBtn = nullptr;
  Tmy_Panel* formatPanel_ = nullptr;
  class TmyStringGrid* PreRecordGrid = nullptr;
  class TCheckBox* ShowDateTimeCheck = nullptr;
  Tmy_Edit* FileNameEdit = nullptr;
  Tmy_Btn2* RecordBtn = nullptr;
  Tmy_Btn2* StopBtn = nullptr;
  Tmy_Btn2* PlayBtn = nullptr;
  Tmy_Btn2* PauseBtn = nullptr;
  Tmy_Btn2* LoopBtn = nullptr;
  class Tmy_ComboBox* IfExistsList = nullptr;
  Tmy_Btn2* SplitBtn = nullptr;
  class Tmy_IntEdit* SplitSizeEdit = nullptr;
  Tmy_Btn2* OptionsBtn = nullptr;
  Tmy_Panel* optionsPanel_ = nullptr;
  std::vector<Tmy_Btn2*> FileFormatBtns;
  class TCheckBox* InsertChannelCheck = nullptr;
  class TCheckBox* InsertDateTimeCheck = nullptr;
  // Set while stored settings are shown, so the controls' handlers store nothing back.
  bool showingSettings_ = false;
  class Tmy_FloatEdit* PrebufferEdit = nullptr;
  Tmy_Panel* noticeBox_ = nullptr;
  Tmy_Label* noticeLabel_ = nullptr;
  bool blinkState_ = false;
  int statusSymbol_ = 0;
  // Layout frame.
  Tmy_Splitter* splitter_ = nullptr;
  Tmy_Panel* separator_ = nullptr;

  TmyComponent* messageWindow_ = nullptr;
  TmyComponent* settingsDialog_ = nullptr;
  TmyComponent* bitDialog_ = nullptr;
  TmyComponent* markerDialog_ = nullptr;
  // The dialog's window for the Manager thread, which must not touch the dialog object.
  std::atomic<HWND> bitDialogWindow_{nullptr};
  bool demo_ = false;
  HMODULE exceptionLibrary_ = nullptr;
  HMODULE helpLibrary_ = nullptr;
  using HtmlHelpFn = HWND(WINAPI*)(HWND, LPCSTR, UINT, DWORD_PTR);
  HtmlHelpFn htmlHelp_ = nullptr;
  bool htmlHelpLooked_ = false;
  AppSettings* settings_;
  Manager* manager_ = nullptr;
  HFONT boldFont_ = nullptr;
  HFONT channelFont_ = nullptr;
  HFONT tabHeaderFont_ = nullptr;
  float SMeterValue = -140.0f;
  uint32_t AudioBins = 0;
  uint32_t SpectrumBins = 0;
  // Written by the activity thread; read there only.
  float ActiveLevels[kActivityCount];
  float RawLevels[kActivityCount];
  float SmoothLevels[kActivityCount];
  bool firstActivityBlock_ = true;
  // The activity threshold across the activity scope (trace 2, automatic streaming mode), and
  // its drag. The line and the pick and peak-window values are written on the GUI thread and
  // read on the activity thread.
  std::atomic<float> ThresholdLine[2] = {{-50.0f}, {-50.0f}};
  int DragY = 0;
  bool Dragging = false;
  std::atomic<int64_t> PickedChannel{0};
  std::atomic<uint32_t> ActivityPeakWindow{1};
  uint32_t AudioPeakWindow = 1;
  uint32_t SpectrumPeakWindow = 1;
  std::vector<uint32_t> TunableChannels;
  uint32_t tunedChannel_ = 0;
  bool RowsEdited = false;
  // Cleared by the destructor: a handler that runs queued messages can tell that one of them
  // destroyed the window (and this object) underneath it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
