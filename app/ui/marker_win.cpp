#include "ui/marker_win.h"

#include <cstdio>
#include <cstring>

#include "core/app_helpers.h"
#include "framework/myLabel.h"
#include "manager/manager.h"
#include "ui/app_look.h"
#include "widgets/myButtons.h"
#include "widgets/myEdit.h"

TmyString ChannelWithFrequency(Manager* manager, uint32_t channel) {
  const ChannelFrequencyList* list = manager ? manager->GetChannelFrequencies() : nullptr;
  char text[64];
  if (list && channel >= 1 && channel <= list->count)
    std::snprintf(text, sizeof text, "%u - %s", channel, FormatHz(list->items[channel - 1], 3, 0).CStr());
  else
    std::snprintf(text, sizeof text, "%u", channel);
  return text;
}

MarkerWin::MarkerWin(TmyComponent* parent, Manager* manager, const MarkerRecord* record)
    : TmyComponent("Place Marker", WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                   0, 0, 0, 200, 100, parent->GetHwnd()),
      record_(*record) {
  ApplyWindowLook(this, nullptr);
  const int fw = GetFrameWidth();
  Tmy_Label* channel = CreateAppLabel(this, "Channel", fw, fw);
  Tmy_Label* text = CreateAppLabel(this, ChannelWithFrequency(manager, record_.channel),
                                   channel->GetRight() + fw, channel->GetTop());
  Tmy_Label* label = CreateAppLabel(this, "Label", fw, channel->GetBottom() + 3 + 3);
  edit_ = new Tmy_Edit(this, text->GetLeft(), label->GetTop() - 3, GetClientWidth() - text->GetLeft() - fw,
                       EditHeight(this), 0x41);
  ApplyScheme(edit_, kEditScheme);
  edit_->SetState(kStateKeyPreview, 1);
  edit_->SetMaxLength(sizeof record_.label - 1);
  Tmy_Btn2* ok = nullptr;
  Tmy_Btn2* cancel = nullptr;
  const int top = edit_->GetBottom() + 2 * fw;
  CreateAppButton(&ok, this, "OK", GetClientWidth() / 2 - 60, top, 55);
  CreateAppButton(&cancel, this, "Cancel", GetClientWidth() / 2 + 5, top, 55);
  ok->OnClick.Bind<MarkerWin, &MarkerWin::OnOk>(this);
  cancel->OnClick.Bind<MarkerWin, &MarkerWin::OnCancel>(this);
  SetClientSize(GetClientWidth(), ok->GetBottom() + 2 * fw);
  CentreOnParent(this);
  edit_->SetFocus();
}

MarkerWin::~MarkerWin() = default;

void MarkerWin::OnOk(TmyControl*) {
  const TmyString text = edit_->GetText();
  if (text.Length() < 1) {
    ShowAppMessage(GetHwnd(), "Error", "Minimum length of the label is 1 character.", MB_ICONHAND);
    edit_->SetFocus();
    return;
  }
  std::snprintf(record_.label, sizeof record_.label, "%s", text.CStr());
  OnAccept(this);
  OnCancel(nullptr);
}

void MarkerWin::OnCancel(TmyControl*) { ::PostMessageA(GetHwnd(), WM_CLOSE, 0, 0); }

void MarkerWin::ChildKey(TmyControl* child, uint32_t* key, uint32_t flags) {
  TmyComponent::ChildKey(child, key, flags);
  if (*key == VK_RETURN) OnOk(nullptr);
  if (*key == VK_ESCAPE) OnCancel(nullptr);
}

LRESULT MarkerWin::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) RestoreParentFocus(this);
  return TmyComponent::WndProc(message, wParam, lParam);
}
