// The channel-activity panel with its markers, the tabs panel and the Monitor page.
#include <shlobj.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/app_helpers.h"
#include "framework/myDraw.h"
#include "framework/myLabel.h"
#include "scopes/myLed.h"
#include "scopes/libscopes.h"
#include "scopes/myScope.h"
#include "scopes/myScopeZoomed.h"
#include "scopes/scope_peaks.h"
#include "scopes/mySMeter.h"
#include "ui/app_look.h"
#include "ui/marker_win.h"
#include "ui/rec_modes.h"
#include "framework/myMenu.h"
#include "ui/win.h"
#include "foundation/myFileSystem.h"
#include "foundation/myFormat.h"
#include "foundation/mySysInfo.h"
#include "manager/file_handler.h"
#include "widgets/myButtons.h"
#include "widgets/myCheckBox.h"
#include "widgets/myEdit.h"
#include "widgets/mySelection.h"
#include "widgets/myNumEdit.h"
#include "widgets/myLabels.h"
#include "widgets/myPanel.h"
#include "widgets/myScrollBar.h"
#include "widgets/mySplitter.h"
#include "widgets/myTabs.h"
#include "ui/win_panels_common.h"

using namespace panels;

// ---- scope look --------------------------------------------------------------------------------

namespace {

// Shared look of the three scopes: filling their parent, grid and cursor colours, the y range,
// the cursor read-out shown, and styled scroll bars.
template <class Scope>
void StyleScope(Scope* scope, double yMin) {
  scope->SetAlign(kDockFill);
  ApplyScheme(scope, kScopeScheme);
  scope->SetCursorColour(0x0000FF);
  scope->SetYRange(int32_t(yMin), 0);
  scope->SetOptions(0xAA5555);
  scope->SetTraceColour(0, 0xA4F2F4);
  scope->ShowCursor(1);
  StyleAppScrollBar(scope->GetHorizontalBar(), scope->GetHorizontalBar()->GetWidth(), true);
  StyleAppScrollBar(scope->GetVerticalBar(), scope->GetVerticalBar()->GetHeight(), false);
}

template <class Scope>
void SetFullRange(Scope* scope, int64_t minimum, int64_t maximum) {
  scope->SetRange(minimum, maximum, 0, 0);
  scope->Redraw();
}

void SetScrollBarQuiet(Tmy_ScrollBar* bar, int64_t minimum, int64_t maximum, int64_t page, int64_t position) {
  auto saved = bar->OnChange;
  bar->OnChange.Clear();
  bar->SetRange(minimum, maximum, page, position, 0, 0);
  bar->OnChange = saved;
}

}  // namespace

// ---- activity panel ---------------------------------------------------------------------------

void Win::CreateActivityPanel() {
  activityPanel_ = new Tmy_Panel(this, 0, 0, 10, 10);
  activityPanel_->SetAlign(kDockFill);
  activityPanel_->SetFrameWidth(0);
  ActivityView = new ActivityScope(activityPanel_, 0, 0, 10, 10, 3);
  StyleScope(ActivityView, -150.0);
  SetFullRange(ActivityView, 0, kActivityCount - 1);
  PickedChannel = ActivityView->GetCursorX();
  // Trace 0, the active channels, is drawn over trace 1, every channel; trace 2 is the
  // threshold line.
  ActivityView->SetTraceColour(0, 0xFFCCCC);
  ActivityView->SetTraceColour(1, 0xAA5555);
  ActivityView->SetTraceColour(2, 0xFFFFFF);
  ActivityView->SetUnit("");
  ActivityView->OnResize.Bind<Win, &Win::OnActivityResize>(this);
  ActivityView->OnPointerValue.Bind<Win, &Win::OnActivityPick>(this);
  ActivityView->OnMouseDown.Bind<Win, &Win::OnActivityMouseDown>(this);
  ActivityView->OnMouseUp.Bind<Win, &Win::OnActivityMouseUp>(this);
  ActivityView->OnMouseMove.Bind<Win, &Win::OnActivityMouseMove>(this);
  SpectrumScope = new TmyScopeZoomed(activityPanel_, 10, 10, 10, 10, 1);
  StyleScope(SpectrumScope, -140.0);
  SetFullRange(SpectrumScope, 100000000, 200000000);
  SpectrumScope->SetVisible(0);
  SpectrumScope->OnResize.Bind<Win, &Win::OnSpectrumResize>(this);
  SpectrumScope->OnPointerValue.Bind<Win, &Win::OnSpectrumPick>(this);
}

// A window too low for the activity panel's minimum takes the height from the tabs panel.
void Win::FitTabsPanel() {
  if (!activityPanel_ || activityPanel_->GetHeight() >= kMinActivityHeight) return;
  const int height = GetClientHeight() - GetFrameWidth() - tabsPanel_->GetTop() - kMinActivityHeight -
                     splitter_->GetHeight() - separator_->GetHeight() - receiverPanel_->GetHeight();
  if (height > 0) tabsPanel_->SetSize(activityPanel_->GetWidth(), height);
}

// Bars as wide as a channel's share of the scope less two pixels of gap.
void Win::OnActivityResize(TmyControl*) {
  ActivityPeakWindow = LibScopePeakWindow(ActivityView, kActivityCount);
  const int bar = int(std::lround(double(ActivityView->GetWidth()) / kActivityCount)) - 2;
  ActivityView->SetBarHalfWidth(bar >> 1);
  ActivityView->SetTraceWidth(0, bar);
  ActivityView->SetTraceWidth(1, bar);
  DrawActivity();
}

// On the activity thread, and on the GUI thread after a resize: the scope's trace data carry its
// own lock.
void Win::DrawActivity() {
  ActivityView->SetActivity(0, ActiveLevels, int32_t(kActivityCount));
  ActivityView->SetActivity(1, RawLevels, int32_t(kActivityCount));
  // The line as the threshold edit, a drag or the stored settings last set it.
  if (!settings_->GetStreamsConfigManual()) DrawThresholdLine();
}

void Win::DrawThresholdLine() {
  const float line[2] = {ThresholdLine[0], ThresholdLine[1]};
  ActivityView->PaintGraph(2, line, 2);
}

// The threshold the line shows: the streaming page's edit when it exists, else the stored one.
int Win::ActivityThreshold() {
  return ThresholdEdit ? int(ThresholdEdit->GetValue()) : settings_->GetActivityTreshold();
}

// 0 dBm at the plot's top edge, the y minimum (-150) at its bottom edge.
int Win::ThresholdFromY() {
  const int height = int(ActivityView->GetPlotHeight());
  if (height <= 0) return ActivityView->GetYMin();
  const double dbm = double(DragY - ActivityView->GetPlotTop()) *
                     double(ActivityView->GetYMin() - ActivityView->GetYMax()) / double(height);
  return int(std::lround(dbm));
}

bool Win::IsOnThresholdLine() {
  if (settings_->GetStreamsConfigManual()) return false;
  return std::abs(ThresholdFromY() - ActivityThreshold()) < 3;
}

// The streaming page's threshold edit takes the value (its change handler stores it); the line
// moves at once.
void Win::DragThresholdTo(int dbm) {
  if (ThresholdEdit)
    ThresholdEdit->SetValue(dbm);
  settings_->SetActivityTreshold(dbm);
  ThresholdLine[0] = ThresholdLine[1] = float(dbm);
  DrawThresholdLine();
}

void Win::OnActivityMouseMove(TmyControl*, uint32_t keys, int, int y) {
  const int top = ActivityView->GetPlotTop();
  const int bottom = top + int(ActivityView->GetPlotHeight());
  DragY = y < top ? top : y > bottom ? bottom : y;
  const bool sizing = Dragging || IsOnThresholdLine();
  ActivityView->SetPointerShape(sizing ? LoadCursorA(nullptr, IDC_SIZENS) : nullptr);
  if (!sizing) ActivityView->SetCursor(LoadCursorA(nullptr, IDC_ARROW));
  if ((keys & MK_LBUTTON) && Dragging) DragThresholdTo(ThresholdFromY());
}

void Win::OnActivityMouseDown(TmyControl*, uint32_t, int, int) {
  Dragging = IsOnThresholdLine();
  ActivityView->SetPointerShape(Dragging ? LoadCursorA(nullptr, IDC_SIZENS) : nullptr);
  if (!Dragging) ActivityView->SetCursor(LoadCursorA(nullptr, IDC_ARROW));
}

void Win::OnActivityMouseUp(TmyControl*, uint32_t, int, int) { Dragging = false; }

// A pointer move or press over the plot: the cursor read-out follows it, the left button tunes
// a tunable channel, the right button opens the marker menu.
void Win::OnActivityPick(TmyControl*, int64_t x, int32_t keys) {
  if (x == ActivityView->GetXMin() || x == ActivityView->GetXMax()) return;
  PickedChannel = x;
  if (keys & MK_LBUTTON) {
    for (uint32_t c : TunableChannels)
      if (int64_t(c) == x && manager_) manager_->SetTunedChannel(c);
    return;
  }
  // The right button's press opens the menu (a modifier key alone while the pointer moves
  // opens nothing).
  if (keys & MK_RBUTTON) ShowMarkerMenu(x);
}

// The menu's own loop takes the right button's release, so the window never sees it and its
// controls would go on sending every pointer move to the scope as if still pressed. When the
// button is up by now, the window gets the release after this press is done with.
static void HandBackSwallowedRelease(TmyControl* pressed) {
  if (GetAsyncKeyState(VK_RBUTTON) & 0x8000) return;  // still held: its own release follows
  TmyComponent* holder = pressed->GetWindowControl();
  HWND window = holder ? holder->GetHandle() : nullptr;
  if (!window) return;
  POINT at;
  GetCursorPos(&at);
  ScreenToClient(window, &at);
  PostMessageA(window, WM_RBUTTONUP, 0, MAKELPARAM(at.x, at.y));
}

// The marker menu: place a marker at the channel under the pointer (re-editing the one there),
// remove the nearest marker, or clear them all.
void Win::ShowMarkerMenu(int64_t x) {
  if (x < 1 || x > int64_t(kActivityCount - 2) || markerDialog_) return;
  const uint32_t channel = uint32_t(x);
  int freeSlot = -1, nearest = -1;
  int64_t nearestDistance = 0;
  for (uint32_t i = 0; i < TmyScope::kMarkerCount; ++i) {
    const TmyScopeMarker* m = ActivityView->GetMarker(i);
    if (!m->enabled) {
      if (freeSlot < 0) freeSlot = int(i);
      continue;
    }
    const int64_t d = m->x > x ? m->x - x : x - m->x;
    if (nearest < 0 || d < nearestDistance) nearest = int(i), nearestDistance = d;
    if (d == 0) break;
  }
  const TmyString here = ChannelWithFrequency(manager_, channel);
  const TmyString there =
      nearest >= 0 ? ChannelWithFrequency(manager_, uint32_t(ActivityView->GetMarker(uint32_t(nearest))->x)) : "";
  auto* popup = new TmyPopupMenu();
  TmyPopupMenu& menu = *popup;
  TmyMenuItem place = menu.InsertItem((TmyString("Place marker at channel ") + here).CStr(), -1, false, nullptr);
  TmyMenuItem remove = menu.InsertItem((TmyString("Remove marker at channel ") + there).CStr(), -1, false, nullptr);
  TmyMenuItem clear = menu.InsertItem("Clear all markers", -1, false, nullptr);
  if (freeSlot < 0 && !(nearest >= 0 && nearestDistance == 0)) place.SetState(MFS_GRAYED);
  if (nearest < 0) {
    remove.SetState(MFS_GRAYED);
    clear.SetState(MFS_GRAYED);
  }
  POINT cursor;
  GetCursorPos(&cursor);
  const TmyMenuItem chosen = menu.Show(cursor.x, cursor.y, 0);
  HandBackSwallowedRelease(ActivityView);
  const bool placeChosen = chosen == place, removeChosen = chosen == remove, clearChosen = chosen == clear;
  delete popup;
  if (chosen.GetCommandId() == 0) return;
  if (placeChosen) {
    MarkerRecord record = {};
    record.index = uint32_t(nearest >= 0 && nearestDistance == 0 ? nearest : freeSlot);
    record.channel = channel;
    auto* dialog = new MarkerWin(this, manager_, &record);
    dialog->OnClose.Bind(
        [](void* self, AbstractModalWin* sender) { static_cast<Win*>(self)->OnMarkerOk(static_cast<MarkerWin*>(sender)); },
        0, this);
    ShowChildWindow(dialog, &markerDialog_);
  } else if (removeChosen) {
    ActivityView->GetMarker(uint32_t(nearest))->enabled = 0;
    ActivityView->Redraw();
  } else if (clearChosen) {
    for (uint32_t i = 0; i < TmyScope::kMarkerCount; ++i) ActivityView->GetMarker(i)->enabled = 0;
    ActivityView->Redraw();
  }
}

void Win::OnMarkerOk(MarkerWin* dialog) {
  const MarkerRecord& r = dialog->GetRecord();
  ActivityView->SetMarker(r.index, r.channel, r.label,
                          TmyString("Channel ") + ChannelWithFrequency(manager_, r.channel), 0xFFAAAA);
}

// The tuned channel's label on the activity scope; -1 moves it off the scale.
void Win::MarkTunedChannel(int64_t channel) {
  ActivityView->SetLabel(0, channel, 1, "", 0x928282, 0xFFFFFFFFu);
}

// ---- spectrum scopes --------------------------------------------------------------------------

// The wideband spectrum reaches up to the stored attenuation (in dB over 0 dBm).
void Win::UpdateSpectrumRange() {
  SpectrumScope->SetYRange(SpectrumScope->GetYMin(), int32_t(settings_->GetAtten()));
  SpectrumScope->Redraw();
}

// The audio spectrum spans 0 .. half the audio rate (64 kHz while none is known); the cursor
// keeps its relative place in the new range.
void Win::ResetAudioScopeRange() {
  const int64_t xMin = AudioScope->GetXMin(), xMax = AudioScope->GetXMax();
  const double r = xMax > xMin ? double(AudioScope->GetCursorX() - xMin) / double(xMax - xMin) : 0.5;
  uint32_t rate = manager_ ? manager_->GetAudioRate() : 0;
  if (!rate) rate = 64000;
  AudioScope->SetRange(0, rate / 2, 0, 0);
  AudioScope->Redraw();
  const int64_t x = AudioScope->GetXMin() + int64_t(RoundDecimals(r * double(AudioScope->GetXMax() - AudioScope->GetXMin()), 0));
  if (!manager_) return;
  manager_->LockData();
  CbkAudioFftHandler* spectrum = manager_->GetAudioSpectrum();
  if (spectrum && spectrum->GetMeanValues())
    TmyScopePeakAt(AudioScope, uint64_t(x), spectrum->GetMeanValues(), AudioBins, AudioPeakWindow);
  else
    AudioScope->SetCursor(x, AudioScope->GetCursorLevel());
  manager_->UnlockData();
}

void Win::OnAudioScopeResize(TmyControl*) {
  AudioPeakWindow = TmyScopePeakWindow(AudioScope, AudioBins);
  DrawAudioSpectrum();
  PlaceRecordingGroup();
}

// The cursor goes to the strongest audio bin near the pointer.
void Win::OnAudioScopePick(TmyControl*, int64_t x, int32_t) {
  if (!manager_) return;
  manager_->LockData();
  CbkAudioFftHandler* spectrum = manager_->GetAudioSpectrum();
  if (spectrum && spectrum->GetMeanValues())
    TmyScopePeakAt(AudioScope, uint64_t(x), spectrum->GetMeanValues(), AudioBins, AudioPeakWindow);
  manager_->UnlockData();
}

void Win::OnSpectrumResize(TmyControl*) { SpectrumPeakWindow = TmyScopePeakWindow(SpectrumScope, SpectrumBins); }

void Win::OnSpectrumPick(TmyControl*, int64_t x, int32_t) {
  if (!manager_) return;
  manager_->LockData();
  AdcFftHandler* spectrum = manager_->GetAdcSpectrum();
  if (spectrum && spectrum->GetMeanValues())
    TmyScopePeakAt(SpectrumScope, uint64_t(x), spectrum->GetMeanValues(), SpectrumBins, SpectrumPeakWindow);
  manager_->UnlockData();
}

// ---- tabs panel and Monitor page --------------------------------------------------------------

void Win::CreateTabsPanel() {
  // The lamp comes first among the window's controls, so that it lies over the tabs panel's
  // header row.
  StreamingLamp = new Led("RTP streaming", this, 0, 0, 0, 0);
  ApplyScheme(StreamingLamp, kLampScheme);
  const int stored = settings_->GetTabsPnlHeight();
  tabsPanel_ = new Tmy_Panel(this, 0, 0, GetClientWidth(), stored > kTabsMinHeight ? stored : kTabsMinHeight);
  tabsPanel_->SetAlign(kDockTopInside);
  Tabs = new Tmy_TabControl(tabsPanel_, 0, 0, 10, 10);
  Tabs->SetAlign(kDockFill);
  ApplyScheme(Tabs, kWindowScheme);
  Tabs->SetHeaderHeight(int(GetTextHeight() * 1.8) + 2);
  Tabs->SetAnimated(0);
  Tabs->OnChange.Bind<Win, &Win::OnTabChange>(this);
  CreateMonitorPage();
  ApplyScheme(Tabs->GetHeaderButton(0), kFirstTabScheme);
  CreateStreamingPage();
  Tabs->SelectPage(0, 0);
  // At the right end of the tab row.
  const int header = Tabs->GetHeaderHeight();
  StreamingLamp->SetSize(85, header);
  StreamingLamp->SetPosition(tabsPanel_->GetLeft() + tabsPanel_->GetWidth() - 85,
                             tabsPanel_->GetTop() + Tabs->GetTop() + header - StreamingLamp->GetHeight());
  StreamingLamp->SetAnchors(0x12);
}

void Win::OnTabChange(TmyControl*) {
  // The recording group belongs to the Monitor page (the first).
  if (recordingGroup_) recordingGroup_->SetVisible(Tabs->GetSelected() == 0);
}

Tmy_Tab* Win::AddTabPage(Tmy_TabControl* tabs, const char* caption) {
  Tmy_Tab* page = tabs->AddPage(caption, -1);
  const int index = tabs->GetPageCount() - 1;
  if (Tmy_Btn2* header = tabs->GetHeaderButton(index)) {
    if (!tabHeaderFont_) tabHeaderFont_ = MakeFont(-16, "Arial", true, false, false, false, 0, DEFAULT_CHARSET, 0);
    header->SetFont(tabHeaderFont_);
    char text[128];
    std::snprintf(text, sizeof text, "  %s  ", caption);
    SIZE extent = {0, 0};
    header->GetTextExtent(text, &extent, tabHeaderFont_);
    header->SetSize(extent.cx, tabs->GetHeaderHeight());
  }
  tabs->ArrangeHeader();
  return page;
}

void Win::CreateMonitorPage() {
  Tmy_Tab* page = AddTabPage(Tabs, "Monitor");
  // Room on the header's left for the blinking status symbol.
  if (Tmy_Btn2* header = Tabs->GetHeaderButton(0)) {
    const int size = 10;
    header->SetSymbolSize(size);
    header->SetSize(header->GetWidth() + 2 * size, header->GetHeight());
    header->SetSymbolAlignment(0x42);
    header->SetSymbolOffset(2 - size / 2, 0);
  }
  Tabs->ArrangeHeader();
  auto* pagePanel = new Tmy_Panel(page, 0, 0, 10, 10);
  pagePanel->SetAlign(kDockFill);
  pagePanel->SetFrameWidth(2);
  pagePanel->SetFrameKind(11);
  leftColumn_ = new Tmy_Panel(pagePanel, 0, 0, 290, 10);
  leftColumn_->SetAlign(kDockLeft);

  const int gap = GapWidth(this);
  // The channel row: its label, then the list of tunable channels with previous and next.
  channelRow_ = new Tmy_Panel(leftColumn_, 0, 0, 290, ButtonHeight(this) + 6);
  channelRow_->SetAlign(kDockTop);
  Tmy_Label* title = CreateAppLabel(channelRow_, "Channel", 3, 6);
  const int side = title->GetHeight() + 6;
  auto* row = new Tmy_Panel(channelRow_, title->GetRight() + gap, 3, 290 - 4 - title->GetRight() - gap, side);
  row->SetFrameWidth(0);
  CreateAppButton(&NextChannelBtn, row, "", row->GetWidth() - side, 0, side);
  NextChannelBtn->SetSymbol(4);
  CreateAppButton(&PrevChannelBtn, row, "", NextChannelBtn->GetLeft() - side, 0, side);
  PrevChannelBtn->SetSymbol(3);
  for (Tmy_Btn2* b : {PrevChannelBtn, NextChannelBtn}) {
    b->SetSize(side, side);
    b->OnClick.Bind<Win, &Win::OnPrevNextClick>(this);
  }
  CreateAppComboBox(&ChannelList, row, 0, 0, 100);
  Tmy_Btn2* drop = ChannelList->GetDropButton();
  ChannelList->SetSize(PrevChannelBtn->GetLeft() - (drop ? drop->GetWidth() : 0), side);
  channelFont_ = MakeFont(-int(ChannelList->GetHeight() / 1.2), "Arial", true, false, false, false, 0,
                          DEFAULT_CHARSET, 0);
  ChannelList->SetFont(channelFont_);
  ChannelList->OnChange.Bind<Win, &Win::OnChannelSelect>(this);
  channelRow_->SetSize(290, row->GetBottom() + 3);

  auto* meterBlock = new Tmy_Panel(leftColumn_, 0, 0, 290, 120);
  meterBlock->SetAlign(kDockFill);
  auto* bar = new Tmy_Panel(meterBlock, 0, 0, 290, ButtonHeight(this) + 2);
  bar->SetAlign(kDockBottom);
  const int w = 290 / 6;
  char micro[8];
  std::snprintf(micro, sizeof micro, "%cV", char(181));
  CreateAppToggleButton(&UnitDbmBtn, bar, "dBm", 0, 2, w, kGroupUnit);
  CreateAppToggleButton(&UnitSBtn, bar, "S", w, 2, w, kGroupUnit);
  CreateAppToggleButton(&UnitUvBtn, bar, micro, 2 * w, 2, w, kGroupUnit);
  for (Tmy_Btn2* b : {UnitDbmBtn, UnitSBtn, UnitUvBtn}) b->SetAllowAllUp(0);
  CreateAppToggleButton(&PeakBtn, bar, "Peak", 3 * w, 2, w, kGroupDetector);
  CreateAppToggleButton(&RmsBtn, bar, "RMS", 4 * w, 2, w, kGroupDetector);
  for (Tmy_Btn2* b : {PeakBtn, RmsBtn}) {
    b->SetAllowAllUp(0);
    b->OnClick.Bind<Win, &Win::OnDetectorClick>(this);
  }
  UnitUvBtn->SetLinkedControl(PeakBtn);
  CreateAppToggleButton(&AvgBtn, bar, "AVG", 5 * w, 2, w, kGroupAvg);
  UnitDbmBtn->SetDown(1, 0);
  for (Tmy_Btn2* b : {UnitDbmBtn, UnitSBtn, UnitUvBtn, AvgBtn}) b->OnClick.Bind<Win, &Win::OnUnitClick>(this);
  SMeter = new Tmy_SMeter(meterBlock, 0, 0, 100, 100, -140, 0);
  SMeter->SetAlign(kDockFill);
  ApplyScheme(SMeter, kSMeterScheme);
  SMeter->SetTextColour(0xFFAAAA);
  SMeter->SetFontHeight(-11);
  SMeter->SetCaption("Peak");
  SMeter->SetScaleFactor(1.0f);
  SMeter->SetMark(-140.0f);
  SMeter->SetValue(SMeterValue);

  auto* right = new Tmy_Panel(pagePanel, 0, 0, 10, 10);
  right->SetAlign(kDockFill);
  right->SetFrameWidth(0);
  // The strip under the spectrum: the recording group lies over its left part, the volume box
  // (the volume edit with Mute, the slider below them) takes its right end.
  auto* strip = new Tmy_Panel(right, 0, 0, 400, 10);
  strip->SetAlign(kDockBottom);
  strip->SetFrameWidth(0);
  Tmy_Panel* box = nullptr;
  int boxHeader = 0;
  CreateGroupPanel(&box, &boxHeader, strip, "", 0, 0, 200);
  const int frame = box->GetFrameWidth() + 2;
  Tmy_Label* volume = CreateAppLabel(box, "Volume", frame + 2, frame + 3);
  CreateAppIntEdit(&VolumeEdit, box, volume->GetRight() + gap, frame, 25, 0, 0, kVolumeMax);
  VolumeEdit->OnValueChange.Bind<Win, &Win::OnVolumeEdit>(this);
  TmyControl* spin = VolumeEdit->GetSpin();
  const int editRight = spin ? spin->GetRight() : VolumeEdit->GetRight();
  CreateAppToggleButton(&MuteBtn, box, "Mute", editRight + gap, frame, 55, kGroupMute);
  MuteBtn->OnClick.Bind<Win, &Win::OnMuteClick>(this);
  const int barTop = (MuteBtn->GetBottom() > VolumeEdit->GetBottom() ? MuteBtn->GetBottom() : VolumeEdit->GetBottom()) + gap;
  VolumeBar = new Tmy_ScrollBar(box, false, volume->GetLeft(), barTop, MuteBtn->GetRight() - volume->GetLeft(), 18, 0);
  StyleAppScrollBar(VolumeBar, MuteBtn->GetRight() - volume->GetLeft(), true);
  VolumeBar->SetSize(VolumeBar->GetWidth(), 18);
  SetScrollBarQuiet(VolumeBar, 0, kVolumeMax + 3, 3, 0);
  VolumeBar->OnChange.Bind<Win, &Win::OnVolumeScroll>(this);
  box->SetSize(MuteBtn->GetRight() + frame, VolumeBar->GetBottom() + frame);
  strip->SetSize(strip->GetWidth(), std::max(box->GetHeight() + 2, recordingGroup_ ? recordingGroup_->GetHeight() + 2 : 0));
  box->SetPosition(strip->GetWidth() - box->GetWidth() - 2, 1);
  box->SetAnchors(0x42);
  int noticeHeader = 0;
  CreateGroupPanel(&noticeBox_, &noticeHeader, right, "", 25, 18, 65);
  noticeLabel_ = new Tmy_Label("", noticeBox_, 2, 2, 61, GetTextHeight() + 4);
  noticeLabel_->SetAlignment(0x44);
  noticeBox_->SetSize(65, noticeLabel_->GetBottom() + 2);
  noticeBox_->SetVisible(0);
  AudioScope = new TmyScopeZoomed(right, 10, 10, 10, 10, 1);
  StyleScope(AudioScope, -100.0);
  AudioScope->OnResize.Bind<Win, &Win::OnAudioScopeResize>(this);
  AudioScope->OnPointerValue.Bind<Win, &Win::OnAudioScopePick>(this);
}

void Win::SetStatus(const char* text, COLORREF textColour, int symbol, int symbolSize,
                    COLORREF symbolColour) {
  noticeLabel_->SetCaption(text, 0);
  noticeLabel_->SetTextColour(textColour);
  statusSymbol_ = symbol;
  if (Tmy_Btn2* header = Tabs->GetHeaderButton(0)) {
    header->SetSymbolSize(symbolSize);
    header->SetSymbolColour(symbolColour);
  }
  SetWindowTimer(kStatusTimer, 300);
}

void Win::StopStatusBlink() {
  blinkState_ = false;
  UpdateStatusBlink();
  KillWindowTimer(kStatusTimer);
}

void Win::UpdateStatusBlink() {
  noticeBox_->SetVisible(blinkState_);
  if (Tmy_Btn2* header = Tabs->GetHeaderButton(0)) header->SetSymbol(blinkState_ && manager_ ? statusSymbol_ : 0);
  // The notice floats over the spectrum: the spectrum repaints where it was.
  AudioScope->Invalidate();
}

// Previous and next step through the channel list, wrapping at both ends; the list's selection
// change tunes.
void Win::OnPrevNextClick(TmyControl* sender) {
  const int n = ChannelList->GetItemCount();
  if (n <= 0) return;
  int i = ChannelList->GetItemIndex() + (sender == PrevChannelBtn ? -1 : 1);
  if (i < 0) i = n - 1;
  if (i > n - 1) i = 0;
  ChannelList->SetItemIndex(i);
}

void Win::OnChannelSelect(TmyControl*) {
  const int index = ChannelList->GetItemIndex();
  if (index < 0 || size_t(index) >= TunableChannels.size()) {
    MarkTunedChannel(-1);
    return;
  }
  if (manager_) manager_->SetTunedChannel(TunableChannels[size_t(index)]);
}

// The tunable channels (the active rows) as the channel list; the first is tuned.
void Win::FillChannelList() {
  const ChannelFrequencyList* list = manager_ ? manager_->GetChannelFrequencies() : nullptr;
  if (list) ActivityView->SetChannelTable(reinterpret_cast<const int32_t*>(list->items), list->count);
  auto saved = ChannelList->OnChange;
  ChannelList->OnChange.Clear();
  if (TmyFloatingSelection* drop = ChannelList->GetDropDown()) drop->SetVisible(0);
  ChannelList->Clear();
  for (uint32_t channel : TunableChannels) {
    TmyString text;
    const uint32_t hertz = list && channel >= 1 && channel <= list->count ? list->items[channel - 1] : 0;
    ChannelList->AddItem(FormatChannelText(text, channel, hertz, false));
  }
  ChannelList->SetItemIndex(0);
  ChannelList->OnChange = saved;
  OnChannelSelect(nullptr);
}

void Win::OnUnitClick(TmyControl*) {
  const int unit = UnitSBtn->IsDown() ? 1 : UnitUvBtn->IsDown() ? 2 : 0;
  // dBm and S always read the RMS level; microvolts read the stored detector.
  const int rms = unit == 2 ? (settings_->GetSMeterMuVRms() ? 1 : 0) : 1;
  settings_->SetSMeterUnit(unit);
  SMeter->ShowScales(unit == 0, unit == 1, unit == 2);
  SMeter->ShowReadouts(rms, rms, 1);
  PeakBtn->SetDown(!rms, 0);
  RmsBtn->SetDown(rms, 0);
  settings_->SetSMeterAvgOn(AvgBtn->IsDown());
  if (RmsBtn && PeakBtn) RmsBtn->Enable(PeakBtn->IsEnabled());
}

void Win::OnDetectorClick(TmyControl*) {
  if (UnitUvBtn->IsDown()) settings_->SetSMeterMuVRms(RmsBtn->IsDown());
  OnUnitClick(nullptr);
}

void Win::OnVolumeEdit(TmyControl*) {
  settings_->SetVolume(uint8_t(VolumeEdit->GetValue()));
  ApplyVolume();
}

void Win::OnVolumeScroll(TmyControl*) {
  settings_->SetVolume(uint8_t(VolumeBar->GetPosition()));
  ApplyVolume();
}

void Win::OnMuteClick(TmyControl*) {
  settings_->SetMuteOn(MuteBtn->IsDown());
  ApplyVolume();
}

// Both volume controls show the stored volume; the output gets it unless muted.
void Win::ApplyVolume() {
  const int volume = settings_->GetVolume() > kVolumeMax ? kVolumeMax : settings_->GetVolume();
  SetIntEditValueQuietly(VolumeEdit, volume);
  auto saved = VolumeBar->OnChange;
  VolumeBar->OnChange.Clear();
  VolumeBar->SetPosition(volume);
  VolumeBar->OnChange = saved;
  if (manager_) manager_->UpdateOutputVolume();
}
