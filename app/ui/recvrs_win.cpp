/*
 * Builds a modal popup with one check box per receiver, captioned with its serial number. Clicking
 * a box leaves that box ticked and unticks all the others. OnCheckBoxClick sets updating_ so that
 * the change events raised by its own SetChecked calls are ignored. UpdateOk enables OK only while
 * some box is ticked. The loop ends with 1 from OK or 2 from Cancel or Escape, and the caller then
 * reads GetSelectedIndex.
 */
#include "ui/recvrs_win.h"

#include "framework/myLabel.h"
#include "ui/app_look.h"
#include "widgets/myButtons.h"
#include "widgets/myCheckBox.h"
#include "widgets/myPanel.h"

RecvrsWin::RecvrsWin(HWND parent, TmyTypeList<VORLIK_DEVICE_INFO>* receivers)
    : TmyComponent("VORLIK Sonobuoy", WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                   0, -1, -1, 200, 100, parent),
      receivers_(receivers) {
  ApplyWindowLook(this, nullptr);
  OnChildKey.Bind<RecvrsWin, &RecvrsWin::OnKey>(this);
  CreateControls();
  UpdateOk();
}

RecvrsWin::~RecvrsWin() {
  for (size_t i = boxes_.size(); i-- > 0;) delete boxes_[i];
  boxes_.clear();
}

void RecvrsWin::CreateControls() {
  int y = 5;
  panel_ = new Tmy_Panel(this, 0, 0, 0, 0);
  panel_->SetAlign(7);
  Tmy_Label* title = CreateAppLabel(panel_, "Select receiver to open", 0, y);
  y = title->GetBottom() + 5;
  for (uint32_t i = 0; i < receivers_->Count(); ++i) {
    // The buffer is as big as the serial field and zeroed. The copy stops one byte short of the
    // end or at the first NUL, so the caption is terminated even when the field is full.
    char serial[sizeof(VORLIK_DEVICE_INFO::SerialNumber)] = {};
    const VORLIK_DEVICE_INFO* info = (*receivers_)[i];
    for (size_t k = 0; k + 1 < sizeof serial && info->SerialNumber[k]; ++k) serial[k] = info->SerialNumber[k];
    TCheckBox* box = nullptr;
    CreateAppCheckBox(&box, panel_, serial, title->GetLeft(), y, 80);
    box->OnChange.Bind<RecvrsWin, &RecvrsWin::OnCheckBoxClick>(this);
    boxes_.push_back(box);
    y += box->GetHeight();
  }
  // One text line of space separates the boxes from the button row.
  y += GetTextHeight();
  auto* row = new Tmy_Panel(panel_, 0, 0, 0, 0);
  CreateAppButton(&ok_, row, "OK", 0, 0, 55);
  ok_->SetModalResult(1);
  CreateAppButton(&cancel_, row, "Cancel", ok_->GetRight(), ok_->GetTop(), ok_->GetWidth());
  cancel_->SetModalResult(2);
  // The row is exactly as wide as the two buttons, so centring it centres the pair.
  row->SetSize(cancel_->GetRight(), ok_->GetHeight());
  row->SetPosition((panel_->GetWidth() - row->GetWidth()) / 2, y);
  y += row->GetHeight();
  RECT window, client;
  GetWindowRect(GetHwnd(), &window);
  ::GetClientRect(GetHwnd(), &client);
  // The window's non-client height (window height minus client height) is added to the content
  // height y. The width stays fixed at 200.
  SetSize(200, (window.bottom - window.top) - client.bottom + y + 2 * GetFrameWidth());
}

int RecvrsWin::GetSelectedIndex() {
  for (size_t i = 0; i < boxes_.size(); ++i)
    if (boxes_[i]->IsChecked()) return int(i);
  // The box count stands for "none ticked", so callers must check the result against the count.
  return int(boxes_.size());
}

void RecvrsWin::UpdateOk() {
  bool any = false;
  for (TCheckBox* box : boxes_) any |= box->IsChecked() != 0;
  ok_->Enable(any);
}

void RecvrsWin::OnCheckBoxClick(TmyControl* sender) {
  if (updating_) return;
  updating_ = true;
  // Without the guard, each SetChecked could re-enter this handler through OnChange.
  for (TCheckBox* box : boxes_) box->SetChecked(box == sender);
  updating_ = false;
  UpdateOk();
}

void RecvrsWin::OnKey(TmyControl*, uint32_t* key, uint32_t) {
  // Escape gives the same modal result as the Cancel button.
  if (*key == VK_ESCAPE) EndModal(2);
}
