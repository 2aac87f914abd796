// The recording and playback panel: a group of transport buttons, the position read-out and
// slider (the free-disk read-out in its place while recording), the file name with its dialog,
// and the options that drop below the group while Options is down.
#include <shlobj.h>

#include <algorithm>
#include <cstring>

#include "core/app_helpers.h"
#include "foundation/myFileSystem.h"
#include "foundation/mySysInfo.h"
#include "framework/myLabel.h"
#include "framework/myLayout.h"
#include "manager/file_handler.h"
#include "scopes/myBarSlider.h"
#include "scopes/libscopes.h"
#include "scopes/myScope.h"
#include "scopes/myScopeZoomed.h"
#include "ui/app_look.h"
#include "ui/rec_controls.h"
#include "ui/rec_modes.h"
#include "ui/rec_readouts.h"
#include "ui/win.h"
#include "ui/win_panels_common.h"
#include "widgets/myButtons.h"
#include "widgets/myCheckBox.h"
#include "widgets/myEdit.h"
#include "widgets/myNumEdit.h"
#include "widgets/myPanel.h"
#include "widgets/myScrollBar.h"
#include "widgets/mySelection.h"
#include "widgets/myStringGrid.h"
#include "widgets/myTabs.h"

using namespace panels;

namespace {

// Face bitmaps of the program and the toolkit's drawn symbols.
enum : int { kPlayFace = 1000, kRecordFace = 1001, kLoopFace = 1002, kOptionsFace = 1010 };
enum : int { kStopSymbol = 8, kPauseSymbol = 12 };
constexpr int kGroupShrink = 482;  // the group is this much narrower than the window (less 2 frames)
// Two 50-pixel value columns around the 12-pixel slash column, the widths SetUpPairColumns gives
// them.
constexpr int kTimePanelWidth = 2 * 50 + 12;
// The 88-pixel caption column, the 50-pixel value column, the 12-pixel slash column and a last
// 50-pixel column.
constexpr int kDiskPanelWidth = 88 + 50 + 50 + 12;
constexpr int kCheckPanelWidth = 170;
constexpr int kExtensionOfDescription = 6;  // " files"

// Converts through the ANSI code page into a zero-filled buffer of MAX_PATH + 1 characters;
// passing MAX_PATH as the size keeps the last element as the terminator.
std::wstring Wide(const TmyString& text) {
  wchar_t wide[MAX_PATH + 1] = {};
  MultiByteToWideChar(CP_ACP, 0, text.CStr(), -1, wide, MAX_PATH);
  return wide;
}

// Puts the button in its own radio group and lets it be released, so it works as an on/off toggle.
void MakeToggle(Tmy_Btn2* button, int group) {
  button->SetGroupIndex(group);
  button->SetAllowAllUp(1);
}

// A one-row read-out grid: a panel without frame that the grid fills.
TmyStringGrid* CreateReadout(TmyControl* parent, int x, int y, int width, int height, uint32_t columns,
                             Tmy_Panel** panel) {
  *panel = new Tmy_Panel(parent, x, y, width, height);
  (*panel)->SetFrameWidth(0);
  // The grid has one row and the given number of columns; its last column fills whatever width the
  // first ones leave.
  TmyStringGrid* grid = CreateAppGrid(*panel, 1, columns);
  grid->SetFillLastColumn(1);
  return grid;
}

// Columns "value / value": the two values right-aligned in 50 pixels each around the slash.
void SetUpPairColumns(TmyStringGrid* grid) {
  // Column 0 holds the first value, column 1 the slash, and column 2 the second value, filling the
  // rest.
  grid->SetColumnWidth(0, 50);
  grid->SetColumnWidth(1, 12);
  grid->SetColumnAlignment(0, 0x42);
  grid->SetColumnAlignment(2, 0x42);
  grid->SetCell(0, 1, "/");
}

}  // namespace

// ---- building ---------------------------------------------------------------------------------

void Win::CreateRecordingPanel() {
  const int fw = GetFrameWidth();
  const int gap = GapWidth(this);
  const int th = GetTextHeight();
  int h = 0;
  // h receives the height CreateGroupPanel reports, and the first row of buttons starts below it.
  CreateGroupPanel(&recordingGroup_, &h, this, "", 0, 0, GetWidth() + 2 * fw - kGroupShrink);
  Tmy_Panel* group = recordingGroup_;

  // One row of touching squares: Play, Pause, Stop, Record, Loop.
  CreateBitmapButton(&PlayBtn, group, fw, h + fw, kPlayFace);
  // All five buttons share Play's top, and each starts at the previous one's right edge, so they
  // touch.
  const int top = PlayBtn->GetTop();
  CreateSymbolButton(&PauseBtn, group, PlayBtn->GetRight(), top, kPauseSymbol, false);
  // Pause and Loop are toggles; Play, Stop and Record are plain buttons whose down state
  // UpdateRecordingStates sets.
  MakeToggle(PauseBtn, kGroupPause);
  CreateSymbolButton(&StopBtn, group, PauseBtn->GetRight(), top, kStopSymbol, false);
  CreateBitmapButton(&RecordBtn, group, StopBtn->GetRight(), top, kRecordFace);
  RecordBtn->SetTextColour(0x0000FF);
  CreateBitmapButton(&LoopBtn, group, RecordBtn->GetRight(), top, kLoopFace);
  MakeToggle(LoopBtn, kGroupLoop);
  PlayBtn->OnClick.Bind<Win, &Win::OnPlayClick>(this);
  PauseBtn->OnClick.Bind<Win, &Win::OnPauseClick>(this);
  StopBtn->OnClick.Bind<Win, &Win::OnStopClick>(this);
  RecordBtn->OnClick.Bind<Win, &Win::OnRecordClick>(this);
  LoopBtn->OnClick.Bind<Win, &Win::OnLoopClick>(this);

  // The position "elapsed / total", or the block's date and time over it.
  PositionGrid = CreateReadout(group, LoopBtn->GetRight() + 2 * fw, top + 2, kTimePanelWidth, th, 3, &timePanel_);
  SetUpPairColumns(PositionGrid);
  // The label covers the position grid at the same size and starts hidden; ShowPosition shows one
  // or the other.
  DateTimeLabel = new Tmy_Label("-", timePanel_, 0, 0, kTimePanelWidth, th);
  DateTimeLabel->SetAlignment(0x44);
  DateTimeLabel->SetVisible(0);
  // The group's inner right edge, one frame in; the slider and the disk read-out end there.
  const int right = group->GetWidth() - fw;
  const int sliderLeft = timePanel_->GetRight() + 2 * fw;
  // The slider fills from the read-out to the inner edge, and with left and right anchors it
  // stretches as the group widens.
  CreateAppBarSlider(&SeekSlider, group, sliderLeft, timePanel_->GetTop(), right - sliderLeft, th + 1);
  SeekSlider->SetAnchors(kAnchorLeft | kAnchorRight | kAnchorTop);
  SeekSlider->OnPositionChange.Bind<Win, &Win::OnSeekSliderChange>(this);
  // In the slider's place while recording: free space and the recording time it leaves.
  DiskGrid = CreateReadout(group, right - kDiskPanelWidth, SeekSlider->GetTop(), kDiskPanelWidth,
                           SeekSlider->GetHeight(), 4, &diskPanel_);
  diskPanel_->SetAnchors(kAnchorRight | kAnchorTop);
  // Columns: caption, time left (column 1), slash, and free bytes (column 3, filling the rest);
  // kMsgDiskSpace writes columns 1 and 3.
  DiskGrid->SetColumnWidth(0, 88);
  DiskGrid->SetColumnWidth(1, 50);
  DiskGrid->SetColumnWidth(2, 12);
  DiskGrid->SetColumnAlignment(0, 0x41);
  DiskGrid->SetColumnAlignment(1, 0x42);
  DiskGrid->SetColumnAlignment(3, 0x42);
  DiskGrid->SetCell(0, 0, "Free disk space");
  DiskGrid->SetCell(0, 2, "/");
  diskPanel_->SetVisible(0);

  // The file row: "File", the name, Options under the slider's right end.
  CreateAppButton(&FileBtn, group, "File", PlayBtn->GetLeft(), PlayBtn->GetBottom(), 59);
  FileBtn->OnClick.Bind<Win, &Win::OnFileButton>(this);
  // Options is created at x 0 and then moved, because its width is known only once it exists; its
  // right edge lines up with the slider's.
  CreateBitmapButton(&OptionsBtn, group, 0, FileBtn->GetTop(), kOptionsFace);
  OptionsBtn->SetPosition(SeekSlider->GetRight() - OptionsBtn->GetWidth(), FileBtn->GetTop());
  OptionsBtn->SetAnchors(kAnchorRight | kAnchorTop);
  MakeToggle(OptionsBtn, kGroupOptions);
  OptionsBtn->OnClick.Bind<Win, &Win::OnOptionsClick>(this);
  // The edit fills the gap between File and Options and is centred on the File button: a 24-pixel
  // button with a 20-pixel edit puts the edit 2 pixels lower.
  FileNameEdit = new Tmy_Edit(group, FileBtn->GetRight(), FileBtn->GetTop() + (FileBtn->GetHeight() - EditHeight(this)) / 2,
                              OptionsBtn->GetLeft() - FileBtn->GetRight(), EditHeight(this), 0x41);
  ApplyScheme(FileNameEdit, kEditScheme);
  FileNameEdit->SetState(kStateKeyPreview, 1);
  // MAX_PATH, the same limit Wide converts.
  FileNameEdit->SetMaxLength(MAX_PATH);
  FileNameEdit->SetAnchors(kAnchorLeft | kAnchorRight | kAnchorTop);
  // Enter and loss of focus both post the typed name to be opened for playback.
  FileNameEdit->OnKeyDown.Bind<Win, &Win::OnPathEditKey>(this);
  FileNameEdit->OnFocusChange.Bind<Win, &Win::OnPathEditFocus>(this);

  // The options panel: a column of labels, one row width for the pre-record edit with its
  // read-out, the if-exists list, "Split" with its size, and the format buttons.
  optionsPanel_ = new Tmy_Panel(group, FileBtn->GetLeft(), FileBtn->GetBottom(), group->GetWidth() - 2 * fw, 10);
  optionsPanel_->SetFrameWidth(0);
  Tmy_Panel* options = optionsPanel_;
  CreateAppLabel(options, "Prebuffer", 3, 3);
  // The option controls line up with the file name edit, less one frame.
  const int rowLeft = FileNameEdit->GetLeft() - fw;
  CreateAppFloatEdit(&PrebufferEdit, options, rowLeft, 0, 45, 1, 0, 0, 100, "s");
  PrebufferEdit->OnValueChange.Bind<Win, &Win::OnPrebufferChange>(this);
  // The read-out starts past the edit's spin button when the edit has one.
  const int spinRight = PrebufferEdit->GetSpin() ? PrebufferEdit->GetSpin()->GetRight() : PrebufferEdit->GetRight();
  Tmy_Panel* prePanel = nullptr;
  PreRecordGrid = CreateReadout(options, spinRight + gap, PrebufferEdit->GetTop() + 2, 50 + 52, th, 3, &prePanel);
  SetUpPairColumns(PreRecordGrid);
  // The row width runs from rowLeft to the pre-record read-out's right end; the if-exists, split
  // and format rows all use it.
  const int rowWidth = prePanel->GetRight() - rowLeft - 1;

  Tmy_Label* ifExists = CreateAppLabel(options, "If file exists", 3, PrebufferEdit->GetBottom() + 3);
  CreateAppComboBox(&IfExistsList, options, rowLeft, ifExists->GetTop() - 3, rowWidth);
  // The combo is shrunk by its drop button, so the combo and the button together span exactly
  // rowWidth.
  if (Tmy_Btn2* drop = IfExistsList->GetDropButton())
    IfExistsList->SetSize(rowWidth - drop->GetWidth(), IfExistsList->GetHeight());
  for (const IfExistsItem& item : kIfExistsItems) IfExistsList->AddItem(item.text);
  // The selected item comes from the stored open modes through IfExistsIndex.
  IfExistsList->SetItemIndex(IfExistsIndex(settings_->GetRecFileOpenModes()));
  IfExistsList->OnChange.Bind<Win, &Win::OnIfFileExistsChange>(this);

  CreateAppToggleButton(&SplitBtn, options, "Split", rowLeft, IfExistsList->GetBottom() + 2, 55, kGroupSplit);
  // Split takes half the row. Its tag is the kModeSplit bit, the same bit ApplySplit sets or
  // clears.
  SplitBtn->SetSize(rowWidth / 2, SplitBtn->GetHeight());
  SplitBtn->SetTag(kModeSplit);
  SplitBtn->OnClick.Bind<Win, &Win::OnSplitClick>(this);
  const int spin = EditHeight(this);
  // The size edit fills the rest of the row less one spin width (EditHeight). With rowWidth 200,
  // Split takes 100 and the edit takes 100 - spin. The value is limited to 10 to 90000 MB.
  CreateAppIntEdit(&SplitSizeEdit, options, SplitBtn->GetRight(), SplitBtn->GetTop(),
                   rowLeft + rowWidth - SplitBtn->GetRight() - spin, settings_->GetRecFileMaxSize(),
                   kSplitMinMb, kSplitMaxMb);
  SplitSizeEdit->SetUnit("MB");
  // A new size goes through OnSplitClick to ApplySplit, the same path as the Split button.
  SplitSizeEdit->OnValueChange.Bind<Win, &Win::OnSplitClick>(this);

  Tmy_Label* format = CreateAppLabel(options, "File format", 3, SplitSizeEdit->GetBottom() + 3);
  const FileTypeRecord* types;
  const uint32_t typeCount = GetFileTypes(&types);
  formatPanel_ = new Tmy_Panel(options, rowLeft, format->GetTop() - 3, rowWidth, ButtonHeight(this));
  // The types share the row equally: 200 pixels over 3 types gives 66 each and a panel 198 wide.
  // With no types the loop adds nothing and the panel gets width 0.
  const int buttonWidth = typeCount ? rowWidth / int(typeCount) : rowWidth;
  for (uint32_t i = 0; i < typeCount; ++i) {
    TmyString caption = types[i].description;
    // Drops the last kExtensionOfDescription characters of the description to make the caption.
    caption.DeleteRight(kExtensionOfDescription);
    Tmy_Btn2* button;
    CreateAppToggleButton(&button, formatPanel_, caption, int(i) * buttonWidth, 0, buttonWidth, kGroupFileFormat);
    // With all-up disallowed, a format button cannot be released by clicking it again.
    button->SetAllowAllUp(0);
    // The tag holds the type's mode bits, which OnFileFormatClick sets for the pressed button and
    // clears for the others.
    button->SetTag(FileTypeTag(types[i]));
    button->OnClick.Bind<Win, &Win::OnFileFormatClick>(this);
    // Button i stands for types[i], and the stored filter index i + 1 relies on this order.
    FileFormatBtns.push_back(button);
  }
  formatPanel_->SetSize(buttonWidth * int(typeCount), formatPanel_->GetHeight());
  // The options panel ends one frame below the format row.
  options->SetSize(options->GetWidth(), formatPanel_->GetBottom() + fw);

  // The file-name options at the panel's right edge, each box right of its label; wider than
  // usual when the font's labels need it.
  auto* checks = new Tmy_Panel(options, 0, 3, kCheckPanelWidth, 10);
  checks->SetFrameWidth(0);
  struct CheckRow {
    TCheckBox** box;
    const char* text;
    int y;
  };
  // Each box's y matches a row of the left column: the top row, the if-exists row and the split
  // row.
  const CheckRow rows[] = {{&InsertChannelCheck, "Insert channel to file name", 0},
                           {&InsertDateTimeCheck, "Insert date and time to file name", IfExistsList->GetTop()},
                           {&ShowDateTimeCheck, "Show date and time if included", SplitBtn->GetTop()}};
  Tmy_Label* labels[3];
  // The width is the largest of 170 and each label plus the gap plus its box, so the widest label
  // decides.
  int checkWidth = kCheckPanelWidth;
  for (int i = 0; i < 3; ++i) {
    CreateAppCheckBox(rows[i].box, checks, "", 0, rows[i].y, 0);
    labels[i] = CreateAppLabel(checks, rows[i].text, 0, rows[i].y);
    // The fitted size can come short of the drawn text: room to spare, text from the left.
    labels[i]->SetSize(labels[i]->GetWidth() + 6, labels[i]->GetHeight());
    checkWidth = std::max(checkWidth, labels[i]->GetWidth() + gap + (*rows[i].box)->GetWidth());
  }
  checks->SetSize(checkWidth, checks->GetHeight());
  // In a second pass, once the final width is known, each box is right-aligned and its label
  // placed just left of it.
  for (int i = 0; i < 3; ++i) {
    TCheckBox* box = *rows[i].box;
    box->SetPosition(checkWidth - box->GetWidth(), rows[i].y);
    labels[i]->SetPosition(box->GetLeft() - gap - labels[i]->GetWidth(), rows[i].y);
    labels[i]->SetAlignment(0x41);
  }
  InsertChannelCheck->OnChange.Bind<Win, &Win::OnInsertChannelCheck>(this);
  InsertDateTimeCheck->OnChange.Bind<Win, &Win::OnInsertDateTimeCheck>(this);
  ShowDateTimeCheck->OnChange.Bind<Win, &Win::OnShowDateTimeCheck>(this);
  // The panel ends at the last box's bottom.
  checks->SetSize(checkWidth, ShowDateTimeCheck->GetBottom());
  // Flush with the panel's edge: one pixel further would cut the boxes' right border.
  checks->SetPosition(options->GetWidth() - checkWidth, checks->GetTop());
  checks->SetAnchors(kAnchorRight | kAnchorTop);
  optionsPanel_->SetAnchors(kAnchorLeft | kAnchorRight | kAnchorTop);

  // The collapsed group ends one frame below the File row, with the options panel below that
  // height.
  group->SetSize(group->GetWidth(), FileBtn->GetBottom() + fw);
  // PlaceRecordingGroup and OnOptionsClick both measure from this height.
  recordingCollapsedHeight_ = group->GetHeight();
  // Zero read-outs until something is played, recorded or pre-recorded.
  PositionGrid->SetCell(0, 0, FormatPosition(0));
  PositionGrid->SetCell(0, 2, FormatPosition(0));
  PreRecordGrid->SetCell(0, 0, FormatBytes(0));
  PreRecordGrid->SetCell(0, 2, FormatPercent(0));
  // With Options up, this hides the options panel and sets the group to its collapsed height.
  OnOptionsClick(nullptr);
}

// The group lies over the left part of the strip under the audio spectrum, on the Monitor page
// only; the options panel drops below it over the activity display.
void Win::PlaceRecordingGroup() {
  // Does nothing until both the group and the audio scope exist; BuildPanels calls this after the
  // tabs panel is created.
  if (!recordingGroup_ || !AudioScope) return;
  TmyControl* area = AudioScope->GetParent();
  POINT origin = {0, 0};
  // Converts the scope area's client origin to window coordinates, where the group is placed.
  area->ClientToWindow(&origin);
  const int fw = GetFrameWidth();
  const int left = origin.x + 2 * fw;
  // The same default width the group had when it was created.
  int width = GetWidth() + 2 * fw - kGroupShrink;
  // The volume box at the strip's right end keeps its room.
  if (TmyControl* volumeBox = VolumeBar ? VolumeBar->GetParent() : nullptr) {
    POINT box = {0, 0};
    volumeBox->ClientToWindow(&box);
    // The room runs from the group's left edge to the volume box, less its frame and a gap. It
    // narrows the group only when it is positive and smaller than the default width.
    const int room = int(box.x) - volumeBox->GetFrameWidth() - GapWidth(this) - left;
    if (room > 0 && room < width) width = room;
  }
  const int bottom = origin.y + area->GetClientHeight() - 1;
  // The group's bottom is set using the collapsed height, so Options grows the group downward. The
  // group keeps its current height.
  recordingGroup_->SetBounds(left, bottom - recordingCollapsedHeight_, width, recordingGroup_->GetHeight());
  Invalidate();
}

void Win::CollapseRecordingOptions() {
  // Nothing happens while Options is up, so calling this is harmless at any time.
  if (!OptionsBtn->IsDown()) return;
  OptionsBtn->SetDown(0, 0);
  OnOptionsClick(nullptr);
}

// ---- stored settings and control states -------------------------------------------------------

void Win::ApplyRecordingSettings() {
  // While this flag is set, the change handlers skip writing back to the settings, so filling the
  // controls does not rewrite what was just read.
  showingSettings_ = true;
  LoopBtn->SetDown(settings_->GetLoopOn(), 0);
  FileNameEdit->SetText(settings_->GetFilePath());
  const uint32_t modes = settings_->GetRecFileOpenModes();
  IfExistsList->SetItemIndex(IfExistsIndex(modes));
  SplitBtn->SetDown((modes & kModeSplit) != 0, 0);
  InsertChannelCheck->SetChecked(settings_->GetRecFileInsertChnlOn());
  InsertDateTimeCheck->SetChecked((modes & kModeDateTime) != 0);
  ShowDateTimeCheck->SetChecked(settings_->GetFileShowDateTimeOn());
  const int type = settings_->GetFileFilterIx();
  for (size_t i = 0; i < FileFormatBtns.size(); ++i)
    if (int(i) == type - 1) FileFormatBtns[i]->SetDown(1, 0);
  showingSettings_ = false;
  // The two edits hand their stored values to the FileHandler through their change handlers.
  PrebufferEdit->SetValue(SecondsToTenths(settings_->GetPrebufLen()));
  OnPrebufferChange(nullptr);
  SplitSizeEdit->SetValue(settings_->GetRecFileMaxSize());
  // ApplySplit also stores the split bit and refreshes the control states.
  ApplySplit();
}

void Win::UpdateRecordingStates() {
  FileHandler* files = manager_ ? manager_->GetFileHandler() : nullptr;
  // Without a FileHandler, every control keeps its current state.
  if (!files) return;
  const bool playing = files->IsPlaying() != 0, paused = files->IsPaused() != 0;
  const bool recording = files->IsRecording() != 0, busy = playing || recording;
  PlayBtn->SetDown(playing, 0);
  PlayBtn->Enable(!busy);
  PauseBtn->Enable(busy);
  PauseBtn->SetDown(paused, 0);
  StopBtn->Enable(busy);
  RecordBtn->SetDown(recording, 0);
  // Record needs at least one active channel and neither playback nor recording running.
  RecordBtn->Enable(manager_->AnyChannelActive() && !busy);
  LoopBtn->Enable(!recording);
  SeekSlider->Enable(playing);
  // The slider and the disk read-out trade places: one is visible when not recording, the other
  // while recording.
  SeekSlider->SetVisible(!recording);
  diskPanel_->SetVisible(recording);
  FileBtn->Enable(!busy);
  FileNameEdit->Enable(!busy);
  IfExistsList->Enable(!recording);
  SplitBtn->Enable(!recording);
  // The size can be edited only with Split down and no recording running.
  SplitSizeEdit->Enable(!recording && SplitBtn->IsDown());
  InsertChannelCheck->Enable(!recording);
  InsertDateTimeCheck->Enable(!recording);
  formatPanel_->Enable(!busy);
  const int type = settings_->GetFileFilterIx();
  // Only an index in 1..count presses a button; an out-of-range stored value presses none.
  if (type >= 1 && size_t(type) <= FileFormatBtns.size()) FileFormatBtns[size_t(type) - 1]->SetDown(1, 0);
}

// ---- transport --------------------------------------------------------------------------------

TmyString Win::GetDataFolder() {
  // A folder under the user's documents folder (CSIDL_PERSONAL), created if it does not exist each
  // time this is called.
  const TmyString folder = ShellFolderPath(CSIDL_PERSONAL) + "\\Ostrevan\\VORLIK";
  CreateDirectoryPath(folder);
  return folder;
}

void Win::OnRecordClick(TmyControl*) {
  if (!manager_) return;
  TmyString name = FileNameEdit->GetText().Trim();
  // An empty or all-blank name shows an error and puts focus back in the edit without starting
  // anything.
  if (name.Length() == 0) {
    ShowError("File name is not specified.", "");
    FileNameEdit->SetFocus();
    return;
  }
  // The chosen file type decides the extension, as it decides the writer's format.
  const FileTypeRecord* types;
  const uint32_t count = GetFileTypes(&types);
  const int type = settings_->GetFileFilterIx();
  // With type 2, the extension comes from types[1].extensions; an out-of-range type leaves the
  // name as typed.
  if (type >= 1 && uint32_t(type) <= count) name = SetFileExtension(name, types[type - 1].extensions, types, count);
  // A name without a folder goes into the data folder.
  if (name.FileDir().Length() == 0) name = GetDataFolder() + "\\" + name;
  // A refused file comes back as the recording-error event.
  manager_->StartRecording(Wide(name).c_str());
  UpdateControlStates();
}

void Win::OnStopClick(TmyControl*) {
  if (manager_ && manager_->GetFileHandler()) manager_->GetFileHandler()->Stop(TRUE);
  UpdateControlStates();
}

void Win::OnPlayClick(TmyControl*) {
  FileHandler* files = manager_ ? manager_->GetFileHandler() : nullptr;
  if (!files) return;
  // Playback starts from wherever the slider stands; with no file open, the stored path is logged
  // and an error is shown.
  if (files->IsFileOpen()) {
    manager_->StartPlayback(SeekSlider->GetPosition());
  } else {
    LogMessage("Unable to open the file. '%s'", settings_->GetFilePath().CStr());
    ShowError("Unable to open the file.", "");
  }
  UpdateControlStates();
}

void Win::OnPauseClick(TmyControl*) {
  FileHandler* files = manager_ ? manager_->GetFileHandler() : nullptr;
  if (files) {
    // The button's new state decides the action: down pauses and up resumes.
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

// A drag seeks once it rests: every move re-arms the one-shot timer. Until then the playback's
// positions, some of them queued before the move, must not pull the slider back: the seek
// would go there instead.
void Win::OnSeekSliderChange(TmyControl*, uint64_t) {
  // While the flag is set, ShowPosition leaves the slider alone. The 20 ms timer restarts at every
  // move and ends in SeekToSlider.
  seekPending_ = true;
  SetWindowTimer(kSeekTimer, 20);
}

void Win::SeekToSlider() {
  // The timer is killed before seeking so it does not fire again, and the flag is cleared so
  // playback positions move the slider once more.
  KillWindowTimer(kSeekTimer);
  seekPending_ = false;
  if (manager_ && manager_->GetFileHandler()) manager_->GetFileHandler()->Seek(SeekSlider->GetPosition());
}

// ---- the file name ----------------------------------------------------------------------------

// The last file is shown ready for playback once the services run.
void Win::ReopenPlaybackFile() {
  const TmyString path = settings_->GetFilePath();
  // An empty stored path opens nothing.
  if (manager_ && path.Length()) manager_->OpenPlaybackFile(Wide(path).c_str());
}

void Win::PostFileName(const TmyString& name) {
  // The heap copy is handed over in WPARAM and deleted by the kMsgOpenPlaybackFile case; if the
  // post fails, it is deleted here instead, so it is never leaked.
  auto* text = new TmyString(name);
  if (!PostToSelf(kMsgOpenPlaybackFile, WPARAM(text), 0)) delete text;
}

void Win::OnPathEditKey(TmyControl*, uint32_t key, uint32_t) {
  if (key == VK_RETURN) PostFileName(FileNameEdit->GetText());
}

void Win::OnPathEditFocus(TmyControl*, int gained) {
  if (!gained) PostFileName(FileNameEdit->GetText());
}

void Win::OnFileButton(TmyControl*) {
  // The statics fill the type table only on the first call; the filter text is built in a static
  // 512-byte buffer.
  static const FileTypeRecord* types = nullptr;
  static uint32_t count = GetFileTypes(&types);
  char fileName[MAX_PATH] = {};
  const TmyString folder = settings_->GetFilePath().FileDir();
  OPENFILENAMEA ofn;  // filled by the helper at the structure's own size
  InitOpenFileDialog(&ofn, GetHwnd(), "Select File", folder.CStr(), fileName);
  static char filter[512];
  const int stored = settings_->GetFileFilterIx();
  BuildFileFilter(&ofn, filter, sizeof filter, types, count,
                  uint32_t(stored >= 1 && uint32_t(stored) <= count ? stored : 1));
  if (!GetOpenFileNameA(&ofn)) return;
  // nFilterIndex is 1-based, and an index outside 1..count falls back to 1 before it picks the
  // type.
  const uint32_t index = ofn.nFilterIndex >= 1 && ofn.nFilterIndex <= count ? ofn.nFilterIndex : 1;
  // The extension of the chosen filter's type replaces or adds the name's extension.
  const TmyString name = SetFileExtension(fileName, types[index - 1].extensions, types, count);
  settings_->SetFileFilterIx(int(index));
  PostFileName(name);
}

// ---- options ----------------------------------------------------------------------------------

void Win::OnOptionsClick(TmyControl*) {
  const bool down = OptionsBtn->IsDown() != 0;
  optionsPanel_->SetVisible(down);
  // The height is the collapsed height plus the options panel when Options is down: 60 + 90 gives
  // 150, and up gives 60.
  recordingGroup_->SetSize(recordingGroup_->GetWidth(),
                           recordingCollapsedHeight_ + (down ? optionsPanel_->GetHeight() : 0));
  // The hidden service switch: F1, F2 and the left Alt held swap the activity display for the
  // wideband spectrum.
  if (OptionsBtn && (GetAsyncKeyState(VK_F1) & 0x8000) && (GetAsyncKeyState(VK_F2) & 0x8000) &&
      (GetAsyncKeyState(VK_LMENU) & 0x8000) && ActivityView && SpectrumScope) {
    ActivityView->SetVisible(!ActivityView->IsVisible());
    // The spectrum takes the opposite of the activity view's new visibility, so exactly one of
    // them shows.
    SpectrumScope->SetVisible(!ActivityView->IsVisible());
  }
  // What the group uncovered belongs to the panels below it.
  Invalidate();
}

void Win::OnIfFileExistsChange(TmyControl*) {
  if (showingSettings_) return;
  // WithIfExists merges the chosen item into the stored modes and leaves the other bits as they
  // were.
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
  // The size is stored only when the FileHandler accepts it, while the split bit is stored either
  // way.
  const uint32_t megabytes = uint32_t(SplitSizeEdit->GetValue());
  if (files && files->SetSplitSize(megabytes)) settings_->SetRecFileMaxSize(int(megabytes));
  UpdateControlStates();
}

void Win::OnFileFormatClick(TmyControl* sender) {
  const FileTypeRecord* types;
  const uint32_t count = GetFileTypes(&types);
  uint32_t modes = settings_->GetRecFileOpenModes();
  // index starts at count to mean "not found". For each button, its tag bits are set if it is the
  // sender and cleared otherwise.
  uint32_t index = count;
  for (uint32_t i = 0; i < FileFormatBtns.size(); ++i) {
    SetOrClearBits(&modes, FileFormatBtns[i]->GetTag(), FileFormatBtns[i] == sender);
    if (FileFormatBtns[i] == sender) index = i;
  }
  // A sender not among the buttons, or beyond the type table, stores nothing.
  if (index >= count) return;
  // Stored 1-based: button 0 is stored as filter 1.
  settings_->SetFileFilterIx(int(index) + 1);
  settings_->SetRecFileOpenModes(modes);
  TmyString name = FileNameEdit->GetText().Trim();
  // No name is no file: it gets no extension either.
  if (name.Length()) name = SetFileExtension(name, types[index].extensions, types, count);
  // The edit shows the renamed file, and the name is posted so playback reopens it.
  FileNameEdit->SetText(name);
  PostFileName(name);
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

void Win::OnShowDateTimeCheck(TmyControl*) {
  if (!showingSettings_) settings_->SetFileShowDateTimeOn(ShowDateTimeCheck->IsChecked() != 0);
}

void Win::OnPrebufferChange(TmyControl*) {
  // The edit holds tenths of a second, as ApplyRecordingSettings sets it through SecondsToTenths.
  const float seconds = TenthsToSeconds(int32_t(PrebufferEdit->GetValue()));
  if (manager_ && manager_->GetFileHandler()) manager_->GetFileHandler()->SetPreRecordLength(seconds);
  // The length is stored even when there is no FileHandler to take it.
  settings_->SetPrebufLen(seconds);
}

// ---- read-outs --------------------------------------------------------------------------------

void Win::ShowPlaybackFile() {
  FileNameEdit->SetText(settings_->GetFilePath());
  TOlkWaveSegmentInfo info{};
  FileHandler* files = manager_ ? manager_->GetFileHandler() : nullptr;
  // Without file info, both positions read zero and the method returns before the slider and
  // control states are touched.
  if (!files || !files->GetFileInfo(&info)) {
    PositionGrid->SetCell(0, 0, FormatPosition(0));
    PositionGrid->SetCell(0, 2, FormatPosition(0));
    return;
  }
  // The total uses the same /10000 scale as the elapsed position in ShowPosition.
  PositionGrid->SetCell(0, 2, FormatPosition(info.duration / 10000));
  SeekSlider->SetPosition(0);
  // The slider's maximum is the raw duration, the scale in which positions reach ShowPosition and
  // seeks reach Seek.
  SeekSlider->SetMaximum(info.duration);
  UpdateControlStates();
}

void Win::ShowPosition(uint64_t position, uint64_t blockTime) {
  PositionGrid->SetCell(0, 0, FormatPosition(position / 10000));
  // The date replaces the position only when the setting is on and the block has a nonzero time.
  const bool dated = settings_->GetFileShowDateTimeOn() && blockTime != 0;
  if (dated) DateTimeLabel->SetCaption(BlockDateTimeText(blockTime), 0);
  PositionGrid->SetVisible(!dated);
  DateTimeLabel->SetVisible(dated);
  if (!seekPending_) SeekSlider->SetPosition(int64_t(position));
}

void Win::ShowPlaybackError(uint32_t state, uint32_t code) {
  ShowError("Playback failed.", PlaybackErrorDetail(state, code));
}

void Win::ShowRecordingError(uint32_t state, uint32_t code) {
  const TmyString detail = RecordingErrorDetail(state, code);
  // Only a refused open is logged, with the thread's last error read at once.
  if (state == FileHandler::kRecordingOpenRefused) {
    const TmyString lastError = FormatErrorCode(GetLastError());
    TmyString withoutStop = detail;
    // Drops the detail's last character, because the log format writes its own ". " after it.
    withoutStop.DeleteRight(1);
    LogMessage("%s %s. Error = %s.", "Recording failed.", withoutStop.CStr(), lastError.CStr());
  }
  ShowError("Recording failed.", detail);
}

// ---- events -----------------------------------------------------------------------------------

void Win::BindRecordingEvents() {
  // manager_ is used without a check, so it must exist before this is called.
  Manager* m = manager_;
  m->OnPlaybackFileOpened.Bind<Win, &Win::EvPlaybackFileOpened>(this);
  m->OnFilesClosed.Bind<Win, &Win::EvFilesClosed>(this);
  m->OnRecordingStarted.Bind<Win, &Win::EvRecordingStarted>(this);
  m->OnPreRecordFill.Bind<Win, &Win::EvPreRecordFill>(this);
  m->OnDiskSpace.Bind<Win, &Win::EvDiskSpace>(this);
  m->OnRecordingFileChanged.Bind<Win, &Win::EvRecordingFileChanged>(this);
  m->OnRecordingProgress.Bind<Win, &Win::EvRecordingProgress>(this);
  m->OnRecordingError.Bind<Win, &Win::EvRecordingError>(this);
  m->OnPlaybackStarted.Bind<Win, &Win::EvPlaybackStarted>(this);
  m->OnPlaybackFormat.Bind<Win, &Win::EvPlaybackFormat>(this);
  m->OnPlaybackPosition.Bind<Win, &Win::EvPlaybackPosition>(this);
  m->OnPlaybackError.Bind<Win, &Win::EvPlaybackError>(this);
  m->OnFileStopped.Bind<Win, &Win::EvFileStopped>(this);
}

// GUI thread (the FileHandler's calls and window procedure).
void Win::EvPlaybackFileOpened(Manager*) {
  ShowPlaybackFile();
  UpdateControlStates();
}
void Win::EvFilesClosed(Manager*) { UpdateControlStates(); }
void Win::EvRecordingStarted(Manager*) {
  PositionGrid->SetCell(0, 0, FormatPosition(0));
  PositionGrid->SetCell(0, 2, FormatPosition(0));
  SetStatus("Recording", 0x0000FF, 9, 10, 0x0000FF);
  UpdateControlStates();
}
void Win::EvPlaybackStarted(Manager*) {
  SetStatus("Playback", 0x00FF00, 15, 12, 0x008A42);
  UpdateControlStates();
}
void Win::EvFileStopped(Manager*) {
  StopStatusBlink();
  // The spectrum range is reset after any stop, and the spectrum is redrawn only when no channel
  // is active.
  ResetAudioScopeRange();
  if (manager_ && !manager_->AnyChannelActive()) DrawAudioSpectrum();
  // Resets the position read-out, and the slider too unless a seek is pending.
  ShowPosition(0, 0);
  UpdateControlStates();
}
// The writer's, the playback thread's and the Manager thread's events carry their data to the
// GUI thread, which alone touches the controls.
void Win::EvRecordingFileChanged(Manager*) {
  // A copy of the path as it stands now, for the same reason the kMsgRecordingFile case gives; it
  // is deleted if the post fails.
  auto* name = new TmyString(settings_->GetFilePath());
  if (!PostToSelf(kMsgRecordingFile, WPARAM(name), 0)) delete name;
}
void Win::EvRecordingProgress(Manager*, uint64_t bytes, uint64_t duration) {
  // Both 64-bit values travel as is in WPARAM and LPARAM.
  PostToSelf(kMsgRecordingProgress, WPARAM(bytes), LPARAM(duration));
}
void Win::EvPlaybackPosition(Manager*, uint64_t position, uint64_t blockTime) {
  PostToSelf(kMsgPlaybackPosition, WPARAM(position), LPARAM(blockTime));
}
void Win::EvPreRecordFill(Manager*, uint64_t held, uint64_t capacity) {
  PostToSelf(kMsgPreRecord, WPARAM(held), LPARAM(capacity));
}
void Win::EvDiskSpace(Manager*, uint64_t freeBytes, uint64_t msLeft) {
  PostToSelf(kMsgDiskSpace, WPARAM(freeBytes), LPARAM(msLeft));
}
void Win::EvRecordingError(Manager*, uint32_t code) { PostToSelf(kMsgRecordingError, code, 0); }
// The outputs are open at the file's rate: the spectrum's range follows before its first trace.
void Win::EvPlaybackFormat(Manager*) { PostToSelf(kMsgPlaybackFormat, 0, 0); }
void Win::EvPlaybackError(Manager*, uint32_t code) { PostToSelf(kMsgPlaybackError, code, 0); }

TmyString Win::PreRecordText(uint64_t held, uint64_t capacity) {
  // Reads as "capacity / percent", where the percent is how much of the capacity is held.
  return FormatBytes(capacity) + " / " + FormatPercent(PreRecordPercent(held, capacity));
}

// The panel's private messages; false for any other message.
bool Win::OnRecordingMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // The FileHandler can be missing; the error cases then pass state 0.
  FileHandler* files = manager_ ? manager_->GetFileHandler() : nullptr;
  switch (message) {
    case kMsgOpenPlaybackFile: {
      TmyString* name = reinterpret_cast<TmyString*>(wParam);
      if (name && manager_) manager_->OpenPlaybackFile(Wide(*name).c_str());
      // The posted string is deleted in every case, even when the Manager is gone.
      delete name;
      return true;
    }
    case kMsgRecordingFile: {
      // The name the writer opened, as posted: the settings' copy is rewritten at every split.
      TmyString* name = reinterpret_cast<TmyString*>(wParam);
      if (name) FileNameEdit->SetText(*name);
      delete name;
      return true;
    }
    case kMsgPreRecord:
      // Column 0 gets the capacity from LPARAM; column 2 gets the held share as a percent.
      PreRecordGrid->SetCell(0, 0, FormatBytes(uint64_t(lParam)));
      PreRecordGrid->SetCell(0, 2, FormatPercent(PreRecordPercent(uint64_t(wParam), uint64_t(lParam))));
      return true;
    case kMsgRecordingProgress:
      // While recording, the position grid shows the recorded time and the bytes written in place
      // of elapsed and total.
      PositionGrid->SetCell(0, 0, FormatPosition(uint64_t(lParam) / 10000));
      PositionGrid->SetCell(0, 2, FormatBytes(uint64_t(wParam)));
      return true;
    case kMsgDiskSpace:
      // Column 1 gets the time left from LPARAM and column 3 the free bytes from WPARAM.
      DiskGrid->SetCell(0, 1, FormatPosition(uint64_t(lParam)));
      DiskGrid->SetCell(0, 3, FormatBytes(uint64_t(wParam)));
      return true;
    case kMsgPlaybackPosition:
      ShowPosition(uint64_t(wParam), uint64_t(lParam));
      return true;
    case kMsgPlaybackFormat:
      ResetAudioScopeRange();
      return true;
    case kMsgRecordingError:
      ShowRecordingError(files ? files->GetRecordingErrorState() : 0, uint32_t(wParam));
      UpdateControlStates();
      return true;
    case kMsgPlaybackError:
      ShowPlaybackError(files ? files->GetPlaybackError() : 0, uint32_t(wParam));
      UpdateControlStates();
      return true;
    // Returning false leaves every other message to the window's own handling.
    default:
      return false;
  }
}
