/*
 * Implements the drop-down pick list and the windowless combo box that opens it. DropDown builds a
 * TmyFloatingSelection as wide as the box, binds its select, item-text and close events back to
 * the box, and Popup measures the rows, sizes and places the list and takes the mouse capture.
 * While the list is open, the box forwards its mouse and key events to it. Dragging, the wheel,
 * the arrow keys and a momentum timer move scroll_ or the selection line, and each row change
 * fires OnSelect, which sets the box's item index. Close posts WM_CLOSE, whose handler fires
 * OnClose so the box drops its pointer.
 */
#include "widgets/mySelection.h"

#include "foundation/myFormat.h"
#include "foundation/mySysInfo.h"
#include "framework/myDraw.h"

namespace {

constexpr const char kMeasureText[] = "129WXfgq";

// The high bit of GetAsyncKeyState is set while the key is down.
bool KeyHeld(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

}  // namespace

// With whileTabStop false the climb skips ancestors that are not Tab stops and stops at the first
// one that is, or at the top-most ancestor.
void MoveFocusAway(TmyControl* control, bool whileTabStop) {
  TmyControl* c = control->GetParent();
  if (!c) return;
  while (c->GetParent() && (c->TestState(kStateTabStop) != 0) == whileTabStop) c = c->GetParent();
  c->SetFocus();
}

void MoveFocusToTabStopAncestor(TmyControl* control) {
  TmyControl* c = control->GetParent();
  if (!c) return;
  while (!c->TestState(kStateTabStop) && c->GetParent()) c = c->GetParent();
  c->SetFocus();
}

// ---- TmyFloatingSelection -------------------------------------------------------------------------

TmyFloatingSelection::TmyFloatingSelection(TmyControl* owner, int x, int y, int width, int height,
                                           int count)
    : TmyComponent("", WS_POPUP, WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, x, y, width,
                   height, nullptr),
      count_(count), owner_(owner) {
  OnItemText.Clear();
  OnSelect.Clear();
  OnClose.Clear();
  RegisterType(this, 46, "FloatSel");
  if (owner) {
    // The list takes its owner's style and font, so it looks like the control it drops from.
    style_.Assign(*owner->GetStyle(), true);
    SetFont(owner->GetFont());
  }
}

TmyFloatingSelection::~TmyFloatingSelection() {
  // The selected-row font belongs to the list; Popup makes it and WM_CLOSE may already have freed
  // it.
  if (selectedFont_) DeleteObject(selectedFont_);
  selectedFont_ = nullptr;
}

int TmyFloatingSelection::EraseBackground(HDC) { return 1; }

LRESULT TmyFloatingSelection::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // OnClose fires before the default handling, so the owner can drop its pointer first.
  if (message == WM_CLOSE) {
    OnClose(this);
    if (selectedFont_) DeleteObject(selectedFont_);
    selectedFont_ = nullptr;
  } else if (message == WM_MOUSEACTIVATE) {
    // Clicks never activate the pop-up, so the owner's window keeps the activation.
    return MA_NOACTIVATEANDEAT;
  }
  return TmyComponent::WndProc(message, wParam, lParam);
}

// Posted rather than sent, so the close runs after the current handler returns.
void TmyFloatingSelection::Close() { ::PostMessageA(GetHwnd(), WM_CLOSE, 0, 0); }

int TmyFloatingSelection::GetMaxScroll() {
  // Height of all rows, with the selected row taller, plus the frames, minus the window height: 10
  // rows of 16, selected 18, frame 2, height 100 give 160 - 16 + 18 + 4 - 100 = 66. A list that
  // fits gives a negative value, which callers clamp to 0.
  return count_ * rowHeight_ - rowHeight_ + selectedRowHeight_ + 2 * FrameSize() - GetHeight();
}

void TmyFloatingSelection::Popup(int selected, uint32_t alignment) {
  selected_ = selected;
  alignment_ = alignment;
  LOGFONTA font = {};
  GetObjectA(GetFont(), sizeof font, &font);
  // A font from an earlier popup is freed first, so repeated popups do not leak.
  if (selectedFont_) DeleteObject(selectedFont_);
  selectedFont_ = MakeFont(font.lfHeight - 1, font.lfFaceName, true, false, false, false,
                           DEFAULT_PITCH, DEFAULT_CHARSET, DEFAULT_QUALITY);

  if (HDC dc = GetDC()) {
    SIZE size = {0, 0};
    HGDIOBJ old = SelectObject(dc, GetFont());
    GetTextExtentPoint32A(dc, kMeasureText, int(sizeof kMeasureText - 1), &size);
    // Falls back to 1, so the divisions by rowHeight_ in Paint and SelectRowUnderLine never divide
    // by zero.
    rowHeight_ = size.cy > 0 ? size.cy : 1;
    SelectObject(dc, selectedFont_);
    GetTextExtentPoint32A(dc, kMeasureText, int(sizeof kMeasureText - 1), &size);
    selectedRowHeight_ = size.cy > 0 ? size.cy : rowHeight_;
    SelectObject(dc, old);
    ReleaseDC(dc);
  }

  const int f = FrameSize();
  RECT client;
  GetClientRect(&client);
  int h = client.bottom - client.top;
  // A short list shrinks to its rows: 5 rows of 16 with a selected row of 18 and frame 2 give 4*16
  // + 18 + 4 = 86.
  if (count_ * rowHeight_ < h) {
    SetSize(-1, (count_ - 1) * rowHeight_ + selectedRowHeight_ + 2 * f);
    GetClientRect(&client);
    h = client.bottom - client.top;
  }
  // The list never gets lower than the selected row and two more rows.
  if (h < 3 * rowHeight_ + 4) {
    SetSize(-1, selectedRowHeight_ + 2 * rowHeight_ + 2 * f + 4);
    GetClientRect(&client);
    h = client.bottom - client.top;
  }

  // Scrolls so the selected row sits mid-window: row 20 at 16 pixels in a client of 100 with
  // selected height 18 asks for 320 - 41 = 279. The upper clamp comes first, so a negative maximum
  // still ends at 0.
  int scroll = selected_ * rowHeight_ - (h - selectedRowHeight_) / 2;
  const int maxScroll = GetMaxScroll();
  if (scroll > maxScroll) scroll = maxScroll;
  if (scroll < 0) scroll = 0;
  scroll_ = scroll;
  // The selection line is the selected row's offset from the top of the client.
  selectionY_ = selected_ * rowHeight_ - scroll_;

  POINT origin = {GetLeft(), GetTop()};
  // A list running past the bottom of the work area flips above its owner.
  if (GetBottom() > MonitorWorkBottom(origin))
    SetPosition(GetLeft(), GetTop() - GetHeight() - (owner_ ? owner_->GetHeight() : 0));

  decayPeriod_ = rowHeight_;
  SetVisible(1);
  // The owner keeps the focus, since the list never activates; the capture sends clicks outside
  // the list to LButtonDown, which closes it.
  if (owner_) owner_->SetFocus();
  SetState(kStateFocusPath, 1);
  SetCapture(GetHwnd());
  SetWindowTimer(kCloseTimer, 50);
}

// items_ is set only for the modal run, so RowText reads the string list, then the pointer is
// dropped again.
int TmyFloatingSelection::SelectModal(HWND owner, TmyStringList* items, int selected,
                                      uint32_t alignment) {
  items_ = items;
  Popup(selected, alignment);
  ShowModal(owner);
  items_ = nullptr;
  return selected_;
}

TmyString TmyFloatingSelection::RowText(int row) {
  // Rows past the ends, which Paint reaches when the client is taller than the list, draw as
  // blanks.
  if (row < 0 || row >= count_) return TmyString("  ");
  if (items_) return *items_->Item(uint32_t(row));
  if (OnItemText.IsBound()) {
    TmyString text;
    OnItemText(this, row, &text);
    return text;
  }
  return IntToString(row, 0, 0);
}

void TmyFloatingSelection::Paint(HDC dc) {
  RECT client;
  ::GetClientRect(GetHwnd(), &client);
  RECT inside = client;
  PaintFrame(dc, &inside, style_.GetValues(), owner_ ? owner_->GetFaceColour() : GetFaceColour());
  const int saved = SaveDC(dc);
  SelectObject(dc, GetFont());
  SetBkColor(dc, GetTextBackColour());
  const int clientHeight = client.bottom - client.top;
  const int first = scroll_ / rowHeight_;
  const int last = (scroll_ + clientHeight) / rowHeight_;
  // Rows start 2 pixels down, and each advances by its own measured height, so the taller selected
  // row pushes the rows below it down.
  int top = first * rowHeight_ - scroll_ + 2;
  for (int row = first; row <= last; ++row) {
    const bool selected = row == selected_;
    const TmyString text = RowText(row);
    SelectObject(dc, selected && selectedFont_ ? selectedFont_ : GetFont());
    SetTextColor(dc, selected ? RGB(255, 0, 0) : GetTextColour());
    SIZE size = {0, 0};
    const bool empty = text.Length() == 0;
    // An empty row is measured as one letter to get its line height, then drawn with no width.
    GetTextExtentPoint32A(dc, empty ? "X" : text.CStr(), empty ? 1 : int(text.Length()), &size);
    if (empty) size.cx = 0;
    RECT r = {inside.left, top, inside.right, top + size.cy};
    top += size.cy;
    if (r.top < inside.top) r.top = inside.top;
    if (r.bottom > inside.bottom) r.bottom = inside.bottom;
    // A row cut off by the frame is skipped, but top has already advanced past it.
    if (r.top >= r.bottom || r.left >= r.right) continue;
    int x;
    if (alignment_ & kAlignLeft)
      x = r.left + 1;
    else if (alignment_ & kAlignRight)
      x = r.right - size.cx - 1;
    else
      x = r.left + (r.right - r.left - size.cx) / 2;
    // ETO_OPAQUE fills the whole row rectangle with the background colour, and ETO_CLIPPED keeps
    // the text inside it.
    ExtTextOutA(dc, x, top - size.cy, ETO_CLIPPED | ETO_OPAQUE, &r, text.CStr(), UINT(text.Length()),
                nullptr);
  }
  // Below the last row.
  if (top < inside.bottom) {
    RECT rest = {inside.left, top < inside.top ? inside.top : top, inside.right, inside.bottom};
    FillRectColour(dc, &rest, GetTextBackColour());
  }
  RestoreDC(dc, saved);
  TmyControl::Paint(dc);
}

// Clamps into [0, GetMaxScroll()] and repaints only on a change; the row under the selection line
// is re-picked even when the scroll stays.
void TmyFloatingSelection::ScrollTo(int position) {
  const int maxScroll = GetMaxScroll();
  if (position > maxScroll) position = maxScroll;
  if (position < 0) position = 0;
  if (position != scroll_) {
    scroll_ = position;
    Invalidate();
  }
  SelectRowUnderLine();
}

void TmyFloatingSelection::StartScrolling() {
  // Each call restarts the decay count, but the 10 ms timer is started only once.
  decayCountdown_ = decayPeriod_;
  if (!scrollTimerRunning_) {
    SetWindowTimer(kScrollTimer, 10);
    scrollTimerRunning_ = true;
  }
}

void TmyFloatingSelection::LButtonDown(uint32_t keys, int x, int y) {
  // A press inside records time and height for click detection and drag speed, and stops any
  // momentum; because the list holds the capture, a press outside arrives here and closes it.
  if (x >= 0 && y >= 0 && x < GetWidth() && y < GetHeight()) {
    pressTime_ = GetTickCount();
    lastY_ = pressY_ = y;
    velocity_ = 0;
    KillWindowTimer(kScrollTimer);
    scrollTimerRunning_ = false;
    TmyComponent::LButtonDown(keys, x, y);
  } else {
    ReleaseCapture();
    Close();
  }
}

void TmyFloatingSelection::MouseMove(uint32_t keys, int x, int y) {
  // Any move rearms the close countdown and ends the startup phase, so the close timer only counts
  // once the mouse has moved.
  closeCountdown_ = kCloseTicks;
  startup_ = false;
  if (keys & MK_LBUTTON) {
    // Speed is pixels per 10 ms since the press: 30 pixels up after 60 ms gives dt 6 and speed 5,
    // and velocity becomes (5*5 + velocity_) / 2.
    int dt = int(GetTickCount() - pressTime_) / 10;
    if (dt < 1) dt = 1;
    if (lastY_ == -1) lastY_ = y;
    const int speed = (lastY_ - y) / dt;
    decayCountdown_ = decayPeriod_;
    velocity_ = (speed * velocityGain_ + velocity_) / 2;
    // The rows follow the cursor: moving up by 30 pixels scrolls 30 further down the list.
    ScrollTo(lastY_ + scroll_ - y);
    lastY_ = y;
    // The cursor wraps at the work area's edges, so that a drag can go on without end.
    POINT cursor;
    GetCursorPos(&cursor);
    const int top = MonitorWorkTop(cursor), bottom = MonitorWorkBottom(cursor);
    if (cursor.y <= top) {
      SetCursorPos(cursor.x, bottom - 1);
      // lastY_ shifts by the same jump as the cursor, so the next delta is still only the hand's
      // movement.
      lastY_ += bottom - 1 - cursor.y;
    } else if (cursor.y >= bottom - 1) {
      SetCursorPos(cursor.x, top);
      lastY_ -= cursor.y - top;
    }
  }
  TmyComponent::MouseMove(keys, x, y);
}

void TmyFloatingSelection::SelectRowAt(int selectionY) {
  selectionY_ = selectionY;
  SelectRowUnderLine();
}

void TmyFloatingSelection::SelectRowUnderLine() {
  // The row is taken from the line's position in the whole list and capped at the last row; the
  // event passes the owner, not the list, as sender.
  int row = (scroll_ + selectionY_) / rowHeight_;
  if (row > count_ - 1) row = count_ - 1;
  if (row != selected_) {
    selected_ = row;
    Invalidate();
    Update();
    OnSelect(owner_, selected_);
  }
}

void TmyFloatingSelection::LButtonUp(uint32_t keys, int x, int y) {
  TmyComponent::LButtonUp(keys, x, y);
  // The capture is taken back, so later clicks outside the list still reach LButtonDown.
  SetCapture(GetHwnd());
  if (velocity_) {
    StartScrolling();
    return;
  }
  // Without momentum, only a release at the press height counts as a click that selects.
  if (y != pressY_ || count_ <= 0) return;
  const int f = FrameSize();
  int row = (y + scroll_ - f) / rowHeight_;
  if (row > count_ - 1) row = count_ - 1;
  int sy = row * rowHeight_ - scroll_;
  RECT client;
  ::GetClientRect(GetHwnd(), &client);
  // The line is kept between half a row from the top and half a selected row above the bottom
  // frame.
  const int lowest = client.bottom - 2 * f - selectedRowHeight_ / 2;
  if (sy > lowest) sy = lowest;
  if (sy < rowHeight_ / 2) sy = rowHeight_ / 2;
  SelectRowAt(sy);
}

void TmyFloatingSelection::DblClick(int x, int y) {
  TmyComponent::DblClick(x, y);
  // The clicks have already selected the row, so a double click only closes.
  Close();
}

void TmyFloatingSelection::MouseWheel(uint32_t keysAndSteps, TmyControl*) {
  // The high word is a signed step count; Alt, Shift and Ctrl multiply it by 3, 10 and 30, tested
  // in that order, so only the first one held counts.
  int n = int16_t(keysAndSteps >> 16);
  if (KeyHeld(VK_MENU))
    n *= 3;
  else if (KeyHeld(VK_SHIFT))
    n *= 10;
  else if (KeyHeld(VK_CONTROL))
    n *= 30;
  if (count_ <= 0) return;
  RECT client;
  ::GetClientRect(GetHwnd(), &client);
  const int f = FrameSize();
  const int clientHeight = client.bottom - client.top;
  if (selected_ < 0) {
    // With no selection, going down picks the first row and going up the last, centred as in Popup
    // but from the window height.
    selected_ = n <= 0 ? 0 : count_ - 1;
    int scroll = selected_ * rowHeight_ - (GetHeight() - selectedRowHeight_) / 2;
    const int maxScroll = GetMaxScroll();
    if (scroll > maxScroll) scroll = maxScroll;
    if (scroll < 0) scroll = 0;
    scroll_ = scroll;
    selectionY_ = selected_ * rowHeight_ - scroll_;
    Invalidate();
    return;
  }
  // c is the middle of the client; the line moves until it is near the middle, then the rows
  // scroll under it by momentum, and at either end of the list the line moves instead.
  const int c = (clientHeight - 2 * f - selectedRowHeight_) / 2;
  bool moved = false;
  if (n <= 0) {
    if (selectionY_ >= c - rowHeight_ && scroll_ < GetMaxScroll()) {
      // A negative count adds positive velocity, scrolling further down the list.
      velocity_ -= n;
      StartScrolling();
    } else if (selected_ < count_ - 1) {
      ++selected_;
      // Moving down shifts the line by the selected row's height, moving up by a plain row's
      // height.
      selectionY_ += selectedRowHeight_;
      const int lowest = clientHeight - 2 * f - selectedRowHeight_ / 2;
      if (selectionY_ > lowest) selectionY_ = lowest;
      moved = true;
    }
  } else {
    if (c + rowHeight_ >= selectionY_ && scroll_ > 0) {
      velocity_ -= n;
      StartScrolling();
    } else if (selected_ > 0) {
      --selected_;
      selectionY_ -= rowHeight_;
      if (selectionY_ < rowHeight_ / 2) selectionY_ = rowHeight_ / 2;
      moved = true;
    }
  }
  if (moved) {
    Invalidate();
    Update();
    OnSelect(owner_, selected_);
  }
}

// Page Up and Page Down are ten steps, the arrows one; other keys do nothing here.
void TmyFloatingSelection::KeyDown(uint32_t key, uint32_t flags) {
  TmyComponent::KeyDown(key, flags);
  int steps = 0;
  switch (key) {
    case VK_ESCAPE:
      Close();
      return;
    case VK_PRIOR: steps = 10; break;
    case VK_NEXT: steps = -10; break;
    case VK_UP: steps = 1; break;
    case VK_DOWN: steps = -1; break;
    default: return;
  }
  // One wheel turn of that many steps, so the modifiers held count as for the wheel.
  MouseWheel(uint32_t(uint16_t(int16_t(steps))) << 16, this);
}

void TmyFloatingSelection::Timer(uintptr_t id) {
  if (id == kCloseTimer) {
    if (!startup_) {
      POINT cursor;
      GetCursorPos(&cursor);
      RECT r;
      GetWindowRect(GetHwnd(), &r);
      // The countdown runs only while the cursor is outside, the list has lost the capture and
      // there is no momentum; 15 ticks of 50 ms close it after about 750 ms, and any mouse move
      // rearms it.
      if (!PtInRect(&r, cursor) && GetCapture() != GetHwnd() && velocity_ == 0 &&
          --closeCountdown_ <= 0) {
        closeCountdown_ = kCloseTicks;
        Close();
      }
    }
  } else if (id == kScrollTimer) {
    if (velocity_) {
      ScrollTo(scroll_ + velocity_);
      if (--decayCountdown_ <= 0) {
        decayCountdown_ = decayPeriod_;
        // Each decay period halves the speed, removing at least 1 so it reaches zero: 7, 4, 2, 1,
        // 0.
        int half = velocity_ / 2;
        if (half == 0) half = velocity_ > 0 ? 1 : -1;
        velocity_ -= half;
      }
    }
    if (!velocity_) {
      KillWindowTimer(kScrollTimer);
      scrollTimerRunning_ = false;
    }
  }
  TmyComponent::Timer(id);
}

// ---- Tmy_ComboBox -------------------------------------------------------------------------------

Tmy_ComboBox::Tmy_ComboBox(TmyControl* parent, int x, int y, int width, int height)
    : Tmy_Panel(parent, x, y, width, height), items_(1024, 262144) {
  OnChange.Clear();
  OnDropDown.Clear();
  // The drop button is a square as high as the box, made on the box's parent just right of it; a
  // click and a hover both open the list.
  button_ = new Tmy_Btn2("", parent, x + width, y, height, height);
  button_->SetSymbol(1);
  button_->OnClick.Bind<Tmy_ComboBox, &Tmy_ComboBox::DropDown>(this);
  button_->OnHover.Bind<Tmy_ComboBox, &Tmy_ComboBox::DropDown>(this);
  // When the button is destroyed, the box forgets it, so it never touches a dead button.
  button_->OnDestroy.Bind<Tmy_ComboBox, &Tmy_ComboBox::ForgetButton>(this);
}

Tmy_ComboBox::~Tmy_ComboBox() {
  // An open list is deleted without its events before the button goes.
  DeletePopup(dropDown_);
  DeleteCompanion(button_);
}

void Tmy_ComboBox::ForgetButton(TmyControl* control) {
  if (control == button_) button_ = nullptr;
}

void Tmy_ComboBox::SetItemIndex(int index) {
  // An index past the end becomes the last item, or -1 on an empty list; any negative index clears
  // the text, and repeating the current index fires nothing.
  if (index != -1 && index >= int(items_.Count())) index = int(items_.Count()) - 1;
  if (index == itemIndex_) return;
  itemIndex_ = index;
  SetText(index < 0 ? TmyString() : *items_.Item(uint32_t(index)));
  OnChange(this);
}

void Tmy_ComboBox::AddItem(const TmyString& text) { items_.Insert(text, TmyList::kAppend); }

void Tmy_ComboBox::Clear() {
  items_.SetCount(0);
  // OnChange fires here only when an item was selected.
  SetItemIndex(-1);
}

void Tmy_ComboBox::SetText(const TmyString& text) {
  text_ = text;
  Invalidate();
}

void Tmy_ComboBox::SetAlignment(uint32_t flags) {
  alignment_ = flags;
  Invalidate();
}

void Tmy_ComboBox::DropDown(TmyControl*) {
  if (dropDown_) return;
  // The owner may refill the list before it opens; the last item equal to the current text becomes
  // the selection, or -1 when none is.
  OnDropDown(this, &items_);
  int index = -1;
  for (uint32_t i = 0; i < items_.Count(); ++i)
    if (*items_.Item(i) == text_) index = int(i);
  SetItemIndex(index);
  POINT origin = {0, 0};
  ClientToScreen(&origin, 0);
  // The list opens under the box in screen coordinates, as wide as the box; Popup then sets its
  // height.
  dropDown_ = new TmyFloatingSelection(this, origin.x, origin.y + GetHeight(), GetWidth(), 200,
                                       int(items_.Count()));
  dropDown_->OnSelect.Bind<Tmy_ComboBox, &Tmy_ComboBox::ListSelect>(this);
  dropDown_->OnItemText.Bind<Tmy_ComboBox, &Tmy_ComboBox::ListItemText>(this);
  dropDown_->OnClose.Bind<Tmy_ComboBox, &Tmy_ComboBox::ListClosed>(this);
  dropDown_->Popup(itemIndex_, alignment_);
  // Cancels the button's pressed look, since the capture moves to the list.
  if (button_) button_->CancelPress();
}

void Tmy_ComboBox::ListSelect(TmyControl*, int index) { SetItemIndex(index); }

void Tmy_ComboBox::ListItemText(TmyControl*, int index, TmyString* text) {
  *text = index >= 0 && uint32_t(index) < items_.Count() ? *items_.Item(uint32_t(index)) : TmyString();
}

void Tmy_ComboBox::ListClosed(TmyControl*) {
  dropDown_ = nullptr;
  // The list is gone, so the focus moves up to an ancestor.
  MoveFocusAway(this, false);
}

void Tmy_ComboBox::Paint(HDC dc) {
  RECT all = {0, 0, GetWidth(), GetHeight()};
  FillRectColour(dc, &all, GetTextBackColour());
  // The text keeps its one-pixel margin on the left and two on the right from the inside of
  // the frame: the frame is drawn last, and a wide one would otherwise cover the first letter
  // of a left-aligned text (and the last one of a right-aligned text).
  const int f = FrameSize();
  RECT text = {f + 1, 0, GetWidth() - f - 2, GetHeight()};
  DrawText(dc, &text, text_.CStr(), alignment_, IsEnabled() ? GetTextColour() : GetDisabledTextColour());
  DrawFrame(dc, &all, GetFrameKind(), GetFrameWidth(), GetShade() & 0xFF, GetFaceColour());
  TmyControl::Paint(dc);
}

void Tmy_ComboBox::LButtonUp(uint32_t keys, int x, int y) {
  Tmy_Panel::LButtonUp(keys, x, y);
  // A click on the box itself opens the list as well.
  DropDown();
}

void Tmy_ComboBox::Moved() {
  Tmy_Panel::Moved();
  // The button follows the box's right edge.
  if (button_) button_->SetPosition(GetRight(), GetTop());
}

void Tmy_ComboBox::Resized() {
  Tmy_Panel::Resized();
  if (button_) {
    button_->SetSize(button_->GetWidth(), GetHeight());
    button_->SetPosition(GetRight(), GetTop());
  }
  Invalidate();
}

void Tmy_ComboBox::SetVisible(int visible) {
  Tmy_Panel::SetVisible(visible);
  if (button_) button_->SetVisible(visible);
}

void Tmy_ComboBox::StateChanged() {
  Tmy_Panel::StateChanged();
  if (button_) button_->Enable(IsEnabled());
}

void Tmy_ComboBox::FocusChanged(int focused) {
  Tmy_Panel::FocusChanged(focused);
  // Sent, not posted, so OnClose has cleared dropDown_ when this returns.
  if (!focused && dropDown_) SendMessageA(dropDown_->GetHwnd(), WM_CLOSE, 0, 0);
}

int Tmy_ComboBox::MouseEvent(uint32_t kind, uint32_t keys, int x, int y) {
  // While the list is open, it receives every mouse event of the box.
  if (dropDown_) return dropDown_->MouseEvent(kind, keys, uint16_t(x), uint16_t(y));
  return Tmy_Panel::MouseEvent(kind, keys, x, y);
}

void Tmy_ComboBox::KeyDownEvent(uint32_t key, uint32_t flags) {
  if (dropDown_)
    dropDown_->KeyDownEvent(key, flags);
  else
    Tmy_Panel::KeyDownEvent(key, flags);
}

void Tmy_ComboBox::KeyUpEvent(uint32_t key, uint32_t flags) {
  if (dropDown_)
    dropDown_->KeyUpEvent(key, flags);
  else
    Tmy_Panel::KeyUpEvent(key, flags);
}

void Tmy_ComboBox::CharEvent(uint32_t* code, uint32_t flags) {
  if (dropDown_)
    dropDown_->CharEvent(code, flags);
  else
    Tmy_Panel::CharEvent(code, flags);
}

void DeletePopup(TmyFloatingSelection*& list) {
  if (TmyFloatingSelection* l = list) {
    list = nullptr;
    l->OnClose.Clear();
    l->OnSelect.Clear();
    l->OnItemText.Clear();
    delete l;
  }
}
