// AbstractModalWin: the base of the application's own dialogs (message, settings, built-in test,
// marker). A top-level window owned by the main window, in the application's look, with a bottom
// bar of "OK" and/or "Cancel", Enter and Escape, and one closing protocol: the owner is disabled
// while the dialog is shown, and every way of closing re-enables and refocuses the owner and
// destroys the dialog, which frees itself. No nested message loop runs.
//
// A derived constructor sets its own fields and calls Init() as its last step; Init builds the
// contents through the derived CreateContents(), which calls CreateButtons() first.
#pragma once

#include <cstdint>

#include "framework/myComponents.h"
#include "foundation/myString.h"
#include "framework/myEvent.h"

class Tmy_Btn2;
class Tmy_Edit;
class Tmy_Panel;

// Posted by a dialog to itself: focus the initial control once the dialog is up.
constexpr UINT WM_DIALOG_SETFOCUS = 0x9F40;

class AbstractModalWin : public TmyComponent {
 public:
  // Bits of the button set.
  static constexpr int32_t kOkButton = 1, kCancelButton = 2;
  // Window style of the message dialog; dialogs with a close box add WS_SYSMENU.
  static constexpr DWORD kMessageStyle = WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
  static constexpr DWORD kDialogStyle = kMessageStyle | WS_SYSMENU;
  static constexpr int kButtonWidth = 55;
  static constexpr int kButtonRowWidth = 2 * kButtonWidth;

  // Created hidden and centred on the screen, owned by the parent's window.
  AbstractModalWin(TmyComponent* parent, const char* caption, int32_t buttons, DWORD style,
                   DWORD exStyle, int width, int height);
  ~AbstractModalWin() override;

  // Resizing re-centres the dialog on its owner's monitor.
  int SetSize(int width, int height) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  virtual void CreateContents() = 0;
  virtual void CreateButtons();
  // The accept path: fires OnClose with the dialog, then closes it (posted, so the caller may
  // still use the dialog).
  virtual void Close();
  // Enter accepts through OnOk (with the OK button, or null without one); Escape closes.
  virtual void OnKey(TmyControl* child, uint32_t* key, uint32_t flags);
  // The dialog's accept action; sender is the OK button, or null.
  virtual void OnOk(TmyControl* sender) = 0;
  // Closes the dialog without accepting it.
  void OnCancel(TmyControl* sender);

  Tmy_Panel* GetContentsPanel() const { return contents_; }
  Tmy_Panel* GetButtonBar() const { return bar_; }
  Tmy_Panel* GetButtonRow() const { return row_; }
  Tmy_Btn2* GetOkButton() const { return ok_; }
  Tmy_Btn2* GetCancelButton() const { return cancel_; }

  // Fired only when the dialog is accepted (Close); the owner reads the result from the sender.
  TmyEvent<AbstractModalWin*> OnClose;

 protected:
  void Init();
  void SetInitialControl(TmyControl* control) { initial_ = control; }
  // Height of the window's frame and caption: window height minus client height.
  int GetNonClientHeight() { return GetHeight() - GetClientHeight(); }

 private:
  Tmy_Panel* contents_ = nullptr;
  Tmy_Panel* bar_ = nullptr;
  Tmy_Panel* row_ = nullptr;
  Tmy_Btn2* ok_ = nullptr;
  Tmy_Btn2* cancel_ = nullptr;
  int32_t buttons_;
  TmyControl* initial_ = nullptr;
  // The initial control's focus was asked for before the owner showed the dialog.
  bool focusWaiting_ = false;
};

// Refuses a text shorter than the minimum: "Minimum length of <what> is <n> character(s)." in an
// "Error" box over the edit's window, the focus back in the edit, and 0; otherwise 1.
int CheckMinLength(Tmy_Edit* edit, int minimum, const TmyString& what);
