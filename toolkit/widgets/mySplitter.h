// Tmy_Splitter: a thin bar aligned like the control before it, which it resizes by dragging: the
// control keeps a minimum size (or collapses below half of it) and the fill control after the
// splitter can keep a minimum room.
#pragma once

#include "widgets/myPanel.h"

class Tmy_Splitter : public Tmy_Panel {
 public:
  static constexpr int32_t kNoAnchor = int32_t(0x80000000);
  Tmy_Splitter(TmyControl* parent, int alignMode, int thickness);
  ~Tmy_Splitter() override;

  void MouseMove(uint32_t keys, int x, int y) override;
  void LButtonDown(uint32_t keys, int x, int y) override;
  // Also turns the bar when the orientation changes.
  void SetAlign(int mode) override;

  void SetMinSize(int pixels) { minSize_ = pixels; }
  int GetMinSize() const { return minSize_; }
  void SetMinRemain(int pixels) { minRemain_ = pixels; }
  int GetMinRemain() const { return minRemain_; }
  void SetCollapsible(int on) { collapsible_ = on != 0; }
  int IsVerticalSplit() const { return vertical_; }

  TmyEvent<TmyControl*> OnSplit;

 private:
  static bool ResizesHeight(int mode) { return mode == 1 || mode == 2 || mode == 5 || mode == 6; }

  int32_t minSize_ = 20;
  int32_t minRemain_ = 0;
  bool collapsible_ = false;
  int32_t anchorX_ = kNoAnchor;
  int32_t anchorY_ = kNoAnchor;
  bool vertical_ = false;
};
