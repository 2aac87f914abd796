// Windowed number entry of the older generation. TmyIntEdit: a system edit holding a signed
// 64-bit value with optional limits, a step, decimal or hexadecimal text, a keyboard filter,
// wheel stepping and one companion (up-down, drop-down value list or the digit selector under
// Shift). TmyFloatEdit: the same value read as fixed point with a count of decimals.
// TmyUpDown: a windowed panel of two arrows and an optional drag grip whose steps reach the
// buddy window's component as wheel steps.
#pragma once

#include <cstdint>

#include "widgets/myDigitSelector.h"
#include "widgets/myPanel.h"
#include "widgets/myWinEdit.h"

class Tmy_Btn2;
class TmyFloatingSelection;
class TmyFloatingSelection2;

class TmyUpDown : public TmyPanel {
 public:
  TmyUpDown(HWND parent, int x, int y, int width, int height, int alignMode, int dragButton);
  ~TmyUpDown() override;

  void Resized() override;
  void SetFrameWidth(int width) override;
  int EraseBackground(HDC) override { return 1; }
  // Sends the steps to the buddy's (or the parent window's) component as wheel steps.
  virtual void Step(int steps);

  void SetBuddy(HWND buddy) { buddy_ = buddy; }
  HWND GetBuddy() const { return buddy_; }
  // Drag distance per step; 0 is taken as 1.
  void SetPixelsPerStep(int pixels) { pixelsPerStep_ = pixels > 0 ? pixels : 1; }
  int GetPixelsPerStep() const { return pixelsPerStep_; }
  int GetDragRest() const { return dragRest_; }
  void SetSymbolColours(COLORREF colour);
  COLORREF GetSymbolColour() const;

  Tmy_Btn2* GetUpButton() const { return up_; }
  Tmy_Btn2* GetDownButton() const { return down_; }
  Tmy_Btn2* GetDragButton() const { return drag_; }

  TmyEvent<TmyControl*, int> OnStep;

  // The grip's handlers, public so that a drag can be given without the mouse.
  void DragStart(TmyControl* sender, uint32_t keys, int x, int y);
  void DragEnd(TmyControl* sender, uint32_t keys, int x, int y);
  void DragMove(TmyControl* sender, uint32_t keys, int x, int y);

 protected:
  void Layout();
  void ArrowRepeat(TmyControl* sender);

  Tmy_Btn2* up_ = nullptr;
  Tmy_Btn2* down_ = nullptr;
  Tmy_Btn2* drag_ = nullptr;
  HWND buddy_ = nullptr;
  int32_t pixelsPerStep_ = 1;
  int32_t dragRest_ = 0;
  int32_t lastY_ = 0;
};

class TmyIntEdit : public TmyEdit, public TmyDigitSelectorOwner {
 public:
  enum SpinKind : int { kSpinNone = 0, kSpinNarrow = 1, kSpinWide = 2, kSpinList = 3, kSpinDigits = 4 };

  TmyIntEdit(HWND parent, int x, int y, int width, int height, int displayMode, int64_t value,
             int64_t minimum, int64_t maximum, int rightAligned, int spinKind);
  // Deletes open pop-ups and the companions (they live in the parent but call back here).
  ~TmyIntEdit() override;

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
  void SetTextColour(COLORREF colour) override;

  virtual void RunDigitSelector(TmyFloatingSelection2* selector);
  virtual void Changed();
  virtual void SetFrameTextRaw(const char* text);
  virtual TmyString ValueToText(int64_t value);
  virtual int64_t TextToValue(const TmyString& text);
  // The value's text, and the frame text with its width; the margin is the formatting
  // rectangle's right margin.
  void GetDigitLayout(int64_t value, TmyDigitOwnerLayout* layout) override;

  void SetValue(int64_t value);
  int64_t GetValue() const { return value_; }
  int64_t GetMin() const { return minimum_; }
  int64_t GetMax() const { return maximum_; }
  void SetMin(int64_t minimum);
  void SetMax(int64_t maximum);
  // A step of 0 or less is refused: it would divide by zero when snapping.
  void SetStep(int64_t step);
  int64_t GetStep() const { return step_; }
  void SetSnap(int onWheel, int onSet);
  // 0 = fixed step; a negative count is refused.
  void SetAutoStepDigits(int digits);
  void SetApplyOnExit(int on) { applyOnExit_ = on != 0; }
  void SetDisplayMode(int mode);
  int GetDisplayMode() const { return displayMode_; }
  void SetSpinKind(int kind);
  void ShowValueList(TmyControl* sender);
  // The value of a row of the value list.
  int64_t ListRowValue(int row) const;
  int64_t GetListSpacing() const { return listSpacing_; }

  TmyUpDown* GetSpin() const { return spin_; }
  Tmy_Btn2* GetDropButton() const { return dropButton_; }
  TmyFloatingSelection* GetValueList() const { return valueList_; }
  TmyFloatingSelection2* GetDigitSelector() const { return digitSelector_; }

  TmyEvent<TmyControl*> OnChange;
  TmyEvent<TmyControl*, TmyFloatingSelection*> OnDropDown;
  TmyEvent<TmyControl*, TmyFloatingSelection2*> OnDigitSelector;
  TmyEvent<TmyControl*, int64_t, TmyString*> OnFormat;
  TmyEvent<TmyControl*, TmyString, int64_t*> OnParse;

 protected:
  int64_t AutoStep(int64_t value) const;
  bool LimitsSet() const { return minimum_ != 0 || maximum_ != 0; }
  void CompanionDestroyed(TmyControl* control);
  void DeleteCompanions();
  void ListSelect(TmyControl* sender, int row);
  void ListItemText(TmyControl* sender, int row, TmyString* text);
  void PopupClosed(TmyControl* sender);
  void DigitSelected(TmyControl* sender, int64_t value);

  TmyUpDown* spin_ = nullptr;
  Tmy_Btn2* dropButton_ = nullptr;
  int64_t value_ = 0;
  int64_t minimum_;
  int64_t maximum_;
  int32_t displayMode_ = -1;
  int64_t step_ = 1;
  bool digitsOnShift_ = false;
  bool applyOnExit_ = true;
  bool snapOnWheel_ = false;
  bool snapOnSet_ = false;
  int32_t autoStepDigits_ = 0;
  int64_t listSpacing_ = 1;
  TmyFloatingSelection* valueList_ = nullptr;
  TmyFloatingSelection2* digitSelector_ = nullptr;
};

class TmyFloatEdit : public TmyIntEdit {
 public:
  // Value and limits in units of 10^-decimals.
  TmyFloatEdit(HWND parent, int x, int y, int width, int height, int decimals, int64_t value,
               int64_t minimum, int64_t maximum);
  ~TmyFloatEdit() override;

  void Char(uint32_t* code, uint32_t flags) override;
  void Resized() override;
  TmyString ValueToText(int64_t value) override;
  // Sign, digits and one point; surplus decimals are cut, missing ones are zeros, a number
  // beyond the 64-bit range saturates. Text without digits reads 0.
  int64_t TextToValue(const TmyString& text) override;

  void SetDecimals(int count);
  int GetDecimals() const { return decimals_; }
  double GetFloat() const;
  // Truncates toward zero; beyond the 64-bit range the value saturates.
  void SetFloat(double x);

 protected:
  int32_t decimals_ = 0;
};
