#include "ui/abstract_modal_win.h"

#include <cstdio>

#include "framework/myLayout.h"
#include "ui/app_look.h"
#include "widgets/myButtons.h"
#include "widgets/myEdit.h"
#include "widgets/myPanel.h"

AbstractModalWin::AbstractModalWin(TmyComponent* parent, const char* caption, int32_t buttons,
                                   DWORD style, DWORD exStyle, int width, int height)
    : TmyComponent(caption, style, exStyle, -1, -1, width, height, parent->GetHwnd()),
      buttons_(buttons) {
  OnClose.Clear();
}

AbstractModalWin::~AbstractModalWin() = default;

void AbstractModalWin::Init() {
  ApplyWindowLook(this, nullptr);
  CentreOnMonitor();
  OnChildKey.Bind<AbstractModalWin, &AbstractModalWin::OnKey>(this);
  delete contents_;
  contents_ = new Tmy_Panel(this, 0, 0, 0, 0);
  contents_->SetAlign(kDockFill);
  contents_->SetFrameWidth(0);
  CreateContents();
  if (initial_) ::PostMessageA(GetHwnd(), WM_DIALOG_SETFOCUS, 0, 0);
}

void AbstractModalWin::CreateButtons() {
  bar_ = new Tmy_Panel(this, 0, 0, 0, ButtonHeight(this));
  bar_->SetAlign(kDockBottomInside);
  bar_->SetFrameWidth(0);
  row_ = new Tmy_Panel(bar_, 0, 0, kButtonRowWidth, bar_->GetHeight());
  row_->SetFrameWidth(0);
  row_->SetPosition((bar_->GetWidth() - kButtonRowWidth) / 2, row_->GetTop());
  // Every later layout keeps the row in the middle of the bar.
  row_->SetAnchors(kAnchorCentreH);
  if (buttons_ == 0) return;
  int x = buttons_ == (kOkButton | kCancelButton) ? 0 : (kButtonRowWidth - kButtonWidth) / 2;
  if (buttons_ & kOkButton) {
    CreateAppButton(&ok_, row_, "OK", x, 0, kButtonWidth);
    ok_->OnClick.Bind<AbstractModalWin, &AbstractModalWin::OnOk>(this);
    x += ok_->GetWidth();
  }
  if (buttons_ & kCancelButton) {
    CreateAppButton(&cancel_, row_, "Cancel", x, 0, kButtonWidth);
    cancel_->OnClick.Bind<AbstractModalWin, &AbstractModalWin::OnCancel>(this);
  }
}

int AbstractModalWin::SetSize(int width, int height) {
  const int resized = TmyComponent::SetSize(width, height);
  if (resized) CentreOnMonitor();
  return resized;
}

void AbstractModalWin::Close() {
  OnClose(this);
  ::PostMessageA(GetHwnd(), WM_CLOSE, 0, 0);
}

void AbstractModalWin::OnCancel(TmyControl*) { ::PostMessageA(GetHwnd(), WM_CLOSE, 0, 0); }

void AbstractModalWin::OnKey(TmyControl*, uint32_t* key, uint32_t) {
  if (*key == VK_RETURN)
    OnOk(ok_);
  else if (*key == VK_ESCAPE)
    OnCancel(nullptr);
}

LRESULT AbstractModalWin::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    // The owner comes back before the window goes, so the activation returns to it.
    RestoreParentFocus(this);
  } else if (message == WM_DIALOG_SETFOCUS) {
    // The request is posted while the dialog is built; when messages ran before the owner showed
    // it, a hidden control cannot take the focus, so the request waits for the showing.
    focusWaiting_ = initial_ && !IsVisible();
    if (initial_ && !focusWaiting_) initial_->SetFocus();
    return 0;
  } else if (message == WM_WINDOWPOSCHANGED && focusWaiting_ &&
             (reinterpret_cast<const WINDOWPOS*>(lParam)->flags & SWP_SHOWWINDOW)) {
    focusWaiting_ = false;
    ::PostMessageA(GetHwnd(), WM_DIALOG_SETFOCUS, 0, 0);
  }
  // WM_CLOSE destroys the window, which deletes this object: nothing of it is touched after.
  return TmyComponent::WndProc(message, wParam, lParam);
}

int CheckMinLength(Tmy_Edit* edit, int minimum, const TmyString& what) {
  if (int(edit->GetText().Length()) >= minimum) return 1;
  char text[512];
  std::snprintf(text, sizeof text, "Minimum length of %s is %d character%s.", what.CStr(), minimum,
                minimum > 1 ? "s" : "");
  TmyComponent* window = edit->GetWindowControl();
  ShowAppMessage(window ? window->GetHwnd() : nullptr, "Error", text, MB_ICONHAND);
  edit->SetFocus();
  return 0;
}
