/*
 * Builds and runs a modal message box: a pop-up holding one text panel and a row of equal-sized
 * buttons. The constructor creates the panel and the buttons, and gives each button the modal
 * result of its index plus one. SetButton keeps every button at the size of the largest caption.
 * SetText fits the panel to the message and calls Execute, which sizes, centres and lays out the
 * box and returns the index of the button that ended it. Keys mapped with SetKeyButton click their
 * button from ChildKey.
 */
#include "widgets/myMsgBox.h"

#include <cstring>

TmyMsgBox::TmyMsgBox(HWND owner, int buttonCount, const char* caption)
    : TmyComponent(caption, WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION,
                   WS_EX_TOPMOST | WS_EX_NOPARENTNOTIFY, 0, 0, 100, 100, owner),
      owner_(owner) {
  RegisterType(this, 44, "MsgBox");
  textPanel_ = new TmyPanel("", GetHwnd(), 0, 0, 10, 10,
                            WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_TABSTOP, 0);
  // The count is clamped to 1..kMaxButtons: 0 or -3 gives one button, 9 gives four.
  count_ = uint32_t(buttonCount < 1 ? 1 : buttonCount > kMaxButtons ? kMaxButtons : buttonCount);
  buttons_ = new Tmy_Btn2*[count_];
  for (uint32_t i = 0; i < count_; ++i) {
    buttons_[i] = new Tmy_Btn2("", this, 0, 0, 20, 10);
    // A modal result of index + 1 is what lets Execute subtract one and return the button's index.
    buttons_[i]->SetModalResult(int(i) + 1);
    // Only the first button gets a style of its own; the others copy it, so they all look alike.
    if (i == 0)
      buttons_[i]->GetStyle()->MakeUnique();
    else
      buttons_[i]->GetStyle()->Assign(*buttons_[0]->GetStyle(), true);
  }
  for (uint32_t i = 0; i < count_; ++i) SetButton(int(i), " OK ");
  // Every key starts unmapped, since each byte of the map is kNoButton (255).
  memset(keyMap_, kNoButton, sizeof keyMap_);
}

TmyMsgBox::~TmyMsgBox() { delete[] buttons_; }

Tmy_Btn2* TmyMsgBox::GetButton(int index) const {
  return index >= 0 && uint32_t(index) < count_ ? buttons_[index] : nullptr;
}

void TmyMsgBox::SetButton(int index, const TmyString& caption, int) {
  Tmy_Btn2* button = GetButton(index);
  if (!button) return;
  button->SetCaption(caption);
  SIZE text = {0, 0};
  button->GetTextExtent(caption.CStr(), &text);
  const int f = FrameSize();
  // A caption of 30 by 14 pixels with a frame of 2 gives w = 2 * 32 = 64 and h = 16 * 10 / 7 = 22.
  int w = 2 * (int(text.cx) + f), h = (int(text.cy) + f) * 10 / 7;
  // The other buttons can only raise the size, so a short caption never shrinks a row that already
  // holds a wider one.
  for (uint32_t i = 0; i < count_; ++i) {
    if (buttons_[i] == button) continue;
    if (buttons_[i]->GetWidth() > w) w = buttons_[i]->GetWidth();
    if (buttons_[i]->GetHeight() > h) h = buttons_[i]->GetHeight();
  }
  for (uint32_t i = 0; i < count_; ++i) buttons_[i]->SetSize(w, h);
}

void TmyMsgBox::SetKeyButton(uint32_t key, uint32_t index) {
  // Button indices at or above the count are refused.
  if (uint8_t(index) >= count_) return;
  keyMap_[uint8_t(key)] = uint8_t(index);
}

void TmyMsgBox::ChildKey(TmyControl* child, uint32_t* key, uint32_t flags) {
  TmyComponent::ChildKey(child, key, flags);
  // The key map has just 256 entries.
  if (*key > 255) return;
  const uint8_t index = keyMap_[*key];
  // Also drops indices set through SetEnterButton or SetEscapeButton that have no button.
  if (index == kNoButton || index >= count_) return;
  buttons_[index]->Click();
}

int TmyMsgBox::SetText(const TmyString& text, int centreOnScreen) {
  textPanel_->SetText(text);
  textPanel_->FitToText();
  const int extra = 2 * GetTextHeight();
  // The panel gets one text height of margin on each side.
  textPanel_->SetSize(textPanel_->GetWidth() + extra, textPanel_->GetHeight() + extra);
  return Execute(centreOnScreen, 1);
}

int TmyMsgBox::Execute(int centreOnScreen, int arrangeButtons) {
  while (owner_ && (GetWindowLongPtrA(owner_, GWL_STYLE) & WS_CHILD)) owner_ = ::GetParent(owner_);
  RECT area = {0, 0, 0, 0};
  if (centreOnScreen)
    area = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  else if (owner_)
    GetWindowRect(owner_, &area);

  const int n = int(count_);
  int clientWidth = textPanel_->GetWidth();
  // The client is at least 10 pixels per gap, e.g. 40 for three buttons.
  if (clientWidth < (n + 1) * 10) clientWidth = (n + 1) * 10;
  const int buttonWidth = buttons_[0]->GetWidth();
  // The height leaves 10 pixels above the buttons and 10 below them.
  SetClientSize(clientWidth, textPanel_->GetHeight() + buttons_[0]->GetHeight() + 20);
  auto centre = [&]() {
    int x = area.left + (area.right - area.left - GetWidth()) / 2;
    int y = area.top + (area.bottom - area.top - GetHeight()) / 2;
    SetPosition(x < 0 ? 0 : x, y < 0 ? 0 : y);
  };
  centre();

  if (arrangeButtons) {
    int room = (n + 1) * 10;
    // If the buttons fit, the spare width is shared out as gaps; otherwise the box widens to
    // (buttonWidth + 10) * n + 10, and the room of (n + 1) * 10 then gives gaps of exactly 10.
    if (clientWidth > n * buttonWidth) {
      room = clientWidth - n * buttonWidth;
    } else {
      SetClientSize((buttonWidth + 10) * n + 10, GetClientHeight());
      textPanel_->SetAlign(kDockTopInside);
      // Widened for the buttons: centred again at the new width.
      centre();
    }
    // With room 73 and two buttons the gap is 24 and the 1 pixel left over goes half to the left
    // edge, which rounds down to 0 here; with a client of 200 and buttons 64 wide, they land at x
    // = 24 and x = 112.
    const int gap = room / (n + 1), rest = room - (n + 1) * gap;
    const int top = textPanel_->GetTop() + textPanel_->GetHeight() + 10;
    for (int i = 0; i < n; ++i) buttons_[i]->SetPosition(rest / 2 + gap + i * (buttonWidth + gap), top);
  }
  // Shown without activation by the modal loop: the box takes the keyboard once it is up.
  ::PostMessageA(GetHwnd(), WM_TMY_REACTIVATE, 0, reinterpret_cast<LPARAM>(GetHwnd()));
  // Button i ends the loop with modal result i + 1, so i is returned.
  return ShowModal(owner_) - 1;
}
