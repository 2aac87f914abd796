/*
 * Implements the up-down control and the integer and fixed-point edits, which are built around one
 * flow. Typed text goes through TextToValue (and OnParse) into SetValue. SetValue snaps and clamps
 * the value, formats it through ValueToText and OnFormat, writes the window text and fires
 * Changed. Companions (an up-down or a drop button) sit beside the edit in the parent window and
 * clear their pointers through CompanionDestroyed when destroyed. An up-down reaches the edit only
 * as wheel steps through its buddy, so MouseWheel is the single stepping path. While a value list
 * or digit selector is open, the edit forwards mouse, key and character events to it, and
 * PopupClosed ends that by clearing the pointer.
 */
#include "widgets/myWinNumEdit.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <initializer_list>

#include "foundation/myFormat.h"
#include "framework/myDraw.h"
#include "widgets/myButtons.h"
#include "widgets/myDigitSelector.h"
#include "widgets/myNumEditMath.h"
#include "widgets/mySelection.h"

using namespace tmy_numedit;

namespace {

// The list keeps its rows in 32-bit pixel positions: a huge range stops here.
constexpr uint64_t kMaxListRows = 1u << 20;

// Candidate row spacings, in steps, for the value list. ShowValueList takes the first g with
// g*1000 at least the range in steps, else the last. For example, 4200 steps skips 1 (1000 < 4200)
// and takes 5, giving about 840 rows.
constexpr int64_t kListSpacings[] = {1,      5,       10,      50,       100,      500,
                                     1000,   5000,    10000,   50000,    100000,   500000,
                                     1000000, 5000000, 10000000, 50000000, 100000000};

// Null for a component that has no window yet, which callers treat as no target.
HWND ParentWindow(TmyComponent* c) { return c->GetHwnd() ? ::GetParent(c->GetHwnd()) : nullptr; }

}  // namespace

// ---- TmyUpDown ----------------------------------------------------------------------------------

TmyUpDown::TmyUpDown(HWND parent, int x, int y, int width, int height, int alignMode, int dragButton)
    : TmyPanel("UpDown", parent, x, y, width, height, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0) {
  OnStep.Clear();
  RegisterType(this, 27, "UpDown");
  HCURSOR hand = LoadCursorA(nullptr, IDC_HAND);
  // The buttons start one pixel high; Layout at the end of the constructor gives them their real
  // bounds.
  up_ = new Tmy_Btn2("", this, 0, 0, width, 1);
  up_->GetStyle()->MakeUnique();
  down_ = new Tmy_Btn2("", this, 0, 0, width, 1);
  // The down button and the grip take over the up button's style, so the buttons share one look.
  down_->GetStyle()->Assign(*up_->GetStyle(), true);
  if (dragButton) {
    drag_ = new Tmy_Btn2("", this, 0, 0, width, 1);
    drag_->GetStyle()->Assign(*up_->GetStyle(), true);
    drag_->SetCursor(LoadCursorA(nullptr, IDC_SIZENS));
    drag_->OnMouseDown.Bind<TmyUpDown, &TmyUpDown::DragStart>(this);
    drag_->OnMouseUp.Bind<TmyUpDown, &TmyUpDown::DragEnd>(this);
    drag_->OnMouseMove.Bind<TmyUpDown, &TmyUpDown::DragMove>(this);
  }
  up_->SetCursor(hand);
  down_->SetCursor(hand);
  // Both arrows share one handler, and ArrowRepeat tells them apart by the sender.
  up_->OnPress.Bind<TmyUpDown, &TmyUpDown::ArrowRepeat>(this);
  down_->OnPress.Bind<TmyUpDown, &TmyUpDown::ArrowRepeat>(this);
  up_->SetSymbol(kGlyphUp);
  down_->SetSymbol(kGlyphDown);
  SetAlign(alignMode);
  Layout();
}

TmyUpDown::~TmyUpDown() = default;

void TmyUpDown::Resized() {
  TmyPanel::Resized();
  Layout();
}

void TmyUpDown::SetFrameWidth(int width) {
  TmyComponent::SetFrameWidth(width);
  Layout();
}

void TmyUpDown::SetSymbolColours(COLORREF colour) {
  for (Tmy_Btn2* b : {up_, down_, drag_}) {
    if (!b) continue;
    b->SetSymbolColour(colour);
    b->SetSymbolDownColour(colour);
  }
}

COLORREF TmyUpDown::GetSymbolColour() const { return up_->GetSymbolColour(); }

void TmyUpDown::Layout() {
  // Resize and frame calls can arrive before both arrows exist; nothing is laid out then.
  if (!up_ || !down_) return;
  RECT r;
  GetClientRect(&r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  // A tall control stacks the arrows, with the grip in the gap between them. With h=21 and a grip
  // of frame 1, m=2 and half=9, so up covers 0..9, the grip 9..12 and down 12..21.
  if (w < h) {
    int m = 0;
    if (drag_) m = (2 * drag_->FrameSize() > 3 ? 2 * drag_->FrameSize() : 3) - 1;
    const int half = (h - m) / 2;
    up_->SetBounds(r.left, r.top, w, half);
    down_->SetBounds(r.left, r.bottom - half, w, half);
    if (drag_) {
      drag_->SetBounds(r.left, r.top + half, w, h - 2 * half);
      drag_->SetSymbol(kGlyphUpDown);
    }
  } else {
    // A wide control puts the arrows side by side, with the grip taking about a third of the
    // width. With w=60, m=20 and half=20, so the grip is 20 wide.
    const int m = drag_ ? w / 3 : 0;
    const int half = (w - m) / 2;
    up_->SetBounds(r.left, r.top, half, h);
    down_->SetBounds(r.right - half, r.top, half, h);
    if (drag_) {
      drag_->SetBounds(r.left + half, r.top, w - 2 * half, h);
      drag_->SetSymbol(0);
    }
  }
}

void TmyUpDown::Step(int steps) {
  if (!steps) return;
  HWND target = buddy_ ? buddy_ : ParentWindow(this);
  // The steps go in the high 16 bits, as in a wheel message, where the receiver reads them as a
  // signed 16-bit count. OnStep fires even when no component is found.
  if (TmyComponent* c = target ? ComponentFromHwnd(target) : nullptr) c->MouseWheel(uint32_t(steps) << 16, this);
  OnStep(this, steps);
}

void TmyUpDown::ArrowRepeat(TmyControl* sender) { Step(sender == up_ ? 1 : -1); }

void TmyUpDown::DragStart(TmyControl*, uint32_t, int, int y) {
  // Clears the remainder left from an earlier drag and holds the grip down until DragEnd.
  dragRest_ = 0;
  lastY_ = y;
  drag_->SetDown(1, 0);
}

void TmyUpDown::DragEnd(TmyControl*, uint32_t, int, int) { drag_->SetDown(0, 0); }

void TmyUpDown::DragMove(TmyControl*, uint32_t, int, int y) {
  // The handlers are public, so this also guards against a missing grip and a move while not
  // pressed.
  if (!drag_ || !drag_->IsDown()) return;
  const int diff = lastY_ - y;
  // Upward motion counts as positive steps. The division truncates toward zero and % keeps the
  // sign, so partial movement carries over. With 4 pixels per step and 10 pixels up, Step(2)
  // leaves a rest of 2; 3 pixels down then makes it -1 with Step(0), which does nothing.
  dragRest_ += diff;
  lastY_ = y;
  Step(dragRest_ / pixelsPerStep_);
  dragRest_ %= pixelsPerStep_;

  // At the monitor's edge the cursor jumps to the other edge, so that the drag never ends.
  POINT cursor;
  if (!GetCursorPos(&cursor)) return;
  MONITORINFO info = {};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoA(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &info)) return;
  int jumpTo = cursor.y;
  // Moving up at the top edge jumps to the bottom row of pixels, and moving down at the bottom
  // jumps to the top.
  if (diff > 0 && cursor.y <= info.rcMonitor.top)
    jumpTo = info.rcMonitor.bottom - 1;
  else if (diff < 0 && cursor.y == info.rcMonitor.bottom - 1)
    jumpTo = info.rcMonitor.top;
  if (jumpTo == cursor.y) return;
  SetCursorPos(cursor.x, jumpTo);
  // lastY_ is reset to the new cursor position in the grip's client coordinates, so the jump
  // itself is not counted as drag distance on the next move.
  POINT origin = {0, 0};
  drag_->ClientToScreen(&origin, 1);
  lastY_ = jumpTo - origin.y;
}

// ---- TmyIntEdit ---------------------------------------------------------------------------------

TmyIntEdit::TmyIntEdit(HWND parent, int x, int y, int width, int height, int displayMode, int64_t value,
                       int64_t minimum, int64_t maximum, int rightAligned, int spinKind)
    : TmyEdit(parent, x, y, width, height,
              WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_DLGFRAME | WS_TABSTOP |
                  ES_AUTOHSCROLL | (rightAligned ? ES_RIGHT : 0)),
      minimum_(minimum), maximum_(maximum) {
  OnChange.Clear();
  OnDropDown.Clear();
  OnDigitSelector.Clear();
  OnFormat.Clear();
  OnParse.Clear();
  RegisterType(this, 14, "IntEdit");
  value_ = 0;
  // displayMode_ starts at -1, so this call runs for any real mode and sets the frame text before
  // the initial value is written.
  SetDisplayMode(displayMode);
  SetSpinKind(spinKind);
  SetValue(value);
}

TmyIntEdit::~TmyIntEdit() {
  DeletePopup(valueList_);
  DeletePopup(digitSelector_);
  // Left in the parent, they would step or open a list of a deleted edit.
  DeleteCompanions();
}

void TmyIntEdit::DeleteCompanions() {
  DeleteCompanion(spin_);
  DeleteCompanion(dropButton_);
}

void TmyIntEdit::CompanionDestroyed(TmyControl* control) {
  // Bound to each companion's OnDestroy, so no pointer is left to a destroyed control.
  if (control == static_cast<TmyControl*>(spin_)) spin_ = nullptr;
  if (control == static_cast<TmyControl*>(dropButton_)) dropButton_ = nullptr;
}

int64_t TmyIntEdit::AutoStep(int64_t v) const {
  return autoStepDigits_ == 0 ? step_ : LeadingDigitsStep(v, autoStepDigits_);
}

void TmyIntEdit::SetValue(int64_t v) {
  // Snapping divides with truncation toward zero: 17 with step 5 gives 15, and -17 gives -15.
  // Clamping comes after snapping, so a clamped value may lie off the step grid.
  if (snapOnSet_) v = (v / step_) * step_;
  // Limits of 0 and 0 mean unlimited, so a range of exactly [0,0] cannot be set.
  if (LimitsSet()) {
    if (v > maximum_) v = maximum_;
    if (v < minimum_) v = minimum_;
  }
  const bool changed = v != value_;
  value_ = v;
  TmyString text = ValueToText(v);
  OnFormat(this, v, &text);
  // The window text is rewritten only when it differs, and Changed fires only when the stored
  // value changed.
  if (GetText().Compare(text) != 0) SetText(text);
  if (changed) Changed();
}

void TmyIntEdit::SetMin(int64_t minimum) {
  if (minimum == minimum_) return;
  minimum_ = minimum;
  // Pulls the maximum up so that minimum never exceeds maximum, then pushes the value into range.
  if (maximum_ <= minimum_) maximum_ = minimum_;
  if (value_ < minimum_) SetValue(minimum_);
}

void TmyIntEdit::SetMax(int64_t maximum) {
  if (maximum == maximum_) return;
  maximum_ = maximum;
  if (minimum_ >= maximum_) minimum_ = maximum_;
  if (value_ > maximum_) SetValue(maximum_);
}

void TmyIntEdit::SetStep(int64_t step) {
  if (step > 0) step_ = step;
}

void TmyIntEdit::SetSnap(int onWheel, int onSet) {
  snapOnWheel_ = onWheel != 0;
  snapOnSet_ = onSet != 0;
  // Reapplies the value so that snapping on set takes effect at once.
  SetValue(value_);
}

void TmyIntEdit::SetAutoStepDigits(int digits) {
  if (digits >= 0) autoStepDigits_ = digits;
}

void TmyIntEdit::SetDisplayMode(int mode) {
  if (mode == displayMode_) return;
  displayMode_ = mode;
  const int64_t value = value_;
  // With value_ zeroed, SetValue rewrites the text in the new notation and reports a change for
  // any nonzero value. Modes 1 and 2 are hexadecimal and get the frame text "h".
  value_ = 0;
  SetFrameTextRaw(mode == 1 || mode == 2 ? "h" : "");
  SetValue(value);
}

void TmyIntEdit::Changed() { OnChange(this); }
void TmyIntEdit::SetFrameTextRaw(const char* text) { SetFrameText(TmyString(text)); }

TmyString TmyIntEdit::ValueToText(int64_t value) {
  // Negative values are formatted from their unsigned 64-bit pattern.
  if (displayMode_ == 1) return HexToString(uint64_t(value), 0).ToLower();
  if (displayMode_ == 2) return HexToString(uint64_t(value), 0).ToUpper();
  return IntToString(value, 0, 0);
}

int64_t TmyIntEdit::TextToValue(const TmyString& text) {
  int64_t v = value_;
  int64_t read;
  // Text that does not parse keeps the current value. OnParse may still replace the result.
  if (ParseInteger(text.CStr(), displayMode_ != 0, &read)) v = read;
  OnParse(this, text, &v);
  return v;
}

// ---- keyboard, focus, wheel ---------------------------------------------------------------------

void TmyIntEdit::Char(uint32_t* code, uint32_t flags) {
  const uint32_t c = *code;
  const bool hex = displayMode_ != 0;
  // Digits pass, and so do A-F in either case in the hexadecimal modes.
  if ((c >= '0' && c <= '9') || (hex && ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))) {
    TmyEdit::Char(code, flags);
    return;
  }
  switch (c) {
    case 13:
      // Enter applies the text before focus leaves, so the value is set even when exiting does not
      // apply it.
      SetValue(TextToValue(GetText()));
      TmyEdit::Char(code, flags);
      if (*code == 13) *code = 0;
      MoveFocusToTabStopAncestor(this);
      Invalidate();
      return;
    case 27:
      // Escape rewrites the text from the stored value before focus moves, so applying on exit
      // reads the restored text rather than the typed text.
      SetValue(value_);
      *code = 0;
      TmyEdit::Char(code, flags);
      MoveFocusToTabStopAncestor(this);
      Invalidate();
      return;
    case ' ':
      *code = 0;
      return;
    case '-':
      // A minus sign is accepted only in decimal mode at position 0, and only when the text is
      // empty, lacks a sign, or the selection covers it. "-5" with the caret at 0 refuses it; "-5"
      // fully selected accepts it.
      if (!hex) {
        int end = 0;
        const int start = GetSelection(&end);
        const TmyString text = GetText();
        if (start == 0 && (text.Length() == 0 || text.CStr()[0] != '-' || end > 0)) {
          TmyEdit::Char(code, flags);
          return;
        }
      }
      *code = 0;
      return;
    default:
      // Control characters such as backspace reach the edit; all other printable characters are
      // dropped.
      if (c < 32) {
        TmyEdit::Char(code, flags);
        return;
      }
      *code = 0;
      return;
  }
}

void TmyIntEdit::FocusChanged(int focused) {
  TmyEdit::FocusChanged(focused);
  if (focused) return;
  // When exiting does not apply the text, the typed text is discarded by rewriting it from the
  // stored value. Because value_ is set to INT64_MIN first, this counts as a change unless the
  // value is INT64_MIN.
  if (applyOnExit_) {
    SetValue(TextToValue(GetText()));
  } else {
    const int64_t value = value_;
    value_ = INT64_MIN;
    SetValue(value);
  }
  // Losing focus closes any open pop-up.
  if (valueList_) SendMessageA(valueList_->GetHwnd(), WM_CLOSE, 0, 0);
  if (digitSelector_) SendMessageA(static_cast<TmyComponent*>(digitSelector_)->GetHwnd(), WM_CLOSE, 0, 0);
}

void TmyIntEdit::MouseWheel(uint32_t keysAndSteps, TmyControl*) {
  const int steps = int16_t(keysAndSteps >> 16);
  // Typed text is applied first, so stepping starts from what is shown.
  SetValue(TextToValue(GetText()));
  // At a limit, a step outward or a zero step changes nothing.
  if (LimitsSet() && ((value_ == maximum_ && steps >= 0) || (value_ == minimum_ && steps <= 0))) return;
  // The step is computed at the value moved by the steps when going down, and at the value itself
  // otherwise. The result replaces step_.
  step_ = AutoStep(steps <= 0 ? SaturatingAdd(value_, steps) : value_);
  int64_t n = WheelTarget(value_, steps, step_, snapOnWheel_);
  if (LimitsSet()) {
    if (n < minimum_) n = minimum_;
    if (n > maximum_) n = maximum_;
  }
  SetValue(n);
}

int TmyIntEdit::MouseEvent(uint32_t kind, uint32_t keys, int x, int y) {
  // While a pop-up is open, it gets the input instead of the edit.
  if (valueList_) return valueList_->MouseEvent(kind, keys, x, y);
  if (digitSelector_) return static_cast<TmyComponent*>(digitSelector_)->MouseEvent(kind, keys, x, y);
  return TmyEdit::MouseEvent(kind, keys, x, y);
}

void TmyIntEdit::KeyDownEvent(uint32_t key, uint32_t flags) {
  if (valueList_)
    valueList_->KeyDownEvent(key, flags);
  else if (digitSelector_)
    static_cast<TmyComponent*>(digitSelector_)->KeyDownEvent(key, flags);
  else
    TmyEdit::KeyDownEvent(key, flags);
}

void TmyIntEdit::KeyUpEvent(uint32_t key, uint32_t flags) {
  if (valueList_)
    valueList_->KeyUpEvent(key, flags);
  else if (digitSelector_)
    static_cast<TmyComponent*>(digitSelector_)->KeyUpEvent(key, flags);
  else
    TmyEdit::KeyUpEvent(key, flags);
}

void TmyIntEdit::CharEvent(uint32_t* code, uint32_t flags) {
  if (valueList_) {
    valueList_->CharEvent(code, flags);
    *code = 0;
  } else if (digitSelector_) {
    static_cast<TmyComponent*>(digitSelector_)->CharEvent(code, flags);
    *code = 0;
  } else {
    TmyEdit::CharEvent(code, flags);
  }
}

// ---- companions ---------------------------------------------------------------------------------

void TmyIntEdit::SetSpinKind(int kind) {
  // The old companions are removed first, so one kind replaces another.
  DeleteCompanions();
  digitsOnShift_ = false;
  const int h = GetHeight();
  switch (kind) {
    case kSpinNarrow:
    case kSpinWide: {
      // A narrow spin is a third of the height but at least twice the frame plus 2. With h=21 and
      // frame 2, that gives 7. A wide spin is three heights wide.
      int w = int(unsigned(h) / 3);
      if (w < 2 * GetFrameWidth() + 2) w = 2 * GetFrameWidth() + 2;
      if (kind == kSpinWide) w = 3 * h;
      spin_ = new TmyUpDown(ParentWindow(this), GetRight(), GetTop(), w, h, 0, 1);
      // As buddy, the edit receives the spin's steps through MouseWheel.
      spin_->SetBuddy(GetHwnd());
      spin_->OnDestroy.Bind<TmyIntEdit, &TmyIntEdit::CompanionDestroyed>(this);
      if (kind == kSpinNarrow)
        spin_->SetFrameWidth(1);
      else
        spin_->GetStyle()->Assign(*GetStyle(), true);
      break;
    }
    case kSpinList:
      // The drop button is a square of the edit's height at its right, and it opens the list on
      // click or hover.
      dropButton_ = new Tmy_Btn2("", GetParent(), GetRight(), GetTop(), h, h);
      dropButton_->OnClick.Bind<TmyIntEdit, &TmyIntEdit::ShowValueList>(this);
      dropButton_->OnHover.Bind<TmyIntEdit, &TmyIntEdit::ShowValueList>(this);
      dropButton_->OnDestroy.Bind<TmyIntEdit, &TmyIntEdit::CompanionDestroyed>(this);
      dropButton_->SetSymbol(kGlyphDown);
      dropButton_->GetStyle()->Assign(*GetStyle(), true);
      break;
    case kSpinDigits:
      // Only a flag: MouseMove opens the selector while Shift is held.
      digitsOnShift_ = true;
      break;
    default:
      break;
  }
}

void TmyIntEdit::ConstrainBounds(int* x, int* y, int* width, int* height) {
  for (TmyControl* c : {static_cast<TmyControl*>(spin_), static_cast<TmyControl*>(dropButton_)}) {
    if (!c) continue;
    // Companions follow the requested bounds, placed at the right edge with the same top and
    // height, before the base class constrains them.
    c->SetPosition(*x + *width, *y);
    if (c->GetHeight() != *height) c->SetSize(c->GetWidth(), *height);
  }
  TmyEdit::ConstrainBounds(x, y, width, height);
}

void TmyIntEdit::Enable(int enabled) {
  TmyEdit::Enable(enabled);
  if (spin_) spin_->Enable(enabled);
  if (dropButton_) dropButton_->Enable(enabled);
}

void TmyIntEdit::SetVisible(int visible) {
  TmyEdit::SetVisible(visible);
  if (spin_) spin_->SetVisible(visible);
  if (dropButton_) dropButton_->SetVisible(visible);
}

void TmyIntEdit::SetTextColour(COLORREF colour) {
  TmyEdit::SetTextColour(colour);
  if (spin_) spin_->SetSymbolColours(colour);
}

// ---- value list ---------------------------------------------------------------------------------

int64_t TmyIntEdit::ListRowValue(int row) const {
  return tmy_numedit::ListRowValue(minimum_, maximum_, step_, listSpacing_, row);
}

void TmyIntEdit::ShowValueList(TmyControl* sender) {
  if (valueList_) return;
  // A call from anything but the drop button is ignored while the edit has focus.
  if (sender != static_cast<TmyControl*>(dropButton_) && IsFocused()) return;
  // The difference wraps as on the machine, without the undefined signed overflow.
  const uint64_t d = uint64_t(int64_t(uint64_t(maximum_) - uint64_t(minimum_)) / step_);
  listSpacing_ = kListSpacings[sizeof kListSpacings / sizeof kListSpacings[0] - 1];
  for (int64_t g : kListSpacings)
    if (uint64_t(g) * 1000 >= d) {
      listSpacing_ = g;
      break;
    }
  const int64_t g = listSpacing_;
  const uint64_t n = ListLastRow(d / uint64_t(g), minimum_, maximum_, step_, g, kMaxListRows);
  POINT origin = {0, 0};
  ClientToScreen(&origin, 0);
  // The list opens below the edit, as wide as the edit and 200 pixels high, with rows 0..n.
  valueList_ = new TmyFloatingSelection(this, origin.x, origin.y + GetHeight(), GetWidth(), 200, int(n + 1));
  valueList_->OnSelect.Bind<TmyIntEdit, &TmyIntEdit::ListSelect>(this);
  valueList_->OnItemText.Bind<TmyIntEdit, &TmyIntEdit::ListItemText>(this);
  valueList_->OnClose.Bind<TmyIntEdit, &TmyIntEdit::PopupClosed>(this);
  OnDropDown(this, valueList_);
  // The nearest row may lie far outside the rows the list holds (at most kMaxListRows, one
  // without limits): the list's pixel positions of its rows are 32-bit.
  const int current = std::min(std::max(ListRowOf(value_, minimum_, step_, g), 0), int(n));
  valueList_->Popup(current, 0x42);
  if (dropButton_) dropButton_->CancelPress();
}

void TmyIntEdit::ListSelect(TmyControl*, int row) { SetValue(ListRowValue(row)); }

void TmyIntEdit::ListItemText(TmyControl*, int row, TmyString* text) {
  const int64_t v = ListRowValue(row);
  *text = ValueToText(v);
  // Rows read as the edit would show them, followed by the frame text such as "h".
  if (GetFrameText().Length()) *text = *text + " " + GetFrameText();
  OnFormat(this, v, text);
}

void TmyIntEdit::PopupClosed(TmyControl* sender) {
  // Shared by both pop-ups. Clearing the pointer stops the forwarding of events to it.
  if (sender == static_cast<TmyControl*>(valueList_)) valueList_ = nullptr;
  if (sender == static_cast<TmyControl*>(digitSelector_)) digitSelector_ = nullptr;
  MoveFocusToTabStopAncestor(this);
}

// ---- digit selector -----------------------------------------------------------------------------

void TmyIntEdit::MouseMove(uint32_t keys, int x, int y) {
  TmyEdit::MouseMove(keys, x, y);
  // The selector opens only in digit mode with Shift down, and only when none is open.
  if (!digitsOnShift_ || !(GetModifierKeys() & kModifierShift) || digitSelector_) return;
  POINT origin = {0, 0};
  ClientToScreen(&origin, 0);
  const unsigned h = unsigned(GetHeight());
  // The selector is twice the edit's height and centred on it vertically. With h=20 it spans from
  // 10 pixels above the edit to 10 pixels below it.
  digitSelector_ = new TmyFloatingSelection2(this, origin.x, origin.y + int(h / 2) - int(2 * h / 2), GetWidth(),
                                             int(2 * h));
  digitSelector_->OnValueChange.Bind<TmyIntEdit, &TmyIntEdit::DigitSelected>(this);
  digitSelector_->OnClose.Bind<TmyIntEdit, &TmyIntEdit::PopupClosed>(this);
  RunDigitSelector(digitSelector_);
}

void TmyIntEdit::RunDigitSelector(TmyFloatingSelection2* selector) {
  // Range and value are set before OnDigitSelector, so handlers see and can adjust them.
  selector->SetRange(minimum_, maximum_);
  selector->SetValue(value_);
  OnDigitSelector(this, selector);
  selector->Run();
  if (dropButton_) dropButton_->CancelPress();
}

void TmyIntEdit::DigitSelected(TmyControl*, int64_t value) { SetValue(value); }

void TmyIntEdit::GetDigitLayout(int64_t value, TmyDigitOwnerLayout* layout) {
  layout->valueText = ValueToText(value);
  layout->unit = GetFrameText();
  layout->unitWidth = GetFrameTextWidth();
  RECT format = {}, client = {};
  if (GetHwnd()) {
    SendMessageA(GetHwnd(), EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
    ::GetClientRect(GetHwnd(), &client);
    // The right margin is the client right minus the formatting rectangle's right edge. It stays
    // unset while there is no window.
    layout->rightMargin = int(client.right - format.right);
  }
}

// ---- TmyFloatEdit -------------------------------------------------------------------------------

TmyFloatEdit::TmyFloatEdit(HWND parent, int x, int y, int width, int height, int decimals, int64_t value,
                           int64_t minimum, int64_t maximum)
    : TmyIntEdit(parent, x, y, width, height, 0, value, minimum, maximum, 1, 0) {
  // During the base constructor, virtual calls reach TmyIntEdit's integer formatting, so the text
  // is rewritten here as fixed point.
  RegisterType(this, '4', "FloatEdit");
  decimals_ = decimals < 0 ? 0 : decimals;
  SetText(ValueToText(value_));
}

TmyFloatEdit::~TmyFloatEdit() = default;

void TmyFloatEdit::Resized() { TmyEdit::Resized(); }

void TmyFloatEdit::SetDecimals(int count) {
  decimals_ = count < 0 ? 0 : count;
  // Only the text changes and value_ stays the same: 1234 shows 12.34 with 2 decimals and 1.234
  // with 3.
  SetText(ValueToText(value_));
}

TmyString TmyFloatEdit::ValueToText(int64_t value) { return FixedPointToText(value, decimals_); }

int64_t TmyFloatEdit::TextToValue(const TmyString& text) {
  // Unlike the integer edit, there is no fallback to the current value. OnParse may still override
  // the result.
  int64_t result = FixedPointFromText(text.CStr(), decimals_, NegativeLimit::kInt64Min);
  OnParse(this, text, &result);
  return result;
}

void TmyFloatEdit::Char(uint32_t* code, uint32_t flags) {
  // A point is passed before the integer filter, which would drop it.
  if (*code == '.') {
    TmyEdit::Char(code, flags);
    return;
  }
  TmyIntEdit::Char(code, flags);
}

// value_ divided by 10^decimals, so 1234 with 2 decimals gives 12.34.
double TmyFloatEdit::GetFloat() const { return double(value_) / std::pow(10.0, decimals_); }

// The scaled value still goes through SetValue, so snapping and limits apply.
void TmyFloatEdit::SetFloat(double x) { SetValue(ScaleToInt64(x, decimals_, Rounding::kTowardZero)); }
