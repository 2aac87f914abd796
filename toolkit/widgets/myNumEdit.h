// Tmy_IntEdit: the windowless edit of a 64-bit signed integer: digits only, read on Enter, on
// focus loss and on every wheel or spin step, clamped to optional limits, optionally snapped to
// a step, shown as decimal or hexadecimal text with an optional unit, with spin buttons or a
// drop-down list of values beside it, or the digit selector under Shift.
// Tmy_FloatEdit: an integer edit whose value counts units of 10^-decimals.
#pragma once

#include <cstdint>

#include "widgets/myDigitSelector.h"
#include "widgets/myEdit.h"

class Tmy_Btn2;
class Tmy_UpDown;
class TmyFloatingSelection;
class TmyFloatingSelection2;

class Tmy_IntEdit : public Tmy_Edit, public TmyDigitSelectorOwner {
 public:
  // Spin kinds: none, up-down with a drag handle, wide up-down, drop-down value list, digit
  // selector under Shift.
  enum SpinKind : int { kSpinNone = 0, kSpinUpDown = 1, kSpinWide = 2, kSpinList = 3, kSpinDigits = 4 };

  Tmy_IntEdit(TmyControl* parent, int x, int y, int width, int height, int displayMode, int64_t value,
              int64_t minimum, int64_t maximum, int rightAligned, int spinKind);
  ~Tmy_IntEdit() override;

  void MouseMove(uint32_t keys, int x, int y) override;
  void Char(uint32_t* code, uint32_t flags) override;
  void ConstrainBounds(int* x, int* y, int* width, int* height) override;
  void FocusChanged(int focused) override;
  int MouseEvent(uint32_t kind, uint32_t keys, int x, int y) override;
  void KeyDownEvent(uint32_t key, uint32_t flags) override;
  void KeyUpEvent(uint32_t key, uint32_t flags) override;
  void CharEvent(uint32_t* code, uint32_t flags) override;
  void MouseWheel(uint32_t keysAndSteps, TmyControl* sender) override;
  void Enable(int enabled) override;
  void SetVisible(int visible) override;
  void SetFont(HFONT font) override;
  void SetTextColour(COLORREF colour) override;

  virtual void FireValueChange();
  virtual void RunDigitSelector(TmyFloatingSelection2* selector);
  virtual void SetUnit(const char* text);
  virtual TmyString ValueToText(int64_t value);
  virtual int64_t TextToValue(const TmyString& text);
  // The value's text, and the suffix at the right with its width.
  void GetDigitLayout(int64_t value, TmyDigitOwnerLayout* layout) override;

  int64_t GetValue() const { return value_; }
  int64_t GetMin() const { return minimum_; }
  int64_t GetMax() const { return maximum_; }
  void SetValue(int64_t value);
  void SetMin(int64_t minimum);
  void SetMax(int64_t maximum);
  void SetDisplayMode(int mode);
  int GetDisplayMode() const { return displayMode_; }
  // A step of 0 or less is refused (it would divide by zero).
  void SetStep(int64_t step);
  int64_t GetStep() const { return step_; }
  void SetPrecision(int digits) { precision_ = digits; }
  void SetCommitOnFocusLoss(int on) { commitOnFocusLoss_ = on != 0; }
  // 0 = chosen from the range; a negative count is refused.
  void SetListStep(int64_t count);
  void SetSnap(int wheelSnap, int valueSnap);
  void SetSpinKind(int kind);
  void ShowValueList(TmyControl* sender);
  // The value of an entry of the open value list.
  int64_t ListEntryValue(int index) const;
  int64_t GetListStep() const { return listStep_; }

  Tmy_UpDown* GetUpDown() const { return upDown_; }
  Tmy_Btn2* GetListButton() const { return listButton_; }
  TmyControl* GetSpin() const;
  TmyFloatingSelection* GetValueList() const { return valueList_; }
  TmyFloatingSelection2* GetDigitSelector() const { return digitSelector_; }

  TmyEvent<TmyControl*> OnValueChange;
  TmyEvent<TmyControl*, TmyFloatingSelection*> OnDropDown;
  TmyEvent<TmyControl*, TmyFloatingSelection2*> OnDigitSelector;
  TmyEvent<TmyControl*, int64_t, TmyString*> OnFormat;
  TmyEvent<TmyControl*, TmyString, int64_t*> OnParse;

 protected:
  // The step for a value: the step field, or with a precision the power of ten that keeps the
  // value's leading precision + 1 digits.
  int64_t StepFor(int64_t value) const;
  bool LimitsActive() const { return minimum_ != 0 || maximum_ != 0; }
  void MoveFocusOn();
  void ListPick(TmyControl* sender, int index);
  void ListItemText(TmyControl* sender, int index, TmyString* text);
  void PopupClosed(TmyControl* sender);
  void SelectorValue(TmyControl* sender, int64_t value);
  void SpinDestroyed(TmyControl* control);
  void DeleteSpinControls();

  Tmy_UpDown* upDown_ = nullptr;
  Tmy_Btn2* listButton_ = nullptr;
  int64_t value_ = 0;
  int64_t minimum_;
  int64_t maximum_;
  int32_t displayMode_ = 0;
  int64_t step_ = 1;
  bool digitOverlay_ = false;
  bool commitOnFocusLoss_ = true;
  bool wheelSnap_ = false;
  bool valueSnap_ = false;
  int32_t precision_ = 0;
  TmyFloatingSelection* valueList_ = nullptr;
  TmyFloatingSelection2* digitSelector_ = nullptr;
  int64_t listStep_ = 1;
  int64_t fixedListStep_ = 0;
};

class Tmy_FloatEdit : public Tmy_IntEdit {
 public:
  Tmy_FloatEdit(TmyControl* parent, int x, int y, int width, int height, int decimals, int64_t value,
                int64_t minimum, int64_t maximum);
  ~Tmy_FloatEdit() override;

  void Char(uint32_t* code, uint32_t flags) override;
  TmyString ValueToText(int64_t value) override;
  // Reads sign, digits and one point; the point of a text without one stands after the last
  // digit read. Surplus decimals are cut, missing ones are zeros, and a number beyond the 64-bit
  // range saturates.
  int64_t TextToValue(const TmyString& text) override;

  void SetDecimals(int count);
  int GetDecimals() const { return decimals_; }
  double GetFloat() const;
  void SetFloat(double x);

 protected:
  int32_t decimals_ = 0;
};
