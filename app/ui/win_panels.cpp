// The main window's panels: receiver panel, channel activity, the Monitor page and the RTP
// streaming page, with their handlers.
#include <shlobj.h>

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

namespace {

constexpr int kLogoResource = 2000;
constexpr int kTabsMinHeight = 238;
constexpr int kMinActivityHeight = 100;
constexpr int kVolumeMax = 31;
constexpr int kRowHeightExtra = 4;
// Radio groups of the toggles (scoped to their parent panel).
enum : int { kGroupPower = 50, kGroupAtten = 10, kGroupPreamp = 11, kGroupUnit = 1, kGroupDetector = 2, kGroupAvg = 3,
             kGroupMute = 12, kGroupRowActive = 20, kGroupRowStream = 21, kGroupMode = 30,
             kGroupEnable = 31, kGroupPause = 20, kGroupLoop = 21, kGroupSplit = 30,
             kGroupFileFormat = 31, kGroupOptions = 22 };
constexpr int kSplitMinMb = 10;
constexpr int kSplitMaxMb = 90000;

TmyScope* CreateScope(TmyControl* parent, int yMin, uint32_t traces) {
  auto* scope = new TmyScope(parent, 10, 10, 10, 10, traces);
  scope->SetAlign(kDockFill);
  ApplyScheme(scope, kScopeScheme);
  scope->SetYRange(yMin, 0);
  scope->SetOptions(0xAA5555);
  scope->SetTraceColour(0, 0xA4F2F4);
  return scope;
}

}  // namespace

void Win::BuildPanels() {
  CreateTabsPanel();
  splitter_ = new Tmy_Splitter(this, kDockTopInside, 5);
  ApplyScheme(splitter_, kSplitterScheme);
  splitter_->SetMinSize(kTabsMinHeight);
  splitter_->SetMinRemain(kMinActivityHeight);
  CreateActivityPanel();
  CreateReceiverPanel();
  separator_ = new Tmy_Panel(this, 0, 0, 0, 2);
  ApplyScheme(separator_, kSplitterScheme);
  separator_->SetAlign(kDockBottomInside);
}

// ---- receiver panel ---------------------------------------------------------------------------

void Win::CreateReceiverPanel() {
  receiverPanel_ = new Tmy_Panel(this, 0, 0, GetClientWidth(), 30);
  receiverPanel_->SetAlign(kDockBottomInside);
  const int frame = GetFrameWidth();
  auto* row = new Tmy_Panel(receiverPanel_, 0, frame, 10, 10);
  HBITMAP bitmap = LoadBitmapA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kLogoResource));
  logo_ = new TmyLogo(row, 0, 2, bitmap, 0xFFD9D9);
  ApplyScheme(logo_, kWindowScheme);
  if (bitmap) DeleteObject(bitmap);
  CreateAppToggleButton(&PowerBtn, row, "Power", logo_->GetRight() + 12, 0, 55, kGroupPower);
  PowerBtn->OnClick.Bind<Win, &Win::OnPowerClick>(this);
  const int rowHeight = PowerBtn->GetHeight() > logo_->GetBottom() ? PowerBtn->GetHeight() : logo_->GetBottom();
  row->SetSize(PowerBtn->GetRight(), rowHeight);
  row->SetPosition(receiverPanel_->GetWidth() + frame - row->GetWidth() - 2 * frame, frame);
  row->SetAnchors(0x12);

  attenPanel_ = new Tmy_Panel(receiverPanel_, frame, row->GetTop() + PowerBtn->GetTop(), 10, 10);
  CreateAppToggleButton(&AttenBtn, attenPanel_, "Atten", 0, 0, 55, kGroupAtten);
  AttenBtn->OnClick.Bind<Win, &Win::OnAttenClick>(this);
  AttenList = new Tmy_ComboBox(attenPanel_, AttenBtn->GetRight(), 2, 50, GetTextHeight() + 6);
  ApplyScheme(AttenList, kEditScheme);
  if (AttenList->GetDropButton()) ApplyScheme(AttenList->GetDropButton(), kButtonScheme);
  for (int db = 3; db <= 21; db += 3) AttenList->AddItem(TmyString(IntToString(db, 0, 0)) + " dB");
  AttenList->SetItemIndex(0);
  AttenList->OnChange.Bind<Win, &Win::OnAttenClick>(this);
  AttenBtn->SetLinkedControl(AttenList);
  const int listRight = AttenList->GetRight() + (AttenList->GetDropButton() ? AttenList->GetDropButton()->GetWidth() : 0);
  CreateAppToggleButton(&PreampBtn, attenPanel_, "Preamp", listRight + GapWidth(this), 0, 55, kGroupPreamp);
  PreampBtn->OnClick.Bind<Win, &Win::OnPreampClick>(this);
  attenPanel_->SetSize(PreampBtn->GetRight(), PreampBtn->GetHeight());
  receiverPanel_->SetSize(receiverPanel_->GetWidth(), rowHeight + 2 * frame);
  CreateRecordingPanel();
}

// ---- recording and playback -------------------------------------------------------------------

void Win::CreateRecordingPanel() {
  const int gap = GapWidth(this);
  const int h = ButtonHeight(this);
  recordingPanel_ = new Tmy_Panel(receiverPanel_, attenPanel_->GetRight() + 4 * gap,
                                  attenPanel_->GetTop(), 10, 10);
  Tmy_Label* title = CreateAppLabel(recordingPanel_, "File", 0, 3);
  FileNameEdit = new Tmy_Edit(recordingPanel_, title->GetRight() + gap, 0, 110, EditHeight(this), 0x41);
  ApplyScheme(FileNameEdit, kEditScheme);
  FileNameEdit->SetState(kStateKeyPreview, 1);
  FileNameEdit->SetMaxLength(MAX_PATH - 1);
  CreateAppButton(&RecordBtn, recordingPanel_, "Record", FileNameEdit->GetRight() + gap, 0, 40);
  CreateAppButton(&StopBtn, recordingPanel_, "Stop", RecordBtn->GetRight() + gap, 0, 40);
  CreateAppButton(&PlayBtn, recordingPanel_, "Play", StopBtn->GetRight() + gap, 0, 40);
  RecordBtn->SetSymbol(0);
  RecordBtn->OnClick.Bind<Win, &Win::OnRecordClick>(this);
  StopBtn->OnClick.Bind<Win, &Win::OnStopClick>(this);
  PlayBtn->OnClick.Bind<Win, &Win::OnPlayClick>(this);
  CreateAppToggleButton(&PauseBtn, recordingPanel_, "Pause", PlayBtn->GetRight() + gap, 0, 40, kGroupPause);
  CreateAppToggleButton(&LoopBtn, recordingPanel_, "Loop", PauseBtn->GetRight() + gap, 0, 40, kGroupLoop);
  PauseBtn->OnClick.Bind<Win, &Win::OnPauseClick>(this);
  CreateAppToggleButton(&OptionsBtn, recordingPanel_, "Options", LoopBtn->GetRight() + gap, 0, 52, kGroupOptions);
  OptionsBtn->OnClick.Bind<Win, &Win::OnOptionsClick>(this);
  LoopBtn->OnClick.Bind<Win, &Win::OnLoopClick>(this);
  // Second row: the state read-out and the prebuffer with its fill.
  const int row2 = (h > EditHeight(this) ? h : EditHeight(this)) + 3;
  FileStateLabel = new Tmy_Label("", recordingPanel_, FileNameEdit->GetLeft(), row2, 110, h);
  FileStateLabel->SetAlignment(0x41);
  Tmy_Label* prebuffer = CreateAppLabel(recordingPanel_, "Prebuffer", RecordBtn->GetLeft(), row2 + 3);
  PrebufferEdit = new Tmy_FloatEdit(recordingPanel_, prebuffer->GetRight() + gap, row2, 45, EditHeight(this), 1,
                                    0, 0, 100);
  ApplyScheme(PrebufferEdit, kEditScheme);
  PrebufferEdit->SetUnit("s");
  PrebufferEdit->OnValueChange.Bind<Win, &Win::OnPrebufferChange>(this);
  PreRecordLabel = new Tmy_Label("", recordingPanel_, PrebufferEdit->GetRight() + 3 * gap, row2, 110, h);
  PreRecordLabel->SetAlignment(0x41);
  recordingPanel_->SetSize(OptionsBtn->GetRight(), row2 + (h > EditHeight(this) ? h : EditHeight(this)));

  // The options row across the whole receiver panel, below the rows above.
  const int frame = GetFrameWidth();
  receiverCollapsedHeight_ = receiverPanel_->GetHeight();
  optionsPanel_ = new Tmy_Panel(receiverPanel_, frame, receiverCollapsedHeight_, receiverPanel_->GetWidth() - 2 * frame,
                                EditHeight(this) + 2 * frame);
  optionsPanel_->SetAnchors(0x5);
  Tmy_Label* ifExists = CreateAppLabel(optionsPanel_, "If file exists", 3, 3);
  IfExistsList = new Tmy_ComboBox(optionsPanel_, ifExists->GetRight() + gap, 0, 110, GetTextHeight() + 6);
  ApplyScheme(IfExistsList, kEditScheme);
  if (IfExistsList->GetDropButton()) ApplyScheme(IfExistsList->GetDropButton(), kButtonScheme);
  for (const IfExistsItem& item : kIfExistsItems) IfExistsList->AddItem(item.text);
  IfExistsList->SetItemIndex(IfExistsIndex(settings_->GetRecFileOpenModes()));
  IfExistsList->OnChange.Bind<Win, &Win::OnIfFileExistsChange>(this);
  const int comboRight =
      IfExistsList->GetRight() + (IfExistsList->GetDropButton() ? IfExistsList->GetDropButton()->GetWidth() : 0);
  CreateAppToggleButton(&SplitBtn, optionsPanel_, "Split", comboRight + 3 * gap, 0, 40, kGroupSplit);
  SplitBtn->OnClick.Bind<Win, &Win::OnSplitClick>(this);
  SplitSizeEdit = new Tmy_IntEdit(optionsPanel_, SplitBtn->GetRight() + gap, 0, 80, EditHeight(this), 0,
                                  settings_->GetRecFileMaxSize(), kSplitMinMb, kSplitMaxMb, 1, 3);
  ApplyScheme(SplitSizeEdit, kEditScheme);
  SplitSizeEdit->SetUnit("MB");
  SplitSizeEdit->OnValueChange.Bind<Win, &Win::OnSplitClick>(this);
  Tmy_Label* format = CreateAppLabel(optionsPanel_, "File format", SplitSizeEdit->GetRight() + 20 + 4 * gap, 3);
  const FileTypeRecord* types;
  const uint32_t typeCount = GetFileTypes(&types);
  int x = format->GetRight() + gap;
  for (uint32_t i = 0; i < typeCount; ++i) {
    // "WAV files" shows as "WAV".
    TmyString caption = types[i].description;
    caption.DeleteRight(6);
    Tmy_Btn2* button;
    CreateAppToggleButton(&button, optionsPanel_, caption, x, 0, 40, kGroupFileFormat);
    button->SetAllowAllUp(0);
    button->OnClick.Bind<Win, &Win::OnFileFormatClick>(this);
    FileFormatBtns.push_back(button);
    x = button->GetRight();
  }
  CreateAppCheckBox(&InsertChannelCheck, optionsPanel_, "Insert channel to file name", x + 4 * gap, 3, 150);
  InsertChannelCheck->OnChange.Bind<Win, &Win::OnInsertChannelCheck>(this);
  CreateAppCheckBox(&InsertDateTimeCheck, optionsPanel_, "Insert date and time to file name",
                    InsertChannelCheck->GetRight() + 4 * gap, 3, 180);
  InsertDateTimeCheck->OnChange.Bind<Win, &Win::OnInsertDateTimeCheck>(this);
  optionsPanel_->SetVisible(0);
}

TmyString Win::RecordingPath(const TmyString& name) {
  TmyString path = name;
  if (!std::strpbrk(path.CStr(), "\\/:")) {
    const TmyString folder = ShellFolderPath(CSIDL_PERSONAL) + "\\Ostrevan\\VORLIK";
    CreateDirectoryPath(folder);
    path = folder + "\\" + path;
  }
  if (path.FileExt().Length() == 0) path = path + ".wav";
  return path;
}

namespace {
std::wstring Wide(const TmyString& text) {
  wchar_t wide[MAX_PATH] = {};
  MultiByteToWideChar(CP_ACP, 0, text.CStr(), -1, wide, MAX_PATH - 1);
  return wide;
}
}  // namespace

void Win::OnRecordClick(TmyControl*) {
  if (!manager_) return;
  TmyString name = FileNameEdit->GetText().Trim();
  if (name.Length() == 0) {
    ShowError("Enter a file name to record to.", "");
    return;
  }
  // The chosen file type decides the extension, as it decides the writer's format.
  const FileTypeRecord* types;
  const uint32_t count = GetFileTypes(&types);
  const int type = settings_->GetFileFilterIx();
  if (type >= 1 && uint32_t(type) <= count) name = SetFileExtension(name, types[type - 1].extensions, types, count);
  const TmyString path = RecordingPath(name);
  settings_->SetFilePath(path);
  if (!manager_->StartRecording(Wide(path).c_str()))
    ShowError("The recording could not be started.", path);
  UpdateControlStates();
}

void Win::OnStopClick(TmyControl*) {
  if (manager_ && manager_->GetFileHandler()) manager_->GetFileHandler()->Stop(TRUE);
  UpdateControlStates();
}

void Win::OnPlayClick(TmyControl*) {
  if (!manager_ || !manager_->GetFileHandler()) return;
  std::wstring path = manager_->GetFileHandler()->GetRecordedPath();
  if (path.empty()) path = Wide(RecordingPath(FileNameEdit->GetText()));
  if (!manager_->OpenPlaybackFile(path.c_str()) || !manager_->StartPlayback(0))
    ShowError("The file cannot be played.", "");
  UpdateControlStates();
}

void Win::OnPauseClick(TmyControl*) {
  FileHandler* files = manager_ ? manager_->GetFileHandler() : nullptr;
  if (files) {
    if (PauseBtn->IsDown())
      files->Pause();
    else
      files->Resume();
  }
  UpdateControlStates();
}

void Win::OnLoopClick(TmyControl*) {
  FileHandler* files = manager_ ? manager_->GetFileHandler() : nullptr;
  const bool down = LoopBtn->IsDown() != 0;
  // The setting follows only a loop the player took.
  if (files && files->SetLoop(down)) settings_->SetLoopOn(down);
}

void Win::OnIfFileExistsChange(TmyControl*) {
  if (showingSettings_) return;
  settings_->SetRecFileOpenModes(WithIfExists(settings_->GetRecFileOpenModes(), IfExistsList->GetItemIndex()));
}

void Win::OnSplitClick(TmyControl*) {
  if (!showingSettings_) ApplySplit();
}

void Win::ApplySplit() {
  uint32_t modes = settings_->GetRecFileOpenModes();
  SetOrClearBits(&modes, kModeSplit, SplitBtn->IsDown() != 0);
  settings_->SetRecFileOpenModes(modes);
  FileHandler* files = manager_ ? manager_->GetFileHandler() : nullptr;
  const uint32_t megabytes = uint32_t(SplitSizeEdit->GetValue());
  if (files && files->SetSplitSize(megabytes)) settings_->SetRecFileMaxSize(int(megabytes));
  UpdateControlStates();
}

void Win::OnOptionsClick(TmyControl*) {
  const bool down = OptionsBtn->IsDown() != 0;
  optionsPanel_->SetVisible(down);
  receiverPanel_->SetSize(receiverPanel_->GetWidth(),
                          receiverCollapsedHeight_ + (down ? optionsPanel_->GetHeight() : 0));
  Arrange();
  Invalidate();
}

void Win::OnFileFormatClick(TmyControl* sender) {
  const FileTypeRecord* types;
  const uint32_t count = GetFileTypes(&types);
  uint32_t index = 0;
  while (index < FileFormatBtns.size() && FileFormatBtns[index] != sender) ++index;
  if (index >= count) return;
  settings_->SetRecFileOpenModes(WithFileType(settings_->GetRecFileOpenModes(), index));
  settings_->SetFileFilterIx(int(index) + 1);
  const TmyString name = FileNameEdit->GetText().Trim();
  if (name.Length() > 0) FileNameEdit->SetText(SetFileExtension(name, types[index].extensions, types, count));
}

void Win::OnInsertChannelCheck(TmyControl*) {
  if (!showingSettings_) settings_->SetRecFileInsertChnlOn(InsertChannelCheck->IsChecked() != 0);
}

void Win::OnInsertDateTimeCheck(TmyControl*) {
  if (showingSettings_) return;
  uint32_t modes = settings_->GetRecFileOpenModes();
  SetOrClearBits(&modes, kModeDateTime, InsertDateTimeCheck->IsChecked() != 0);
  settings_->SetRecFileOpenModes(modes);
}

void Win::OnPrebufferChange(TmyControl*) {
  const float seconds = TenthsToSeconds(int32_t(PrebufferEdit->GetValue()));
  if (manager_ && manager_->GetFileHandler()) manager_->GetFileHandler()->SetPreRecordLength(seconds);
  settings_->SetPrebufLen(seconds);
}

void Win::ShowFileState(const char* text) { FileStateLabel->SetCaption(text, 0); }

void Win::OnPowerClick(TmyControl*) {
  if (manager_) manager_->SetPower(PowerBtn->IsDown());
  UpdateControlStates();
}

void Win::OnAttenClick(TmyControl*) {
  const int index = AttenList->GetItemIndex();
  const uint32_t db = AttenBtn->IsDown() ? uint32_t(index < 0 ? 0 : index) * 3 + 3 : 0;
  if (manager_ && manager_->SetAttenuator(db)) settings_->SetAtten(uint8_t(db));
  UpdateControlStates();
}

// A stored or confirmed attenuation: the button down when not 0, the list on its step.
void Win::ShowAttenuator(uint32_t db) {
  AttenBtn->SetDown(db != 0, 0);
  if (db < 3 || db > 21) return;
  auto saved = AttenList->OnChange;
  AttenList->OnChange.Clear();
  AttenList->SetItemIndex(int(db / 3) - 1);
  AttenList->OnChange = saved;
}

void Win::OnPreampClick(TmyControl*) {
  if (manager_ && manager_->SetPreamplifier(PreampBtn->IsDown()))
    settings_->SetPreampOn(PreampBtn->IsDown());
}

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
    dialog->OnAccept.Bind<Win, &Win::OnMarkerOk>(this);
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

void Win::OnTabChange(TmyControl*) {}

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
  auto* strip = new Tmy_Panel(right, 0, 0, 400, ButtonHeight(this) + 6);
  strip->SetAlign(kDockBottom);
  VolumeLabel = CreateAppLabel(strip, "Volume 0", 4, 6);
  VolumeLabel->SetSize(70, VolumeLabel->GetHeight());
  VolumeBar = new Tmy_ScrollBar(strip, false, VolumeLabel->GetRight() + gap, 4, 160, 15, 0);
  VolumeBar->SetRange(0, kVolumeMax, 1, 0, 0, kVolumeMax);
  VolumeBar->OnChange.Bind<Win, &Win::OnVolumeScroll>(this);
  CreateAppToggleButton(&MuteBtn, strip, "Mute", VolumeBar->GetRight() + gap, 2, 55, kGroupMute);
  MuteBtn->OnClick.Bind<Win, &Win::OnMuteClick>(this);
  int noticeHeader = 0;
  CreateGroupPanel(&noticeBox_, &noticeHeader, right, "", 25, 18, 65);
  noticeLabel_ = new Tmy_Label("", noticeBox_, 2, 2, 61, GetTextHeight() + 4);
  noticeLabel_->SetAlignment(0x44);
  noticeBox_->SetSize(65, noticeLabel_->GetBottom() + 2);
  noticeBox_->SetVisible(0);
  AudioScope = CreateScope(right, -100, 1);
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

// ---- RTP streaming page -----------------------------------------------------------------------

void Win::CreateStreamingPage() {
  Tmy_Tab* page = Tabs->AddPage("Configuration", -1);
  Tabs->ArrangeHeader();
  auto* pagePanel = new Tmy_Panel(page, 0, 0, 10, 10);
  pagePanel->SetAlign(kDockFill);
  pagePanel->SetFrameWidth(2);
  pagePanel->SetFrameKind(11);
  auto* buttons = new Tmy_Panel(pagePanel, 0, 0, 120, 10);
  buttons->SetAlign(kDockRight);
  const int h = ButtonHeight(this) + GapWidth(this);
  CreateAppToggleButton(&ManualBtn, buttons, "Manual", 8, 4, 100, kGroupMode);
  CreateAppToggleButton(&AutoBtn, buttons, "Auto", 8, 4 + h, 100, kGroupMode);
  ManualBtn->SetAllowAllUp(0);
  AutoBtn->SetAllowAllUp(0);
  ManualBtn->SetDown(1, 0);
  ManualBtn->OnClick.Bind<Win, &Win::OnModeClick>(this);
  AutoBtn->OnClick.Bind<Win, &Win::OnModeClick>(this);
  CreateAppButton(&ApplyBtn, buttons, "Apply", 8, 4 + 2 * h, 100);
  ApplyBtn->OnClick.Bind<Win, &Win::OnApplyClick>(this);
  CreateAppToggleButton(&EnableBtn, buttons, "Enable", 8, 4 + 3 * h, 100, kGroupEnable);
  EnableBtn->OnClick.Bind<Win, &Win::OnEnableClick>(this);

  rowsBar_ = new Tmy_ScrollBar(pagePanel, true, 0, 0, 15, 10, kDockRight);
  rowsBar_->OnChange.Bind<Win, &Win::OnStreamScroll>(this);
  rowsClip_ = new Tmy_Panel(pagePanel, 0, 0, 10, 10);
  rowsClip_->SetAlign(kDockFill);
  rowsClip_->SetFrameWidth(0);
  rowsPanel_ = new Tmy_Panel(rowsClip_, 0, 0, 500, 10);
  rowsPanel_->SetFrameWidth(0);
}

void Win::LayoutStreamRows() {
  if (!StreamRows.empty() || !manager_) return;
  const ChannelFrequencyList* list = manager_->GetChannelFrequencies();
  const uint32_t count = list ? list->count : 0;
  const int rowHeight = ButtonHeight(this) + kRowHeightExtra;
  const int gap = GapWidth(this);
  for (uint32_t i = 0; i < count; ++i) {
    StreamRowView row;
    row.channel = i + 1;
    row.panel = new Tmy_Panel(rowsPanel_, 0, int(i) * rowHeight, 500, rowHeight);
    row.panel->SetFrameWidth(0);
    char text[64];
    std::snprintf(text, sizeof text, "%2u  %s", row.channel, FormatHz(list->items[i], 3, 0).CStr());
    row.label = new Tmy_Label(text, row.panel, 4, 2, 130, rowHeight - 4);
    row.label->SetAlignment(0x41);
    CreateAppToggleButton(&row.active, row.panel, "Active", 140, 2, 60, kGroupRowActive);
    row.active->SetTag(i);
    row.active->OnClick.Bind<Win, &Win::OnRowActiveClick>(this);
    CreateAppToggleButton(&row.stream, row.panel, "Stream", 200 + gap, 2, 60, kGroupRowStream);
    row.stream->SetTag(i);
    row.stream->OnClick.Bind<Win, &Win::OnRowActiveClick>(this);
    row.address = new Tmy_Edit(row.panel, 270 + 2 * gap, 2, 220, rowHeight - 4, 0x41);
    ApplyScheme(row.address, kEditScheme);
    row.address->SetMaxLength(kStreamAddressSize - 1);
    row.address->OnChange.Bind<Win, &Win::OnRowEdited>(this);
    StreamRows.push_back(row);
  }
  rowsPanel_->SetSize(500, int(count) * rowHeight);
  OnWindowResize(nullptr);
  const int64_t visible = rowsClip_->GetHeight() / rowHeight;
  rowsBar_->SetRange(0, count ? count - 1 : 0, visible, 0, 0, count > visible ? count - visible : 0);
}

void Win::OnStreamScroll(TmyControl*) {
  const int rowHeight = ButtonHeight(this) + kRowHeightExtra;
  rowsPanel_->SetPosition(0, -int(rowsBar_->GetPosition()) * rowHeight);
}

void Win::ReloadStreamRows() {
  const StreamsConfigTable* table = settings_->GetStreamsConfig();
  for (StreamRowView& row : StreamRows) {
    const uint32_t i = row.channel - 1;
    if (!table || i >= table->count) continue;
    row.active->SetDown(table->items[i].active, 0);
    row.stream->SetDown(table->items[i].streamEnabled, 0);
    auto saved = row.address->OnChange;
    row.address->OnChange.Clear();
    row.address->SetText(table->items[i].address);
    row.address->OnChange = saved;
  }
  RebuildTunableChannels();
}

void Win::RebuildTunableChannels() {
  TunableChannels.clear();
  const StreamsConfigTable* table = settings_->GetStreamsConfig();
  for (uint32_t i = 0; table && i < table->count; ++i)
    if (table->items[i].active) TunableChannels.push_back(i + 1);
}

StreamsConfigTable* Win::TableFromRows() {
  const StreamsConfigTable* stored = settings_->GetStreamsConfig();
  StreamsConfigTable* table = nullptr;
  if (!stored || !AllocListMessage(&table, stored->count)) return nullptr;
  table->count = stored->count;
  for (uint32_t i = 0; i < stored->count; ++i) table->items[i] = stored->items[i];
  for (const StreamRowView& row : StreamRows) {
    const uint32_t i = row.channel - 1;
    if (i >= table->count) continue;
    table->items[i].active = uint8_t(row.active->IsDown() ? 1 : 0);
    table->items[i].streamEnabled = uint8_t(row.stream->IsDown() ? 1 : 0);
    std::snprintf(table->items[i].address, sizeof table->items[i].address, "%s",
                  row.address->GetText().CStr());
  }
  return table;
}

void Win::OnRowActiveClick(TmyControl*) {
  RowsEdited = true;
  UpdateControlStates();
}

void Win::OnRowEdited(TmyControl*) {
  RowsEdited = true;
  UpdateControlStates();
}

// The wheel scrolls the stream rows while the Configuration page is up and the pointer is over
// them; elsewhere the window does nothing with it.
void Win::MouseWheel(uint32_t keysAndSteps, TmyControl*) {
  if (!Tabs || Tabs->GetSelected() != 1 || !rowsClip_) return;
  POINT cursor;
  GetCursorPos(&cursor);
  POINT origin = {0, 0};
  rowsClip_->ClientToScreen(&origin, 0);
  if (cursor.x < origin.x || cursor.y < origin.y || cursor.x > origin.x + rowsClip_->GetWidth() ||
      cursor.y > origin.y + rowsClip_->GetHeight())
    return;
  const int steps = int(int16_t(keysAndSteps >> 16));
  rowsBar_->SetPosition(rowsBar_->GetPosition() - 3 * steps);
}

void Win::OnApplyClick(TmyControl*) {
  if (!manager_) return;
  StreamsConfigTable* table = TableFromRows();
  if (!table) return;
  BOOL changed = FALSE;
  const uint16_t result = manager_->ApplyStreamsConfig(&changed, table);
  FreeListMessage(&table);
  if (result == kApplyRowFailed)
    ShowError("The configuration could not be applied.", "");
  else if (result == kApplyCountDiffers)
    ShowError("More channels are active than the receiver can tune.", "");
  RowsEdited = false;
  ReloadStreamRows();
  UpdateControlStates();
}

// Manual: the operator switches the rows; automatic: the activity threshold does.
void Win::OnModeClick(TmyControl*) {
  if (manager_) manager_->SetStreamsConfigManual(ManualBtn->IsDown());
  UpdateControlStates();
}

void Win::OnEnableClick(TmyControl*) {
  if (manager_) manager_->SetStreamingOn(EnableBtn->IsDown());
  UpdateControlStates();
}
