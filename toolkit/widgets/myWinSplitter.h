// Windowed splitter bars of the older generation. TmySplitter resizes the neighbour before it and
// moves itself and the neighbour after it in one deferred positioning pass; TmySplitter2 only
// resizes the control before it (the parent's layout does the rest), keeps the fill control at a
// minimum size and can collapse the resized control.
#pragma once

#include "framework/myEvent.h"
#include "widgets/myPanel.h"

class TmySplitter : public TmyPanel {
 public:
  // Align modes 1, 2, 5, 6 drag vertically, 3 and 4 horizontally.
  TmySplitter(HWND parent, int align, int thickness);
  ~TmySplitter() override;

  void MouseMove(uint32_t keys, int x, int y) override;
  void LButtonDown(uint32_t keys, int x, int y) override;
  void SetMinSize(int pixels) { minSize_ = pixels; }
  int GetMinSize() const { return minSize_; }

 protected:
  bool Vertical() const { return vertical_; }
  int minSize_ = 20;
  int grabX_ = 0, grabY_ = 0;

 private:
  bool vertical_;
};

class TmySplitter2 : public TmySplitter {
 public:
  TmySplitter2(HWND parent, int align, int thickness);
  ~TmySplitter2() override;

  void MouseMove(uint32_t keys, int x, int y) override;
  // The fill control's minimum; 0 switches the rule off.
  void SetMinRemain(int pixels) { minRemain_ = pixels; }
  void SetCollapsible(int on) { collapsible_ = on != 0; }

  TmyEvent<TmyControl*> OnSplit;

 private:
  int minRemain_ = 0;
  bool collapsible_ = false;
};
