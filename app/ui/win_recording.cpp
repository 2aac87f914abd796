// The recording and playback panel: file name, transport, options and the pre-record read-out.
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
#include "ui/win_panels_common.h"

using namespace panels;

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
