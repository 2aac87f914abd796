/*
 * Runs a tab control whose pages are TmyTab child windows under a strip of tabs. Creating a TmyTab
 * with the control as parent reaches ChildCreated, which appends the page and adds its caption and
 * measured tab width. The lists pages_, widths_ and captions_ hold one entry per page at the same
 * index; RemoveChild keeps them aligned and keeps selected_ valid. SelectPage either switches
 * visibility at once or starts a fade: the old page is lifted out as a layered top-level window,
 * faded by Timer and put back hidden by FinishFade. TmyTabControlNewHeader replaces the drawn
 * strip with Tmy_Btn2 buttons kept in buttons_ at the pages' indices.
 */
#include "widgets/myWinTabs.h"

#include "framework/myColour.h"
#include "framework/myDraw.h"
#include "widgets/myButtons.h"

#include <initializer_list>

namespace {
// Pages are created hidden; SelectPage decides which one shows.
const DWORD kPageStyle = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;

// The window a control draws in: its own, or that of the window it lies in.
HWND WindowOf(TmyControl* control) {
  // A windowless parent lends the window of the control it lies in.
  if (control->GetHwnd()) return control->GetHwnd();
  TmyComponent* window = control->GetWindowControl();
  return window ? window->GetHwnd() : nullptr;
}
}  // namespace

TmyTab::TmyTab(const TmyString& caption, TmyControl* parent)
    : TmyComponent(caption.CStr(), kPageStyle, 0, 0, 0, 10, 10, WindowOf(parent)) {
  RegisterType(this, 31, "Tab");
  // The root window at creation is kept so that WndProc can pass activation on while the page is
  // top-level.
  topLevel_ = GetHwnd() ? GetAncestor(GetHwnd(), GA_ROOT) : nullptr;
}

TmyTab::~TmyTab() = default;

void TmyTab::Paint(HDC dc) {
  RECT r = {0, 0, GetWidth(), GetHeight()};
  DrawFrame(dc, &r);
  FillRectColour(dc, &r, GetFaceColour());
  TmyComponent::Paint(dc);
}

// Returning 1 marks the background as erased; Paint fills the whole page itself.
int TmyTab::EraseBackground(HDC) { return 1; }

LRESULT TmyTab::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // A fading page is a top-level window for a moment; activating it hands the activation on.
  if (message == WM_ACTIVATE && LOWORD(wParam) == WA_ACTIVE) {
    if (topLevel_ && topLevel_ != GetHwnd()) SetActiveWindow(topLevel_);
    return 0;
  }
  return TmyComponent::WndProc(message, wParam, lParam);
}

// ---- TmyTabControl -----------------------------------------------------------------------------

TmyTabControl::TmyTabControl(HWND parent, int x, int y, int width, int height, DWORD style,
                             DWORD exStyle)
    : TmyComponent("", style, exStyle, x, y, width, height, parent), captions_(1024, 262144) {
  RegisterType(this, 30, "TabControl");
}

// Handlers are cleared first, and the pages are deleted from the last one backward.
TmyTabControl::~TmyTabControl() {
  OnChange.Clear();
  if (fading_) KillWindowTimer(kFadeTimer);
  widths_.SetCount(0);
  while (pages_.Count()) pages_.DeleteItem(pages_.Count() - 1);
}

void TmyTabControl::PlacePage(TmyTab* page, UINT flags) {
  // The page fills the client area below the header, inset by the frame. For example, f = 2, a
  // header of 20 and a 200 x 150 control give a page at (2, 22) sized 196 x 126.
  const int f = FrameSize();
  SetWindowPos(page->GetHwnd(), nullptr, f, f + headerHeight_, GetWidth() - 2 * f,
               GetHeight() - 2 * f - headerHeight_, flags);
}

void TmyTabControl::ChildCreated(TmyComponent* child) {
  TmyComponent::ChildCreated(child);
  // Every child that is not routed elsewhere is taken to be a page.
  auto* page = static_cast<TmyTab*>(child);
  pages_.Add(page);
  // The caption is read back from the new window, at most 1023 characters plus the terminator.
  char text[1024] = {};
  ::SendMessageA(child->GetHwnd(), WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
  widths_.Add(uint32_t(TabWidthFor(text)));
  captions_.Add(text);
  PlacePage(page, SWP_NOZORDER | SWP_NOACTIVATE);
}

TmyTab* TmyTabControl::AddPage(const TmyString& caption, uint32_t index) {
  if (index > pages_.Count()) index = pages_.Count();
  // Creating the window reaches ChildCreated, which files the page.
  new TmyTab(caption, this);  // enrols itself
  // The first page is selected without a fade.
  if (selected_ < 0) SelectPage(0, 0);
  return Page(index);
}

void TmyTabControl::RemoveChild(TmyControl* child) {
  TmyComponent::RemoveChild(child);
  int i = pages_.IndexOf(child);
  if (i < 0) return;
  if (child == fading_) {  // its fade ends with it
    KillWindowTimer(kFadeTimer);
    fading_ = nullptr;
  }
  // The same index is removed from all three lists so they stay aligned.
  pages_.RemoveItem(uint32_t(i));
  widths_.TmyList::Delete(uint32_t(i));
  captions_.Delete(uint32_t(i));
  // The selection keeps naming a page that exists: the same page when it was after the removed
  // one, the page taking the removed one's place when it was the selected one.
  if (selected_ > i) {
    --selected_;
  } else if (selected_ == i) {
    // Resetting to -1 first keeps SelectPage from ignoring the index as already selected. For
    // example, removing the selected last page of 3 (i = 2) selects page 1.
    selected_ = -1;
    if (pages_.Count()) SelectPage(i < int(pages_.Count()) ? i : int(pages_.Count()) - 1, 0);
  }
  Invalidate();
}

void TmyTabControl::SelectPage(int index, int fade) {
  // Out-of-range indices and the current selection are ignored.
  if (index < 0 || uint32_t(index) >= pages_.Count() || index == selected_) return;
  TmyTab* page = pages_[uint32_t(index)];
  const int enabled = page->IsEnabled();
  TmyTab* old = selected_ >= 0 && uint32_t(selected_) < pages_.Count() ? pages_[uint32_t(selected_)] : nullptr;
  if (!fade || !old) {
    selected_ = index;
    // Without a fade, only the chosen page is visible.
    for (uint32_t i = 0; i < pages_.Count(); ++i) pages_[i]->SetVisible(int(i) == index);
  } else {
    if (fading_) {
      // Cut short, the page goes back a Tab stop.
      KillWindowTimer(kFadeTimer);
      // A fade cut short returns its page with WS_TABSTOP; a fade that runs to its end returns it
      // without.
      FinishFade(kPageStyle | WS_TABSTOP);
    }
    fading_ = old;
    selected_ = index;
    // Timer lowers alpha_ by 20 every 20 ms: 220, 200 … 20, then 0 ends the fade. That is 12
    // ticks, about 240 ms.
    alpha_ = 240;
    // The screen position is taken while the page is still a child, so it stays in the same place
    // on screen once it is top-level.
    POINT origin = {0, 0};
    fading_->ClientToScreen(&origin, 1);
    HWND w = fading_->GetHwnd();
    // Replacing the style drops WS_CHILD so the window can be reparented to the desktop.
    SetWindowLongPtrA(w, GWL_STYLE, WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_TABSTOP);
    // Redraw is held off during the reparent and move, then the whole page is repainted at once.
    fading_->SetRedraw(0);
    SetParent(w, nullptr);
    SetWindowPos(w, nullptr, origin.x, origin.y, 0, 0, SWP_NOACTIVATE | SWP_NOSIZE);
    fading_->SetRedraw(1);
    RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    const int f = FrameSize();
    // The new page is shown in its slot underneath the fading one, with its size kept.
    SetWindowPos(page->GetHwnd(), nullptr, f, f + headerHeight_, 0, 0,
                 SWP_SHOWWINDOW | SWP_NOZORDER | SWP_NOSIZE);
    SetWindowLongPtrA(w, GWL_EXSTYLE, WS_EX_LAYERED);
    SetLayeredWindowAttributes(w, 0, BYTE(alpha_), LWA_ALPHA);
    EnableWindow(w, enabled);
    SetWindowTimer(kFadeTimer, 20);
  }
  Invalidate();
  OnChange(this);
}

void TmyTabControl::FinishFade(DWORD style) {
  if (!fading_) return;
  HWND w = fading_->GetHwnd();
  // The enabled state is read before the reparenting and restored after it.
  const BOOL enabled = IsWindowEnabled(w);
  fading_->SetVisible(0);
  // Clearing the extended style removes the layering.
  SetWindowLongPtrA(w, GWL_EXSTYLE, 0);
  SetParent(w, GetHwnd());
  SetWindowLongPtrA(w, GWL_STYLE, LONG_PTR(style));
  const int f = FrameSize();
  SetWindowPos(w, nullptr, f, f + headerHeight_, 0, 0,
               SWP_HIDEWINDOW | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOSIZE);
  EnableWindow(w, enabled);
  fading_ = nullptr;
}

void TmyTabControl::Timer(uintptr_t id) {
  TmyComponent::Timer(id);
  // Other timer ids and a timer with no fading page are ignored here.
  if (id != kFadeTimer || !fading_) return;
  alpha_ -= 20;
  if (alpha_ > 19) {
    SetLayeredWindowAttributes(fading_->GetHwnd(), 0, BYTE(alpha_), LWA_ALPHA);
    return;
  }
  KillWindowTimer(kFadeTimer);
  alpha_ = 0;
  SetLayeredWindowAttributes(fading_->GetHwnd(), 0, 0, LWA_ALPHA);
  FinishFade(kPageStyle);
}

void TmyTabControl::Resized() {
  // The fading page is top-level until FinishFade, which places it again.
  for (uint32_t i = 0; i < pages_.Count(); ++i)
    if (pages_[i] != fading_) PlacePage(pages_[i], SWP_NOZORDER | SWP_NOACTIVATE);
}

void TmyTabControl::SetFrameWidth(int width) {
  TmyComponent::SetFrameWidth(width);
  // The frame width changes FrameSize, so the pages are placed again.
  TmyControl::Resized();
  Resized();
}

void TmyTabControl::SetFrameKind(int kind) {
  TmyComponent::SetFrameKind(kind);
  TmyControl::Resized();
  Resized();
}

int TmyTabControl::EraseBackground(HDC) { return 1; }

void TmyTabControl::SkipNcPaint(TmyComponent*, UINT* message, WPARAM* wParam, LPARAM*) {
  if (*message != WM_NCPAINT) return;
  *message = 0;  // handled: the window procedure answers with wParam
  *wParam = 0;
}

void TmyTabControl::SetHeaderHeight(int height) {
  if (height == headerHeight_) return;
  headerHeight_ = height;
  for (uint32_t i = 0; i < pages_.Count(); ++i)
    PlacePage(pages_[i], SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
  Invalidate();
}

void TmyTabControl::SetTabWidth(uint32_t index, int width) {
  if (index >= widths_.Count()) return;
  // Widths are stored as pointer-sized items, the int going in as its 32-bit pattern.
  widths_.GetItems()[index] = reinterpret_cast<void*>(uintptr_t(uint32_t(width)));
  Invalidate();
}

int TmyTabControl::TabWidthFor(const TmyString& text) {
  SIZE size = {0, 0};
  HDC dc = ::GetDC(GetHwnd());
  HGDIOBJ old = SelectObject(dc, GetFont());
  GetTextExtentPoint32A(dc, text.CStr(), int(text.Length()), &size);
  SelectObject(dc, old);
  ::ReleaseDC(GetHwnd(), dc);
  // Caption extent plus 10 pixels; a 40-pixel caption gives a 50-pixel tab.
  return size.cx + 10;
}

void TmyTabControl::SetHeaderColour(COLORREF colour) {
  if (colour == headerColour_) return;
  headerColour_ = colour;
  Invalidate();
}

COLORREF TmyTabControl::GetHeaderColour() const {
  // COLORREF(-1) means automatic: the face colour shaded by -0.25.
  return headerColour_ == COLORREF(-1) ? ShadeColourByFactor(GetFaceColour(), -0.25) : headerColour_;
}

void TmyTabControl::LButtonDown(uint32_t keys, int x, int y) {
  TmyComponent::LButtonDown(keys, x, y);
  // Tabs sit end to end from x = 0: with widths 50 and 60, x = 70 hits tab 1; clicks past the last
  // tab do nothing.
  if (y > headerHeight_) return;
  int left = 0;
  for (uint32_t i = 0; i < widths_.Count(); ++i) {
    int right = left + int(widths_.Get(i));
    if (x >= left && x < right) {
      SelectPage(int(i), fadeOnClick_);
      return;
    }
    left = right;
  }
}

namespace {

// Draws a polyline with the DC pen in the colour given; it needs at least one point.
void Line(HDC dc, COLORREF colour, std::initializer_list<POINT> points) {
  HGDIOBJ old = SelectObject(dc, GetStockObject(DC_PEN));
  SetDCPenColor(dc, colour);
  auto p = points.begin();
  MoveToEx(dc, p->x, p->y, nullptr);
  for (++p; p != points.end(); ++p) LineTo(dc, p->x, p->y);
  SelectObject(dc, old);
}

}  // namespace

void TmyTabControl::DrawHeader(HDC dc) {
  const int f = FrameSize();
  RECT client;
  ::GetClientRect(GetHwnd(), &client);
  // The strip is cleared to the face colour by an opaque ExtTextOut with no text.
  RECT strip = {f, 0, client.right, headerHeight_ + 2 * f};
  SetBkColor(dc, GetFaceColour());
  ExtTextOutA(dc, 0, 0, ETO_OPAQUE, &strip, "", 0, nullptr);
  UINT oldAlign = SetTextAlign(dc, 0);
  HGDIOBJ oldFont = SelectObject(dc, GetFont());
  const COLORREF dimText = ShadeColourByFactor(GetTextColour(), -0.5);
  const COLORREF header = GetHeaderColour();
  COLORREF oldBack = SetBkColor(dc, header);
  int left = 0;
  for (uint32_t i = 0; i < pages_.Count(); ++i) {
    const bool selected = int(i) == selected_;
    // Unselected tabs start unselectedDrop_ lower; the selected one starts at 0.
    int l = left, r = left + int(widths_.Get(i)) - 1, t = selected ? 0 : unselectedDrop_;
    const int b = headerHeight_;
    for (int s = 0; s < f; ++s) {
      // For example, f = 2 and a shade of 128 give steps of 0.25 for s = 0 and 0.125 for s = 1, so
      // the outer ring contrasts most.
      double step = f ? double(f - s) * GetShade() / (double(f) * 255) : 0;
      COLORREF light = selected ? GetBevelColour(f - s - 1, 0) : ShadeColourByFactor(header, step);
      COLORREF dark = selected ? GetBevelColour(f - s - 1, 1) : ShadeColourByFactor(header, -step);
      // Only the selected tab's sides reach down into the body frame (b + s), joining the tab to
      // its page.
      Line(dc, light, {{l, selected ? b + s : b - 1}, {l, t}, {r, t}});
      Line(dc, dark, {{r, t}, {r, selected ? b + 1 + s : b}});
      ++l;
      ++t;
      --r;
    }
    // Each ring insets the box by one pixel; the caption is centred in what is left.
    const TmyString& caption = *captions_.Item(i);
    SIZE size = {0, 0};
    GetTextExtentPoint32A(dc, caption.CStr(), int(caption.Length()), &size);
    RECT box = {l, t, r + 1, b};
    SetTextColor(dc, selected ? GetTextColour() : dimText);
    SetBkColor(dc, selected ? GetFaceColour() : header);
    ExtTextOutA(dc, (l + r - size.cx) / 2, (t + b - size.cy) / 2, ETO_OPAQUE, &box, caption.CStr(),
                caption.Length(), nullptr);
    left += int(widths_.Get(i));
  }
  SetBkColor(dc, oldBack);
  SetTextAlign(dc, oldAlign);
  SelectObject(dc, oldFont);
}

void TmyTabControl::Paint(HDC dc) {
  DrawHeader(dc);
  const int f = FrameSize();
  RECT client;
  ::GetClientRect(GetHwnd(), &client);
  int x0 = 0, x1 = 0;
  // x0..x1 is the selected tab's span: widths 50 and 60 with tab 1 selected give 50..110.
  if (selected_ >= 0 && uint32_t(selected_) < pages_.Count()) {
    for (int i = 0; i < selected_; ++i) x0 += int(widths_.Get(uint32_t(i)));
    x1 = x0 + int(widths_.Get(uint32_t(selected_)));
  }
  RECT r = {0, headerHeight_, client.right - 1, client.bottom - 1};
  for (int s = 0; s < f; ++s) {
    // The body's top edge leaves a gap under the selected tab, narrowing by one pixel per ring.
    Line(dc, GetBevelColour(f - s - 1, 0), {{r.left, r.bottom - 1}, {r.left, r.top}, {x0 + s, r.top}});
    Line(dc, GetBevelColour(f - s - 1, 0), {{x1 - s, r.top}, {r.right, r.top}});
    Line(dc, GetBevelColour(f - s - 1, 1), {{r.right, r.top}, {r.right, r.bottom}, {r.left - 1, r.bottom}});
    // Each bevel ring is drawn one pixel inside the last.
    InflateRect(&r, -1, -1);
  }
  TmyComponent::Paint(dc);
}

// ---- TmyTabControlNewHeader --------------------------------------------------------------------

TmyTabControlNewHeader::TmyTabControlNewHeader(HWND parent, int x, int y, int width, int height)
    : TmyTabControl(parent, x, y, width, height,
                    WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0) {
  RegisterType(this, 'S', "TabControlNewHeader");
  // The header is 1.5 times the text height: 16 gives 24.
  headerHeight_ = GetTextHeight() * 3 / 2;
  SetFrameKind(3);
}

TmyTabControlNewHeader::~TmyTabControlNewHeader() {
  // The buttons are child controls and go with them; the list only lets go of them.
  while (buttons_.Count()) buttons_.RemoveItem(buttons_.Count() - 1);
}

void TmyTabControlNewHeader::ChildCreated(TmyComponent* child) {
  // Creating a header button comes back here; the flag keeps the button from being filed as a
  // page.
  if (makingButton_) {
    TmyComponent::ChildCreated(child);
    return;
  }
  TmyTabControl::ChildCreated(child);
  makingButton_ = true;
  // The page just filed is the last one.
  const uint32_t i = PageCount() - 1;
  auto* button = new Tmy_Btn2(Caption(i), this, 0, FrameSize(), int(TabWidth(i)), headerHeight_ - 1);
  button->SetTabStyle(1);
  // The first button gets a style of its own, and later buttons copy it.
  if (buttons_.Count() == 0)
    button->GetStyle()->MakeUnique();
  else
    button->GetStyle()->Assign(*buttons_[0]->GetStyle(), true);
  makingButton_ = false;
  button->OnClick.Bind<TmyTabControlNewHeader, &TmyTabControlNewHeader::HeaderButtonClick>(this);
  buttons_.Add(button);
  ArrangeHeader();
}

void TmyTabControlNewHeader::ArrangeHeader() {
  int widest = 0;
  // The widest button's current width is used by every button when equalWidths_ is set.
  for (uint32_t i = 0; i < buttons_.Count(); ++i)
    if (buttons_[i]->GetWidth() > widest) widest = buttons_[i]->GetWidth();
  const int f = FrameSize();
  int x = f;
  for (uint32_t i = 0; i < buttons_.Count(); ++i) {
    Tmy_Btn2* b = buttons_[i];
    int w = equalWidths_ ? widest : int(TabWidth(i));
    b->SetBounds(x, f, w, headerHeight_ - 1);
    // The tag carries the page index that HeaderButtonClick reads back, and group 1 makes the
    // buttons act as radios.
    b->SetTag(i);
    b->SetGroupIndex(1);
    x += w;
  }
  // Turning AllowAllUp off keeps one button down.
  if (buttons_.Count()) buttons_[0]->SetAllowAllUp(0);
  if (selected_ >= 0 && uint32_t(selected_) < buttons_.Count()) buttons_[uint32_t(selected_)]->SetDown(1, 0);
}

void TmyTabControlNewHeader::HeaderButtonClick(TmyControl* button) {
  SelectPage(int(static_cast<Tmy_Btn2*>(button)->GetTag()), GetAnimate());
}

void TmyTabControlNewHeader::SelectPage(int index, int fade) {
  TmyTabControl::SelectPage(index, fade);
  if (index >= 0 && uint32_t(index) < buttons_.Count()) buttons_[uint32_t(index)]->SetDown(1, 0);
}

void TmyTabControlNewHeader::RemoveChild(TmyControl* child) {
  // The index is looked up before the base class removes the page from pages_.
  int i = pages_.IndexOf(child);
  if (i >= 0 && uint32_t(i) < buttons_.Count()) delete buttons_.RemoveItem(uint32_t(i));
  TmyTabControl::RemoveChild(child);
  ArrangeHeader();
}

void TmyTabControlNewHeader::Resized() {
  TmyTabControl::Resized();
  ArrangeHeader();
}

void TmyTabControlNewHeader::LButtonDown(uint32_t keys, int x, int y) {
  // Skips the base class's hit test; the buttons take the clicks.
  TmyComponent::LButtonDown(keys, x, y);  // clicks go to the buttons
}

void TmyTabControlNewHeader::DrawHeader(HDC dc) {
  const int f = FrameSize();
  RECT strip = {f, f, GetWidth() - f, headerHeight_ + f};
  FillRectColour(dc, &strip, GetFaceColour());
  // The line under the strip uses the first button's text background, shaded by its shade
  // fraction; with no buttons it uses the text colour.
  COLORREF line = buttons_.Count()
                      ? ShadeColourByFactor(buttons_[0]->GetTextBackColour(), -buttons_[0]->GetShade() / 255.0)
                      : GetTextColour();
  RECT bottom = {strip.left, strip.bottom - 1, strip.right, strip.bottom};
  FillRectColour(dc, &bottom, line);
}

void TmyTabControlNewHeader::Paint(HDC dc) {
  RECT r = {0, 0, GetWidth(), GetHeight()};
  DrawFrame(dc, &r);
  DrawHeader(dc);
  TmyComponent::Paint(dc);
}
