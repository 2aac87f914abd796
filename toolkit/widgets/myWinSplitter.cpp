/*
 * Lets the user drag a bar to resize the controls on either side of it. LButtonDown stores the
 * grab point (grabX_, grabY_), and each MouseMove with the left button held measures the drag from
 * it. TmySplitter finds the siblings whose edges touch its own along the drag axis and clamps the
 * drag by minSize_ and the parent's client extent. It then resizes one neighbour and moves itself
 * and the other in a single deferred positioning pass. TmySplitter2 instead resizes the nearest
 * earlier sibling with its own alignment through SetSize, keeps a visible fill sibling (align 7)
 * at minRemain_, may collapse the resized control to 0 and fires OnSplit.
 */
#include "widgets/myWinSplitter.h"

namespace {

// One axis of a control's rectangle: its start, end and size along the drag direction.
struct Axis {
  // True reads top, bottom and height; false reads left, right and width.
  bool vertical;
  int Start(TmyControl* c) const { return vertical ? c->GetTop() : c->GetLeft(); }
  int End(TmyControl* c) const { return vertical ? c->GetBottom() : c->GetRight(); }
  int Size(TmyControl* c) const { return vertical ? c->GetHeight() : c->GetWidth(); }
};

// Moves by d along the axis and/or changes the size by grow, in a deferred pass.
HDWP Place(HDWP pass, TmyControl* c, const Axis& a, int d, int grow) {
  // A null pass means an earlier DeferWindowPos failed, so it is handed on unchanged and the
  // caller skips EndDeferWindowPos; a windowless control is left out of the pass.
  if (!pass || !c->GetHwnd()) return pass;
  // For example, vertical with d = 5 and grow = 0: y moves down 5, the size is kept and SWP_NOSIZE
  // is set.
  int x = c->GetLeft() + (a.vertical ? 0 : d), y = c->GetTop() + (a.vertical ? d : 0);
  int w = c->GetWidth() + (a.vertical ? 0 : grow), h = c->GetHeight() + (a.vertical ? grow : 0);
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  if (!d) flags |= SWP_NOMOVE;
  if (!grow) flags |= SWP_NOSIZE;
  return DeferWindowPos(pass, c->GetHwnd(), nullptr, x, y, w, h, flags);
}

}  // namespace

TmySplitter::TmySplitter(HWND parent, int align, int thickness)
    : TmyPanel("", parent, 0, 0, thickness, thickness,
               WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0),
      vertical_(align != 3 && align != 4) {
  RegisterType(this, 21, "Splitter");
  SetAlign(align);
  // Only aligns 1 to 6 get a sizing cursor, and MouseMove ignores all others.
  if (align >= 1 && align <= 6)
    SetCursor(LoadCursorA(nullptr, vertical_ ? IDC_SIZENS : IDC_SIZEWE));
}

TmySplitter::~TmySplitter() = default;

void TmySplitter::LButtonDown(uint32_t keys, int x, int y) {
  TmyPanel::LButtonDown(keys, x, y);
  grabX_ = x;
  grabY_ = y;
}

void TmySplitter::MouseMove(uint32_t keys, int x, int y) {
  TmyPanel::MouseMove(keys, x, y);
  if (!(keys & MK_LBUTTON) || GetAlign() < 1 || GetAlign() > 6) return;
  const Axis a{vertical_};
  // The drag is measured from the grab point; grabY_ = 3 and y = 10 give d = 7.
  int d = vertical_ ? y - grabY_ : x - grabX_;
  if (!d) return;
  // The touching neighbours: A ends where the splitter starts, B starts where it ends.
  TmyControl* before = nullptr;
  // The nearest earlier sibling whose end lies exactly on the splitter's start.
  for (TmyControl* c = GetPrevSibling(); c && !before; c = c->GetPrevSibling())
    if (a.End(c) == a.Start(this)) before = c;
  TmyControl* after = nullptr;
  for (TmyControl* c = GetNextSibling(); c && !after; c = c->GetNextSibling())
    if (a.Start(c) == a.End(this)) after = c;
  // Both touching neighbours are needed, otherwise nothing moves.
  if (!before || !after) return;
  if (!vertical_ && (!before->GetAlign() || !after->GetAlign())) return;
  TmyControl* parent = GetParent();
  const int limit = parent ? (vertical_ ? parent->GetClientHeight() : parent->GetClientWidth()) : 0;
  // Aligns 1, 5 and 3 are leading: the neighbour before grows by d, and the splitter and the
  // neighbour after shift by d.
  const bool leading = GetAlign() == 1 || GetAlign() == 5 || GetAlign() == 3;

  if (leading) {
    // The neighbour before never drops below minSize_: size 30, minSize_ 20 and d = -15 give d =
    // -10.
    if (a.Size(before) + d < minSize_) d = minSize_ - a.Size(before);
    // A neighbour after with the same align (or any top-type align when vertical) only shifts, so
    // its end must stay within the parent; otherwise its size minus d must stay at least minSize_.
    if (after->GetAlign() == GetAlign() || (vertical_ && (after->GetAlign() == 1 || after->GetAlign() == 5))) {
      if (a.End(after) + d > limit) d = limit - a.End(after);
    } else if (a.Size(after) - d < minSize_) {
      d = a.Size(after) - minSize_;
    }
    if (!d) return;
    // All three windows go in one pass so they reposition together.
    HDWP pass = BeginDeferWindowPos(3);
    pass = Place(pass, before, a, 0, d);
    pass = Place(pass, this, a, d, 0);
    pass = Place(pass, after, a, d, 0);
    if (pass) EndDeferWindowPos(pass);
  } else {
    // Trailing branch: the neighbour after moves by d and shrinks by d, so its far edge stays put
    // and it keeps minSize_.
    if (a.Size(after) - d < minSize_) d = a.Size(after) - minSize_;
    // A neighbour before that is itself bottom- or right-aligned shifts instead of growing, so its
    // start must not pass 0.
    const bool trailing = vertical_ ? (before->GetAlign() == 2 || before->GetAlign() == 6)
                                    : before->GetAlign() == 4;
    if (trailing) {
      if (a.Start(before) + d < 0) d = -a.Start(before);
    } else if (a.Size(before) + d < minSize_) {
      d = minSize_ - a.Size(before);
    }
    if (!d) return;
    HDWP pass = BeginDeferWindowPos(3);
    pass = Place(pass, after, a, d, -d);
    pass = Place(pass, this, a, d, 0);
    pass = Place(pass, before, a, d, 0);
    if (pass) EndDeferWindowPos(pass);
  }
  // Both neighbours are repainted after the pass.
  before->Update();
  after->Update();
}

// ---- TmySplitter2 ------------------------------------------------------------------------------

TmySplitter2::TmySplitter2(HWND parent, int align, int thickness)
    : TmySplitter(parent, align, thickness) {
  OnSplit.Clear();
  RegisterType(this, 21, "Splitter2");
}

TmySplitter2::~TmySplitter2() = default;

void TmySplitter2::MouseMove(uint32_t keys, int x, int y) {
  // Calls the panel's handler directly, skipping TmySplitter's neighbour logic.
  TmyPanel::MouseMove(keys, x, y);
  if (!(keys & MK_LBUTTON)) return;
  const int align = GetAlign();
  TmyControl* resized = nullptr;
  // The resized control is the nearest earlier sibling sharing the splitter's align; without one,
  // nothing happens.
  for (TmyControl* c = GetPrevSibling(); c && !resized; c = c->GetPrevSibling())
    if (c->GetAlign() == align) resized = c;
  if (!resized) return;
  TmyControl* fill = nullptr;
  // The fill is looked for only when minRemain_ is nonzero: the first visible later sibling with
  // align 7.
  if (minRemain_)
    for (TmyControl* c = GetNextSibling(); c && !fill; c = c->GetNextSibling())
      if (c->GetAlign() == 7 && c->IsVisible()) fill = c;

  const bool vertical = align == 1 || align == 5 || align == 2 || align == 6;
  const bool leading = align == 1 || align == 5 || align == 3;
  if (!vertical && align != 3 && align != 4) return;
  int d = vertical ? y - grabY_ : x - grabX_;
  if (fill) {
    int room = vertical ? fill->GetHeight() : fill->GetWidth();
    // With leading, room = 50, minRemain_ = 30 and d = 40, d becomes 20, so the fill keeps 30.
    if (leading && room - d < minRemain_) d = room - minRemain_;
    if (!leading && room + d < minRemain_) d = minRemain_ - room;
  }
  if (!d) return;
  int size = vertical ? resized->GetHeight() : resized->GetWidth();
  // A leading control grows with the drag; a trailing one (bottom or right) shrinks as the bar
  // moves toward it.
  int n = leading ? size + d : size - d;
  // With minSize_ = 20, n = 8 collapses to 0 when collapsible, while n = 15 is raised to 20.
  if (collapsible_ && n < minSize_ / 2)
    n = 0;
  else if (n < minSize_)
    n = minSize_;
  // No change: no resize, no repaint and no OnSplit.
  if (n == size) return;
  if (vertical)
    resized->SetSize(resized->GetWidth(), n);
  else
    resized->SetSize(n, resized->GetHeight());
  resized->Update();
  if (fill) fill->Update();
  OnSplit(this);
}
