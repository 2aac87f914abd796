// The channel-activity panel with its markers, the tabs panel and the Monitor page.
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/app_helpers.h"
#include "framework/myDraw.h"
#include "framework/myLabel.h"
#include "scopes/myLed.h"
#include "scopes/myScope.h"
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

// ---- activity panel ---------------------------------------------------------------------------

void Win::CreateActivityPanel() {
  activityPanel_ = new Tmy_Panel(this, 0, 0, 10, 10);
  activityPanel_->SetAlign(kDockFill);
  activityPanel_->SetFrameWidth(0);
  ActivityView = CreateScope(activityPanel_, -150, 2);
  ActivityView->SetXRange(0, kActivityCount - 1);
  // Trace 0, the active channels, is drawn over trace 1, every channel.
  ActivityView->SetTraceColour(0, 0xFFCCCC);
  ActivityView->SetTraceColour(1, 0xAA5555);
  ActivityView->SetUnit("");
  ActivityView->OnMouseDown.Bind<Win, &Win::OnActivityMouseDown>(this);
  ActivityView->OnRButtonUp.Bind<Win, &Win::OnActivityRButtonUp>(this);
  SpectrumScope = CreateScope(activityPanel_, -140, 1);
  SpectrumScope->SetXRange(100000000, 200000000);
  SpectrumScope->SetVisible(0);
}

// A window too low for the activity panel's minimum takes the height from the tabs panel.
void Win::FitTabsPanel() {
  if (!activityPanel_ || activityPanel_->GetHeight() >= kMinActivityHeight) return;
  const int height = GetClientHeight() - GetFrameWidth() - tabsPanel_->GetTop() - kMinActivityHeight -
                     splitter_->GetHeight() - separator_->GetHeight() - receiverPanel_->GetHeight();
  if (height > 0) tabsPanel_->SetSize(activityPanel_->GetWidth(), height);
}

uint32_t Win::ActivityChannelAt(int x) {
  const int left = ActivityView->GetPlotLeft();
  const int width = int(ActivityView->GetPlotWidth());
  if (width < 2 || x < left || x >= left + width) return 0;
  const int64_t channel = (int64_t(x - left) * (kActivityCount - 1) + (width - 1) / 2) / (width - 1);
  return channel >= 1 && channel <= int64_t(kActivityCount - 2) ? uint32_t(channel) : 0;
}

void Win::OnActivityMouseDown(TmyControl*, uint32_t keys, int x, int) {
  if (!(keys & MK_LBUTTON) || !manager_) return;
  const uint32_t channel = ActivityChannelAt(x);
  for (uint32_t c : TunableChannels)
    if (c == channel) manager_->SetTunedChannel(channel);
}

// The marker menu: place a marker at the channel under the pointer (re-editing the one there),
// remove the nearest marker, or clear them all.
void Win::OnActivityRButtonUp(TmyControl*, uint32_t, int x, int) {
  const uint32_t channel = ActivityChannelAt(x);
  if (!channel || markerDialog_) return;
  int freeSlot = -1, nearest = -1;
  int64_t nearestDistance = 0;
  for (uint32_t i = 0; i < TmyScope::kMarkerCount; ++i) {
    const TmyScopeMarker* m = ActivityView->GetMarker(i);
    if (!m->enabled) {
      if (freeSlot < 0) freeSlot = int(i);
      continue;
    }
    const int64_t d = m->x > int64_t(channel) ? m->x - int64_t(channel) : int64_t(channel) - m->x;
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

// ---- tabs panel and Monitor page --------------------------------------------------------------

void Win::CreateTabsPanel() {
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
  StreamingLamp = new Led("RTP streaming", tabsPanel_, 0, 0, 85, Tabs->GetHeaderHeight());
  ApplyScheme(StreamingLamp, kLampScheme);
  StreamingLamp->SetPosition(tabsPanel_->GetWidth() - 85 - 2 * GetFrameWidth(), 0);
  StreamingLamp->SetAnchors(0x12);
}

void Win::OnTabChange(TmyControl*) {
  // The recording group belongs to the Monitor page (the first).
  if (recordingGroup_) recordingGroup_->SetVisible(Tabs->GetSelected() == 0);
}

void Win::CreateMonitorPage() {
  Tmy_Tab* page = Tabs->AddPage("Monitor", -1);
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
  channelRow_ = new Tmy_Panel(leftColumn_, 0, 0, 290, ButtonHeight(this) + 6);
  channelRow_->SetAlign(kDockTop);
  Tmy_Label* title = CreateAppLabel(channelRow_, "Channel", 3, 6);
  const int side = ButtonHeight(this);
  CreateAppButton(&NextChannelBtn, channelRow_, "", 290 - side - 4, 3, side);
  NextChannelBtn->SetSymbol(4);
  CreateAppButton(&PrevChannelBtn, channelRow_, "", NextChannelBtn->GetLeft() - side - gap, 3, side);
  PrevChannelBtn->SetSymbol(3);
  PrevChannelBtn->OnClick.Bind<Win, &Win::OnPrevNextClick>(this);
  NextChannelBtn->OnClick.Bind<Win, &Win::OnPrevNextClick>(this);
  ChannelLabel = new Tmy_Label("-", channelRow_, title->GetRight() + 3 * gap, 3,
                               PrevChannelBtn->GetLeft() - title->GetRight() - 4 * gap, side);
  channelFont_ = MakeFont(-int(side / 1.2), "Arial", true, false, false, false, 0, DEFAULT_CHARSET, 0);
  ChannelLabel->SetFont(channelFont_);
  ChannelLabel->SetAlignment(0x41);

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
  SMeter->SetFontHeight(-11);
  SMeter->SetCaption("Peak");
  SMeter->SetScaleFactor(1.0f);
  SMeter->SetMark(-140.0f);
  SMeter->SetValue(SMeterValue);

  auto* right = new Tmy_Panel(pagePanel, 0, 0, 10, 10);
  right->SetAlign(kDockFill);
  right->SetFrameWidth(0);
  // The strip under the spectrum: the recording group lies over its left part, the volume
  // controls take its right end.
  const int stripHeight = std::max(ButtonHeight(this) + 6, recordingGroup_ ? recordingGroup_->GetHeight() + 2 : 0);
  auto* strip = new Tmy_Panel(right, 0, 0, 400, stripHeight);
  strip->SetAlign(kDockBottom);
  constexpr int kVolumeBoxWidth = 140;
  auto* volumeBox = new Tmy_Panel(strip, strip->GetClientWidth() - kVolumeBoxWidth, 0, kVolumeBoxWidth, stripHeight);
  volumeBox->SetAnchors(0x12);
  VolumeLabel = CreateAppLabel(volumeBox, "Volume 0", 4, 6);
  VolumeLabel->SetSize(60, VolumeLabel->GetHeight());
  CreateAppToggleButton(&MuteBtn, volumeBox, "Mute", VolumeLabel->GetRight() + gap, 2, 55, kGroupMute);
  VolumeBar = new Tmy_ScrollBar(volumeBox, false, 4, MuteBtn->GetBottom() + 4, MuteBtn->GetRight() - 4, 15, 0);
  VolumeBar->SetRange(0, kVolumeMax, 1, 0, 0, kVolumeMax);
  VolumeBar->OnChange.Bind<Win, &Win::OnVolumeScroll>(this);
  MuteBtn->OnClick.Bind<Win, &Win::OnMuteClick>(this);
  int noticeHeader = 0;
  CreateGroupPanel(&noticeBox_, &noticeHeader, right, "", 25, 18, 65);
  noticeLabel_ = new Tmy_Label("", noticeBox_, 2, 2, 61, GetTextHeight() + 4);
  noticeLabel_->SetAlignment(0x44);
  noticeBox_->SetSize(65, noticeLabel_->GetBottom() + 2);
  noticeBox_->SetVisible(0);
  AudioScope = CreateScope(right, -100, 1);
  AudioScope->OnResize.Bind<Win, &Win::OnAudioScopeResize>(this);
}

void Win::OnAudioScopeResize(TmyControl*) {
  DrawAudioSpectrum();
  PlaceRecordingGroup();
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

void Win::OnPrevNextClick(TmyControl* sender) {
  const size_t n = TunableChannels.size();
  if (!n || !manager_) return;
  size_t i = 0;
  while (i < n && TunableChannels[i] != tunedChannel_) ++i;
  if (i == n) i = 0;
  if (sender == PrevChannelBtn)
    i = i == 0 ? n - 1 : i - 1;
  else
    i = i + 1 >= n ? 0 : i + 1;
  manager_->SetTunedChannel(TunableChannels[i]);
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

void Win::OnVolumeScroll(TmyControl*) {
  settings_->SetVolume(uint8_t(VolumeBar->GetPosition()));
  ApplyVolume();
}

void Win::OnMuteClick(TmyControl*) {
  settings_->SetMuteOn(MuteBtn->IsDown());
  ApplyVolume();
}

void Win::ApplyVolume() {
  const int volume = settings_->GetVolume() > kVolumeMax ? kVolumeMax : settings_->GetVolume();
  auto saved = VolumeBar->OnChange;
  VolumeBar->OnChange.Clear();
  VolumeBar->SetPosition(volume);
  VolumeBar->OnChange = saved;
  char text[32];
  std::snprintf(text, sizeof text, "Volume %d", volume);
  VolumeLabel->SetCaption(text, 0);
  if (manager_) manager_->UpdateOutputVolume();
}
