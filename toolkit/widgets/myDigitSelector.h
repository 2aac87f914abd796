// TmyFloatingSelection2: the pop-up digit selector of the numeric edits. Every decimal digit of
// the value is a drum of the digits 0 to 9; dragging or turning the wheel over a digit rolls it,
// carrying into and borrowing from the next one, and every new value is reported at once.
#pragma once

#include <cstdint>

#include "foundation/myString.h"
#include "framework/myComponents.h"

class TmyBitmap32;

// What the digit selector reads of the edit that opens it, so that its drums stand where the
// edit shows its digits: the edit's text of a value (which places the decimal point), and the
// unit the edit writes at the right with its room and the margin left of that room.
struct TmyDigitOwnerLayout {
  TmyString valueText;
  TmyString unit;
  int unitWidth = 0;
  int rightMargin = 1;
};

class TmyDigitSelectorOwner {
 public:
  virtual void GetDigitLayout(int64_t value, TmyDigitOwnerLayout* layout) = 0;

 protected:
  ~TmyDigitSelectorOwner() = default;
};

class TmyFloatingSelection2 : public TmyComponent {
 public:
  static constexpr UINT_PTR kCloseTimer = 1;
  static constexpr UINT_PTR kSnapTimer = 2;
  static constexpr int kMaxDigits = 16;
  static constexpr int kCloseTicks = 15;
  static constexpr int32_t kNoPoint = 0x7FFFFFFF;

  // x, y in screen coordinates; the window is created hidden.
  TmyFloatingSelection2(TmyControl* owner, int x, int y, int width, int height);
  ~TmyFloatingSelection2() override;

  void Paint(HDC dc) override;
  void LButtonUp(uint32_t keys, int x, int y) override;
  void MouseMove(uint32_t keys, int x, int y) override;
  void DblClick(int x, int y) override;
  void KeyUp(uint32_t key, uint32_t flags) override;
  void LButtonDown(uint32_t keys, int x, int y) override;
  void Timer(uintptr_t id) override;
  void MouseWheel(uint32_t keysAndSteps, TmyControl* sender) override;
  int EraseBackground(HDC dc) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  // Rolls a column by pixels; false when the value could not move (outside the range).
  virtual bool Roll(int column, int pixels, bool snap);
  virtual void DoEnd();

  void SetRange(int64_t minimum, int64_t maximum);
  void SetValue(int64_t value);
  void SetLowDigitFont(HFONT font);
  // Prepares, shows and arms the selector; returns at once.
  void Run();
  int DigitX(int column) const;

  int64_t GetValue() const { return value_; }
  int GetDigitCount() const { return int(digitCount_); }
  int GetHoveredDigit() const { return hovered_; }
  int GetDigitHeight() const { return digitHeight_; }
  int GetOffset(int column) const { return column >= 0 && column < kMaxDigits ? offsets_[column] : 0; }
  int GetPointIndex() const { return pointIndex_; }
  TmyString GetUnit() const { return unit_; }
  int GetUnitWidth() const { return unitWidth_; }
  int GetRightMargin() const { return rightMargin_; }
  TmyBitmap32* GetBitmap() const { return bitmap_; }

  TmyEvent<TmyControl*, int64_t> OnValueChange;
  TmyEvent<TmyControl*> OnClose;

 protected:
  void MeasureDigits(HFONT font, TEXTMETRICA* metrics, ABC* widths, int* height, int* widest);
  void SetOffsetsFromValue();
  int64_t ValueFromOffsets() const;
  void ArmSnap();

  int64_t minimum_ = 0;
  int64_t maximum_ = 0;
  TmyControl* owner_;
  int64_t value_ = 0;
  int32_t hovered_ = -1;
  HFONT lowFont_ = nullptr;
  int32_t pointIndex_ = kNoPoint;
  int32_t pointWidth_ = 0;
  TEXTMETRICA lowMetrics_ = {};
  TEXTMETRICA mainMetrics_ = {};
  ABC lowWidths_[10] = {};
  ABC mainWidths_[10] = {};
  ABC pointAbc_ = {};
  int32_t unitWidth_ = 0;
  int32_t rightMargin_ = 1;
  TmyString unit_;
  int32_t digitHeight_ = 1;
  int32_t lowDigitHeight_ = 1;
  int32_t bandHeight_ = 1;
  int32_t bevelWidth_ = 0;
  int32_t bandTop_ = 0;
  uint32_t digitCount_ = kMaxDigits;
  int32_t digitWidth_ = 1;
  int32_t lowDigitWidth_ = 1;
  TmyBitmap32* bitmap_ = nullptr;
  int32_t offsets_[kMaxDigits] = {};
  int32_t closeCountdown_ = kCloseTicks;
  int32_t lastY_ = 0;
  bool startup_ = true;
};

// Deletes an open digit selector without its events (its owner is going away), the owner's
// pointer cleared first.
void DeletePopup(TmyFloatingSelection2*& selector);
