/*
 * Lets the user drag a bar to resize the nearest earlier sibling that has the same alignment.
 * LButtonDown records the press point, and each MouseMove with the left button down turns the
 * offset from that point into a new width or height. SetAlign swaps the bar's sides and cursor
 * when the orientation changes. The resize keeps a minimum size, can collapse the target to zero,
 * and with a nonzero minRemain_ keeps room for the first visible fill sibling after the bar.
 */
#include "widgets/mySplitter.h"

Tmy_Splitter::Tmy_Splitter(TmyControl* parent, int alignMode, int thickness)
    : Tmy_Panel(parent, 0, 0, thickness, thickness) {
  OnSplit.Clear();
  RegisterType(this, 103, "_Splitter");
  // vertical_ is set before SetAlign, so this first SetAlign sees no change of orientation and
  // leaves the bar's sides as given.
  vertical_ = ResizesHeight(alignMode);
  SetCursor(LoadCursorA(nullptr, vertical_ ? IDC_SIZENS : IDC_SIZEWE));
  SetAlign(alignMode);
}

Tmy_Splitter::~Tmy_Splitter() = default;

void Tmy_Splitter::SetAlign(int mode) {
  const bool was = vertical_;
  const bool sideways = mode == 3 || mode == 4;
  const bool now = ResizesHeight(mode);
  if (now != was && (now || sideways)) {
    vertical_ = now;
    // Out of the layout while turning, so that the old alignment does not stretch it back.
    align_ = kDockNone;
    SetSize(GetHeight(), GetWidth());
    SetCursor(LoadCursorA(nullptr, vertical_ ? IDC_SIZENS : IDC_SIZEWE));
  }
  Tmy_Panel::SetAlign(mode);
}

void Tmy_Splitter::LButtonDown(uint32_t, int x, int y) {
  anchorX_ = x;
  anchorY_ = y;
}

void Tmy_Splitter::MouseMove(uint32_t keys, int x, int y) {
  Tmy_Panel::MouseMove(keys, x, y);
  if (!(keys & MK_LBUTTON) || anchorX_ == kNoAnchor) return;
  const int mode = GetAlign();
  TmyControl* target = GetPrevSibling();
  while (target && target->GetAlign() != mode) target = target->GetPrevSibling();
  if (!target) return;
  TmyControl* fill = nullptr;
  if (minRemain_)
    for (TmyControl* c = GetNextSibling(); c; c = c->GetNextSibling())
      if (c->GetAlign() == kDockFill && !c->TestState(kStateHidden)) {
        fill = c;
        break;
      }
  const bool heights = ResizesHeight(mode);
  int d = heights ? y - anchorY_ : x - anchorX_;
  if (!d) return;
  const int fillSize = fill ? (heights ? fill->GetHeight() : fill->GetWidth()) : 0;
  const int size = heights ? target->GetHeight() : target->GetWidth();
  int wanted;
  // Modes 1, 5 and 3 grow the target by the offset and the others shrink it. For example, mode 1
  // with height 100, offset 30, fill height 50 and minRemain_ 40 cuts the offset to 10, giving
  // 110.
  if (mode == 1 || mode == 5 || mode == 3) {
    if (fill && fillSize - d < minRemain_) d = fillSize - minRemain_;
    wanted = size + d;
  } else {
    if (fill && fillSize + d < minRemain_) d = minRemain_ - fillSize;
    wanted = size - d;
  }
  // With minSize_ 20, a collapsible target asked for 9 becomes 0 and one asked for 15 becomes 20.
  if (collapsible_ && wanted < minSize_ / 2)
    wanted = 0;
  else if (wanted < minSize_)
    wanted = minSize_;
  if (wanted == size) return;
  if (heights)
    target->SetSize(target->GetWidth(), wanted);
  else
    target->SetSize(wanted, target->GetHeight());
  target->Update();
  if (fill) fill->Update();
  OnSplit(this);
}
