/*
 * Implements an integer edit and its fixed-point subclass. value_ is the single source of truth.
 * SetValue snaps the value, clamps it, formats it through ValueToText and OnFormat, rewrites the
 * text when it differs, and fires OnValueChange only when the value changed. Typed text becomes a
 * value only through TextToValue: on Enter, on focus loss and before each wheel step. Spin
 * controls are created in the parent beside the edit, and they follow its bounds, enabling and
 * visibility. While the value list or the digit selector is open, mouse and key events are
 * forwarded to it, and PopupClosed clears its pointer.
 */
#include "widgets/myNumEdit.h"

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <cmath>

#include "foundation/myFormat.h"
#include "widgets/myButtons.h"
#include "widgets/myDigitSelector.h"
#include "widgets/myNumEditMath.h"
#include "widgets/mySelection.h"
#include "widgets/myUpDown.h"

using namespace tmy_numedit;

namespace {

constexpr uint64_t kMaxListEntries = 1u << 20;

// ShowValueList takes the first of these steps that keeps the list at no more than 1000 rows; a
// range of 15000 steps fails at 1, 2, 5 and 10 and takes 20.
constexpr int64_t kListSteps[] = {1,      2,      5,      10,      20,      50,      100,
                                  200,    500,    1000,   2000,    5000,    10000,   20000,
                                  50000,  100000, 200000, 500000,  1000000, 2000000, 5000000,
                                  10000000, 20000000, 50000000, 100000000};

}  // namespace

// ---- Tmy_IntEdit --------------------------------------------------------------------------------

Tmy_IntEdit::Tmy_IntEdit(TmyControl* parent, int x, int y, int width, int height, int displayMode,
                         int64_t value, int64_t minimum, int64_t maximum, int rightAligned, int spinKind)
    : Tmy_Edit(parent, x, y, width, height, rightAligned ? 0x42 : 0x41), minimum_(minimum),
      maximum_(maximum) {
  OnValueChange.Clear();
  OnDropDown.Clear();
  OnDigitSelector.Clear();
  OnFormat.Clear();
  OnParse.Clear();
  RegisterType(this, 95, "_IntEdit");
  SetDisplayMode(displayMode);
  SetSpinKind(spinKind);
  // The first value always counts as a change.
  value_ = value == INT64_MIN ? INT64_MAX : INT64_MIN;
  SetValue(value);
}

Tmy_IntEdit::~Tmy_IntEdit() {
  // Open pop-ups would call back into this edit.
  DeletePopup(valueList_);
  DeletePopup(digitSelector_);
  // The spin controls live in the parent, but are bound to this edit.
  DeleteSpinControls();
}

void Tmy_IntEdit::DeleteSpinControls() {
  DeleteCompanion(upDown_);
  DeleteCompanion(listButton_);
}

// Each spin control's OnDestroy is bound here, so a control the parent destroys leaves no dangling
// pointer in this edit.
void Tmy_IntEdit::SpinDestroyed(TmyControl* control) {
  if (control == upDown_) upDown_ = nullptr;
  if (control == listButton_) listButton_ = nullptr;
}

TmyControl* Tmy_IntEdit::GetSpin() const {
  // The up-down is preferred, then the list button; with neither present the result is null.
  return upDown_ ? static_cast<TmyControl*>(upDown_) : static_cast<TmyControl*>(listButton_);
}

// ---- value ----------------------------------------------------------------------------------------

int64_t Tmy_IntEdit::StepFor(int64_t value) const {
  return precision_ == 0 ? step_ : LeadingDigitsStep(value, precision_);
}

void Tmy_IntEdit::SetValue(int64_t v) {
  step_ = StepFor(v);
  // Integer division truncates toward zero: with step 5, 12 becomes 10 and -7 becomes -5. Clamping
  // comes after snapping, so a limit that is not a multiple of the step still wins.
  if (valueSnap_) v = (v / step_) * step_;
  // A minimum and maximum both 0 mean no limits at all.
  if (LimitsActive()) {
    if (v > maximum_) v = maximum_;
    if (v < minimum_) v = minimum_;
  }
  const bool changed = v != value_;
  value_ = v;
  TmyString text = ValueToText(v);
  OnFormat(this, v, &text);
  // OnFormat may rewrite the text, so the comparison is made against its result.
  if (GetText() != text) SetText(text);
  if (changed) FireValueChange();
}

void Tmy_IntEdit::SetMin(int64_t minimum) {
  if (minimum == minimum_) return;
  minimum_ = minimum;
  // A minimum above the maximum drags the maximum along: setting a minimum of 10 with a maximum of
  // 5 leaves both at 10.
  if (maximum_ <= minimum_) maximum_ = minimum_;
  if (value_ < minimum_) SetValue(minimum_);
}

void Tmy_IntEdit::SetMax(int64_t maximum) {
  if (maximum == maximum_) return;
  maximum_ = maximum;
  if (maximum_ <= minimum_) minimum_ = maximum_;
  if (value_ > maximum_) SetValue(maximum_);
}

void Tmy_IntEdit::SetDisplayMode(int mode) {
  if (mode == displayMode_) return;
  displayMode_ = mode;
  const int64_t value = value_;
  // With value_ zeroed, SetValue rewrites the text in the new base, and it fires OnValueChange for
  // any value other than 0. Modes 1 and 2 are the hexadecimal ones and get the unit "h".
  value_ = 0;
  SetUnit(mode == 1 || mode == 2 ? "h" : "");
  SetValue(value);
}

void Tmy_IntEdit::SetStep(int64_t step) {
  if (step > 0) step_ = step;
}

void Tmy_IntEdit::SetListStep(int64_t count) {
  if (count >= 0) fixedListStep_ = count;
}

void Tmy_IntEdit::SetSnap(int wheelSnap, int valueSnap) {
  wheelSnap_ = wheelSnap != 0;
  valueSnap_ = valueSnap != 0;
  // Re-applying the current value makes a newly enabled value snap take effect at once.
  SetValue(value_);
}

void Tmy_IntEdit::SetUnit(const char* text) { SetSuffix(TmyString(text)); }
void Tmy_IntEdit::FireValueChange() { OnValueChange(this); }

TmyString Tmy_IntEdit::ValueToText(int64_t value) {
  // The cast passes a negative value as its 64-bit two's-complement pattern, e.g. -1 as 2^64 - 1.
  // Mode 2 is mode 1's text in upper case, and any other mode is decimal.
  if (displayMode_ == 1) return HexToString(uint64_t(value), 0);
  if (displayMode_ == 2) return HexToString(uint64_t(value), 0).ToUpper();
  return IntToString(value, 0, 0);
}

int64_t Tmy_IntEdit::TextToValue(const TmyString& text) {
  int64_t v = value_;
  int64_t read;
  // Text that does not parse leaves the current value in place; any non-zero mode is parsed as
  // hexadecimal. OnParse may still replace the result.
  if (ParseInteger(text.CStr(), displayMode_ != 0, &read)) v = read;
  OnParse(this, text, &v);
  return v;
}

void Tmy_IntEdit::GetDigitLayout(int64_t value, TmyDigitOwnerLayout* layout) {
  layout->valueText = ValueToText(value);
  layout->unit = GetSuffix();
  layout->unitWidth = GetSuffixWidth();
  layout->rightMargin = 1;
}

// ---- keyboard and focus ---------------------------------------------------------------------------

void Tmy_IntEdit::MoveFocusOn() { MoveFocusAway(this, true); }

void Tmy_IntEdit::Char(uint32_t* code, uint32_t flags) {
  const uint32_t c = *code;
  const bool hex = displayMode_ == 1 || displayMode_ == 2;
  // Digits, and in the hexadecimal modes the letters A to F in either case, go straight to the
  // edit.
  if ((c >= '0' && c <= '9') || (hex && ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))) {
    Tmy_Edit::Char(code, flags);
    return;
  }
  switch (c) {
    case 13:
      // Enter commits the typed text before the base sees the key; the code is then zeroed so the
      // key goes no further.
      SetValue(TextToValue(GetText()));
      Tmy_Edit::Char(code, flags);
      *code = 0;
      MoveFocusOn();
      Invalidate();
      return;
    case 27:
      // Escape drops the typed text: SetValue rewrites it from the unchanged value. The code is
      // zeroed before the base call, so the base never sees the key.
      SetValue(value_);
      *code = 0;
      Tmy_Edit::Char(code, flags);
      MoveFocusOn();
      Invalidate();
      return;
    case '-':
      if (displayMode_ == 0) {
        const uint32_t start = caret_ < anchor_ ? caret_ : anchor_;
        // A minus is accepted only at the start of the text. If the text already begins with one,
        // it is accepted only when a selection from position 0 covers that minus and will replace
        // it.
        if (start == 0 && (text_.Length() == 0 || text_.CStr()[0] != L'-' || caret_ != 0)) {
          Tmy_Edit::Char(code, flags);
          return;
        }
      }
      break;
    default:
      // Control characters such as backspace pass through; every other character is zeroed before
      // the base sees it.
      if (c < 32 && c != ' ') {
        Tmy_Edit::Char(code, flags);
        return;
      }
      break;
  }
  *code = 0;
  Tmy_Edit::Char(code, flags);
}

void Tmy_IntEdit::FocusChanged(int focused) {
  Tmy_Edit::FocusChanged(focused);
  if (focused) return;
  // With commit on, the typed text becomes the value. With it off, the sentinel forces SetValue to
  // rewrite the text from the kept value, and OnValueChange fires even though the value is the
  // same.
  if (commitOnFocusLoss_) {
    SetValue(TextToValue(GetText()));
  } else {
    const int64_t value = value_;
    value_ = value == INT64_MIN ? INT64_MAX : INT64_MIN;
    SetValue(value);
  }
  // Losing focus closes any open pop-up.
  if (valueList_) SendMessageA(static_cast<TmyComponent*>(valueList_)->GetHwnd(), WM_CLOSE, 0, 0);
  if (digitSelector_)
    SendMessageA(static_cast<TmyComponent*>(digitSelector_)->GetHwnd(), WM_CLOSE, 0, 0);
}

void Tmy_IntEdit::MouseWheel(uint32_t keysAndSteps, TmyControl*) {
  // The signed wheel count sits in the high word.
  const int steps = int16_t(keysAndSteps >> 16);
  SetValue(TextToValue(GetText()));
  // A wheel turn that pushes further past a reached limit is ignored.
  if (LimitsActive() && ((value_ >= maximum_ && steps >= 0) || (value_ <= minimum_ && steps <= 0))) return;
  // Going down, the step is taken from the value the count leads to, not from the current one, so
  // it is the step of the smaller values below.
  step_ = StepFor(steps > 0 ? value_ : SaturatingAdd(value_, steps));
  int64_t v = WheelTarget(value_, steps, step_, wheelSnap_);
  if (LimitsActive()) {
    if (v > maximum_) v = maximum_;
    if (v < minimum_) v = minimum_;
  }
  SetValue(v);
}

int Tmy_IntEdit::MouseEvent(uint32_t kind, uint32_t keys, int x, int y) {
  // An open pop-up takes all mouse and key input, the value list first. Coordinates are cut to 16
  // bits on the way.
  if (valueList_) return valueList_->MouseEvent(kind, keys, uint16_t(x), uint16_t(y));
  if (digitSelector_)
    return static_cast<TmyComponent*>(digitSelector_)->MouseEvent(kind, keys, uint16_t(x), uint16_t(y));
  return Tmy_Edit::MouseEvent(kind, keys, x, y);
}

void Tmy_IntEdit::KeyDownEvent(uint32_t key, uint32_t flags) {
  if (valueList_)
    valueList_->KeyDownEvent(key, flags);
  else if (digitSelector_)
    static_cast<TmyComponent*>(digitSelector_)->KeyDownEvent(key, flags);
  else
    Tmy_Edit::KeyDownEvent(key, flags);
}

void Tmy_IntEdit::KeyUpEvent(uint32_t key, uint32_t flags) {
  if (valueList_)
    valueList_->KeyUpEvent(key, flags);
  else if (digitSelector_)
    static_cast<TmyComponent*>(digitSelector_)->KeyUpEvent(key, flags);
  else
    Tmy_Edit::KeyUpEvent(key, flags);
}

void Tmy_IntEdit::CharEvent(uint32_t* code, uint32_t flags) {
  if (valueList_)
    valueList_->CharEvent(code, flags);
  else if (digitSelector_)
    static_cast<TmyComponent*>(digitSelector_)->CharEvent(code, flags);
  else
    Tmy_Edit::CharEvent(code, flags);
}

// ---- spin controls ------------------------------------------------------------------------------

void Tmy_IntEdit::SetSpinKind(int kind) {
  // Existing spin controls are deleted first, so calling this again replaces them.
  DeleteSpinControls();
  digitOverlay_ = false;
  TmyControl* parent = GetParent();
  const int h = GetHeight();
  switch (kind) {
    case kSpinUpDown:
    case kSpinWide: {
      int width = h / 3;
      // The up-down is a third of the height wide but at least two frames plus 2: with a height of
      // 21 and a frame of 2 that is 7. The wide kind is three heights wide.
      if (width < 2 * GetFrameWidth() + 2) width = 2 * GetFrameWidth() + 2;
      if (kind == kSpinWide) width = 3 * h;
      // Spin controls sit in the parent at the edit's right edge, as high as the edit.
      upDown_ = new Tmy_UpDown(parent, GetRight(), GetTop(), width, h, 0, 1);
      upDown_->SetBuddy(this);
      upDown_->OnDestroy.Bind<Tmy_IntEdit, &Tmy_IntEdit::SpinDestroyed>(this);
      if (kind == kSpinUpDown)
        upDown_->SetFrameWidth(1);
      else
        upDown_->GetStyle()->Assign(*GetStyle(), true);
      break;
    }
    case kSpinList:
      listButton_ = new Tmy_Btn2("", parent, GetRight(), GetTop(), h, h);
      listButton_->OnClick.Bind<Tmy_IntEdit, &Tmy_IntEdit::ShowValueList>(this);
      listButton_->OnHover.Bind<Tmy_IntEdit, &Tmy_IntEdit::ShowValueList>(this);
      listButton_->OnDestroy.Bind<Tmy_IntEdit, &Tmy_IntEdit::SpinDestroyed>(this);
      listButton_->SetSymbol(1);
      listButton_->GetStyle()->Assign(*GetStyle(), true);
      break;
    case kSpinDigits:
      // No control is created; MouseMove reads this flag to open the digit selector.
      digitOverlay_ = true;
      break;
    default:
      break;
  }
}

void Tmy_IntEdit::ConstrainBounds(int* x, int* y, int* width, int* height) {
  for (TmyControl* spin : {static_cast<TmyControl*>(upDown_), static_cast<TmyControl*>(listButton_)}) {
    if (!spin) continue;
    // Spin controls follow the edit to its new right edge, and they are resized only when the
    // height changes.
    spin->SetPosition(*x + *width, *y);
    if (*height != GetHeight()) spin->SetSize(spin->GetWidth(), *height);
  }
  Tmy_Edit::ConstrainBounds(x, y, width, height);
}

void Tmy_IntEdit::Enable(int enabled) {
  Tmy_Edit::Enable(enabled);
  if (upDown_) upDown_->Enable(enabled);
  if (listButton_) listButton_->Enable(enabled);
}

void Tmy_IntEdit::SetVisible(int visible) {
  Tmy_Edit::SetVisible(visible);
  if (upDown_) upDown_->SetVisible(visible);
  if (listButton_) listButton_->SetVisible(visible);
}

void Tmy_IntEdit::SetFont(HFONT font) { Tmy_Edit::SetFont(font); }

void Tmy_IntEdit::SetTextColour(COLORREF colour) {
  Tmy_Edit::SetTextColour(colour);
  // The text colour also tints the up-down's symbols.
  if (upDown_) upDown_->SetSymbolColour(colour);
}

// ---- value list ---------------------------------------------------------------------------------

int64_t Tmy_IntEdit::ListEntryValue(int index) const {
  return ListRowValue(minimum_, maximum_, step_, listStep_, index);
}

void Tmy_IntEdit::ShowValueList(TmyControl* sender) {
  if (valueList_) return;
  // Unless the list button sent it, the request is ignored while the edit has focus.
  if (sender != listButton_ && IsFocused()) return;
  const int64_t step = step_ > 0 ? step_ : 1;
  // The count of steps across the range is computed unsigned, so min INT64_MIN and max INT64_MAX
  // give 2^64 - 1 without overflow. Without limits it is 0, and the list step becomes 1.
  const uint64_t count = maximum_ > minimum_ ? (uint64_t(maximum_) - uint64_t(minimum_)) / uint64_t(step) : 0;
  listStep_ = fixedListStep_;
  if (!listStep_) {
    // A range too wide for every step falls back to the largest.
    listStep_ = kListSteps[sizeof kListSteps / sizeof kListSteps[0] - 1];
    for (int64_t entry : kListSteps)
      if (count <= uint64_t(entry) * 1000) {
        listStep_ = entry;
        break;
      }
  }
  // Past the largest list step a wide range still makes millions of entries: the list keeps
  // its rows in pixels of 32 bits, so the entries stop at kMaxListEntries.
  const uint64_t n =
      ListLastRow(count / uint64_t(listStep_), minimum_, maximum_, step, listStep_, kMaxListEntries);
  POINT origin = {0, 0};
  ClientToScreen(&origin, 0);
  // The nearest row may lie far outside the rows the list holds (one without limits): the list
  // opens on the row at that end, and its pixel positions of rows stay within 32 bits.
  const int selected = std::min(std::max(ListRowOf(value_, minimum_, step, listStep_), 0), int(n));
  // The list opens in screen coordinates just below the edit, as wide as it and 200 pixels high,
  // with n + 1 rows.
  valueList_ = new TmyFloatingSelection(this, origin.x, origin.y + GetHeight(), GetWidth(), 200,
                                        int(n + 1));
  valueList_->OnSelect.Bind<Tmy_IntEdit, &Tmy_IntEdit::ListPick>(this);
  valueList_->OnItemText.Bind<Tmy_IntEdit, &Tmy_IntEdit::ListItemText>(this);
  valueList_->OnClose.Bind<Tmy_IntEdit, &Tmy_IntEdit::PopupClosed>(this);
  // Handlers get the list before it pops up.
  OnDropDown(this, valueList_);
  valueList_->Popup(selected, 0x42);
  if (listButton_) listButton_->CancelPress();
}

void Tmy_IntEdit::ListPick(TmyControl*, int index) { SetValue(ListEntryValue(index)); }

void Tmy_IntEdit::ListItemText(TmyControl*, int index, TmyString* text) {
  const int64_t value = ListEntryValue(index);
  *text = ValueToText(value);
  // The unit is joined with a space, and OnFormat sees and may rewrite the whole row text.
  if (suffix_.Length()) *text = *text + " " + suffix_;
  OnFormat(this, value, text);
}

void Tmy_IntEdit::PopupClosed(TmyControl* sender) {
  if (sender == static_cast<TmyControl*>(valueList_)) valueList_ = nullptr;
  if (sender == static_cast<TmyControl*>(digitSelector_)) digitSelector_ = nullptr;
  // Closing either pop-up moves focus on from the edit.
  MoveFocusOn();
}

// ---- digit selector -----------------------------------------------------------------------------

void Tmy_IntEdit::MouseMove(uint32_t keys, int x, int y) {
  Tmy_Edit::MouseMove(keys, x, y);
  // The selector opens only for the digit-selector spin kind, only while Shift is down (the high
  // bit of the key state) and only if none is open yet.
  if (!digitOverlay_ || !(GetAsyncKeyState(VK_SHIFT) & 0x8000) || digitSelector_) return;
  POINT origin = {0, 0};
  ClientToScreen(&origin, 0);
  const int h = GetHeight();
  // The selector is two heights tall and starts half a height above the edit, so it is centred on
  // it: with h = 20 it spans from 10 above to 30 below the edit's top.
  digitSelector_ = new TmyFloatingSelection2(this, origin.x, origin.y + h / 2 - h, GetWidth(), 2 * h);
  digitSelector_->OnValueChange.Bind<Tmy_IntEdit, &Tmy_IntEdit::SelectorValue>(this);
  digitSelector_->OnClose.Bind<Tmy_IntEdit, &Tmy_IntEdit::PopupClosed>(this);
  RunDigitSelector(digitSelector_);
}

void Tmy_IntEdit::RunDigitSelector(TmyFloatingSelection2* selector) {
  // Range and value are set before OnDigitSelector, so its handlers can adjust them before Run.
  selector->SetRange(minimum_, maximum_);
  selector->SetValue(value_);
  OnDigitSelector(this, selector);
  selector->Run();
  if (listButton_) listButton_->CancelPress();
}

void Tmy_IntEdit::SelectorValue(TmyControl*, int64_t value) { SetValue(value); }

// ---- Tmy_FloatEdit ------------------------------------------------------------------------------

Tmy_FloatEdit::Tmy_FloatEdit(TmyControl* parent, int x, int y, int width, int height, int decimals,
                             int64_t value, int64_t minimum, int64_t maximum)
    : Tmy_IntEdit(parent, x, y, width, height, 0, value, minimum, maximum, 1, 0) {
  RegisterType(this, 97, "_FloatEdit");
  // Negative decimal counts become 0.
  decimals_ = decimals < 0 ? 0 : decimals;
  // During the base constructor the virtual ValueToText resolved to the integer version, so the
  // text is formatted again here as fixed point.
  SetText(ValueToText(value_));
}

Tmy_FloatEdit::~Tmy_FloatEdit() = default;

void Tmy_FloatEdit::SetDecimals(int count) {
  decimals_ = count < 0 ? 0 : count;
  SetText(ValueToText(value_));
}

TmyString Tmy_FloatEdit::ValueToText(int64_t value) { return FixedPointToText(value, decimals_); }

int64_t Tmy_FloatEdit::TextToValue(const TmyString& text) {
  int64_t result = FixedPointFromText(text.CStr(), decimals_, NegativeLimit::kMirror);
  OnParse(this, text, &result);
  return result;
}

void Tmy_FloatEdit::Char(uint32_t* code, uint32_t flags) {
  if (*code == '.') {
    // Only one decimal point is let into the text.
    if (text_.IndexOf(L'.') < 0)
      Tmy_Edit::Char(code, flags);
    else
      *code = 0;
    return;
  }
  Tmy_IntEdit::Char(code, flags);
}

// With 2 decimals a value of 12345 reads as 123.45.
double Tmy_FloatEdit::GetFloat() const { return double(value_) / std::pow(10.0, decimals_); }

// The nearest multiple of 10^-decimals, halves going up.
void Tmy_FloatEdit::SetFloat(double x) { SetValue(ScaleToInt64(x, decimals_, Rounding::kHalfUp)); }
