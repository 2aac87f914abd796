/*
 * A self-painted list box, plus two combo boxes built on it or beside it. TmyListBox either owns
 * TmyLBitem rows, whose flags bit 1 marks selection, or only counts rows for OnDrawItem to draw. A
 * child scroll bar's position is the top row, and the mode decides whether clicks, keys and mouse
 * movement select one row, mark many, or show a wrapping drum. TmyComboBox keeps a kFollowMouse
 * list as an unparented pop-up, opened and closed by a toggle button. TmyComboBox2 keeps its own
 * strings, places a square button beside itself in the parent, and forwards all input to a
 * TmyFloatingSelection while one is open.
 */
#include "widgets/myWinListBox.h"

#include "framework/myDraw.h"
#include "foundation/mySysInfo.h"
#include "widgets/myButtons.h"
#include "widgets/myScrollBar.h"
#include "widgets/mySelection.h"

TmyListBox::TmyListBox(HWND parent, int x, int y, int width, int height, int mode, int withItems)
    : TmyPanel("", parent, x, y, width, height,
               WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_TABSTOP, WS_EX_NOACTIVATE),
      mode_(mode), withItems_(withItems != 0) {
  OnScroll.Clear();
  OnSelChange.Clear();
  OnClick.Clear();
  OnDblClick.Clear();
  OnDrawItem.Clear();
  RegisterType(this, 9, "ListBox");
  SetFrameKind(3);
  selBack_ = GetFaceColour();
  selText_ = GetTextColour();
  // The scroll bar's position is the top visible row; UpdateRange keeps its range in step with the
  // rows.
  scrollBar_ = new Tmy_ScrollBar(this, true, 0, 0, 20, 0, 4);
  // Drum mode shows no scroll bar and needs the large font that PaintDrum uses for the centre row.
  if (mode_ == kDrum) {
    scrollBar_->SetVisible(0);
    largeFont_ = MakeFont(-20, "Arial", true, false, false, false, 0, DEFAULT_CHARSET, DEFAULT_QUALITY);
  }
  scrollBar_->SetRange(0, 0, 0, 0, 0, 0);
  scrollBar_->OnChange.Bind<TmyListBox, &TmyListBox::ScrollBarMoved>(this);
  // Only a list that owns items has items_; the members that read it check withItems_ first.
  if (withItems_) items_ = new TmyTypeList<TmyLBitem>;
  UpdateBoundsFromWindow();
}

TmyListBox::~TmyListBox() {
  // Clear deletes each item before the list itself is deleted.
  Clear();
  delete items_;
  items_ = nullptr;
  if (largeFont_) DeleteObject(largeFont_);
}

// ---- rows ---------------------------------------------------------------------------------------

int TmyListBox::GetCount() const { return withItems_ ? int(items_->Count()) : rowCount_; }

// Counts whole rows only: client height less the top and bottom frame, divided by the row height.
// For example, 100 pixels with a frame of 2 and rows of 16 give 96 / 16 = 6, and the partial row
// is dropped.
int TmyListBox::VisibleRows() const {
  RECT client;
  ::GetClientRect(GetHwnd(), &client);
  return (client.bottom - client.top - 2 * FrameSize()) / RowHeight();
}

void TmyListBox::UpdateRange() {
  // Range is 0 to the row count, with a page of the visible rows, keeping the current position.
  scrollBar_->SetRange(0, GetCount(), VisibleRows(), scrollBar_->GetPosition(), 0, 0);
}

int TmyListBox::AddItem(const TmyString& text) {
  // A list without items returns 0. Otherwise the new row's index is returned, which is the last
  // row.
  if (!withItems_) return 0;
  auto* item = new TmyLBitem;
  item->text = text;
  items_->Add(item);
  UpdateRange();
  Invalidate();
  return GetCount() - 1;
}

int TmyListBox::InsertItem(const TmyString& text, int row) {
  if (!withItems_) return 0;
  const int count = GetCount();
  // An index outside 0..count appends; for example, row 7 in a list of 3 becomes 3.
  if (row < 0 || row > count) row = count;
  auto* item = new TmyLBitem;
  item->text = text;
  items_->Insert(item, uint32_t(row));
  // In single mode, selected_ moves down with the row it named; for example, selected row 2 and an
  // insert at 1 give 3.
  if (mode_ == kSingle && selected_ >= row) ++selected_;
  UpdateRange();
  Invalidate();
  return 1;
}

int TmyListBox::DeleteItem(int row) {
  // The unsigned compare rejects negative rows and rows at or past the end in one test.
  if (!withItems_ || uint32_t(row) >= uint32_t(GetCount())) return 0;
  items_->DeleteItem(uint32_t(row));
  if (mode_ == kSingle) {
    // A deleted selected row leaves selected_ at -1, and a selection after the deleted row shifts
    // up by one.
    if (selected_ == row)
      selected_ = -1;
    else if (selected_ > row)
      --selected_;
  }
  UpdateRange();
  Invalidate();
  return 1;
}

void TmyListBox::SetItemText(int row, const TmyString& text) {
  if (!withItems_ || uint32_t(row) >= uint32_t(GetCount())) return;
  (*items_)[uint32_t(row)]->text = text;
  (*items_)[uint32_t(row)]->flags &= ~1u;
  // The row's mark bit is cleared along with the new text; selected_ is not touched.
  Invalidate();
}

TmyString TmyListBox::GetItemText(int row) const {
  if (!withItems_ || uint32_t(row) >= uint32_t(GetCount())) return TmyString("");
  return (*items_)[uint32_t(row)]->text;
}

int TmyListBox::FindItem(const TmyString& text) const {
  // Returns the first row whose text compares equal, or -1. A list without items always gives -1.
  for (int i = 0; withItems_ && i < GetCount(); ++i)
    if ((*items_)[uint32_t(i)]->text.Compare(text) == 0) return i;
  return -1;
}

void TmyListBox::ExchangeItems(int a, int b) {
  const uint32_t n = uint32_t(GetCount());
  if (!withItems_ || uint32_t(a) >= n || uint32_t(b) >= n) return;
  TmyLBitem* first = (*items_)[uint32_t(a)];
  TmyLBitem* second = (*items_)[uint32_t(b)];
  // Trace with A,B,C and a 0, b 2: removing 0 gives B,C; inserting C at 0 gives C,B,C; removing 2
  // gives C,B; inserting A at 2 gives C,B,A.
  items_->RemoveItem(uint32_t(a));
  items_->Insert(second, uint32_t(a));
  items_->RemoveItem(uint32_t(b));
  items_->Insert(first, uint32_t(b));
  // A selection on either row follows its item to the new place.
  if (mode_ == kSingle) {
    if (selected_ == a)
      selected_ = b;
    else if (selected_ == b)
      selected_ = a;
  }
  Invalidate();
}

void TmyListBox::Clear() {
  // Items are deleted from the end. Both pointers are checked because the destructor calls Clear
  // and a list without items has no items_.
  if (items_)
    while (items_->Count()) items_->DeleteItem(items_->Count() - 1);
  if (scrollBar_) scrollBar_->SetRange(0, 0, 0, 0, 0, 0);
  selected_ = -1;
  Invalidate();
}

int TmyListBox::SetCount(int count) {
  if (withItems_) return 0;
  // Only lists without items keep a plain row count; a negative count becomes 0.
  rowCount_ = count < 0 ? 0 : count;
  UpdateRange();
  Invalidate();
  return 1;
}

void TmyListBox::Select(int row, int on) {
  if (!withItems_ || uint32_t(row) >= uint32_t(GetCount())) return;
  TmyLBitem* item = (*items_)[uint32_t(row)];
  // Single and follow-mouse modes keep at most one mark, which sits at selected_.
  if (mode_ == kSingle || mode_ == kFollowMouse) {
    if (on && row != selected_) {
      // ItemOrNull guards the old index, which is -1 when nothing was selected.
      if (TmyLBitem* old = items_->ItemOrNull(uint32_t(selected_)) ? (*items_)[uint32_t(selected_)] : nullptr)
        old->flags &= ~1u;
      item->flags |= 1u;
      selected_ = row;
      // Scrolls just enough to show the row. With top 10 and 5 visible rows, row 17 scrolls to 13,
      // which makes it the last visible row.
      const int top = GetTopIndex(), visible = VisibleRows();
      if (row < top)
        ScrollTo(row);
      else if (row >= top + visible)
        ScrollTo(row - visible + 1);
      SelChanged();
    } else if (!on && row == selected_) {
      item->flags &= ~1u;
      selected_ = -1;
      SelChanged();
    } else {
      return;
    }
  } else if (mode_ == kMultiple) {
    // Multiple mode only sets or clears the mark; selected_ and OnSelChange are left alone.
    if (on)
      item->flags |= 1u;
    else
      item->flags &= ~1u;
  } else {
    // Other modes, such as kDrum, ignore Select.
    return;
  }
  Invalidate();
}

int TmyListBox::IsSelected(int row) const {
  if (!withItems_ || uint32_t(row) >= uint32_t(GetCount())) return 0;
  return ((*items_)[uint32_t(row)]->flags & 1u) ? 1 : 0;
}

void TmyListBox::ScrollTo(int row) { scrollBar_->SetPosition(row); }
int TmyListBox::GetTopIndex() const { return int(scrollBar_->GetPosition()); }

int TmyListBox::RowAt(int y) const {
  // y is measured from the top of the rows, below the frame.
  const int row = GetTopIndex() + y / RowHeight();
  return row < 0 || row > GetCount() ? -1 : row;
}

void TmyListBox::SetSelBackColour(COLORREF colour) {
  selBack_ = colour;
  Invalidate();
}

void TmyListBox::SetSelTextColour(COLORREF colour) {
  selText_ = colour;
  Invalidate();
}

// Both arguments are ignored, and the whole list repaints.
void TmyListBox::InvalidateItem(int, int) { Invalidate(); }

void TmyListBox::ScrollBarMoved(TmyControl*) {
  // Any scroll bar change repaints the list and fires OnScroll.
  Invalidate();
  Scrolled();
}

void TmyListBox::Scrolled() { OnScroll(this); }
void TmyListBox::SelChanged() { OnSelChange(this); }
void TmyListBox::Clicked() { OnClick(this); }
void TmyListBox::DblClicked() { OnDblClick(this); }

void TmyListBox::Resized() {
  UpdateRange();
  TmyPanel::Resized();
}

void TmyListBox::SetFont(HFONT font) {
  TmyPanel::SetFont(font);
  // UpdateRange reads the scroll bar, so it runs only once a scroll bar exists.
  if (scrollBar_) UpdateRange();
}

// ---- mouse and keys -----------------------------------------------------------------------------

bool TmyListBox::RowOfPoint(int x, int y, int* row) {
  const int f = FrameSize();
  RECT client;
  ::GetClientRect(GetHwnd(), &client);
  // Lists with items reject points in the left, top or bottom frame; a list without items accepts
  // any point.
  if (withItems_ && (x < f || y < f || y >= client.bottom - f)) return false;
  *row = RowAt(y - f);
  return true;
}

void TmyListBox::LButtonDown(uint32_t keys, int x, int y) {
  int row;
  if (!RowOfPoint(x, y, &row)) return;
  SetFocus();
  // Single mode selects only while the left button is held.
  if (mode_ == kSingle && (keys & MK_LBUTTON)) {
    Select(row, 1);
  } else if (mode_ == kMultiple) {
    if (keys & MK_CONTROL) {
      Select(row, IsSelected(row) ? 0 : 1);
    } else if (keys & MK_SHIFT) {
      // Shift marks from selected_ to the clicked row inclusive, in either order, stopping at the
      // count. With selected_ at -1 the unsigned start is the largest value, so after the swap it
      // marks from the row to the end: row 3 in 10 rows marks 3 to 9.
      const uint32_t count = uint32_t(GetCount());
      uint32_t a = uint32_t(selected_), b = uint32_t(row);
      if (a > b) a = b, b = uint32_t(selected_);
      for (uint32_t i = a; i <= b && i < count; ++i) (*items_)[i]->flags |= 1u;
      SelChanged();
      Invalidate();
    } else {
      // A plain click clears every mark. Select does not set selected_ in multiple mode, so it is
      // set here to anchor later Shift-clicks.
      for (int i = 0; withItems_ && i < GetCount(); ++i) (*items_)[uint32_t(i)]->flags &= ~1u;
      Select(row, 1);
      selected_ = row;
    }
  }
  TmyPanel::LButtonDown(keys, x, y);
}

void TmyListBox::RButtonDown(uint32_t keys, int x, int y) {
  int row;
  if (!RowOfPoint(x, y, &row)) return;
  SetFocus();
  if (mode_ == kSingle && (keys & MK_RBUTTON)) Select(row, 1);
}

void TmyListBox::MouseMove(uint32_t keys, int x, int y) {
  int row;
  if (!RowOfPoint(x, y, &row)) return;
  if (mode_ == kFollowMouse) Select(row, 1);
  TmyPanel::MouseMove(keys, x, y);
}

void TmyListBox::LButtonUp(uint32_t keys, int x, int y) {
  const int row = RowAt(y);
  const uint32_t now = GetTickCount();
  // A second release on the same row within the system double-click time fires OnDblClick. The
  // unsigned tick difference stays correct across counter wraparound.
  if (row == lastClickRow_ && now - lastClickTime_ < GetDoubleClickTime()) {
    DblClicked();
  } else {
    RECT inner;
    GetClientRect(&inner);
    const POINT p = {x, y};
    // Only releases inside the client area count as clicks and start the double-click timing.
    if (PtInRect(&inner, p)) {
      Clicked();
      lastClickTime_ = now;
      lastClickRow_ = row;
    }
  }
  TmyPanel::LButtonUp(keys, x, y);
}

void TmyListBox::MouseWheel(uint32_t keysAndSteps, TmyControl*) {
  // The signed wheel steps sit in the high word, and a positive step scrolls towards the top; for
  // example, 2 steps from position 10 go to 8.
  const int steps = int16_t(keysAndSteps >> 16);
  scrollBar_->SetPosition(scrollBar_->GetPosition() - steps);
}

void TmyListBox::KeyDown(uint32_t key, uint32_t flags) {
  if (mode_ == kSingle || mode_ == kFollowMouse) {
    const int count = GetCount(), page = VisibleRows();
    switch (key) {
      case VK_UP:
        // Up with no selection does nothing, while Down with none selects row 0. Moves past either
        // end are dropped by Select's range check.
        if (selected_ >= 0) Select(selected_ - 1, 1);
        break;
      case VK_DOWN:
        Select(selected_ + 1, 1);
        break;
      case VK_NEXT: {
        int row = selected_ + page;
        // Page down stops at the last row; the unsigned compare also sends a negative sum there.
        if (uint32_t(row) >= uint32_t(count)) row = count - 1;
        Select(row, 1);
        break;
      }
      case VK_PRIOR: {
        int row = selected_ - page;
        if (row < 0) row = 0;
        Select(row, 1);
        break;
      }
      case VK_RETURN:
        Clicked();
        break;
      case VK_ESCAPE:
        // A drop-down list closes and hands the focus back to its combo box.
        if (TmyControl* p = GetParent(); p && p->GetTypeId() == 10) {
          // Closed through the combo box, so that its drop button comes up as well.
          if (auto* combo = dynamic_cast<TmyComboBox*>(p))
            combo->ShowDropDown(0);
          else
            SetVisible(0);
          p->SetFocus();
        }
        break;
      default:
        break;
    }
  }
  TmyPanel::KeyDown(key, flags);
}

// ---- painting -----------------------------------------------------------------------------------

void TmyListBox::Paint(HDC dc) {
  RECT client;
  ::GetClientRect(GetHwnd(), &client);
  DrawFrame(dc, &client, GetFrameKind(), GetFrameWidth(), GetShade() & 0xFF, GetFaceColour());
  RECT inner;
  TmyComponent::GetClientRect(&inner);
  const int count = GetCount();
  if (count == 0) {
    // Nothing to list: the caption says so.
    FillRectColour(dc, &inner, GetTextBackColour());
    TmyPanel::Paint(dc);
    return;
  }
  // Drum painting needs owned items; a drum list without items paints as plain rows.
  if (mode_ == kDrum && withItems_) {
    PaintDrum(dc, inner);
    TmyComponent::Paint(dc);
    return;
  }
  const int rh = RowHeight(), top = GetTopIndex(), page = VisibleRows();
  RECT row = inner;
  if (scrollBar_->IsVisible()) row.right -= scrollBar_->GetWidth();
  SetBkMode(dc, TRANSPARENT);
  HGDIOBJ oldFont = SelectObject(dc, GetFont());
  int bottom = inner.top;
  // One row past the page is drawn, so a partly visible last row is filled, clipped to the inner
  // bottom.
  for (int r = top; r <= top + page + 1 && r < count; ++r) {
    RECT rc = {row.left, inner.top + (r - top) * rh, row.right, inner.top + (r - top + 1) * rh};
    if (rc.bottom > inner.bottom) rc.bottom = inner.bottom;
    if (rc.top >= rc.bottom) break;
    bottom = rc.bottom;
    int byDefault = 1;
    // Handlers clear byDefault to draw the row themselves. A list without items never gets the
    // default drawing.
    OnDrawItem(this, dc, &rc, r, &byDefault);
    if (!byDefault || !withItems_) continue;
    const bool marked = ((*items_)[uint32_t(r)]->flags & 1u) != 0;
    FillRectColour(dc, &rc, marked ? selBack_ : GetTextBackColour());
    ::SetTextColor(dc, !IsEnabled() ? GetDisabledTextColour() : marked ? selText_ : GetTextColour());
    RECT text = rc;
    text.left += 2;
    DrawTextExA(dc, const_cast<char*>((*items_)[uint32_t(r)]->text.CStr()), -1, &text,
                DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS | DT_VCENTER, nullptr);
  }
  SelectObject(dc, oldFont);
  // The space below the last row gets the text background, up to the scroll bar.
  if (bottom < inner.bottom) {
    RECT rest = {inner.left, bottom, row.right, inner.bottom};
    FillRectColour(dc, &rest, GetTextBackColour());
  }
  TmyComponent::Paint(dc);
}

void TmyListBox::PaintDrum(HDC dc, const RECT& inner) {
  const int count = GetCount();
  // The drum centres on the selected row, or on the middle row when none is selected; for example,
  // row 2 of 5.
  const int c = selected_ >= 0 ? selected_ : count / 2;
  SIZE normal = {0, 0}, large = {0, 0};
  HGDIOBJ oldFont = SelectObject(dc, GetFont());
  // The same sample string gives the row heights in the normal font and in the large font.
  GetTextExtentPointA(dc, "123abcd!", 8, &normal);
  SelectObject(dc, largeFont_);
  GetTextExtentPointA(dc, "123abcd!", 8, &large);
  SelectObject(dc, GetFont());
  if (normal.cy < 1) normal.cy = 1;
  // g is the space above and below the large centre row. For example, 100 pixels with a 24-pixel
  // large line and 16-pixel lines give g = 38 and two rows on each side, so rows c-2 to c+3 are
  // drawn.
  const int g = (inner.bottom - inner.top - large.cy) / 2;
  int y = inner.top;
  for (int r = c - g / normal.cy; r <= c + g / normal.cy + 1; ++r) {
    // Rows wrap around the count, so the drum turns endlessly; for example, r = -1 with 5 rows is
    // index 4.
    int index = r % count;
    if (index < 0) index += count;
    const bool centre = r == c;
    const int h = centre ? large.cy : normal.cy;
    SelectObject(dc, centre ? largeFont_ : GetFont());
    const TmyString& text = (*items_)[uint32_t(index)]->text;
    SIZE size = {0, 0};
    GetTextExtentPointA(dc, text.CStr(), int(text.Length()), &size);
    RECT rc = {inner.left, y, inner.right, y + h};
    // Each row is centred across the width, and ETO_OPAQUE fills its rectangle behind the text.
    ExtTextOutA(dc, inner.left + (inner.right - inner.left - size.cx) / 2, y, ETO_OPAQUE, &rc, text.CStr(),
                UINT(text.Length()), nullptr);
    y += h;
  }
  SelectObject(dc, oldFont);
}

// ---- TmyComboBox --------------------------------------------------------------------------------

TmyComboBox::TmyComboBox(HWND parent, int x, int y, int width, int height)
    : TmyPanel("", parent, x, y, width, height, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0) {
  OnDropDown.Clear();
  OnChange.Clear();
  RegisterType(this, 10, "ComboBox");
  // The height holds five text lines plus the frame. Follow-mouse mode makes the row under the
  // cursor the selection.
  list_ = new TmyListBox(GetHwnd(), 0, 0, width, 5 * GetTextHeight() + 2 * FrameSize(), TmyListBox::kFollowMouse, 1);
  // A hidden pop-up of its own, no longer painted or routed through the combo box.
  SetWindowLongPtrA(list_->GetHwnd(), GWL_STYLE, WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_TABSTOP);
  // Losing the focus closes the open list through ListFocusChange.
  list_->OnFocusChange.Bind<TmyComboBox, &TmyComboBox::ListFocusChange>(this);
  ::SetParent(list_->GetHwnd(), nullptr);
  RemoveChild(list_);
  // A click in the list picks the row through ListClick.
  list_->OnClick.Bind<TmyComboBox, &TmyComboBox::ListClick>(this);
  MakeButton();
  TmyPanel::SetFrameKind(3);
  Resized();
  // SetAnimated also rebuilds the button and makes the list translucent.
  if (IsAnimated()) SetAnimated(1);
}

TmyComboBox::~TmyComboBox() {
  // The list was taken out of the children and is deleted here.
  delete list_;
  list_ = nullptr;
}

void TmyComboBox::MakeButton() {
  const int f = FrameSize();
  if (IsAnimated()) {
    // The button is 20 pixels wide at the right, inside the frame; an animated combo gets the
    // Tmy_Btn2 kind.
    auto* b = new Tmy_Btn2("", this, GetWidth() - 20 - f, f, 20, GetHeight() - 2 * f);
    b->SetFrameKind(6);
    b->SetFrameWidth(1);
    button_ = b;
  } else {
    button_ = new Tmy_Btn("", this, GetWidth() - 20 - f, f, 20, GetHeight() - 2 * f);
  }
  button_->SetSymbol(kGlyphDown);
  // The button's down state is the open state that DropButtonClick and LButtonUp read.
  button_->SetGroupIndex(1);
  button_->SetAllowAllUp(1);
  button_->OnClick.Bind<TmyComboBox, &TmyComboBox::DropButtonClick>(this);
}

void TmyComboBox::SetAnimated(int animated) {
  TmyPanel::SetAnimated(animated);
  list_->SetAnimated(animated);
  // The button is rebuilt because MakeButton chooses its class from the animated state.
  delete button_;
  button_ = nullptr;
  MakeButton();
  HWND lw = list_->GetHwnd();
  if (animated) {
    TmyPanel::SetFrameKind(7);
    SetWindowLongPtrA(lw, GWL_EXSTYLE, WS_EX_LAYERED);
    // The list becomes a layered window at alpha 200 of 255.
    SetLayeredWindowAttributes(lw, 0, 200, LWA_ALPHA);
    list_->SetFrameKind(7);
  } else {
    TmyPanel::SetFrameKind(3);
    SetWindowLongPtrA(lw, GWL_EXSTYLE, 0);
    list_->SetFrameKind(3);
  }
  Resized();
}

void TmyComboBox::SetFrameWidth(int width) {
  TmyComponent::SetFrameWidth(width);
  Resized();
}

void TmyComboBox::SetFrameKind(int kind) {
  TmyComponent::SetFrameKind(kind);
  Resized();
}

void TmyComboBox::Resized() {
  TmyPanel::Resized();
  // button_ is null between its deletion and its rebuilding in SetAnimated.
  if (!button_) return;
  RECT r;
  GetClientRect(&r);
  // The button stays flush right and as tall as the client area.
  button_->SetBounds(r.right - button_->GetWidth(), r.top, button_->GetWidth(), r.bottom - r.top);
}

void TmyComboBox::ShowDropDown(int open) {
  button_->SetDown(open ? 1 : 0, 0);
  HWND lw = list_->GetHwnd();
  if (open) {
    POINT origin = {0, 0};
    ClientToScreen(&origin, 0);
    const int h = list_->GetHeight();
    int y = origin.y + GetHeight();
    // Flips the list above the combo when it would pass the bottom of the monitor's work area. For
    // example, top 700, height 24, list 100 and bottom 768 give 724, and 824 > 768 moves it to
    // 600.
    if (y + h > MonitorWorkBottom(POINT{origin.x, y})) y = y - GetHeight() - h;
    SetWindowPos(lw, HWND_TOP, origin.x, y, GetWidth(), h, SWP_NOACTIVATE);
    ShowWindow(lw, SW_SHOW);
    ::SetFocus(lw);
    SetForegroundWindow(lw);
  } else {
    ShowWindow(lw, SW_HIDE);
  }
  DroppedDown(open);
}

void TmyComboBox::DroppedDown(int open) { OnDropDown(this, open); }
void TmyComboBox::Changed() { OnChange(this); }

void TmyComboBox::DropButtonClick(TmyControl*) { ShowDropDown(button_->IsDown()); }

void TmyComboBox::LButtonUp(uint32_t, int, int) {
  // A click anywhere on the combo toggles the button, and the list follows.
  button_->SetDown(button_->IsDown() ? 0 : 1, 0);
  ShowDropDown(button_->IsDown());
}

void TmyComboBox::ListFocusChange(TmyControl*, int focused) {
  if (!focused && button_->IsDown()) ShowDropDown(0);
}

void TmyComboBox::ListClick(TmyControl*) {
  current_ = list_->GetSelected();
  // The chosen row's text becomes the caption; SetText then looks the row up again by its text.
  SetText(current_ < 0 ? TmyString("") : list_->GetItemText(current_));
  ShowDropDown(0);
  Changed();
}

void TmyComboBox::SetItemIndex(int row) {
  // The early return ends the round trip of SetItemIndex, SetText and SetItemIndex(FindItem) once
  // the row is found again.
  if (row == current_) return;
  current_ = row;
  if (row == -1)
    SetText("");
  else if (row < list_->GetCount())
    SetText(list_->GetItemText(row));
  // A row past the count leaves the text unchanged, and Select drops it.
  list_->Select(current_, 1);
}

void TmyComboBox::SetText(const TmyString& text) {
  // Text that matches no row sets the index to -1 before the base SetText stores the text.
  SetItemIndex(list_->FindItem(text));
  TmyPanel::SetText(text);
  Invalidate();
}

// -1 gives the current row's text.
TmyString TmyComboBox::GetItemText(int row) const { return list_->GetItemText(row == -1 ? current_ : row); }

void TmyComboBox::SetButtonWidth(int width) {
  button_->SetSize(width, button_->GetHeight());
  // The list's scroll bar takes the same width as the button.
  list_->GetScrollBar()->SetSize(width, list_->GetScrollBar()->GetHeight());
  Resized();
}

int TmyComboBox::GetButtonWidth() const { return button_->GetWidth(); }

void TmyComboBox::Paint(HDC dc) {
  RECT client;
  ::GetClientRect(GetHwnd(), &client);
  DrawFrame(dc, &client, GetFrameKind(), GetFrameWidth(), GetShade() & 0xFF, GetFaceColour());
  RECT inner;
  TmyComponent::GetClientRect(&inner);
  // The text area stops at the button.
  inner.right -= button_->GetWidth();
  FillRectColour(dc, &inner, GetTextBackColour());
  const TmyString text = GetText();
  DrawText(dc, &inner, text.CStr(), GetCaptionAlignment());
  TmyComponent::Paint(dc);
}

// ---- TmyComboBox2 -------------------------------------------------------------------------------

TmyComboBox2::TmyComboBox2(HWND parent, int x, int y, int width, int height)
    : TmyPanel("", parent, x, y, width - height, height, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
               0),
      items_(1024, 262144) {
  OnChange.Clear();
  OnDropDown.Clear();
  // The button is square, height by height, and is a sibling in the parent component, placed to
  // the right of the panel, whose width is the given width less the height.
  button_ = new Tmy_Btn2("", ComponentFromHwnd(parent), x + width - height, y, height, height);
  button_->SetSymbol(kGlyphDown);
  button_->OnClick.Bind<TmyComboBox2, &TmyComboBox2::ButtonClick>(this);
  // Hovering over the button opens the list, just as a click does.
  button_->OnHover.Bind<TmyComboBox2, &TmyComboBox2::ButtonClick>(this);
  // ButtonDestroyed nulls button_ if the button is destroyed first; later uses check it for null.
  button_->OnDestroy.Bind<TmyComboBox2, &TmyComboBox2::ButtonDestroyed>(this);
}

TmyComboBox2::~TmyComboBox2() {
  DeletePopup(list_);
  DeleteCompanion(button_);
}

void TmyComboBox2::ButtonDestroyed(TmyControl* control) {
  if (control == static_cast<TmyControl*>(button_)) button_ = nullptr;
}

int TmyComboBox2::GetTotalWidth() { return GetWidth() + (button_ ? button_->GetWidth() : 0); }
int TmyComboBox2::GetTotalRight() { return button_ ? button_->GetRight() : GetRight(); }

void TmyComboBox2::AddItem(const TmyString& text) { items_.Insert(text, TmyList::kAppend); }

void TmyComboBox2::Clear() {
  items_.SetCount(0);
  SetItemIndex(-1);
}

void TmyComboBox2::SetItemIndex(int index) {
  // Indexes past the end clamp to the last row; for example, 9 with 3 items gives 2. With no
  // items, any index becomes -1.
  if (index != -1 && uint32_t(index) >= items_.Count()) index = int(items_.Count()) - 1;
  // No change means no repaint and no OnChange.
  if (index == selected_) return;
  selected_ = index;
  // -1 uses SetTextRaw to empty the caption.
  if (index == -1)
    SetTextRaw("");
  else
    SetText(*items_.Item(uint32_t(index)));
  Invalidate();
  OnChange(this);
}

void TmyComboBox2::ButtonClick(TmyControl*) { ShowList(); }

void TmyComboBox2::ShowList() {
  // At most one list is open at a time; ListClosed resets list_.
  if (list_) return;
  // The handler may fill items_ before the list is built from its count.
  OnDropDown(this, &items_);
  const TmyString text = GetText();
  int found = -1;
  // The last row equal to the current text becomes the selection, or -1 if none matches.
  for (uint32_t i = 0; i < items_.Count(); ++i)
    if (items_.Item(i)->Compare(text) == 0) found = int(i);
  SetItemIndex(found);
  POINT origin = {0, 0};
  ClientToScreen(&origin, 0);
  const int buttonWidth = button_ ? button_->GetWidth() : 0;
  // Placed below the panel in screen coordinates, as wide as the panel itself and 200 pixels tall.
  list_ = new TmyFloatingSelection(this, origin.x, origin.y + GetHeight(), GetTotalWidth() - buttonWidth, 200,
                                   int(items_.Count()));
  list_->OnSelect.Bind<TmyComboBox2, &TmyComboBox2::ListRowChange>(this);
  list_->OnItemText.Bind<TmyComboBox2, &TmyComboBox2::ListRowText>(this);
  list_->OnClose.Bind<TmyComboBox2, &TmyComboBox2::ListClosed>(this);
  list_->Popup(selected_, GetCaptionAlignment());
  if (button_) button_->CancelPress();
}

// Each row the list selects is applied at once, which fires OnChange.
void TmyComboBox2::ListRowChange(TmyControl*, int row) { SetItemIndex(row); }

// Rows are supplied on demand; an index out of range yields empty text.
void TmyComboBox2::ListRowText(TmyControl*, int row, TmyString* text) {
  *text = uint32_t(row) < items_.Count() ? *items_.Item(uint32_t(row)) : TmyString("");
}

void TmyComboBox2::ListClosed(TmyControl*) {
  // Forgets the list, so ShowList can open another one and input is no longer forwarded.
  list_ = nullptr;
  MoveFocusToTabStopAncestor(this);
}

void TmyComboBox2::Paint(HDC dc) {
  RECT client;
  ::GetClientRect(GetHwnd(), &client);
  DrawFrame(dc, &client, GetFrameKind(), GetFrameWidth(), GetShade() & 0xFF, GetFaceColour());
  RECT inner;
  TmyComponent::GetClientRect(&inner);
  FillRectColour(dc, &inner, GetTextBackColour());
  inner.left += 1;
  inner.right -= 2;
  const TmyString text = GetText();
  DrawText(dc, &inner, text.CStr(), GetCaptionAlignment(), IsEnabled() ? GetTextColour() : GetDisabledTextColour());
  // The frame is drawn again after the text, over its edges.
  DrawFrame(dc, &client, GetFrameKind(), GetFrameWidth(), GetShade() & 0xFF, GetFaceColour());
  TmyComponent::Paint(dc);
}

void TmyComboBox2::LButtonUp(uint32_t, int, int) { ShowList(); }

void TmyComboBox2::Moved() {
  TmyPanel::Moved();
  // The button follows the panel, placed at its right edge and top.
  if (button_) button_->SetPosition(GetRight(), GetTop());
}

void TmyComboBox2::Resized() {
  TmyPanel::Resized();
  if (button_) {
    button_->SetSize(button_->GetWidth(), GetHeight());
    button_->SetPosition(GetRight(), GetTop());
  }
}

int TmyComboBox2::SetSize(int width, int height) {
  // The given width includes the button; for example, 120 with a 20-pixel button gives the panel
  // 100.
  return TmyPanel::SetSize(width - (button_ ? button_->GetWidth() : 0), height);
}

void TmyComboBox2::SetVisible(int visible) {
  TmyPanel::SetVisible(visible);
  // The button's visibility, and in StateChanged its enabled state, follow the panel.
  if (button_) button_->SetVisible(visible);
}

void TmyComboBox2::StateChanged() {
  TmyPanel::StateChanged();
  if (button_) button_->Enable(IsEnabled());
}

void TmyComboBox2::FocusChanged(int focused) {
  TmyPanel::FocusChanged(focused);
  // Losing the focus sends WM_CLOSE to an open list.
  if (!focused && list_) SendMessageA(list_->GetHwnd(), WM_CLOSE, 0, 0);
}

int TmyComboBox2::MouseEvent(uint32_t kind, uint32_t keys, int x, int y) {
  // While a list is open, mouse, key and character input go to it instead of the panel.
  if (list_) return list_->MouseEvent(kind, keys, x, y);
  return TmyPanel::MouseEvent(kind, keys, x, y);
}

void TmyComboBox2::KeyDownEvent(uint32_t key, uint32_t flags) {
  if (list_)
    list_->KeyDownEvent(key, flags);
  else
    TmyPanel::KeyDownEvent(key, flags);
}

void TmyComboBox2::KeyUpEvent(uint32_t key, uint32_t flags) {
  if (list_)
    list_->KeyUpEvent(key, flags);
  else
    TmyPanel::KeyUpEvent(key, flags);
}

void TmyComboBox2::CharEvent(uint32_t* code, uint32_t flags) {
  if (list_)
    list_->CharEvent(code, flags);
  else
    TmyPanel::CharEvent(code, flags);
}
