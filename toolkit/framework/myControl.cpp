/*
 * Implements a tree of windowless controls, each holding a parent pointer, a singly linked chain
 * of children, a rectangle in its parent's coordinates and a set of state bits. Repaint requests
 * climb the tree, each level shifting the region by its rectangle, and DoPaint walks back down:
 * opaque children first, then the control's own Paint, then transparent children on top. Mouse
 * input is routed down by hit testing, with the pressed child captured until release; key and
 * character input follows the chain of focus-path bits that FocusChild keeps. Layout runs through
 * SetBounds and Arrange, and each control owns its anchors record and a timer thunk that the
 * destructor releases last.
 */
#include "framework/myControl.h"

#include <cstdarg>
#include <cstdlib>
#include <vector>

#include "foundation/myApplication.h"
#include "foundation/myProfiler.h"
#include "framework/myComponents.h"
#include "framework/myDraw.h"

namespace {

// Thread timers call their thunk, which puts the control in place of the window argument.
void CALLBACK TimerEntry(TmyControl* control, UINT, UINT_PTR id, DWORD) { control->Timer(id); }

HRGN RectRegion(int left, int top, int right, int bottom) {
  return CreateRectRgn(left, top, right, bottom);
}

// Strict overlap test, so rectangles that only share an edge do not meet: {0,0,10,10} and
// {10,0,20,10} fail because 10 < 10 is false.
bool RectsMeet(const RECT& a, const RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

// ---- construction and destruction -----------------------------------------------------------

TmyControl::TmyControl(TmyControl* parent, int x, int y, int width, int height)
    : style_(nullptr, parent ? parent->GetStyle() : nullptr, true), state_(8) {
  RegisterType(this, 1, "Control");
  style_.SetOwner(this);
  parent_ = parent;
  // Key preview starts on, so KeyDown also offers each key to the window's ChildKey.
  SetState(kStateKeyPreview, 1);
  rect_ = {x, y, x + width, y + height};
  // A new child takes its parent's disabled and animated state at once, because later changes
  // reach it only through propagation.
  if (parent && !parent->IsEnabled()) SetState(kStateParentDisabled, 1);
  if (parent && parent->IsAnimated()) SetAnimated(1);
  if (parent) {
    cursor_ = parent->GetCursor();
    traceFlags_ = parent->GetTraceFlags();
    // TMY_PARENT_FONT makes GetFont resolve through the parent, so a later parent SetFont also
    // reaches this child.
    SetFont(TMY_PARENT_FONT);
    // AddChild appends at the tail, so children come first in hit testing and painting in the
    // order they were constructed.
    parent->AddChild(this);
  } else {
    font_ = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    cursor_ = LoadCursorA(nullptr, IDC_ARROW);
    traceFlags_ = GlobalTraceFlags;
  }
}

TmyControl::~TmyControl() {
  // A tooltip showing this control's hint is hidden before the control goes away.
  if (TmyToolTip* tip = GetToolTip(false))
    if (tip->CurrentControl() == this) tip->ShowHint(0);
  // Must run before destroying_ is set, because Invalidate does nothing once that flag is on.
  Invalidate();
  // From here on the control's area is already invalid: the children's own invalidations stop
  // here instead of travelling up (the window may be half destroyed).
  destroying_ = true;
  while (firstChild_) delete firstChild_;
  // Each deleted child's destructor calls RemoveChild on this control, which moves firstChild_ on;
  // the loop above ends only because of that.
  if (parent_) parent_->RemoveChild(this);
  if (TmyHoveringMonitor* monitor = GetHoverMonitor()) monitor->Forget(this);
  // The anchors record is owned by the control and freed here.
  delete anchors_;
  anchors_ = nullptr;
  OnDestroy(this);
  // Timers first: a tick must not reach a freed thunk, or a thunk reused by another control.
  for (uint32_t i = timers_.Count(); i-- > 0;)
    KillTimer(nullptr, reinterpret_cast<UINT_PTR>(timers_.Item(i)));
  // The thunk is freed only after every recorded timer has been killed.
  timers_.SetCount(0);
  if (timerThunk_ && Application) Application->FreeThunk(timerThunk_);
  timerThunk_ = nullptr;
}

// ---- child chain ------------------------------------------------------------------------------

void TmyControl::AddChild(TmyControl* control) {
  // A null control is ignored.
  if (!control) return;
  // An empty chain takes the control as its head directly.
  if (!firstChild_) {
    firstChild_ = control;
    return;
  }
  TmyControl* last = firstChild_;
  for (;;) {
    // A control already in the chain is not linked twice.
    if (last == control) return;
    if (!last->nextSibling_) break;
    last = last->nextSibling_;
  }
  last->nextSibling_ = control;
  control->nextSibling_ = nullptr;
  // The control that was the tail before the append is invalidated.
  last->Invalidate();
  ChildAdded(control);
}

void TmyControl::RemoveChild(TmyControl* control) {
  if (!control) return;
  TmyControl** link = &firstChild_;
  while (*link && *link != control) link = &(*link)->nextSibling_;
  // A control that is not in this chain leaves everything unchanged.
  if (!*link) return;
  *link = control->nextSibling_;
  control->nextSibling_ = nullptr;
  // Nothing routed here may reach the control any more.
  if (captureChild_ == control) captureChild_ = nullptr;
  // Clears the removed control's focus bit so FocusPathChild cannot find it here again.
  control->SetState(kStateFocusPath, 0);
}

// Linear scan of the parent's chain; there is no back pointer, so walking backwards this way costs
// a full scan per step.
TmyControl* TmyControl::GetPrevSibling() const {
  if (!parent_) return nullptr;
  TmyControl* prev = nullptr;
  for (TmyControl* c = parent_->firstChild_; c; c = c->nextSibling_) {
    if (c == this) return prev;
    prev = c;
  }
  return nullptr;
}

TmyControl* TmyControl::GetLastChild() const {
  TmyControl* c = firstChild_;
  while (c && c->nextSibling_) c = c->nextSibling_;
  return c;
}

int TmyControl::SwapChildren(TmyControl* a, TmyControl* b) {
  // Returns 0 unless both controls name this control as parent; both must also be found in the
  // chain below.
  if (!a || !b || a->parent_ != this || b->parent_ != this) return 0;
  TmyControl** la = nullptr;
  TmyControl** lb = nullptr;
  for (TmyControl** l = &firstChild_; *l; l = &(*l)->nextSibling_) {
    if (*l == a) la = l;
    if (*l == b) lb = l;
  }
  if (!la || !lb) return 0;
  // Swapping a control with itself succeeds without touching the chain.
  if (a == b) return 1;
  // Rebuild the chain as an array: simple and the chains are short.
  TmyList order;
  // Example: the chain A, X, B is collected as B, X, A.
  for (TmyControl* c = firstChild_; c; c = c->nextSibling_) order.Insert(c == a ? b : c == b ? a : c);
  firstChild_ = nullptr;
  TmyControl* prev = nullptr;
  for (uint32_t i = 0; i < order.Count(); ++i) {
    auto* c = static_cast<TmyControl*>(order.Item(i));
    c->nextSibling_ = nullptr;
    (prev ? prev->nextSibling_ : firstChild_) = c;
    prev = c;
  }
  Invalidate();
  return 1;
}

// Depth-first search; the control itself does not count as its own descendant.
int TmyControl::IsDescendant(const TmyControl* control) const {
  for (TmyControl* c = firstChild_; c; c = c->nextSibling_)
    if (c == control || c->IsDescendant(control)) return 1;
  return 0;
}

void TmyControl::SetTraceFlagsDeep(uint32_t flags) {
  traceFlags_ = flags;
  for (TmyControl* c = firstChild_; c; c = c->nextSibling_) c->SetTraceFlagsDeep(flags);
}

// ---- state ------------------------------------------------------------------------------------

void TmyControl::SetState(uint32_t bit, int on) {
  if (on)
    state_.Include(bit);
  else
    state_.Exclude(bit);
}

void TmyControl::EnableChanged(int enabled) {
  if (enabled) {
    SetState(kStateDisabled, 0);
  } else {
    SetState(kStateDisabled, 1);
    // A disabled control drops its capture, so later releases and moves are hit tested afresh
    // instead of going to the captured child.
    captureChild_ = nullptr;
  }
  StateChanged();
  Invalidate();
  // Children are told only when this control is not the window control; they receive the combined
  // result of both disabled bits.
  if (GetWindowControl() != this)
    for (TmyControl* c = firstChild_; c; c = c->nextSibling_) c->ParentEnableChanged(IsEnabled());
}

void TmyControl::ParentEnableChanged(int parentEnabled) {
  int disabled = parentEnabled ? 0 : 1;
  // Stops when the parent-disabled bit already matches, which ends the recursion for unchanged
  // subtrees.
  if (TestState(kStateParentDisabled) == disabled) return;
  SetState(kStateParentDisabled, disabled);
  // Example: a parent becoming disabled sets this control's bit, and its children then receive 0
  // from IsEnabled in turn.
  for (TmyControl* c = firstChild_; c; c = c->nextSibling_) c->ParentEnableChanged(IsEnabled());
  Invalidate();
  StateChanged();
}

void TmyControl::Enable(int enabled) {
  // Nothing happens when the control is already in the requested state.
  if (TestState(kStateDisabled) == (enabled ? 0 : 1)) return;
  EnableChanged(enabled);
  Invalidate();
}

// Enabled means neither the control itself nor any ancestor has disabled it.
int TmyControl::IsEnabled() { return !TestState(kStateDisabled) && !TestState(kStateParentDisabled); }

void TmyControl::VisibleChanged(int visible) {
  // Hidden state changes the space an aligned control takes, so its parent lays out again.
  if (align_ && parent_) parent_->Arrange();
  for (TmyControl* c = firstChild_; c; c = c->nextSibling_) c->VisibleChanged(visible);
}

void TmyControl::SetVisible(int visible) {
  if (TestState(kStateHidden) == (visible ? 0 : 1)) return;
  RECT all = {0, 0, GetWidth(), GetHeight()};
  if (visible) {
    // When showing, the hidden bit is cleared first, because InvalidateRect returns early while
    // the control is hidden.
    SetState(kStateHidden, 0);
    InvalidateRect(&all);
    VisibleChanged(1);
  } else {
    // When hiding, the area is invalidated while the control still counts as visible, and only
    // then is it marked hidden.
    InvalidateRect(&all);
    VisibleChanged(0);
    SetState(kStateHidden, 1);
  }
  if (align_ && parent_) parent_->Arrange();
}

// Visible only when every ancestor reports visible; a control with no parent answers 0 from this
// method.
int TmyControl::IsVisible() { return parent_ && parent_->IsVisible() && !TestState(kStateHidden); }

void TmyControl::SetTransparent(int transparent) {
  SetState(kStateTransparent, transparent);
  Invalidate();
}

void TmyControl::SetAnimated(int animated) {
  SetState(kStateAnimated, animated);
  Invalidate();
  for (TmyControl* c = firstChild_; c; c = c->nextSibling_) c->SetAnimated(animated);
}

void TmyControl::SetKeyPreview(int on) { SetState(kStateKeyPreview, on); }
int TmyControl::GetKeyPreview() { return TestState(kStateKeyPreview); }
void TmyControl::StateChanged() {}
void TmyControl::Moved() {}
void TmyControl::ConstrainBounds(int*, int*, int*, int*) {}
void TmyControl::ChildAdded(TmyControl*) {}
void TmyControl::ControlMessage(uint32_t, WPARAM) {}
void TmyControl::ImeText(const TmyWString&) {}
void TmyControl::SetCursor(HCURSOR cursor) { cursor_ = cursor; }
HCURSOR TmyControl::GetCursor() { return cursor_; }
TmyControl* TmyControl::GetParent() { return parent_; }
// Asks up the chain; with no override on the way, the root yields null.
TmyComponent* TmyControl::GetWindowControl() { return parent_ ? parent_->GetWindowControl() : nullptr; }

// ---- events -----------------------------------------------------------------------------------

void TmyControl::Paint(HDC dc) { OnPaint(this, dc); }
void TmyControl::LButtonDown(uint32_t keys, int x, int y) { OnMouseDown(this, keys, x, y); }
void TmyControl::LButtonUp(uint32_t keys, int x, int y) { OnMouseUp(this, keys, x, y); }
void TmyControl::RButtonDown(uint32_t keys, int x, int y) {
  OnMouseDown(this, keys, x, y);
  // A right press fires both the general mouse-down handler and the right-button handler.
  OnRButtonDown(this, keys, x, y);
}
void TmyControl::RButtonUp(uint32_t keys, int x, int y) {
  OnMouseUp(this, keys, x, y);
  OnRButtonUp(this, keys, x, y);
}
void TmyControl::MouseMove(uint32_t keys, int x, int y) {
  HoverControl(this);
  OnMouseMove(this, keys, x, y);
}
void TmyControl::DblClick(int x, int y) { OnDblClick(this, x, y); }
void TmyControl::KeyDown(uint32_t key, uint32_t flags) {
  OnKeyDown(this, key, flags);
  // The window's ChildKey receives a pointer to a local copy of the key.
  if (TestState(kStateKeyPreview))
    if (TmyControl* window = GetWindowControl()) window->ChildKey(this, &key, flags);
}
void TmyControl::KeyUp(uint32_t key, uint32_t flags) { OnKeyUp(this, key, flags); }
void TmyControl::Char(uint32_t* code, uint32_t flags) { OnChar(this, code, flags); }
void TmyControl::Hover() { OnHover(this); }
void TmyControl::ChildKey(TmyControl* child, uint32_t* key, uint32_t flags) {
  OnChildKey(child, key, flags);
}
void TmyControl::FocusChanged(int focused) { OnFocusChange(this, focused); }
void TmyControl::Timer(uintptr_t id) { OnTimer(this, id); }

void TmyControl::Resized() {
  // Own children are laid out first, then the parent if this control is aligned, and the resize
  // handler runs last.
  Arrange();
  if (align_ && parent_) parent_->Arrange();
  OnResize(this);
}

void TmyControl::MouseWheel(uint32_t keysAndSteps, TmyControl* sender) {
  int pass = 1;
  // The high word holds signed wheel steps and the low word the key bits: 0xFF880008 gives steps
  // -120 and keys 8. The handler can clear pass to stop the wheel from bubbling.
  OnMouseWheel(sender, int(int16_t(keysAndSteps >> 16)), keysAndSteps & 0xFFFF, &pass);
  // A top-level window's parent is its owner, which lies in another window: stop there.
  if (pass && parent_ && GetWindowControl() != this) parent_->MouseWheel(keysAndSteps, sender);
}

// ---- timers, messages, hints --------------------------------------------------------------------

uintptr_t TmyControl::StartTimer(uint32_t milliseconds) {
  // One thunk per control, allocated lazily and bound to this control, serves all of its timers.
  if (!timerThunk_ && Application)
    timerThunk_ = Application->AllocThunk(reinterpret_cast<void*>(&TimerEntry), this);
  // Returns 0 when no thunk could be made; SetTimer also returns 0 when it fails.
  if (!timerThunk_) return 0;
  UINT_PTR id = SetTimer(nullptr, 0, milliseconds, reinterpret_cast<TIMERPROC>(timerThunk_));
  // Recorded so the destructor can kill timers that were never stopped.
  if (id) timers_.Insert(reinterpret_cast<void*>(id));
  return id;
}

void TmyControl::StopTimer(uintptr_t id) {
  // The timer is killed even when the id was not recorded.
  KillTimer(nullptr, id);
  int i = timers_.IndexOf(reinterpret_cast<void*>(id));
  if (i >= 0) timers_.Delete(uint32_t(i));
}

BOOL TmyControl::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // Only a control with its own window can post; the others get FALSE.
  return window_ ? ::PostMessageA(window_, message, wParam, lParam) : FALSE;
}

void TmyControl::PostControlMessage(TmyControl* target, uint32_t n, WPARAM wParam) {
  TmyComponent* window = GetWindowControl();
  if (window && window->GetHwnd())
    ::PostMessageA(window->GetHwnd(), WM_TMY_CONTROL + n, wParam, reinterpret_cast<LPARAM>(target));
}

void TmyControl::SetHint(const char* text) {
  // AddHint gets the previous id and returns the one to keep, so repeated calls update a single
  // hint.
  if (TmyToolTip* tip = GetToolTip(true)) hintId_ = tip->AddHint(this, hintId_, text);
}

TmyString TmyControl::GetHint() const {
  TmyToolTip* tip = GetToolTip(false);
  // Empty when there is no tooltip or no hint id yet.
  return tip && hintId_ ? tip->HintText(hintId_) : TmyString();
}

int TmyControl::MessageBox(const char* text, const char* caption, UINT type) {
  TmyString title;
  if (!caption) {
    // Defaults the caption to the program's file name without its last extension: "tool.exe"
    // becomes "tool".
    title = TmyApplication::GetArg(0).FileName();
    int dot = title.FindLast(".", 1);
    if (dot >= 0) title = title.Mid(0, uint32_t(dot));
    // caption points into title's buffer, which lives until this method returns.
    caption = title.CStr();
  }
  TmyComponent* window = GetWindowControl();
  // The window control's handle, when there is one, owns the box.
  return ::MessageBoxA(window ? window->GetHwnd() : nullptr, text, caption, type);
}

// ---- style ------------------------------------------------------------------------------------

void TmyControl::SetStyle(const TmyStyleRef* other) {
  // Through the record's hook, which also links the hooks in wherever controls are used.
  if (other) StyleOfUser(this)->Assign(*other, true);
}
int32_t TmyControl::GetStyleValue(int index) const { return style_.GetValue(index); }
void TmyControl::SetStyleValue(int index, int32_t value) { style_.SetValue(index, value, true); }
void TmyControl::SetFaceColour(COLORREF colour) { SetStyleValue(kStyleFace, int32_t(colour)); }
void TmyControl::SetTextBackColour(COLORREF colour) { SetStyleValue(kStyleTextBack, int32_t(colour)); }
void TmyControl::SetTextColour(COLORREF colour) { SetStyleValue(kStyleText, int32_t(colour)); }
void TmyControl::SetDisabledTextColour(COLORREF colour) {
  SetStyleValue(kStyleDisabledText, int32_t(colour));
}
void TmyControl::SetFrameWidth(int width) { SetStyleValue(kStyleFrameWidth, width); }
void TmyControl::SetFrameKind(int kind) { SetStyleValue(kStyleFrameKind, kind); }
// Only the low byte is kept: 0x1FF is stored as 0xFF.
void TmyControl::SetShade(int shade) { SetStyleValue(kStyleShade, shade & 0xFF); }

// ---- fonts and device contexts ------------------------------------------------------------------

HFONT TmyControl::GetFont() const {
  // Any font other than the inherit marker is used as is.
  if (font_ != TMY_PARENT_FONT) return font_;
  // The marker resolves up the chain; the root falls back to the stock GUI font.
  return parent_ ? parent_->GetFont() : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

void TmyControl::SetFont(HFONT font) {
  font_ = font;
  if (HDC dc = GetDC()) {
    HGDIOBJ old = SelectObject(dc, GetFont());
    TEXTMETRICA tm;
    // textHeight_ keeps its old value when the metrics cannot be read.
    if (GetTextMetricsA(dc, &tm)) textHeight_ = tm.tmHeight;
    SelectObject(dc, old);
    ReleaseDC(dc);
  }
  for (TmyControl* c = firstChild_; c; c = c->nextSibling_)
    if (c->font_ == TMY_PARENT_FONT) c->SetFont(TMY_PARENT_FONT);
  Invalidate();
}

// A control without a window draws into its parent's DC, moved and clipped to its rectangle. A
// root without a window (a detached tree) measures on the screen.
HDC TmyControl::GetDC() {
  if (!parent_) return ::GetDC(nullptr);
  // Each level nests a SaveDC on the parent's DC, so ReleaseDC must unwind the same chain.
  HDC dc = parent_->GetDC();
  if (!dc) return nullptr;
  SaveDC(dc);
  POINT origin;
  GetWindowOrgEx(dc, &origin);
  // Example: a child at (10,20) in a parent whose origin is (0,0) gets origin (-10,-20), so its
  // own (0,0) lands on the parent's (10,20).
  SetWindowOrgEx(dc, origin.x - rect_.left, origin.y - rect_.top, nullptr);
  IntersectClipRect(dc, 0, 0, GetWidth(), GetHeight());
  return dc;
}

void TmyControl::ReleaseDC(HDC dc) {
  if (!dc) return;
  if (!parent_) {
    ::ReleaseDC(nullptr, dc);
    return;
  }
  // Pops the state saved by this level's GetDC before passing the DC up.
  RestoreDC(dc, -1);
  parent_->ReleaseDC(dc);
}

BOOL TmyControl::GetTextExtent(const char* text, SIZE* size, HFONT font, HDC dc) {
  bool own = !dc;
  if (own) dc = GetDC();
  // Returns FALSE when no DC is available.
  if (!dc) return FALSE;
  if (!font) font = GetFont();
  if (!font) font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  HGDIOBJ old = SelectObject(dc, font);
  bool empty = !text || !*text;
  // Empty text is measured as "X" so the height is still valid, then its width is reported as 0.
  BOOL ok = GetTextExtentPoint32A(dc, empty ? "X" : text, empty ? 1 : int(strlen(text)), size);
  if (empty) size->cx = 0;
  SelectObject(dc, old);
  if (own) ReleaseDC(dc);
  return ok;
}

// ---- painting ---------------------------------------------------------------------------------

int TmyControl::FrameSize(int kind, int width) const {
  // -1 for either argument means use the style's value, and only the low byte of the kind is
  // compared.
  if (kind == -1) kind = GetFrameKind();
  if (width == -1) width = GetFrameWidth();
  switch (kind & 0xFF) {
    case 0: return 0;
    case 1:
    case 2:
    case 5: return 1;
    // Kind 9 is twice the width: width 3 gives 6.
    case 9: return 2 * width;
    default: return width;
  }
}

COLORREF TmyControl::GetBevelColour(int step, int darker) const {
  // A width of zero or less is treated as 1 so the division stays defined.
  int width = GetFrameWidth() > 0 ? GetFrameWidth() : 1;
  // Example: shade 128, width 2, step 0 gives 128 / 510, about 0.251, and darker negates it.
  double factor = double(step + 1) * double(GetShade() & 0xFF) / (double(width) * 255.0);
  return ShadeColourByFactor(GetFaceColour(), darker ? -factor : factor);
}

void TmyControl::DrawFrame(HDC dc, RECT* rect, int kind, int width, int shade, COLORREF face,
                           COLORREF text) {
  bool enabled = IsEnabled() != 0;
  // -1 arguments fall back to the style; entries not set below stay zero.
  int32_t values[kStyleValueCount] = {};
  values[kStyleFace] = int32_t(face == COLORREF(-1) ? GetFaceColour() : face);
  values[kStyleTextBack] = int32_t(GetTextBackColour());
  COLORREF textColour =
      text != COLORREF(-1) ? text : enabled ? GetTextColour() : GetDisabledTextColour();
  values[kStyleText] = int32_t(textColour);
  values[kStyleFrameWidth] = width == -1 ? GetFrameWidth() : width;
  values[kStyleFrameKind] = kind == -1 ? GetFrameKind() : kind;
  values[kStyleShade] = shade == -1 ? (GetShade() & 0xFF) : shade;
  // A disabled control draws lines in its text colour.
  values[kStyleLineColour] = enabled ? GetStyleValue(kStyleLineColour) : int32_t(textColour);
  // The colour outside the frame comes from the parent's face.
  COLORREF outside = parent_ ? parent_->GetFaceColour() : GetFaceColour();
  PaintFrame(dc, rect, values, outside);
}

void TmyControl::DrawText(HDC dc, RECT* rect, const char* text, uint32_t flags, COLORREF colour) {
  int32_t values[kStyleValueCount];
  // Copies every style value and then overrides only the text colour.
  for (int i = 0; i < kStyleValueCount; ++i) values[i] = GetStyleValue(i);
  if (colour == COLORREF(-1)) colour = IsEnabled() ? GetTextColour() : GetDisabledTextColour();
  values[kStyleText] = int32_t(colour);
  DrawTextInRect(dc, rect, text, GetFont(), flags, values);
}

void TmyControl::InvalidateRgn(HRGN region) {
  if (TestState(kStateHidden) || destroying_ || !parent_ || !region) return;
  // The region is shifted into parent coordinates for the climb and shifted back afterwards, so
  // the caller's region is unchanged.
  OffsetRgn(region, rect_.left, rect_.top);
  parent_->InvalidateRgn(region);
  OffsetRgn(region, -rect_.left, -rect_.top);
}

void TmyControl::Invalidate() {
  if (TestState(kStateHidden) || destroying_ || !parent_) return;
  // Example: a 100x50 control with an opaque child at {10,10,30,30} invalidates its own box minus
  // that 20x20 square.
  HRGN region = RectRegion(0, 0, GetWidth(), GetHeight());
  for (TmyControl* c = firstChild_; c; c = c->nextSibling_) {
    // Hidden and transparent children do not cover their area, so it stays in the region.
    if (c->TestState(kStateHidden) || c->IsTransparent()) continue;
    HRGN cut = RectRegion(c->rect_.left, c->rect_.top, c->rect_.right, c->rect_.bottom);
    CombineRgn(region, region, cut, RGN_DIFF);
    DeleteObject(cut);
  }
  InvalidateRgn(region);
  DeleteObject(region);
}

void TmyControl::InvalidateRect(const RECT* rect) {
  if (!rect) return;
  HRGN region = CreateRectRgnIndirect(rect);
  InvalidateRgn(region);
  DeleteObject(region);
}

void TmyControl::Update() {
  if (parent_) parent_->Update();
}

void TmyControl::DoPaint(HDC dc) {
  POINT origin;
  GetWindowOrgEx(dc, &origin);
  HRGN work = RectRegion(0, 0, 0, 0);
  // GetClipRgn returns 1 only when the DC has a clip region; without one nothing is painted.
  if (GetClipRgn(dc, work) != 1) {
    DeleteObject(work);
    return;
  }
  HRGN update = RectRegion(0, 0, 0, 0);
  // update keeps the original clip for the transparent pass and for restoring the DC at the end.
  CombineRgn(update, work, nullptr, RGN_COPY);

  // Opaque children first, in chain order, each cut out of what is left to paint.
  for (TmyControl* c = firstChild_; c; c = c->nextSibling_) {
    // Children with their own window are painted by that window.
    if (c->window_ || c->IsTransparent() || c->TestState(kStateHidden)) continue;
    RECT device = c->rect_;
    // Moves the child's rectangle into the DC's device space.
    OffsetRect(&device, -origin.x, -origin.y);
    if (!RectInRegion(work, &device)) continue;
    // Places the child's (0,0) at its device corner.
    SetWindowOrgEx(dc, -device.left, -device.top, nullptr);
    SelectClipRgn(dc, work);
    IntersectClipRect(dc, 0, 0, c->GetWidth(), c->GetHeight());
    c->DoPaint(dc);
    HRGN cut = CreateRectRgnIndirect(&device);
    // What the child painted is removed from work, so the parent cannot paint over it.
    CombineRgn(work, work, cut, RGN_DIFF);
    DeleteObject(cut);
  }
  SetWindowOrgEx(dc, origin.x, origin.y, nullptr);
  // The parent paints only the area its opaque children did not cover.
  SelectClipRgn(dc, work);
  {
    TmyProfilerScope scope(518, "myControl", "TmyControl::DoPaint");
    Paint(dc);
  }

  // Transparent children over the finished picture, limited to this control's area and to
  // what was asked to be painted.
  RECT own = {-origin.x, -origin.y, GetClientWidth() - origin.x, GetClientHeight() - origin.y};
  for (TmyControl* c = firstChild_; c; c = c->nextSibling_) {
    if (c->window_ || !c->IsTransparent() || c->TestState(kStateHidden)) continue;
    RECT device = c->rect_;
    OffsetRect(&device, -origin.x, -origin.y);
    if (!RectsMeet(device, own)) continue;
    HRGN clip = CreateRectRgnIndirect(&own);
    // A transparent child is clipped to this control's area and to the original update region.
    CombineRgn(clip, clip, update, RGN_AND);
    SetWindowOrgEx(dc, -device.left, -device.top, nullptr);
    SelectClipRgn(dc, clip);
    IntersectClipRect(dc, 0, 0, c->GetWidth(), c->GetHeight());
    // SelectClipRgn keeps its own copy, so the region can be deleted before the child paints.
    DeleteObject(clip);
    c->DoPaint(dc);
  }
  SetWindowOrgEx(dc, origin.x, origin.y, nullptr);
  // Restores the caller's clip so the DC leaves as it came.
  SelectClipRgn(dc, update);
  DeleteObject(update);
  DeleteObject(work);
}

// ---- geometry ---------------------------------------------------------------------------------

int TmyControl::GetClientHeight() { return GetHeight(); }
int TmyControl::GetClientWidth() { return GetWidth(); }

void TmyControl::GetClientRect(RECT* rect) {
  int w = GetWidth(), h = GetHeight(), fs = FrameSize();
  *rect = {0, 0, w, h};
  // The frame is inset on an axis only if that dimension is at least the frame size: 10x1 with
  // frame 2 gives {2,0,8,1}.
  if (w >= fs) {
    rect->left += fs;
    rect->right -= fs;
  }
  if (h >= fs) {
    rect->top += fs;
    rect->bottom -= fs;
  }
}

void TmyControl::ClientToWindow(POINT* point) {
  // Offsets are summed up to the root, but the root's own rectangle is not added.
  if (!parent_) return;
  point->x += rect_.left;
  point->y += rect_.top;
  parent_->ClientToWindow(point);
}

void TmyControl::ClientToScreen(POINT* point, int) {
  if (parent_) {
    parent_->ClientToScreen(point, 1);
  } else {
    point->x = 0;
    point->y = 0;
  }
  point->x += rect_.left;
  point->y += rect_.top;
}

void TmyControl::FitToChildren(int extraWidth, int extraHeight) {
  int right = 0, bottom = 0;
  for (TmyControl* c = firstChild_; c; c = c->nextSibling_) {
    if (c->TestState(kStateHidden)) continue;
    if (c->rect_.right > right) right = c->rect_.right;
    if (c->rect_.bottom > bottom) bottom = c->rect_.bottom;
  }
  // With no visible children the size becomes just the extra values.
  SetSize(right + extraWidth, bottom + extraHeight);
}

int TmyControl::SetPosition(int x, int y) {
  SetBounds(x, y, GetWidth(), GetHeight());
  return 1;
}

int TmyControl::SetSize(int width, int height) {
  SetBounds(rect_.left, rect_.top, width, height);
  return 1;
}

void TmyControl::SetBounds(int x, int y, int width, int height) {
  // Negative sizes become 0 before ConstrainBounds can adjust the box.
  if (width < 0) width = 0;
  if (height < 0) height = 0;
  ConstrainBounds(&x, &y, &width, &height);
  RECT old = rect_;
  bool moved = x != old.left || y != old.top;
  bool sized = width != old.right - old.left || height != old.bottom - old.top;
  if (!moved && !sized) return;
  RECT now = {x, y, x + width, y + height};
  // Only a visible control with a parent repaints.
  bool paint = parent_ && !TestState(kStateHidden);
  if (moved) {
    if (paint) {
      HRGN a = CreateRectRgnIndirect(&old);
      HRGN b = CreateRectRgnIndirect(&now);
      // A move invalidates the union of the old and new boxes in parent coordinates.
      CombineRgn(a, a, b, RGN_OR);
      parent_->InvalidateRgn(a);
      DeleteObject(a);
      DeleteObject(b);
    }
  } else if (paint) {
    // Only the band gained or lost, plus the frame band along the edge that moved.
    int fs = FrameSize();
    int oldW = old.right - old.left, oldH = old.bottom - old.top;
    int g = width > oldW ? fs : 0, f = width < oldW ? fs : 0;
    int d = height > oldH ? fs : 0, l = height < oldH ? fs : 0;
    HRGN a = RectRegion(old.left, old.top, old.right - g, old.bottom - d);
    HRGN b = RectRegion(x, y, x + width - f, y + height - l);
    // Example: old {0,0,100,50} widened to 120 with frame 2 gives {0,0,98,50} XOR {0,0,120,50},
    // the new 20-pixel band plus the old right frame strip.
    CombineRgn(a, a, b, RGN_XOR);
    parent_->InvalidateRgn(a);
    DeleteObject(a);
    DeleteObject(b);
  }
  // rect_ changes only after the old area has been invalidated; Moved runs before Resized.
  rect_ = now;
  if (moved) Moved();
  if (sized) Resized();
}

void TmyControl::SetAlign(int mode) {
  align_ = mode;
  if (parent_) parent_->Arrange();
}

void TmyControl::SetAnchors(uint32_t flags) {
  // kAnchorNone frees the record.
  if (flags == kAnchorNone) {
    delete anchors_;
    anchors_ = nullptr;
    return;
  }
  // Anchors are computed from the current rectangle and the parent's client size, or 0 when there
  // is no parent.
  if (!anchors_) anchors_ = new TmyAnchors;
  *anchors_ = MakeAnchors(flags, rect_.left, rect_.top, rect_.right, rect_.bottom,
                          parent_ ? parent_->GetClientWidth() : 0,
                          parent_ ? parent_->GetClientHeight() : 0);
}

namespace {

// Places the children of one Arrange: child windows in the deferred batch, windowless controls
// at once (they may correct their box in ConstrainBounds).
struct ChildPlacer {
  TmyList* children;
  HDWP batch;

  static void Place(void* context, uint32_t index, int32_t* x, int32_t* y, int32_t* w, int32_t* h,
                    bool anchored) {
    auto* self = static_cast<ChildPlacer*>(context);
    auto* c = static_cast<TmyControl*>(self->children->Item(index));
    if (c->GetHwnd() && self->batch) {
      // Anchored windows also get SWP_FRAMECHANGED; the others get SWP_NOACTIVATE.
      UINT flags = anchored ? SWP_FRAMECHANGED | SWP_NOZORDER : SWP_NOACTIVATE | SWP_NOZORDER;
      HDWP next = DeferWindowPos(self->batch, c->GetHwnd(), nullptr, *x, *y, *w, *h, flags);
      if (next) {
        self->batch = next;
        return;
      }
      self->batch = nullptr;  // the batch is lost; the rest is placed one by one
    }
    // Windowless children are placed at once and the size they actually took is reported back to
    // the layout.
    c->SetBounds(*x, *y, *w, *h);
    *w = c->GetWidth();
    *h = c->GetHeight();
  }
};

}  // namespace

void TmyControl::Arrange() {
  TmyList children;
  int batched = 0;
  bool any = false;
  for (TmyControl* c = firstChild_; c; c = c->nextSibling_) {
    children.Insert(c);
    // Counts the children that may become deferred window moves; the count only sizes the batch.
    if (c->align_ || (c->anchors_ && c->window_)) ++batched;
    any |= c->align_ || c->anchors_;
  }
  // Nothing to do unless some child is aligned or anchored.
  if (!any) return;
  std::vector<TmyLayoutItem> items;
  items.reserve(children.Count());
  for (uint32_t i = 0; i < children.Count(); ++i) {
    auto* c = static_cast<TmyControl*>(children.Item(i));
    items.push_back({c->align_, c->anchors_, c->TestState(kStateHidden) != 0, c->rect_.left,
                     c->rect_.top, c->GetWidth(), c->GetHeight()});
  }
  ChildPlacer placer{&children, batched ? BeginDeferWindowPos(batched) : nullptr};
  RECT r;
  GetClientRect(&r);
  // Each child's box is passed from a snapshot taken before any child moves.
  ArrangeLayout(r.left, r.top, r.right, r.bottom, items.data(), children.Count(),
                &ChildPlacer::Place, &placer);
  // Applies all deferred window moves together.
  if (placer.batch) EndDeferWindowPos(placer.batch);
}

void AlignControls(uint32_t flags, TmyControl* reference, ...) {
  // The control list ends at a null pointer.
  if (!reference) return;
  va_list args;
  va_start(args, reference);
  while (TmyControl* c = va_arg(args, TmyControl*)) {
    int refTop = reference->GetTop(), refHeight = reference->GetHeight();
    int refLeft = reference->GetLeft(), refWidth = reference->GetWidth();
    // Bits 0x70 choose the vertical rule and bits 0x07 the horizontal one, tested in the order
    // shown: 0x30 and 3 stretch, so 0x50 aligns to the top.
    uint32_t v = flags & 0x70, h = flags & 0x07;
    if (v == 0x30) {
      c->SetPosition(c->GetLeft(), refTop);
      c->SetSize(c->GetWidth(), refHeight);
    } else if (v & 0x10) {
      c->SetPosition(c->GetLeft(), refTop);
    } else if (v & 0x20) {
      c->SetPosition(c->GetLeft(), refTop + refHeight - c->GetHeight());
    } else if (v & 0x40) {
      // Centring: reference top 10 and height 40 with a child height of 20 gives 10 + 20 - 10 =
      // 20.
      c->SetPosition(c->GetLeft(), refTop + refHeight / 2 - c->GetHeight() / 2);
    }
    if (h == 3) {
      c->SetPosition(refLeft, c->GetTop());
      c->SetSize(refWidth, c->GetHeight());
    } else if (h & 1) {
      c->SetPosition(refLeft, c->GetTop());
    } else if (h & 2) {
      c->SetPosition(refLeft + refWidth - c->GetWidth(), c->GetTop());
    } else if (h & 4) {
      c->SetPosition(refLeft + refWidth / 2 - c->GetWidth() / 2, c->GetTop());
    }
  }
  va_end(args);
}

// Null-terminated list; a non-zero width or height gives every control the largest value on that
// axis.
void EqualiseSizes(int width, int height, ...) {
  va_list args;
  va_start(args, height);
  TmyList controls;
  while (TmyControl* c = va_arg(args, TmyControl*)) controls.Insert(c);
  va_end(args);
  int w = 0, h = 0;
  for (uint32_t i = 0; i < controls.Count(); ++i) {
    auto* c = static_cast<TmyControl*>(controls.Item(i));
    if (c->GetWidth() > w) w = c->GetWidth();
    if (c->GetHeight() > h) h = c->GetHeight();
  }
  for (uint32_t i = 0; i < controls.Count(); ++i) {
    auto* c = static_cast<TmyControl*>(controls.Item(i));
    c->SetSize(width ? w : c->GetWidth(), height ? h : c->GetHeight());
  }
}

// ---- mouse ------------------------------------------------------------------------------------

TmyControl* TmyControl::ChildAt(int x, int y, int deep) {
  for (TmyControl* c = firstChild_; c; c = c->nextSibling_) {
    const RECT& r = c->rect_;
    // Right and bottom edges are exclusive.
    if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) continue;
    // A hidden or disabled child is passed over, so the click can reach a later sibling or this
    // control.
    if (c->TestState(kStateHidden) || !c->IsEnabled()) continue;
    if (!deep) return c;
    TmyControl* inner = c->ChildAt(x - r.left, y - r.top, 1);
    // The first match in chain order wins, and deep returns the innermost match.
    return inner ? inner : c;
  }
  return nullptr;
}

int TmyControl::MouseEvent(uint32_t kind, uint32_t keys, int x, int y) {
  // Coordinates are sign-extended from 16 bits: 0xFFFE becomes -2.
  x = int16_t(x);
  y = int16_t(y);
  if (kind == kMouseWheelKind) {
    // The wheel follows the focus path, not the pointer.
    if (TmyControl* child = FocusPathChild())
      child->MouseEvent(kMouseWheelKind, keys, 0, 0);
    else
      MouseWheel(keys, this);
    return 1;
  }
  TmyControl* target;
  // The 0x8000 bit marks a release, which goes to the captured child and ends the capture.
  if (kind & 0x8000) {
    target = captureChild_ ? captureChild_ : ChildAt(x, y, 0);
    captureChild_ = nullptr;
  } else if (kind == kMouseMove) {
    target = captureChild_ ? captureChild_ : ChildAt(x, y, 0);
  } else {
    target = ChildAt(x, y, 0);
    if (!target) target = this;
    // A press captures its target, even this control itself.
    captureChild_ = target;
  }
  if (target && target != this)
    return target->MouseEvent(kind, keys, x - target->rect_.left, y - target->rect_.top);

  switch (kind) {
    case kMouseLeftUp: {
      DWORD now = GetTickCount();
      // Unsigned tick subtraction still works when the tick count wraps.
      bool doubleClick = lastReleaseX_ != -1000 && now - lastReleaseTick_ <= GetDoubleClickTime() &&
                         abs(x - lastReleaseX_) < GetSystemMetrics(SM_CXDOUBLECLK) &&
                         abs(y - lastReleaseY_) < GetSystemMetrics(SM_CYDOUBLECLK);
      lastReleaseTick_ = now;
      lastReleaseX_ = x;
      lastReleaseY_ = y;
      LButtonUp(keys, x, y);
      if (doubleClick) DblClick(x, y);
      break;
    }
    case kMouseRightUp:
      RButtonUp(keys, x, y);
      break;
    case kMouseLeftDown:
    case kMouseRightDown: {
      TmyComponent* window = GetWindowControl();
      TmyControl* candidate = this;
      // Focus goes to the nearest tab stop at or above this control, or to the window control.
      while (candidate && !candidate->TestState(kStateTabStop) &&
             candidate != static_cast<TmyControl*>(window))
        candidate = candidate->parent_;
      if (candidate) {
        // The candidate already has focus when it is on the focus path and ends it.
        bool focused = candidate->TestState(kStateFocusPath) && !candidate->FocusPathChild();
        if (!focused) candidate->SetFocus();
      }
      if (kind == kMouseLeftDown)
        LButtonDown(keys, x, y);
      else
        RButtonDown(keys, x, y);
      break;
    }
    default:
      MouseMove(keys, x, y);
      // Moving over a control with a hint shows that hint.
      if (hintId_)
        if (TmyToolTip* tip = GetToolTip(false)) tip->ShowHint(hintId_);
      break;
  }
  return 1;
}

// ---- keyboard and focus -------------------------------------------------------------------------

uint32_t GetModifierKeys() {
  uint32_t bits = 0;
  // The high bit of GetAsyncKeyState means the key is down now.
  if (GetAsyncKeyState(VK_MENU) & 0x8000) bits |= kModifierAlt;
  if (GetAsyncKeyState(VK_SHIFT) & 0x8000) bits |= kModifierShift;
  if (GetAsyncKeyState(VK_CONTROL) & 0x8000) bits |= kModifierCtrl;
  return bits;
}

TmyControl* TmyControl::FocusPathChild() const {
  // FocusChild keeps at most one child per level on the path.
  for (TmyControl* c = firstChild_; c; c = c->nextSibling_)
    if (c->TestState(kStateFocusPath)) return c;
  return nullptr;
}

TmyControl* TmyControl::FocusPathEnd() {
  TmyControl* c = this;
  while (TmyControl* next = c->FocusPathChild()) c = next;
  return c;
}

void TmyControl::KeyDownEvent(uint32_t key, uint32_t flags) {
  // Keys travel down the focus path and are handled at its end.
  if (TmyControl* child = FocusPathChild())
    child->KeyDownEvent(key, flags);
  else
    KeyDown(key, flags);
}

void TmyControl::KeyUpEvent(uint32_t key, uint32_t flags) {
  if (TmyControl* child = FocusPathChild())
    child->KeyUpEvent(key, flags);
  else
    KeyUp(key, flags);
}

void TmyControl::ImeTextEvent(const TmyWString& text) {
  if (TmyControl* child = FocusPathChild())
    child->ImeTextEvent(text);
  else
    ImeText(text);
}

void TmyControl::CharEvent(uint32_t* code, uint32_t flags) {
  if (TmyControl* child = FocusPathChild()) {
    child->CharEvent(code, flags);
    return;
  }
  if (*code == '\t') {
    // Shift reverses the direction of the Tab search.
    bool forward = !(GetAsyncKeyState(VK_SHIFT) & 0x8000);
    TmyControl* window = GetWindowControl();
    if (!window) window = this;
    if (!window->FocusNextTabStop(window, forward)) {
      // When no tab stop follows the current one, the path is cleared and the search restarts from
      // the first or last child, wrapping around.
      window->FocusChild(nullptr);
      window->FocusNextTabStop(window, forward);
    }
    *code = 0;  // Tab is consumed even when no control took the focus
    return;
  }
  if (*code) Char(code, flags);
}

bool TmyControl::FocusNextTabStop(TmyControl* from, bool forward) {
  // Hidden or disabled subtrees hold nothing that can take the focus.
  if (from->TestState(kStateHidden) || !from->IsEnabled()) return false;
  // A tab stop already on the focus path is skipped, but its children are still searched below.
  if (!from->TestState(kStateFocusPath) && from->TestState(kStateTabStop) && from->IsVisible()) {
    from->SetFocus();
    return true;
  }
  // The search resumes at the child on the focus path, so it moves on from the current focus.
  TmyControl* start = from->FocusPathChild();
  if (forward) {
    for (TmyControl* c = start ? start : from->firstChild_; c; c = c->nextSibling_)
      if (FocusNextTabStop(c, forward)) return true;
  } else {
    // Backward steps use GetPrevSibling, one chain scan per step.
    for (TmyControl* c = start ? start : from->GetLastChild(); c; c = c->GetPrevSibling())
      if (FocusNextTabStop(c, forward)) return true;
  }
  return false;
}

void TmyControl::SetFocus() {
  if (!IsVisible() || !IsEnabled()) return;
  for (TmyControl* c = this; c; c = c->parent_) {
    // The nearest control with its own window, this one included, gets the focus bit and the
    // native focus.
    if (c->window_) {
      c->SetState(kStateFocusPath, 1);
      if (::GetFocus() != c->window_) ::SetFocus(c->window_);
      break;
    }
  }
  // Builds the path from this control up; focus loss is reported at the old end before gain at the
  // new one.
  FocusChild(this);
}

void TmyControl::FocusChild(TmyControl* child) {
  bool wasOnPath = TestState(kStateFocusPath) != 0;
  // The bit is on exactly when the path passes through this control.
  SetState(kStateFocusPath, child ? 1 : 0);
  bool cleared = false;
  for (TmyControl* c = firstChild_; c; c = c->nextSibling_) {
    if (c != child && c->TestState(kStateFocusPath)) {
      c->FocusChild(nullptr);
      cleared = true;
    }
  }
  if (!child) {
    // Only the old end of the path reports focus loss: it was on the path and had no child to
    // clear.
    if (!cleared && wasOnPath) FocusChanged(0);
    return;
  }
  // The path ends at the window: a top-level window's parent is only its owner.
  if (parent_ && GetWindowControl() != this) parent_->FocusChild(this);
  if (child == this) FocusChanged(1);
}

// Focused only when every ancestor reports focused and this control is on the path; with no parent
// this method gives 0.
int TmyControl::IsFocused() { return parent_ && parent_->IsFocused() && TestState(kStateFocusPath); }
