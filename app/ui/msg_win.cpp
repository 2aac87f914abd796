#include "ui/msg_win.h"

#include "ui/app_look.h"
#include "widgets/myPanel.h"

MsgWin::MsgWin(TmyComponent* parent, const TmyString& caption, const TmyString& text, int beep)
    : AbstractModalWin(parent, caption.CStr(), kOkButton, kMessageStyle,
                       WS_EX_CONTROLPARENT | WS_EX_TOOLWINDOW | WS_EX_NOPARENTNOTIFY, 100, 100),
      text_(text.CStr()) {
  SetAnimated(1);
  Init();
  text_ = nullptr;
  CentreOnParent(this);
  if (beep != -1) MessageBeep(UINT(beep));
}

MsgWin::~MsgWin() = default;

void MsgWin::CreateContents() {
  CreateButtons();
  const int fw = GetFrameWidth();
  auto* panel = new Tmy_Panel(GetContentsPanel(), 0, 0, 0, 0);
  panel->SetAlign(kDockFill);
  // In the dialog's own coordinates: 2 fw inside the panel, which lies in the contents panel.
  Tmy_Panel* contents = GetContentsPanel();
  label_ = new TmyPanel("", GetHwnd(), contents->GetLeft() + panel->GetLeft() + 2 * fw,
                        contents->GetTop() + panel->GetTop() + 2 * fw, 0, 0,
                        WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0);
  ApplyScheme(label_, kWindowScheme);
  label_->SetFrameWidth(0);
  label_->SetCaptionAlignment(0x44);
  // The text's own size, line breaks included; the dialog follows it, with the same margin on
  // either side, and is not resized afterwards.
  label_->SetText(text_);
  label_->FitToText();
  SetClientSize(label_->GetWidth() + 6 * fw, label_->GetHeight() + GetButtonBar()->GetHeight() + 6 * fw);
}

void MsgWin::OnOk(TmyControl*) { Close(); }
