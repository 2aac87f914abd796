#include <gtest/gtest.h>

#include <set>

#include "foundation/myFormat.h"
#include "widgets/myButtons.h"
#include "widgets/myPanel.h"
#include "widgets/myScrollBar.h"
#include "widgets/mySelection.h"
#include "widgets/myWinListBox.h"
#include "window_fixture.h"

namespace {

struct Events {
  int sel = 0, click = 0, dbl = 0, scroll = 0;
  std::set<int> drawn;
  void Sel(TmyControl*) { ++sel; }
  void Click(TmyControl*) { ++click; }
  void Dbl(TmyControl*) { ++dbl; }
  void Scroll(TmyControl*) { ++scroll; }
  void Draw(TmyControl*, HDC, RECT*, int row, int*) { drawn.insert(row); }
};

class ListBoxTest : public WindowTest {
 protected:
  TmyListBox* Make(int mode, int withItems, int rows, int height = 100) {
    auto* l = new TmyListBox(window->GetHwnd(), 10, 10, 150, height, mode, withItems);
    l->OnSelChange.Bind<Events, &Events::Sel>(&ev);
    l->OnClick.Bind<Events, &Events::Click>(&ev);
    l->OnDblClick.Bind<Events, &Events::Dbl>(&ev);
    l->OnScroll.Bind<Events, &Events::Scroll>(&ev);
    l->OnDrawItem.Bind<Events, &Events::Draw>(&ev);
    for (int i = 0; i < rows; ++i) l->AddItem(TmyString("row ") + IntToString(i, 0, 0));
    Settle();
    return l;
  }
  // A screen point in the middle of a visible row.
  POINT RowPoint(TmyListBox* l, int row) {
    POINT p = {40, l->FrameSize() + (row - l->GetTopIndex()) * l->GetTextHeight() + l->GetTextHeight() / 2};
    ClientToScreen(l->GetHwnd(), &p);
    return p;
  }
  void ClickRow(TmyListBox* l, int row) {
    POINT p = RowPoint(l, row);
    ClickAt(p.x, p.y);
  }
  Events ev;
};

}  // namespace

TEST_F(ListBoxTest, AListWithoutItemsDrawsOnlyItsCountOfRows) {
  TmyListBox* l = Make(TmyListBox::kSingle, 0, 0);
  l->SetTextBackColour(0x00FF00);
  ev.drawn.clear();
  l->Invalidate();
  Settle();
  EXPECT_TRUE(ev.drawn.empty());  // no rows: no row is asked for
  RECT inner;
  l->GetClientRect(&inner);
  OffsetRect(&inner, 10, 10);
  inner.right -= l->GetScrollBar()->GetWidth();
  ExpectColour(inner, 0x00FF00, "empty list");

  EXPECT_EQ(l->SetCount(3), 1);
  EXPECT_EQ(l->GetCount(), 3);
  ev.drawn.clear();
  l->Invalidate();
  Settle();
  EXPECT_EQ(ev.drawn, (std::set<int>{0, 1, 2}));
  ASSERT_EQ(l->SetCount(0), 1);
  ev.drawn.clear();
  l->Invalidate();
  Settle();
  EXPECT_TRUE(ev.drawn.empty());

  // Item operations do nothing here, and a list with items has no separate count.
  EXPECT_EQ(l->AddItem("x"), 0);
  EXPECT_EQ(l->DeleteItem(0), 0);
  EXPECT_STREQ(l->GetItemText(0).CStr(), "");
  l->Select(0, 1);
  EXPECT_EQ(l->GetSelected(), -1);
  TmyListBox* items = Make(TmyListBox::kSingle, 1, 2);
  EXPECT_EQ(items->SetCount(9), 0);
  EXPECT_EQ(items->GetCount(), 2);
}

// A list without rows shows its caption on the text background, with items or without.
TEST_F(ListBoxTest, AnEmptyListShowsItsCaption) {
  for (int withItems : {1, 0}) {
    SCOPED_TRACE(withItems);
    TmyListBox* l = Make(TmyListBox::kSingle, withItems, 0);
    l->SetTextBackColour(0x00FF00);
    l->SetTextColour(0x0000FF);
    l->SetText("no rows");
    l->Invalidate();
    Settle();
    RECT inner;
    l->GetClientRect(&inner);
    OffsetRect(&inner, 10, 10);
    inner.right -= l->GetScrollBar()->GetWidth();
    const Grab g = GrabClient(window->GetHwnd());
    EXPECT_GT(g.Count(inner, 0x0000FF), 10) << "the caption's letters";
    EXPECT_GT(g.Count(inner, 0x00FF00), (inner.right - inner.left) * (inner.bottom - inner.top) / 2);
    // With a row the caption gives way to the rows: nothing is written below the first one.
    if (withItems) {
      l->AddItem("row");
      l->Invalidate();
      Settle();
      RECT below = inner;
      below.top += 2 * l->GetTextHeight();
      EXPECT_EQ(GrabClient(window->GetHwnd()).Count(below, 0x0000FF), 0);
    }
    delete l;
  }
}

TEST_F(ListBoxTest, ClicksKeysAndWheelInSingleSelection) {
  TmyListBox* l = Make(TmyListBox::kSingle, 1, 20);
  const int visible = l->VisibleRows();
  ASSERT_GT(visible, 2);
  ASSERT_LT(visible, 20);
  ClickRow(l, 2);
  EXPECT_EQ(l->GetSelected(), 2);
  EXPECT_TRUE(l->IsSelected(2));
  EXPECT_EQ(ev.sel, 1);
  EXPECT_EQ(ev.click, 1);
  EXPECT_EQ(::GetFocus(), l->GetHwnd());

  // Quick clicks on one row: one click, then double clicks. The list box times them by the tick
  // count as it takes them, between this thread's readings: a stall that parted them by more
  // than the double-click time has them clicked again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    ev = Events();
    PumpFor(GetDoubleClickTime() + 50);
    const DWORD first = GetTickCount();
    ClickRow(l, 1);
    ClickRow(l, 1);
    ClickRow(l, 1);
    if (GetTickCount() - first < GetDoubleClickTime()) break;
  }
  EXPECT_EQ(ev.click, 1);
  EXPECT_EQ(ev.dbl, 2);

  ev = Events();
  Press(VK_DOWN);
  EXPECT_EQ(l->GetSelected(), 2);
  Press(VK_NEXT);
  EXPECT_EQ(l->GetSelected(), 2 + visible);
  EXPECT_GE(l->GetTopIndex(), 2 + visible - visible + 1);  // scrolled to keep it in view
  Press(VK_NEXT);
  Press(VK_NEXT);
  Press(VK_NEXT);
  EXPECT_EQ(l->GetSelected(), 19);
  Press(VK_PRIOR);
  EXPECT_EQ(l->GetSelected(), 19 - visible);
  Press(VK_UP);
  EXPECT_EQ(l->GetSelected(), 18 - visible);
  Press(VK_RETURN);
  EXPECT_EQ(ev.click, 1);

  l->ScrollTo(5);
  ev.scroll = 0;
  POINT p = RowPoint(l, 6);
  MoveTo(p.x, p.y);
  Wheel(WHEEL_DELTA);
  EXPECT_EQ(l->GetTopIndex(), 4);
  Wheel(-3 * WHEEL_DELTA);
  EXPECT_EQ(l->GetTopIndex(), 7);
  EXPECT_EQ(ev.scroll, 2);

  // Deselecting; -1 and rows past the end change nothing.
  const int selected = l->GetSelected();
  l->Select(-1, 1);
  l->Select(20, 1);
  EXPECT_EQ(l->GetSelected(), selected);
  l->Select(selected, 0);
  EXPECT_EQ(l->GetSelected(), -1);
  EXPECT_FALSE(l->IsSelected(selected));
}

TEST_F(ListBoxTest, AClickBelowTheLastRowSelectsNothing) {
  TmyListBox* l = Make(TmyListBox::kSingle, 1, 3);
  EXPECT_EQ(l->RowAt(3 * l->GetTextHeight()), 3);
  EXPECT_EQ(l->RowAt(4 * l->GetTextHeight()), -1);
  ClickRow(l, 3);
  EXPECT_EQ(l->GetSelected(), -1);
  EXPECT_EQ(ev.sel, 0);
}

TEST_F(ListBoxTest, RowEditsKeepTheSelectionOnItsRowInSingleMode) {
  TmyListBox* l = Make(TmyListBox::kSingle, 1, 5);
  l->Select(3, 1);
  l->DeleteItem(1);  // above: moves up
  EXPECT_EQ(l->GetSelected(), 2);
  l->InsertItem("new", 0);
  EXPECT_EQ(l->GetSelected(), 3);
  EXPECT_STREQ(l->GetItemText(3).CStr(), "row 3");
  l->ExchangeItems(3, 0);
  EXPECT_EQ(l->GetSelected(), 0);
  EXPECT_STREQ(l->GetItemText(0).CStr(), "row 3");
  EXPECT_STREQ(l->GetItemText(3).CStr(), "new");
  EXPECT_EQ(l->FindItem("row 4"), 4);
  EXPECT_EQ(l->FindItem("none"), -1);
  l->SetItemText(0, "renamed");
  EXPECT_FALSE(l->IsSelected(0));  // the new text is unmarked
  l->DeleteItem(0);
  EXPECT_EQ(l->GetSelected(), -1);
  EXPECT_EQ(l->DeleteItem(4), 0);
  EXPECT_EQ(l->GetCount(), 4);

  // In the other modes the index is left alone.
  TmyListBox* follow = Make(TmyListBox::kFollowMouse, 1, 5);
  follow->Select(3, 1);
  follow->DeleteItem(1);
  EXPECT_EQ(follow->GetSelected(), 3);
  follow->Clear();
  EXPECT_EQ(follow->GetCount(), 0);
  EXPECT_EQ(follow->GetSelected(), -1);
}

TEST_F(ListBoxTest, MultipleSelectionWithCtrlAndShift) {
  TmyListBox* l = Make(TmyListBox::kMultiple, 1, 6);
  auto clickWith = [&](int row, WORD key) {
    POINT p = RowPoint(l, row);
    MoveTo(p.x, p.y);
    if (key) Key(key, false);
    PumpFor(20);
    Button(MOUSEEVENTF_LEFTDOWN);
    Button(MOUSEEVENTF_LEFTUP);
    if (key) Key(key, true);
    PumpFor(20);
  };
  auto marked = [&] {
    std::set<int> s;
    for (int i = 0; i < l->GetCount(); ++i)
      if (l->IsSelected(i)) s.insert(i);
    return s;
  };
  clickWith(3, VK_SHIFT);  // no anchor: from the row to the last
  EXPECT_EQ(marked(), (std::set<int>{3, 4, 5}));
  clickWith(1, 0);
  EXPECT_EQ(marked(), (std::set<int>{1}));
  clickWith(4, VK_CONTROL);
  EXPECT_EQ(marked(), (std::set<int>{1, 4}));
  clickWith(4, VK_CONTROL);
  EXPECT_EQ(marked(), (std::set<int>{1}));
  clickWith(3, VK_SHIFT);
  EXPECT_EQ(marked(), (std::set<int>{1, 2, 3}));
}

TEST_F(ListBoxTest, FollowModeSelectsUnderTheMouseAndDrumPaints) {
  TmyListBox* l = Make(TmyListBox::kFollowMouse, 1, 6);
  POINT p = RowPoint(l, 4);
  MoveTo(p.x, p.y);
  EXPECT_EQ(l->GetSelected(), 4);

  // The drum: the centre row in the large font, rows above wrapping to the end.
  TmyListBox* d = Make(TmyListBox::kDrum, 1, 10, 120);
  EXPECT_FALSE(d->GetScrollBar()->IsVisible());
  d->SetTextBackColour(0xFFFFFF);
  d->SetTextColour(0);
  d->Invalidate();
  Settle();
  ev.drawn.clear();
  Grab g = GrabClient(window->GetHwnd());
  // Text was drawn across the inner height (no empty band where the wrapped rows go).
  int inkedRows = 0;
  for (int y = 10 + d->FrameSize(); y < 10 + 120 - d->FrameSize(); ++y) {
    for (int x = 10 + d->FrameSize(); x < 160 - d->FrameSize(); ++x)
      if (g.At(x, y) != g.At(10 + d->FrameSize(), y)) {
        ++inkedRows;
        break;
      }
  }
  EXPECT_GT(inkedRows, 40);
  EXPECT_TRUE(ev.drawn.empty());  // the drum draws no owner rows
}

namespace {

struct ComboEvents {
  int change = 0, opened = 0, closed = 0;
  void Change(TmyControl*) { ++change; }
  void Drop(TmyControl*, int open) { ++(open ? opened : closed); }
};

}  // namespace

TEST_F(ListBoxTest, ComboBoxOpensItsListAndTakesTheClickedRow) {
  auto* c = new TmyComboBox(window->GetHwnd(), 10, 10, 150, 22);
  ComboEvents ce;
  c->OnChange.Bind<ComboEvents, &ComboEvents::Change>(&ce);
  c->OnDropDown.Bind<ComboEvents, &ComboEvents::Drop>(&ce);
  TmyListBox* l = c->GetListBox();
  for (const char* t : {"alpha", "beta", "gamma", "beta"}) l->AddItem(t);
  HWND lw = l->GetHwnd();
  EXPECT_FALSE(IsWindowVisible(lw));
  EXPECT_EQ(GetAncestor(lw, GA_PARENT), GetDesktopWindow());

  c->SetItemIndex(2);  // no change event
  EXPECT_STREQ(c->GetText().CStr(), "gamma");
  EXPECT_EQ(ce.change, 0);
  c->SetText("beta");  // the first row with the text
  EXPECT_EQ(c->GetItemIndex(), 1);
  EXPECT_STREQ(c->GetItemText(-1).CStr(), "beta");

  ClickClient(40, 20);  // the field: opens below
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(lw) != FALSE; }));
  EXPECT_TRUE(c->GetDropButton()->IsDown());
  EXPECT_EQ(ce.opened, 1);
  RECT field, list;
  GetWindowRect(c->GetHwnd(), &field);
  GetWindowRect(lw, &list);
  EXPECT_EQ(list.top, field.bottom);
  EXPECT_EQ(list.left, field.left);
  EXPECT_EQ(list.right - list.left, 150);

  POINT p = RowPoint(l, 2);
  ClickAt(p.x, p.y);  // the list follows the mouse and takes the click
  EXPECT_FALSE(IsWindowVisible(lw));
  EXPECT_EQ(c->GetItemIndex(), 2);
  EXPECT_STREQ(c->GetText().CStr(), "gamma");
  EXPECT_EQ(ce.change, 1);
  EXPECT_FALSE(c->GetDropButton()->IsDown());

  // The drop button opens it too; Escape closes it without a choice.
  Tmy_Btn* b = c->GetDropButton();
  ClickClient(10 + b->GetLeft() + b->GetWidth() / 2, 10 + b->GetTop() + b->GetHeight() / 2);
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(lw) != FALSE; }));
  Press(VK_ESCAPE);
  EXPECT_FALSE(IsWindowVisible(lw));
  EXPECT_FALSE(c->GetDropButton()->IsDown());
  EXPECT_EQ(ce.change, 1);
  EXPECT_EQ(ce.closed, 2);
}

TEST_F(ListBoxTest, ComboBoxNearTheBottomOpensAbove) {
  RECT work;
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  SetWindowPos(window->GetHwnd(), nullptr, kLeft, work.bottom - 60, kWidth, kHeight, SWP_NOZORDER);
  Settle();
  auto* c = new TmyComboBox(window->GetHwnd(), 10, 10, 150, 22);
  c->GetListBox()->AddItem("one");
  c->ShowDropDown(1);
  RECT field, list;
  GetWindowRect(c->GetHwnd(), &field);
  GetWindowRect(c->GetListBox()->GetHwnd(), &list);
  EXPECT_EQ(list.bottom, field.top);
  c->ShowDropDown(0);
  delete c;  // takes its pop-up list along
}

TEST_F(ListBoxTest, ComboBox2IndexRulesAndItsButtonBeside) {
  auto* c = new TmyComboBox2(window->GetHwnd(), 10, 10, 200, 20);
  EXPECT_EQ(c->GetWidth(), 180);
  ASSERT_NE(c->GetButton(), nullptr);
  EXPECT_EQ(c->GetButton()->GetLeft(), 190);
  EXPECT_EQ(c->GetButton()->GetWidth(), 20);
  EXPECT_EQ(c->GetButton()->GetHeight(), 20);
  EXPECT_EQ(c->GetTotalWidth(), 200);
  EXPECT_EQ(c->GetTotalRight(), 210);

  ComboEvents ce;
  c->OnChange.Bind<ComboEvents, &ComboEvents::Change>(&ce);
  c->SetItemIndex(4);  // empty: -1 whatever the index
  EXPECT_EQ(c->GetItemIndex(), -1);
  EXPECT_EQ(ce.change, 0);
  for (const char* t : {"a", "same", "same"}) c->AddItem(t);
  struct {
    int given, expected;
  } cases[] = {{100, 2}, {0, 0}, {-5, 2}, {-1, -1}, {1, 1}};
  for (const auto& k : cases) {
    c->SetItemIndex(k.given);
    EXPECT_EQ(c->GetItemIndex(), k.expected) << k.given;
  }
  EXPECT_EQ(ce.change, 5);  // -1 -> 2 -> 0 -> 2 -> -1 -> 1
  EXPECT_STREQ(c->GetText().CStr(), "same");

  // Moving and resizing the field carries the button; the width counts the button.
  c->SetPosition(20, 40);
  EXPECT_EQ(c->GetButton()->GetLeft(), c->GetRight());
  EXPECT_EQ(c->GetButton()->GetTop(), 40);
  c->SetSize(150, 24);
  EXPECT_EQ(c->GetWidth(), 130);
  EXPECT_EQ(c->GetButton()->GetHeight(), 24);

  // A real click on the button opens the list on the last item equal to the text.
  Tmy_Btn2* b = c->GetButton();
  ClickClient(b->GetLeft() + b->GetWidth() / 2, b->GetTop() + b->GetHeight() / 2);
  // Taken however late the click comes through: the list is waited for.
  ASSERT_TRUE(PumpUntil([&] { return c->GetList() != nullptr; }));
  EXPECT_EQ(c->GetItemIndex(), 2);
  EXPECT_EQ(c->GetList()->GetCount(), 3);
  SendMessageA(c->GetList()->GetHwnd(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(PumpUntil([&] { return c->GetList() == nullptr; }));

  c->Clear();
  EXPECT_EQ(c->GetItemIndex(), -1);
  EXPECT_STREQ(c->GetText().CStr(), "");
  const int before = [&] {
    int n = 0;
    for (TmyControl* k = window->GetFirstChild(); k; k = k->GetNextSibling()) ++n;
    return n;
  }();
  delete c;  // the button in the parent goes with it
  int after = 0;
  for (TmyControl* k = window->GetFirstChild(); k; k = k->GetNextSibling()) ++after;
  EXPECT_EQ(after, before - 2);
}

TEST_F(ListBoxTest, DeletingComboBox2TakesItsOpenListAlong) {
  auto* c = new TmyComboBox2(window->GetHwnd(), 10, 10, 200, 20);
  for (const char* t : {"a", "b"}) c->AddItem(t);
  c->ShowList();
  ASSERT_NE(c->GetList(), nullptr);
  const HWND list = c->GetList()->GetHwnd();
  delete c;
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(list); }));
}

// Closing the list (Escape, typed while it is open) moves the focus to the nearest ancestor
// that is a Tab stop, starting with the combo box's parent.
TEST_F(ListBoxTest, ComboBox2ListCloseFocusesTheNearestTabStopAncestor) {
  auto* outer = new TmyPanel("", window->GetHwnd(), 0, 0, 230, 150, WS_CHILD | WS_VISIBLE, 0);
  auto* inner = new TmyPanel("", outer->GetHwnd(), 5, 5, 220, 140, WS_CHILD | WS_VISIBLE, 0);
  outer->SetState(kStateTabStop, 1);
  inner->SetState(kStateTabStop, 0);
  auto* c = new TmyComboBox2(inner->GetHwnd(), 10, 10, 150, 20);
  for (const char* t : {"a", "b", "c"}) c->AddItem(t);
  Settle();
  POINT p = {10, c->GetHeight() / 2};
  ClientToScreen(c->GetHwnd(), &p);
  ClickAt(p.x, p.y);
  ASSERT_NE(c->GetList(), nullptr);
  EXPECT_EQ(::GetFocus(), c->GetHwnd());
  Press(VK_ESCAPE);
  EXPECT_TRUE(PumpUntil([&] { return c->GetList() == nullptr; }));
  EXPECT_EQ(::GetFocus(), outer->GetHwnd());
  delete outer;
}
