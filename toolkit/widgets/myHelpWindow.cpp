/*
 * Implements a pop-up help window: a read-only memo filling the window above a docked panel that
 * holds a centred Close button. Closing by the button, by Escape in the memo or by WM_CLOSE only
 * hides the window, and ends a modal loop only when one is running.
 */
#include "widgets/myHelpWindow.h"

namespace {
// The memo's window style; the static_assert pins its combined value.
constexpr DWORD kMemoStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_DLGFRAME |
                             WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL;
static_assert(kMemoStyle == 0x56410044, "the memo's window style");
}  // namespace

TmyHelpWindow::TmyHelpWindow(HWND parent)
    : TmyComponent("Help", WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_OVERLAPPEDWINDOW, 0, -1, -1,
                   300, 400, parent) {
  RegisterType(this, 45, "HelpWindow");
  buttonPanel_ = new TmyPanel("", GetHwnd(), 0, 0, 0, 40,
                              WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0);
  closeButton_ = new Tmy_Btn2("Close", buttonPanel_, 0, 0, 60, 20);
  memo_ = new TmyMemo(GetHwnd(), 0, 0, 100, 100, kMemoStyle);
  buttonPanel_->SetAlign(kDockBottomInside);
  memo_->SetAlign(kDockFill);
  memo_->SetScrollBar(1, COLORREF(-1));
  memo_->SetReadOnly(1);
  memo_->SetDoubleBuffered(1);
  memo_->SetFocus();
  closeButton_->SetFrameWidth(2);
  closeButton_->OnClick.Bind<TmyHelpWindow, &TmyHelpWindow::CloseClick>(this);
  memo_->OnKeyDown.Bind<TmyHelpWindow, &TmyHelpWindow::MemoKey>(this);
  // The button is re-centred on every panel resize and once here, because the panel may already
  // have its size.
  buttonPanel_->OnResize.Bind<TmyHelpWindow, &TmyHelpWindow::CentreButton>(this);
  CentreButton(buttonPanel_);
}

TmyHelpWindow::~TmyHelpWindow() = default;

void TmyHelpWindow::ShowText(const char* text) {
  memo_->SetTextRaw(text);
  // Gives the panel a height of the button plus 20 pixels, for example 40 for a 20-pixel button,
  // across the full window width.
  buttonPanel_->SetSize(GetWidth(), closeButton_->GetHeight() + 20);
  SetVisible(1);
  SetForegroundWindow(GetHwnd());
}

// Only a loop of the help window itself ends: outside one, EndModal would pass on to the owner
// and end whatever dialog showed the help.
void TmyHelpWindow::CloseClick(TmyControl*) {
  if (IsInModalLoop()) EndModal(-1);
  SetVisible(0);
}

void TmyHelpWindow::MemoKey(TmyControl*, uint32_t key, uint32_t) {
  // Escape goes through the button's click so it takes the same path as Close.
  if (key == VK_ESCAPE) closeButton_->Click();
}

void TmyHelpWindow::CentreButton(TmyControl*) {
  closeButton_->SetPosition((buttonPanel_->GetWidth() - closeButton_->GetWidth()) / 2,
                            (buttonPanel_->GetHeight() - closeButton_->GetHeight()) / 2);
}

LRESULT TmyHelpWindow::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    SetVisible(0);
    // Ends the modal loop only if it has no result yet, so a result set earlier is kept.
    if (IsInModalLoop() && GetModalResult() == 0) EndModal(-1);
    return 0;
  }
  return TmyComponent::WndProc(message, wParam, lParam);
}
