#include "ui/msg_win.h"

#include "ui/app_look.h"
#include "widgets/myButtons.h"
#include "widgets/myPanel.h"

MsgWin::MsgWin(TmyComponent* owner, const TmyString& caption, const TmyString& text, int beep)
    : TmyComponent(caption.CStr(), WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN, 0, 0, 0,
                   300, 120, owner->GetHwnd()) {
  ApplyWindowLook(this, nullptr);
  text_ = new TmyPanel("", GetHwnd(), 0, 0, 10, 10, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0);
  ApplyScheme(text_, kWindowScheme);
  text_->SetText(text);
  text_->FitToText();
  const int th = GetTextHeight();
  text_->SetSize(text_->GetWidth() + 2 * th, text_->GetHeight() + 2 * th);
  CreateAppButton(&ok_, this, " OK ", 0, 0, 70);
  ok_->OnClick.Bind<MsgWin, &MsgWin::OnOk>(this);
  int width = text_->GetWidth();
  if (width < ok_->GetWidth() + 20) width = ok_->GetWidth() + 20;
  SetClientSize(width, text_->GetHeight() + ok_->GetHeight() + 20);
  ok_->SetPosition((width - ok_->GetWidth()) / 2, text_->GetHeight() + 10);
  CentreOnParent(this);
  if (beep != -1) MessageBeep(UINT(beep));
}

MsgWin::~MsgWin() = default;

void MsgWin::ChildKey(TmyControl* child, uint32_t* key, uint32_t flags) {
  TmyComponent::ChildKey(child, key, flags);
  if (*key == VK_RETURN || *key == VK_ESCAPE || *key == VK_SPACE) OnOk(nullptr);
}

void MsgWin::OnOk(TmyControl*) {
  RestoreParentFocus(this);
  ::PostMessageA(GetHwnd(), WM_CLOSE, 0, 0);
}
