// The main window's message dispatcher, its start-up steps and the Manager's events.
#include <cstring>

#include "core/app_helpers.h"
#include "manager/file_handler.h"
#include "foundation/myApplication.h"
#include "framework/myLabel.h"
#include "scopes/myBarSlider.h"
#include "scopes/myLed.h"
#include "scopes/libscopes.h"
#include "scopes/myScope.h"
#include "scopes/myScopeZoomed.h"
#include "scopes/scope_peaks.h"
#include "scopes/mySMeter.h"
#include "ui/app_look.h"
#include "ui/bit_win.h"
#include "ui/recvrs_win.h"
#include "ui/sett_win.h"
#include "ui/rec_modes.h"
#include "ui/win.h"
#include "widgets/myButtons.h"
#include "widgets/myEdit.h"
#include "widgets/myNumEdit.h"
#include "widgets/myPanel.h"
#include "widgets/myCheckBox.h"
#include "widgets/mySelection.h"
#include "widgets/myScrollBar.h"
#include "widgets/myTabs.h"

namespace {

// Runs the main window's life on its GUI thread. Start-up is a chain of self-posted messages:
// creating the Manager, opening a receiver or the demo source, applying saved settings, then
// starting services. Manager events that may come from other threads are mostly turned into posted
// messages, with their arguments packed into WPARAM/LPARAM, so controls are only touched in
// OnMessage. UpdateControlStates recomputes which controls are enabled from the open, power,
// playback and recording state after each change. Spectrum drawing reads the Manager's FFT buffers
// only between LockData and UnlockData.
WPARAM FloatBits(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Reverses FloatBits: only the low 32 bits of the message parameter carry the float, so any upper
// bits of a 64-bit WPARAM or LPARAM are dropped before the bytes are copied back.
float BitsFloat(uintptr_t bits) {
  const uint32_t low = uint32_t(bits);
  float v;
  std::memcpy(&v, &low, sizeof v);
  return v;
}

// Maps the error code that Manager::Init left in GetLastError to the text shown before the window
// closes; any code not listed falls to the generic text.
const char* StartupErrorText(DWORD code) {
  switch (code) {
    case kErrorReceiverLibraryMissing: return "Unable to load VORLIKAPI.dll.";
    case kErrorReceiverLibraryNoFactory: return "Bad version of VORLIKAPI.dll.";
    case kErrorReceiverInstance: return "Cannot create receiver instance.";
    case kErrorDspLibraryMissing: return "Unable to load olkdsp.dll.";
    case kErrorDspLibraryNoFactory: return "Bad version of olkdsp.dll.";
    case kErrorFftInstance: return "Cannot create FFT instance.";
    case 9991020: return "Unable to load olkwave.dll.";
    case 9991021: return "Bad version of olkwave.dll.";
    case 9991022: return "OLK-wave file reader failure.";
    case 9991023: return "OLK-wave file player failure.";
    case 9991024: return "OLK-wave file player setting failure.";
    case 9991025: return "OLK-wave file writer failure.";
    default: return "Unknown initialization error.";
  }
}

constexpr char kClosingLine[] = "\nApplication will be closed.";
constexpr char kNoReceiverText[] =
    "No receiver has been found.\n\nThis may mean that either no receiver is connected,\nor it is "
    "not powered, or its Windows driver was not\nloaded in time before this application was "
    "executed.\n\nIn the demo mode, a simulated 136 MHz signal,\nfrequency-modulated with 1 kHz "
    "tone, is provided.";

}  // namespace

// Every window message goes straight to OnMessage, so the dispatch lives in one place.
LRESULT Win::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return OnMessage(message, wParam, lParam);
}

// Custom messages either continue the start-up chain or apply a Manager event on the GUI thread;
// messages not handled here go to OnRecordingMessage and then to the default processing.
LRESULT Win::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kMsgStartup:
      // The receiver is opened from a separate posted message, so it only starts once Initialize
      // has bound the Manager's events.
      if (Initialize()) PostToSelf(kMsgOpenReceiver, 0, 0);
      return 0;
    case kMsgOpenReceiver: {
      if (!OpenReceiver()) {
        const DWORD code = GetLastError();
        // Only the "no receiver" case offers a choice; any other opening failure closes the
        // application.
        if (code == kStartupNoReceiver) {
          UpdateControlStates();
          static const char* const kButtons[] = {"Try again", "Run in demo mode", "Cancel"};
          const int answer = AskUser(GetHwnd(), kAppCaption, kNoReceiverText, kButtons, 3,
                                     MB_ICONASTERISK, 95);
          // AskUser gives the index of the pressed button: 0 retries through a fresh posted
          // message, 1 runs the demo, and Cancel or any other result closes.
          if (answer == 0) {
            PostToSelf(kMsgOpenReceiver, 0, 0);
            return 0;
          }
          if (answer != 1) {
            PostToSelf(WM_CLOSE, 0, 0);
            return 0;
          }
          // Index -1 opens the demo source. The result is not checked here because the
          // IsReceiverOpen test below decides whether to go on.
          UpdateTitle(-1);
        } else {
          ShowAppMessage(GetHwnd(), kAppCaption,
                         TmyString(code == kStartupOpenFailed ? "Opening the receiver failed."
                                                              : "Unknown opening error.") +
                             kClosingLine,
                         MB_ICONHAND);
          PostToSelf(WM_CLOSE, 0, 0);
          return 0;
        }
      }
      // Also reached after a cancelled receiver choice in OpenReceiver, which returns 1 with
      // nothing open; then only the control states are refreshed.
      if (manager_ && manager_->IsReceiverOpen()) {
        ApplyReceiverSettings();
        PostToSelf(kMsgStartServices, 0, 0);
      }
      UpdateControlStates();
      return 0;
    }
    case kMsgStartServices:
      StartServices();
      return 0;
    case kMsgStreamsApplied:
      RowsEdited = false;
      ReloadStreamRows();
      UpdateControlStates();
      return 0;
    case kMsgManualChanged:
      SetManualMode(wParam != 0);
      UpdateControlStates();
      return 0;
    case kMsgAutoStreamsTick:
      AutoActivateRows();
      return 0;
    case kMsgAdaptersListed:
      FillAdapterList();
      return 0;
    case kMsgStreamingChanged:
      EnableBtn->SetDown(wParam != 0, 0);
      UpdateControlStates();
      return 0;
    case kMsgPowerChanged:
      PowerBtn->SetDown(wParam != 0, 0);
      // With the power off, the recording options are collapsed before the controls are disabled.
      if (!settings_->GetPowerOn()) CollapseRecordingOptions();
      UpdateControlStates();
      return 0;
    case kMsgTunedChannel:
      ShowTunedChannel(uint32_t(wParam));
      return 0;
    case kMsgSignalLevel:
      // The two floats were packed as raw bits by EvSignalLevel: peak in wParam, rms in lParam.
      ShowSignalLevel(BitsFloat(wParam), BitsFloat(uintptr_t(lParam)));
      return 0;
    case kMsgAttenuator:
      // The attenuation arrives as a uint8_t widened to WPARAM, so only its low byte is
      // meaningful.
      ShowAttenuator(uint32_t(wParam & 0xFF));
      UpdateControlStates();
      return 0;
    case kMsgPreamplifier:
      PreampBtn->SetDown(wParam != 0, 0);
      UpdateSpectrumRange();
      return 0;
    case kMsgAudioSpectrum:
      DrawAudioSpectrum();
      return 0;
    case kMsgAdcSpectrum:
      DrawAdcSpectrum();
      return 0;
    case kMsgDisconnected:
      // The window is hidden before the modal box, so no stale controls stay on screen while the
      // user reads it.
      SetVisible(0);
      ::MessageBoxA(nullptr, "VORLIK Sonobuoy application has been closed.\nReceiver is no longer connected.",
                    kMainCaption, MB_TOPMOST | MB_ICONINFORMATION);
      PostToSelf(WM_CLOSE, 0, 0);
      return 0;
    case WM_GETMINMAXINFO: {
      MINMAXINFO* info = reinterpret_cast<MINMAXINFO*>(lParam);
      // Sets a minimum drag size of 930 by 600, then lets the default processing use it.
      info->ptMinTrackSize = {930, 600};
      return TmyComponent::WndProc(message, wParam, lParam);
    }
    case WM_CLOSE:
      CloseChildWindows();
      if (manager_ && manager_->IsReceiverOpen()) SaveOnClose();
      // The default processing destroys the window, which deletes this object: nothing of it
      // may be touched after this call.
      return TmyComponent::WndProc(message, wParam, lParam);
    default:
      if (OnRecordingMessage(message, wParam, lParam)) return 0;
      return TmyComponent::WndProc(message, wParam, lParam);
  }
}

// Two timers share this handler: the seek timer moves playback to the slider, and the status timer
// toggles the blink state on every tick.
void Win::OnTimer(uintptr_t id) {
  if (id == kSeekTimer) {
    SeekToSlider();
    return;
  }
  if (id != kStatusTimer) return;
  blinkState_ = !blinkState_;
  UpdateStatusBlink();
}

// ---- start-up ---------------------------------------------------------------------------------

int Win::Initialize() {
  // On a failed Init, the error is reported and a close is posted. The 0 return stops OnMessage
  // from posting the receiver opening.
  manager_ = new Manager(settings_);
  if (!manager_->Init()) {
    const DWORD code = GetLastError();
    ShowAppMessage(GetHwnd(), kAppCaption, TmyString(StartupErrorText(code)) + kClosingLine,
                   MB_ICONHAND);
    PostToSelf(WM_CLOSE, 0, 0);
    return 0;
  }
  BindManagerEvents();
  return 1;
}

int Win::OpenReceiver() {
  // An enumeration failure and an empty list are both treated as "no receiver", so the caller
  // offers a retry or the demo.
  if (!manager_->EnumerateReceivers() || manager_->GetReceivers().Count() == 0) {
    SetLastError(kStartupNoReceiver);
    return 0;
  }
  int32_t index = 0;
  TmyTypeList<VORLIK_DEVICE_INFO>& list = manager_->GetReceivers();
  // A single receiver is opened at index 0 without asking; only two or more bring up the choice
  // dialog.
  if (list.Count() > 1) {
    auto* dialog = new RecvrsWin(GetHwnd(), &list);
    const int result = dialog->ShowModal(GetHwnd());
    index = dialog->GetSelectedIndex();
    delete dialog;
    // The close box, or no receiver ticked, is a cancel: there is no record to open.
    if (result != 1 || index < 0 || uint32_t(index) >= list.Count()) {
      PostToSelf(WM_CLOSE, 0, 0);
      return 1;
    }
  }
  // UpdateTitle opens the receiver at the chosen index and sets the caption, so its result is this
  // method's result.
  return UpdateTitle(index);
}

// Opens the receiver at index, where a negative index means demo mode, and then builds the caption
// from the channel count and either " - DEMO" or the receiver's serial and bus.
int Win::UpdateTitle(int32_t index) {
  if (!manager_->OpenReceiver(index)) {
    SetLastError(kStartupOpenFailed);
    return 0;
  }
  // The channel limit is set to the number of down-converters before the caption reads it back.
  manager_->SetActiveChannelLimit(manager_->GetDdcCount());
  TmyString title = TmyString(kMainCaption) + " " + ChannelCountText(manager_->GetActiveChannelLimit());
  demo_ = index < 0;
  if (index < 0) {
    title = title + " - DEMO";
  } else {
    const VORLIK_DEVICE_INFO& info = manager_->GetOpenReceiver();
    // Bus type 0 shows as PCIe, 1 as USB2, and every other value as USB3.
    const char* bus = info.BusType == 0 ? " (PCIe)" : info.BusType == 1 ? " (USB2)" : " (USB3)";
    title = title + " - " + SerialText(&info) + bus;
  }
  SetText(title);
  return 1;
}

// Pushes the saved settings into the controls and the Manager. It runs once the receiver is open
// and before StartServices.
void Win::ApplyReceiverSettings() {
  PowerBtn->SetDown(settings_->GetPowerOn(), 0);
  // No more active rows than the receiver has down-converters.
  StreamsConfigTable* table = settings_->GetStreamsConfig();
  uint32_t active = 0;
  // Rows past the limit are switched off in list order. For example, with a limit of 4 and rows 0,
  // 2, 5, 6 and 7 active, rows 0 to 6 stay on and row 7 is cleared.
  for (uint32_t i = 0; table && i < table->count; ++i) {
    if (!table->items[i].active) continue;
    if (active >= manager_->GetActiveChannelLimit())
      table->items[i].active = 0;
    else
      ++active;
  }
  ShowAttenuator(settings_->GetAtten());
  // Calling the click handlers with a null sender sends the settings just shown in the buttons to
  // the receiver.
  OnAttenClick(nullptr);
  PreampBtn->SetDown(settings_->GetPreampOn(), 0);
  OnPreampClick(nullptr);
  ApplyVolume();
  MuteBtn->SetDown(settings_->GetMuteOn(), 0);
  ApplyRecordingSettings();
  BuildStreamRows();
  const int tuned = settings_->GetTunedChnl();
  ReloadStreamRows();
  bool found = false;
  // The stream rows are rebuilt first, because TunableChannels comes from them. A saved channel
  // that is no longer tunable falls back to the first one, and with no tunable channel nothing is
  // tuned.
  for (uint32_t c : TunableChannels) found |= int(c) == tuned;
  if (found)
    manager_->SetTunedChannel(uint32_t(tuned));
  else if (!TunableChannels.empty())
    manager_->SetTunedChannel(TunableChannels[0]);
  const int unit = settings_->GetSMeterUnit();
  UnitDbmBtn->SetDown(unit == 0, 0);
  UnitSBtn->SetDown(unit == 1, 0);
  UnitUvBtn->SetDown(unit == 2, 0);
  // Only the µV unit keeps a saved choice between peak and RMS; the dBm and S units always use
  // RMS.
  const bool rms = !UnitUvBtn->IsDown() || settings_->GetSMeterMuVRms();
  RmsBtn->SetDown(rms, 0);
  PeakBtn->SetDown(!rms, 0);
  AvgBtn->SetDown(settings_->GetSMeterAvgOn(), 0);
  OnUnitClick(nullptr);
  ThresholdLine[0] = ThresholdLine[1] = float(settings_->GetActivityTreshold());
  ShowStreamingSettings();
}

// Starts the Manager's services, then sizes the spectrum peak windows from the bin counts those
// services report.
void Win::StartServices() {
  // The queued messages may hold a close (the close box, Alt+F4) that destroys the window and
  // deletes this object: then there is nothing left to start.
  const std::shared_ptr<bool> alive = alive_;
  Application->ProcessMessages(nullptr);
  if (!*alive) return;
  manager_->StartServices();
  // Index 1 is the audio spectrum and index 0 the ADC spectrum, matching DrawAudioSpectrum and
  // DrawAdcSpectrum.
  AudioBins = manager_->GetSpectrumSize(1);
  SpectrumBins = manager_->GetSpectrumSize(0);
  AudioPeakWindow = TmyScopePeakWindow(AudioScope, AudioBins);
  SpectrumPeakWindow = TmyScopePeakWindow(SpectrumScope, SpectrumBins);
  ReopenPlaybackFile();
}

// ---- Manager events ---------------------------------------------------------------------------

void Win::BindManagerEvents() {
  // Each Manager event is bound to a handler on this window. Most handlers post to self because
  // the events can arrive off the GUI thread.
  Manager* m = manager_;
  m->OnStreamsConfigApplied.Bind<Win, &Win::EvStreamsApplied>(this);
  m->OnStreamsConfigManualChanged.Bind<Win, &Win::EvManualChanged>(this);
  m->OnStreamingChanged.Bind<Win, &Win::EvStreamingChanged>(this);
  m->OnPowerChanged.Bind<Win, &Win::EvPowerChanged>(this);
  m->OnTunedChannelChanged.Bind<Win, &Win::EvTunedChannel>(this);
  m->OnSignalLevel.Bind<Win, &Win::EvSignalLevel>(this);
  m->OnAttenuatorChanged.Bind<Win, &Win::EvAttenuator>(this);
  m->OnPreamplifierChanged.Bind<Win, &Win::EvPreamplifier>(this);
  m->OnAudioSpectrum.Bind<Win, &Win::EvAudioSpectrum>(this);
  m->OnChannelActivity.Bind<Win, &Win::EvChannelActivity>(this);
  m->OnAdcSpectrum.Bind<Win, &Win::EvAdcSpectrum>(this);
  m->OnReceiverDisconnected.Bind<Win, &Win::EvDisconnected>(this);
  m->OnOverTemperature.Bind<Win, &Win::EvOverTemperature>(this);
  m->OnAudioSampleRateChanged.Bind<Win, &Win::EvAudioSampleRate>(this);
  m->OnAudioGainChanged.Bind<Win, &Win::EvAudioGain>(this);
  m->OnDeviceState.Bind<Win, &Win::EvDeviceState>(this);
  m->OnBuiltInTestDone.Bind<Win, &Win::EvBuiltInTestDone>(this);
  m->OnOverwriteQuestion.Bind<Win, &Win::EvOverwriteQuestion>(this);
  BindRecordingEvents();
  m->OnStreamsConfigTick.Bind<Win, &Win::EvAutoStreamsTick>(this);
  m->OnAdaptersListed.Bind<Win, &Win::EvAdaptersListed>(this);
}

// The gain change is forwarded to an open settings dialog so that it reloads its values there;
// without a dialog it is dropped.
void Win::EvAudioGain(Manager*, int32_t) {
  if (settingsDialog_) ::PostMessageA(settingsDialog_->GetHwnd(), kMsgSettingsReload, 0, 0);
}

// The writer's question, answered at once on the GUI thread (recording starts there).
void Win::EvOverwriteQuestion(Manager*, BOOL* answer) {
  // A question can only be asked on the window's own thread; elsewhere nothing is overwritten.
  if (GetWindowThreadProcessId(GetHwnd(), nullptr) != GetCurrentThreadId()) {
    if (answer) *answer = FALSE;
    return;
  }
  static const char* const kButtons[] = {"Yes", "No", "Cancel"};
  const int pressed = AskUser(GetHwnd(), kAppCaption,
                              "Specified file already exists.\nDo you want to overwrite it?",
                              kButtons, 3, MB_ICONASTERISK, 0);
  // Only the first button, "Yes", allows the overwrite; "No" and "Cancel" both refuse it.
  if (answer) *answer = pressed == 0;
}

// Manager thread: forwarded to an open built-in-test dialog.
void Win::EvDeviceState(Manager*) {
  // The dialog handle is copied once, so the test and the post use the same value.
  if (HWND dialog = bitDialogWindow_) ::PostMessageA(dialog, kMsgBitDeviceState, 0, 0);
}
void Win::EvBuiltInTestDone(Manager*) {
  if (HWND dialog = bitDialogWindow_) ::PostMessageA(dialog, kMsgBitDone, 0, 0);
}

// From here on, the handlers only post the event's arguments to the window; the work happens in
// OnMessage on the GUI thread.
void Win::EvStreamsApplied(Manager*) { PostToSelf(kMsgStreamsApplied, 0, 0); }
void Win::EvManualChanged(Manager*, BOOL manual) { PostToSelf(kMsgManualChanged, manual, 0); }
void Win::EvStreamingChanged(Manager*, BOOL on) { PostToSelf(kMsgStreamingChanged, on, 0); }
void Win::EvPowerChanged(Manager*, BOOL on) { PostToSelf(kMsgPowerChanged, on, 0); }
void Win::EvTunedChannel(Manager*, uint32_t channel) { PostToSelf(kMsgTunedChannel, channel, 0); }
// The floats go by their bit patterns, because a plain cast to WPARAM would cut off their
// fractions.
void Win::EvSignalLevel(Manager*, float peak, float rms) {
  PostToSelf(kMsgSignalLevel, FloatBits(peak), LPARAM(FloatBits(rms)));
}
void Win::EvAttenuator(Manager*, uint8_t db) { PostToSelf(kMsgAttenuator, db, 0); }
void Win::EvPreamplifier(Manager*, BOOL on) { PostToSelf(kMsgPreamplifier, on, 0); }
void Win::EvAudioSpectrum(Manager*) { PostToSelf(kMsgAudioSpectrum, 0, 0); }
void Win::EvAdcSpectrum(Manager*) { PostToSelf(kMsgAdcSpectrum, 0, 0); }
void Win::EvDisconnected(Manager*) { PostToSelf(kMsgDisconnected, 0, 0); }
void Win::EvAutoStreamsTick(Manager*) { PostToSelf(kMsgAutoStreamsTick, 0, 0); }
void Win::EvAdaptersListed(Manager*) { PostToSelf(kMsgAdaptersListed, 0, 0); }
// Runs directly rather than posting: it resets the audio scope's range and redraws at once.
void Win::EvAudioSampleRate(Manager*, uint32_t) {
  ResetAudioScopeRange();
  DrawAudioSpectrum();
}

// Shown directly from the event, with no post to self.
void Win::EvOverTemperature(Manager*) {
  ShowMessage("Warning",
              "WARNING: The receiver's temperature is too high.\nThe receiver has been turned off "
              "to prevent damage.\n\nPlease wait a moment and then turn the receiver on again.\nIf "
              "the problem persists, please ensure that the receiver's fan\nand free air flow around "
              "the receiver are not obstructed.",
              MB_ICONHAND);
}

// On the library's activity thread: the levels are kept here and handed to the scope, whose
// trace data and painting share the scope's own lock.
void Win::EvChannelActivity(Manager*, const VORLIK_ACTIVITY* activity) {
  // Slot 0 and the last slot of each level array are never written. Slot n takes the library's
  // level n-1 and the settings row n-1.
  if (!activity || !ActivityView) return;
  const StreamsConfigTable* table = settings_->GetStreamsConfig();
  for (uint32_t n = 1; n < kActivityCount - 1; ++n) {
    const float level = activity->Level[n - 1];
    RawLevels[n] = level;
    const bool active = table && n - 1 < table->count && table->items[n - 1].active;
    // Rows that are inactive or beyond the table are shown at -150 so that they sit at the bottom
    // of the active trace.
    ActiveLevels[n] = active ? level : -150.0f;
    // The smoothing rises fast and falls slowly. From -100, a level of -60 gives -100 + 0.8 × 40 =
    // -68; from -60, a level of -100 gives -60 + 0.05 × (-40) = -62. The first block sets the
    // value without smoothing.
    const float factor = level > SmoothLevels[n] ? 0.8f : 0.05f;
    SmoothLevels[n] = firstActivityBlock_ ? level : SmoothLevels[n] + factor * (level - SmoothLevels[n]);
  }
  firstActivityBlock_ = false;
  DrawActivity();
  // The cursor read-out: the strongest raw level around the picked channel.
  LibScopePeakAt(ActivityView, uint64_t(int64_t(PickedChannel)), RawLevels, kActivityCount, ActivityPeakWindow);
}

// ---- displays ---------------------------------------------------------------------------------

// The Manager's tuned channel: selected in the channel list (without tuning again) and marked on
// the activity scope; a channel that is not in the list changes nothing.
void Win::ShowTunedChannel(uint32_t channel) {
  // The handler is detached while the index is set, so that selecting the item does not fire
  // OnChange and tune the receiver again.
  for (size_t k = 0; k < TunableChannels.size(); ++k) {
    if (TunableChannels[k] != channel) continue;
    tunedChannel_ = channel;
    auto saved = ChannelList->OnChange;
    ChannelList->OnChange.Clear();
    ChannelList->SetItemIndex(int(k));
    ChannelList->OnChange = saved;
    MarkTunedChannel(channel);
    return;
  }
}

// Exponential smoothing with weight g on the old value. For example, with averaging off (g = 0.4),
// a meter at 0 and a reading of -50 move to 0.6 × (-50) = -30.
void Win::ShowSignalLevel(float peak, float rms) {
  const float v = PeakBtn->IsDown() ? peak : rms;
  const float g = AvgBtn->IsDown() ? 0.85f : 0.4f;
  SMeterValue = g * SMeterValue + (1 - g) * v;
  SMeter->SetValue(SMeterValue);
}

// The audio spectrum over 0 .. half the audio rate, its cursor read-out renewed at its place.
void Win::DrawAudioSpectrum() {
  // Nothing is drawn before StartServices has set AudioBins, or while the audio rate is 0.
  if (!manager_ || !AudioScope || !AudioBins) return;
  const uint32_t rate = manager_->GetAudioRate();
  if (!rate) return;
  // The x range follows the audio rate: at 48000 Hz the maximum is 24000, and any other value
  // resets the range first.
  if (AudioScope->GetXMax() != int64_t(rate / 2)) ResetAudioScopeRange();
  // The mean values belong to the Manager, so they are painted and read while its data lock is
  // held.
  manager_->LockData();
  CbkAudioFftHandler* spectrum = manager_->GetAudioSpectrum();
  if (const float* mean = spectrum ? spectrum->GetMeanValues() : nullptr) {
    AudioScope->PaintGraph(0, mean, AudioBins);
    TmyScopePeakAt(AudioScope, uint64_t(AudioScope->GetCursorX()), mean, AudioBins, AudioPeakWindow);
  }
  manager_->UnlockData();
}

void Win::DrawAdcSpectrum() {
  // Unlike the audio spectrum, a hidden ADC scope is not drawn at all.
  if (!manager_ || !SpectrumScope || !SpectrumBins || !SpectrumScope->IsVisible()) return;
  manager_->LockData();
  AdcFftHandler* spectrum = manager_->GetAdcSpectrum();
  if (const float* mean = spectrum ? spectrum->GetMeanValues() : nullptr) {
    SpectrumScope->PaintGraph(0, mean, SpectrumBins);
    TmyScopePeakAt(SpectrumScope, uint64_t(SpectrumScope->GetCursorX()), mean, SpectrumBins, SpectrumPeakWindow);
  }
  manager_->UnlockData();
}

// ---- control states ---------------------------------------------------------------------------

void Win::UpdateControlStates() {
  // Derives every enable state from four facts: the receiver is open, the power is on, a file is
  // playing, and a file is recording.
  const bool open = manager_ && manager_->IsReceiverOpen();
  const bool powered = open && settings_->GetPowerOn();
  FileHandler* files = manager_ ? manager_->GetFileHandler() : nullptr;
  const bool playing = files && files->IsPlaying();
  PowerBtn->Enable(open);
  // A file's playback owns the listening path: the receiver's front end is not changed under it.
  attenPanel_->Enable(powered && !playing);
  tabsPanel_->Enable(powered);
  activityPanel_->Enable(powered);
  channelRow_->Enable(!TunableChannels.empty());
  PrevChannelBtn->Enable(TunableChannels.size() > 1);
  NextChannelBtn->Enable(TunableChannels.size() > 1);
  RmsBtn->Enable(PeakBtn->IsEnabled());
  // State 1 is shown while streaming is enabled and state 3 otherwise.
  StreamingLamp->SetState(EnableBtn->IsDown() ? 1 : 3);
  UpdateStreamingStates();
  recordingGroup_->Enable(powered);
  UpdateRecordingStates();
  // The Monitor page's left column, the activity scopes and the lamp rest while a file plays.
  leftColumn_->Enable(!playing);
  ActivityView->Enable(powered && !playing);
  SpectrumScope->Enable(powered && !playing);
  StreamingLamp->Enable(powered && !playing);
  // These four items follow the power first. When a file handler exists, export and import are
  // then set again from the Configuration page's header button below.
  for (TmyMenuItem* item : {&exportItem_, &importItem_, &settingsItem_, &bitItem_})
    item->SetState(powered ? MFS_ENABLED : MFS_GRAYED);
  // Without a file handler, the menu items keep the states set from the power alone.
  if (!files) return;
  // The Configuration page cannot be opened while a file plays or records (a page already open
  // stays as it is). The streams configuration is exported and imported only while that page can
  // be opened: its header button is disabled also while the power is off.
  Tmy_Btn2* configHeader = Tabs->GetPageHeaderButton(static_cast<Tmy_Tab*>(streamingPage_));
  if (!configHeader) return;
  configHeader->Enable(!files->IsPlaying() && !files->IsRecording());
  for (TmyMenuItem* item : {&exportItem_, &importItem_})
    item->SetState(configHeader->IsEnabled() ? MFS_ENABLED : MFS_GRAYED);
}
