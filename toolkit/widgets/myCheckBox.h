// TCheckBox: the windowless owner-drawn check box: a 13 x 13 box with a check mark beside a
// caption, toggled by a left click released over it.
#pragma once

#include "foundation/myContainers.h"
#include "foundation/myString.h"
#include "framework/myControl.h"

class TCheckBox : public TmyControl {
 public:
  static constexpr int kBoxSize = 13;
  TCheckBox(TmyControl* parent, const TmyString& caption, int x, int y, int width, int height);
  ~TCheckBox() override;

  void Paint(HDC dc) override;
  void LButtonUp(uint32_t keys, int x, int y) override;
  void MouseMove(uint32_t keys, int x, int y) override;
  void LButtonDown(uint32_t keys, int x, int y) override;
  void Timer(uintptr_t id) override;

  // Sets the state without firing OnChange; repaints only on a change.
  void SetChecked(int checked);
  int IsChecked() const { return checked_; }
  // Fires OnChange.
  void Changed();
  // 2: box at the left; anything else: at the right.
  void SetBoxSide(int side);
  int IsHot() const { return hot_; }
  int IsPressed() const { return pressed_; }
  int HasHoverTimer() const { return hoverTimer_ != -1; }
  // The box in the control's coordinates.
  RECT BoxRect() const;

  TmyEvent<TmyControl*> OnChange;

 private:
  void StartHover();

  bool checked_ = false;
  int32_t boxSide_ = 2;
  TmyString caption_;
  uint8_t pressed_ = 0;
  uint8_t hot_ = 0;
  intptr_t hoverTimer_ = -1;
};

using TCheckBoxList = TmyTypeList<TCheckBox>;
