/*
 * Win is the main window of the program. Its constructor loads the crash and help libraries, each
 * from one fixed folder. It then builds the menu and panels and posts a startup message, which is
 * handled once the message loop runs. Menu commands go through one dispatcher to the import and
 * export file dialogs, the child dialogs, help and About. Each child dialog is kept in a slot and
 * disables the window while it is open; its destruction clears that slot. The destructor clears
 * the alive flag and stops the timers, then deletes the Manager before it frees the fonts and
 * libraries.
 */
#include "ui/win.h"

#include <cstdio>
#include <cstring>

#include "core/app_helpers.h"
#include "foundation/myApplication.h"
#include "foundation/myFileSystem.h"
#include "foundation/mySysInfo.h"
#include "framework/myDraw.h"
#include "framework/myLabel.h"
#include "scopes/myScope.h"
#include "ui/app_look.h"
#include "ui/bit_win.h"
#include "ui/msg_win.h"
#include "ui/sett_win.h"
#include "widgets/myPanel.h"
#include "widgets/myTabs.h"

namespace {

constexpr char kExceptionLibrary[] = "Umbrix.dll";
constexpr char kHelpLibrary[] = "hhctrl.ocx";
constexpr char kStreamsExtension[] = "vorlik";
constexpr UINT kHhDisplayToc = 1;

// Loads a library from one folder only: a DLL of that name planted in the current folder or on
// the PATH must never be the one that runs.
HMODULE LoadLibraryFrom(const TmyString& folder, const char* name) {
  // With a full path, LOAD_WITH_ALTERED_SEARCH_PATH makes Windows look for the DLL's own
  // dependencies in that DLL's folder first.
  const TmyString path = folder + "\\" + name;
  return LoadLibraryExA(path.CStr(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

TmyString ProgramFolder() { return ModuleFileName(nullptr).FileDir(); }

TmyString SystemFolder() {
  char folder[MAX_PATH] = "";
  // GetSystemDirectoryA returns 0 on failure and the needed size when the buffer is too small;
  // both cases give an empty string, and the constructor then skips the help library.
  const UINT n = GetSystemDirectoryA(folder, MAX_PATH);
  return n && n < MAX_PATH ? TmyString(folder) : TmyString();
}

}  // namespace

Win::Win(AppSettings* settings, int x, int y)
    : TmyComponent(kMainCaption,
                   WS_VISIBLE | WS_CLIPCHILDREN | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX |
                       WS_MAXIMIZEBOX,
                   0, x, y, 930, 600, nullptr),
      settings_(settings) {
  // Stays null if the DLL is absent; the window still opens, and the destructor frees it only when
  // it is set.
  exceptionLibrary_ = LoadLibraryFrom(ProgramFolder(), kExceptionLibrary);
  const TmyString system = SystemFolder();
  if (system.Length()) helpLibrary_ = LoadLibraryFrom(system, kHelpLibrary);
  boldFont_ = MakeFont(-17, "Arial", true, false, false, false, 0, DEFAULT_CHARSET, 0);
  // Every level in all three arrays starts at the same floor value of -150.
  for (uint32_t i = 0; i < kActivityCount; ++i) ActiveLevels[i] = RawLevels[i] = SmoothLevels[i] = -150.0f;
  BuildWindow();
  // Posted rather than sent, so it is handled only after the constructor has returned and the
  // message loop is running.
  PostToSelf(kMsgStartup, 0, 0);
  UpdateControlStates();
}

Win::~Win() {
  *alive_ = false;
  // Both timers are stopped before the Manager is deleted.
  KillWindowTimer(20);
  KillWindowTimer(kStatusTimer);
  // The Manager goes first: it stops every thread that could still call into the window.
  delete manager_;
  manager_ = nullptr;
  DeleteObject(boldFont_);
  if (channelFont_) DeleteObject(channelFont_);
  if (tabHeaderFont_) DeleteObject(tabHeaderFont_);
  if (helpLibrary_) FreeLibrary(helpLibrary_);
  if (exceptionLibrary_) FreeLibrary(exceptionLibrary_);
  helpLibrary_ = exceptionLibrary_ = nullptr;
}

BOOL Win::PostToSelf(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::PostMessageA(GetHwnd(), message, wParam, lParam);
}

void Win::BuildWindow() {
  // The placement may be null when nothing has been saved.
  ApplyWindowLook(this, settings_->GetWinPlacement());
  BuildMenu();
  BuildPanels();
  OnUnitClick(nullptr);
  // Bound only after the panels exist, because the handler lays them out and redraws the spectra.
  OnResize.Bind<Win, &Win::OnWindowResize>(this);
}

// ---- menu -------------------------------------------------------------------------------------

void Win::BuildMenu() {
  mainMenu_ = new TmyMainMenu(this);
  mainMenu_->OnItemClick.Bind<Win, &Win::OnMenuCommand>(this);
  TmyMenuItems file = mainMenu_->InsertItem("File", -1, false, nullptr).CreateSubMenu();
  exportItem_ = file.InsertItem("Export", -1, false, nullptr);
  importItem_ = file.InsertItem("Import", -1, false, nullptr);
  file.InsertItem("", -1, false, nullptr);
  exitItem_ = file.InsertItem("Exit", -1, false, nullptr);
  TmyMenuItems options = mainMenu_->InsertItem("Options", -1, false, nullptr).CreateSubMenu();
  settingsItem_ = options.InsertItem("Settings", -1, false, nullptr);
  bitItem_ = options.InsertItem(Capitalize("Built-in Test").CStr(), -1, false, nullptr);
  TmyMenuItems help = mainMenu_->InsertItem("Help", -1, false, nullptr).CreateSubMenu();
  contentsItem_ = help.InsertItem("Contents", -1, false, nullptr);
  help.InsertItem("", -1, false, nullptr);
  aboutItem_ = help.InsertItem("About", -1, false, nullptr);
  mainMenu_->Redraw();
}

void Win::OnMenuCommand(TmyMenu*, TmyMenuItem item) {
  const uint16_t id = item.GetCommandId();
  // An item whose id is 0 is ignored before any comparison.
  if (id == 0) return;
  if (id == exportItem_.GetCommandId()) {
    ExportStreamsConfig();
  } else if (id == importItem_.GetCommandId()) {
    ImportStreamsConfig();
  } else if (id == exitItem_.GetCommandId()) {
    // Posted so the close goes through the normal WM_CLOSE path after this handler has returned.
    PostToSelf(WM_CLOSE, 0, 0);
  } else if (id == settingsItem_.GetCommandId()) {
    ShowSettings();
  } else if (id == bitItem_.GetCommandId()) {
    ShowBuiltInTest();
  } else if (id == contentsItem_.GetCommandId()) {
    ShowHelp();
  } else if (id == aboutItem_.GetCommandId()) {
    // With no Manager the channel count shown is 0.
    ShowAbout(GetHwnd(), kAppCaption, manager_ ? manager_->GetActiveChannelLimit() : 0);
  }
}

void Win::ShowHelp() {
  if (!helpLibrary_) return;
  // The lookup runs only once: the flag is set even when GetProcAddress fails, so a missing export
  // is not looked up again.
  if (!htmlHelpLooked_) {
    htmlHelp_ =
        reinterpret_cast<HtmlHelpFn>(reinterpret_cast<void*>(GetProcAddress(helpLibrary_, "HtmlHelpA")));
    htmlHelpLooked_ = true;
  }
  if (!htmlHelp_) return;
  const TmyString path = ProgramFolder() + "\\" + kHelpFileName;
  // The viewer of a missing file would still come up empty: the file is checked first.
  const bool present = GetFileAttributesA(path.CStr()) != INVALID_FILE_ATTRIBUTES;
  // HtmlHelpA returns the help window's handle, or null on failure; a failure shows the same error
  // as a missing file.
  if (!present || !htmlHelp_(nullptr, path.CStr(), kHhDisplayToc, 0))
    ShowError("The help file is missing.\nThere will be no help facilities available.", "");
}

void Win::ShowAbout(HWND owner, const TmyString& title, uint32_t channels) {
  const TmyString version = FileVersionText(ModuleFileName(nullptr), true);
  const TmyString text = TmyString("\n") + title + " " + version + "\n" + ChannelCountText(channels) +
                         " version\n\n(c) 2026 Ostrevan Systems. All rights reserved.\n" +
                         "www.ostrevan.example\n";
  ShowAppMessage(owner, "About", text, -1);
}

BOOL Win::StreamsFileDialog(bool save, char* fileName) {
  // Each %c with 0 writes an embedded NUL, and snprintf adds the final one, giving
  // "…(*.vorlik)\0*.vorlik\0\0", the double-terminated pair list that OPENFILENAME expects.
  static char filter[128];
  std::snprintf(filter, sizeof filter, "VORLIK streams configuration files (*.%s)%c*.%s%c",
                kStreamsExtension, 0, kStreamsExtension, 0);
  OPENFILENAMEA ofn;  // filled by the helpers at the structure's own size
  const TmyString folder = settings_->GetExportDir();
  // The callers' buffers are MAX_PATH chars; "Config" becomes the name the dialog suggests.
  std::strcpy(fileName, "Config");
  if (save)
    InitSaveFileDialog(&ofn, GetHwnd(), "Export Streams Configuration", folder.CStr(), fileName);
  else
    InitOpenFileDialog(&ofn, GetHwnd(), "Import Streams Configuration", folder.CStr(), fileName);
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = 1;
  ofn.lpstrDefExt = kStreamsExtension;
  const BOOL chosen = save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
  // Only a confirmed choice moves the remembered folder: "C:\Data\Config.vorlik" stores
  // "C:\Data\", with the trailing backslash. Cancel leaves it as it was.
  if (chosen) settings_->SetExportDir(TmyString(fileName).FileDir() + "\\");
  return chosen;
}

void Win::ExportStreamsConfig() {
  if (!manager_) return;
  char fileName[MAX_PATH];
  if (!StreamsFileDialog(true, fileName)) return;
  StreamsConfigTable* table = TableFromRows();
  // A null table counts as a failed export; FreeListMessage is still called on it afterwards.
  if (!table || !manager_->ExportStreamsConfig(fileName, table)) ShowError("Export failed.", "");
  FreeListMessage(&table);
}

void Win::ImportStreamsConfig() {
  if (!manager_) return;
  char fileName[MAX_PATH];
  if (!StreamsFileDialog(false, fileName)) return;
  if (!manager_->ImportStreamsConfig(fileName))
    ShowError("The file is corrupted or not supported.", "");
}

// ---- child windows ----------------------------------------------------------------------------

void Win::CloseChildWindows() {
  // The OnDestroy handler is cleared and the slot nulled before WM_CLOSE is sent, so the shared
  // destroy handler does not run for these closes. For that reason bitDialogWindow_ is cleared
  // here by hand.
  for (TmyComponent** slot : {&messageWindow_, &settingsDialog_, &bitDialog_, &markerDialog_}) {
    TmyComponent* child = *slot;
    if (!child) continue;
    if (child == bitDialog_) bitDialogWindow_ = nullptr;
    child->OnDestroy.Clear();
    *slot = nullptr;
    SendMessageA(child->GetHwnd(), WM_CLOSE, 0, 0);
  }
  // Undoes the Enable(0) done by ShowChildWindow.
  Enable(1);
}

// The dialogs run without a loop of their own: the window is disabled while one is open, and
// the dialog's destruction clears its slot.
void Win::ShowChildWindow(TmyComponent* child, TmyComponent** slot) {
  *slot = child;
  // One handler serves every dialog: it gets the window through self and nulls whichever slot
  // still points at the closing dialog.
  child->OnDestroy.Bind(
      [](void* self, TmyControl* closing) {
        Win* win = static_cast<Win*>(self);
        RestoreParentFocus(closing);
        if (win->bitDialog_ == closing) win->bitDialogWindow_ = nullptr;
        for (TmyComponent** s : {&win->messageWindow_, &win->settingsDialog_, &win->bitDialog_,
                                 &win->markerDialog_})
          if (*s == closing) *s = nullptr;
      },
      0, this);
  // While a dialog is open the window takes no input.
  Enable(0);
  child->SetVisible(1);
  child->SetFocus();
}

void Win::ShowSettings() {
  // At most one settings dialog at a time, and none without a Manager.
  if (!manager_ || settingsDialog_) return;
  ShowChildWindow(new SettWin(this, manager_, settings_), &settingsDialog_);
}

void Win::ShowBuiltInTest() {
  if (!manager_ || bitDialog_) return;
  ShowChildWindow(new BitWin(this, manager_, settings_, demo_, 35), &bitDialog_);
  // The HWND is kept apart from the slot and is cleared in both the destroy handler and
  // CloseChildWindows.
  bitDialogWindow_ = bitDialog_->GetHwnd();
}

void Win::ShowMessage(const TmyString& caption, const TmyString& text, int beep) {
  // A message replaces any open dialog, and the window is made visible even if it was hidden.
  CloseChildWindows();
  SetVisible(1);
  ShowChildWindow(new MsgWin(this, caption, text, beep), &messageWindow_);
}

void Win::ShowError(const TmyString& text, const TmyString& detail) {
  // The detail is joined after a space only when it is non-empty, for example "Export failed."
  // with detail "x" gives "Export failed. x".
  ShowMessage("Error", detail.Length() ? text + " " + detail : text, MB_ICONHAND);
}

// ---- layout -----------------------------------------------------------------------------------

void Win::OnWindowResize(TmyControl*) {
  FitTabsPanel();
  DrawAudioSpectrum();
  DrawAdcSpectrum();
}

// ---- closing ----------------------------------------------------------------------------------

void Win::SaveOnClose() {
  settings_->SetTabsPnlHeight(tabsPanel_->GetHeight());
  WINDOWPLACEMENT placement = {};
  // GetWindowPlacement fails unless length is set first; WinMain reads this saved placement back
  // on the next start.
  placement.length = sizeof placement;
  GetWindowPlacement(GetHwnd(), &placement);
  settings_->Save(&placement);
}
