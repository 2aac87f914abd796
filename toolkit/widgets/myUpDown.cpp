/*
 * A spinner panel with an up and a down button and an optional drag handle between them. An arrow
 * press and every dragStep_ pixels of vertical drag on the handle become Spin calls, which send
 * the count as a mouse-wheel call to the buddy or else the parent and then fire OnSpin. Layout
 * stacks the parts when the client area is taller than wide and puts them side by side otherwise;
 * it runs again after each resize.
 */
#include "widgets/myUpDown.h"

#include <initializer_list>

#include "framework/myDraw.h"

Tmy_UpDown::Tmy_UpDown(TmyControl* parent, int x, int y, int width, int height, int alignMode,
                       int dragHandle)
    : Tmy_Panel(parent, x, y, width, height) {
  OnSpin.Clear();
  RegisterType(this, 27, "UpDown");
  HCURSOR hand = LoadCursorA(nullptr, IDC_HAND);
  up_ = new Tmy_Btn2("", this, 0, 0, 0, 0);
  up_->SetSymbol(kGlyphUp);
  up_->SetCursor(hand);
  down_ = new Tmy_Btn2("", this, 0, 0, 0, 0);
  down_->SetSymbol(kGlyphDown);
  down_->SetCursor(hand);
  up_->GetStyle()->MakeUnique();
  // The down button and the handle copy the up button's style, so the parts look alike.
  down_->GetStyle()->Assign(*up_->GetStyle(), true);
  if (dragHandle) {
    handle_ = new Tmy_Btn2("", this, 0, 0, 0, 0);
    handle_->SetSymbol(kGlyphUpDown);
    handle_->SetCursor(LoadCursorA(nullptr, IDC_SIZENS));
    handle_->GetStyle()->Assign(*up_->GetStyle(), true);
    handle_->OnMouseDown.Bind<Tmy_UpDown, &Tmy_UpDown::HandleDown>(this);
    handle_->OnMouseUp.Bind<Tmy_UpDown, &Tmy_UpDown::HandleUp>(this);
    handle_->OnMouseMove.Bind<Tmy_UpDown, &Tmy_UpDown::HandleMove>(this);
  }
  up_->OnPress.Bind<Tmy_UpDown, &Tmy_UpDown::ArrowPress>(this);
  down_->OnPress.Bind<Tmy_UpDown, &Tmy_UpDown::ArrowPress>(this);
  SetAlign(alignMode);
  Layout();
}

Tmy_UpDown::~Tmy_UpDown() = default;

void Tmy_UpDown::Resized() {
  Tmy_Panel::Resized();
  Layout();
}

void Tmy_UpDown::SetFrameWidth(int width) {
  Tmy_Panel::SetFrameWidth(width);
  Resized();
}

void Tmy_UpDown::SetSymbolColour(COLORREF colour) {
  for (Tmy_Btn2* b : {up_, down_, handle_}) {
    if (!b) continue;
    b->SetSymbolColour(colour);
    b->SetSymbolDownColour(colour);
  }
}

void Tmy_UpDown::Layout() {
  if (!up_ || !down_) return;
  RECT c;
  GetClientRect(&c);
  const int w = c.right - c.left, h = c.bottom - c.top;
  // Tall case: with a handle whose frame is 1, the gap is 2; for h 41 each arrow is 19 tall, the
  // handle starts at 19 and is 3 tall, and down starts at 22.
  if (h > w) {
    int gap = 0;
    if (handle_) {
      gap = 2 * handle_->FrameSize();
      if (gap < 3) gap = 3;
      gap -= 1;
    }
    const int half = (h - gap) >> 1;
    up_->SetBounds(c.left, c.top, w, half);
    down_->SetBounds(c.left, c.top + h - half, w, half);
    if (handle_) handle_->SetBounds(c.left, c.top + half, w, h - 2 * half);
  } else {
    // Wide case: the handle takes a third, e.g. w 30 gives arrows of 10 and a handle of 10.
    const int gap = handle_ ? w / 3 : 0;
    const int half = (w - gap) / 2;
    up_->SetBounds(c.left, c.top, half, h);
    down_->SetBounds(c.left + w - half, c.top, half, h);
    if (handle_) handle_->SetBounds(c.left + half, c.top, w - 2 * half, h);
  }
}

void Tmy_UpDown::Spin(int steps) {
  if (!steps) return;
  TmyControl* target = buddy_ ? buddy_ : parent_;
  // The steps go in the high 16 bits; -1 becomes 0xFFFF0000, whose high word is -1 as a signed
  // 16-bit value.
  if (target) target->MouseWheel(uint32_t(steps) << 16, this);
  OnSpin(this, steps);
}

void Tmy_UpDown::ArrowPress(TmyControl* sender) { Spin(sender == up_ ? 1 : -1); }

void Tmy_UpDown::HandleDown(TmyControl*, uint32_t, int, int y) {
  dragRest_ = 0;
  lastY_ = y;
  handle_->SetDown(1, 0);
}

void Tmy_UpDown::HandleUp(TmyControl*, uint32_t, int, int) { handle_->SetDown(0, 0); }

void Tmy_UpDown::HandleMove(TmyControl*, uint32_t, int, int y) {
  if (!handle_->IsDown()) return;
  // Moving up makes d positive and spins up.
  const int d = lastY_ - y;
  dragRest_ += d;
  lastY_ = y;
  // Division truncates toward zero and the remainder is kept: step 5 and rest 12 spin 2 and keep
  // 2; rest -7 spins -1 and keeps -2.
  Spin(dragRest_ / dragStep_);
  dragRest_ %= dragStep_;

  // At the monitor's edge the cursor jumps to the other edge, so that the drag never ends.
  POINT cursor;
  GetCursorPos(&cursor);
  MONITORINFO info = {};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoA(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &info)) return;
  int jumpTo = cursor.y;
  // Only upward movement at the top edge or downward movement at the bottom edge jumps.
  if (d > 0 && cursor.y <= info.rcMonitor.top)
    jumpTo = info.rcMonitor.bottom - 1;
  else if (d < 0 && cursor.y == info.rcMonitor.bottom - 1)
    jumpTo = info.rcMonitor.top;
  if (jumpTo == cursor.y) return;
  SetCursorPos(cursor.x, jumpTo);
  POINT origin = {0, 0};
  handle_->ClientToScreen(&origin, 0);
  // lastY_ is reset to the jumped position in handle coordinates, so the jump is not counted as
  // drag.
  lastY_ = jumpTo - origin.y;
}
