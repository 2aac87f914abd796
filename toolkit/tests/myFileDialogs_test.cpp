#include "framework/myFileDialogs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "framework/myBitmap.h"
#include "unused_support.h"
#include "widgets/myBrowseBtn.h"
#include "widgets/myWinEdit.h"
#include "window_fixture.h"

namespace {

// Control ids of the common file dialog: the file-name combo box and its older edit form, the
// file-type combo box.
const int kNameCombo = 0x47C, kNameEdit = 0x480, kTypeCombo = 0x470;

// A dialog of this process whose title begins with the text.
HWND FindDialog(const std::string& title) {
  struct Search { std::string title; HWND found; } search{title, nullptr};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        char cls[32] = {}, text[512] = {};
        GetClassNameA(w, cls, sizeof cls);
        GetWindowTextA(w, text, sizeof text);
        if (pid == GetCurrentProcessId() && !strcmp(cls, "#32770") && IsWindowVisible(w) &&
            std::string(text).rfind(s->title, 0) == 0) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Waits on a thread of its own for the dialog whose title begins with the text, hands it to the
// action, and cancels it after a watchdog time if it is still open.
class DialogDriver {
 public:
  DialogDriver(std::string title, std::function<void(HWND)> action)
      : thread_([this, title, action] {
          HWND dialog = nullptr;
          for (int i = 0; i < 400 && !dialog && !stop_; ++i) {
            Sleep(25);
            dialog = FindDialog(title);
          }
          if (!dialog) dialog = FindDialog("");  // the watchdog closes any dialog left open
          if (!dialog) return;
          found = true;
          Sleep(100);  // let it finish its start-up
          action(dialog);
          for (int i = 0; i < 2400 && IsWindow(dialog); ++i) Sleep(25);
          if (IsWindow(dialog)) PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);  // watchdog
        }) {}
  ~DialogDriver() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<bool> found{false};

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string NameText(HWND dialog) {
  char text[MAX_PATH] = {};
  if (!GetDlgItemTextA(dialog, kNameCombo, text, MAX_PATH))
    GetDlgItemTextA(dialog, kNameEdit, text, MAX_PATH);
  return text;
}

void TypeName(HWND dialog, const char* name) {
  if (!SetDlgItemTextA(dialog, kNameCombo, name)) SetDlgItemTextA(dialog, kNameEdit, name);
}

// Posted: a dialog that answers with a message box must not hold the driver's thread.
void PressOk(HWND dialog) { PostMessageA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0); }

const char kWaveFilter[] = "wave files\0*.wav\0all files\0*.*\0";

}  // namespace

TEST(FileDialogs, FilterExtensions) {
  TmyString e[4];
  EXPECT_EQ(FilterExtensions(kWaveFilter, e, 4), 2u);
  EXPECT_EQ(e[0], "wav");
  EXPECT_EQ(e[1], "*");
  EXPECT_EQ(FilterExtensions("images\0*.PNG\0", e, 4), 1u);
  EXPECT_EQ(e[0], "png");
  EXPECT_EQ(FilterExtensions(nullptr, e, 4), 0u);
}

// The dialog starts in the path's folder with its file and the pair of its extension selected;
// a name typed without extension gets the selected pair's one.
TEST(FileDialogs, SaveDialogDrivenThroughItsControls) {
  const std::string folder = OutDir() + "\\dialog";
  CreateDirectoryA(folder.c_str(), nullptr);
  std::string seenName;
  LRESULT seenType = -1;
  TmyString chosen;
  {
    DialogDriver driver("Save wave", [&](HWND d) {
      seenName = NameText(d);
      seenType = SendDlgItemMessageA(d, kTypeCombo, CB_GETCURSEL, 0, 0);
      TypeName(d, "b");
      PressOk(d);
    });
    chosen = SaveFileDialog(nullptr, kWaveFilter, (folder + "\\a.wav").c_str(), "Save wave", "", 0x800C);
    EXPECT_TRUE(driver.found);
  }
  EXPECT_NE(seenName.find("a.wav"), std::string::npos) << seenName;
  EXPECT_EQ(seenType, 0);
  EXPECT_STREQ(chosen.CStr(), (folder + "\\b.wav").c_str());

  // Cancelled: an empty result.
  {
    DialogDriver driver("Open wave", [](HWND d) {
      SendMessageA(GetDlgItem(d, IDCANCEL), BM_CLICK, 0, 0);
    });
    EXPECT_STREQ(OpenFileDialog(nullptr, kWaveFilter, (folder + "\\a.wav").c_str(), "Open wave",
                                "", 0x100C).CStr(), "");
    EXPECT_TRUE(driver.found);
  }
}

// A path longer than the dialog's buffers is cut, not written past them.
TEST(FileDialogs, LongPathsAreBounded) {
  std::string longPath = OutDir() + "\\" + std::string(400, 'x') + "\\" + std::string(300, 'y') + ".wav";
  TmyString chosen("unchanged");
  {
    DialogDriver driver("ttt", [](HWND d) {
      SendMessageA(GetDlgItem(d, IDCANCEL), BM_CLICK, 0, 0);
    });
    chosen = SaveFileDialog(nullptr, kWaveFilter, longPath.c_str(), std::string(300, 't').c_str(),
                            "", 0x800C);
  }
  EXPECT_STREQ(chosen.CStr(), "");
}

TEST(FileDialogs, BitmapSaveAsThroughTheDialog) {
  TmyBitmap24 b(8, 8);
  const std::string folder = OutDir() + "\\dialog";
  CreateDirectoryA(folder.c_str(), nullptr);
  DeleteFileA((folder + "\\picture.png").c_str());
  TmyString path = (folder + "\\start.bmp").c_str();
  {
    DialogDriver driver("Save file", [](HWND d) {
      TypeName(d, "picture.png");
      PressOk(d);
    });
    EXPECT_EQ(b.SaveAs(nullptr, path, true), 1);
  }
  EXPECT_STREQ(path.CStr(), (folder + "\\picture.png").c_str());
  EXPECT_EQ(ReadWhole(path.CStr()).size() > 8, true);

  // Cancelled: -1 and an empty path.
  {
    DialogDriver driver("Save file", [](HWND d) {
      SendMessageA(GetDlgItem(d, IDCANCEL), BM_CLICK, 0, 0);
    });
    EXPECT_EQ(b.SaveAs(nullptr, path, true), -1);
  }
  EXPECT_EQ(path.Length(), 0u);
}

// ---- the Browse button -------------------------------------------------------------------------

using BrowseButton = WindowTest;

TEST(BrowseButtonFilter, DefaultExtensionIsTheFirstStarDotPattern) {
  struct Case { const char* filter; size_t size; const char* extension; };
  const Case cases[] = {
      {"images\0*.jpeg\0", 15, "jpe"},  // three characters at most
      {"all\0*\0packed\0*.gz\0", 20, "gz"},
      {"none\0data\0", 11, ""},
      {nullptr, 0, ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(TmyBrowseBtn::DefaultExtension(c.filter).CStr(), c.extension);
}

// A real click opens the dialog from the edit's text; the button is disabled while it is open and
// the chosen path goes back into the edit.
TEST_F(BrowseButton, ClickFillsTheLinkedEditWithTheChosenFile) {
  const std::string folder = OutDir() + "\\dialog";
  CreateDirectoryA(folder.c_str(), nullptr);
  WriteWhole(folder + "\\pick.wav", {1, 2, 3});
  auto* edit = new TmyEdit(window->GetHwnd(), 10, 10, 150, 24, WS_CHILD | WS_VISIBLE);
  edit->SetText((folder + "\\none.wav").c_str());
  auto* browse = new TmyBrowseBtn(edit, kWaveFilter, TmyBrowseBtn::kOpen, 60);
  EXPECT_EQ(browse->GetLeft(), edit->GetRight());
  EXPECT_EQ(browse->GetTop(), edit->GetTop());
  EXPECT_EQ(browse->GetHeight(), edit->GetHeight());
  Settle();
  std::atomic<int> enabledWhileOpen{-1};
  {
    DialogDriver driver("Open file", [&](HWND d) {
      enabledWhileOpen = browse->IsEnabled();
      TypeName(d, "pick.wav");
      PressOk(d);
    });
    POINT at = Screen(browse->GetLeft() + 30, browse->GetTop() + 12);
    ClickAt(at.x, at.y);  // the dialog runs inside the click's handling
    EXPECT_TRUE(driver.found);
  }
  EXPECT_EQ(enabledWhileOpen, 0);
  EXPECT_TRUE(browse->IsEnabled());
  EXPECT_STREQ(edit->GetText().CStr(), (folder + "\\pick.wav").c_str());
}
