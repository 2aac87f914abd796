#include <gtest/gtest.h>

#include "framework/myBitmapControl.h"
#include "framework/myScrollingLabel.h"
#include "widgets/myScrollBar.h"
#include "widgets/myScrollPanel.h"
#include "widgets/myWinSplitter.h"
#include "widgets/myWinTabs.h"
#include "window_fixture.h"

namespace {

using UnusedControls = WindowTest;

void FillBitmap(TmyBitmapBase* b, COLORREF colour) {
  RECT r = {0, 0, b->GetWidth(), b->GetHeight()};
  FillRectColour(b->GetDC(), &r, colour);
}

bool Near(COLORREF a, COLORREF b, int tolerance) {
  for (int shift = 0; shift < 24; shift += 8)
    if (abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
  return true;
}

}  // namespace

TEST_F(UnusedControls, BitmapControlShowsItsBitmapInsideTheFrame) {
  auto* c = new TmyBitmapControl(window, 10, 20, 64, 32);
  FillBitmap(c->GetBitmapDD(), 0x0000FF);
  c->SetFrameKind(1);
  c->SetFrameWidth(3);
  const int frame = c->FrameSize();
  ASSERT_GT(frame, 0);
  EXPECT_EQ(c->GetWidth(), 64 + 2 * frame);
  EXPECT_EQ(c->GetHeight(), 32 + 2 * frame);
  c->Invalidate();
  Settle();
  Grab g = GrabClient(window->GetHwnd());
  RECT inner = {10 + frame, 20 + frame, 10 + frame + 64, 20 + frame + 32};
  EXPECT_TRUE(g.All(inner, 0x0000FF));
  EXPECT_NE(g.At(10, 20), COLORREF(0x0000FF));  // the frame, not the bitmap

  // A copy of a system bitmap.
  TmyBitmap24 source(5, 6);
  auto* copy = new TmyBitmapControl(window, 150, 10, source.GetBitmap());
  EXPECT_EQ(copy->GetWidth(), 5 + 2 * copy->FrameSize());
  EXPECT_EQ(copy->GetHeight(), 6 + 2 * copy->FrameSize());
}

TEST_F(UnusedControls, TransparentSurfaceIsBlendedOverTheParent) {
  auto* t = new TmyTransparentDC(window, 20, 20, 40, 30, 128);
  FillBitmap(t->GetSurface(), 0xFFFFFF);
  t->Invalidate();
  Settle();
  Grab g = GrabClient(window->GetHwnd());
  COLORREF half = RGB((GetRValue(kFace) + 255) / 2, (GetGValue(kFace) + 255) / 2, (GetBValue(kFace) + 255) / 2);
  EXPECT_TRUE(Near(g.At(30, 30), half, 2)) << std::hex << g.At(30, 30);
  EXPECT_EQ(g.At(70, 30), kFace);  // outside it the parent only

  // Grown: the old picture stays in the top-left corner, the new part starts black.
  t->SetSize(80, 30);
  EXPECT_EQ(t->GetSurface()->GetWidth(), 80);
  EXPECT_EQ(GetPixel(t->GetSurface()->GetDC(), 5, 5), COLORREF(0xFFFFFF));
  EXPECT_EQ(GetPixel(t->GetSurface()->GetDC(), 60, 5), COLORREF(0));
}

TEST_F(UnusedControls, ScrollingLabelMovesOnlyALongText) {
  auto* fits = new TmyHorizScrollingLabel(window, "ok", 5, 10, 10, 200);
  auto* runs = new TmyHorizScrollingLabel(window, "a text far too long for its narrow label", 5, 10, 60, 60);
  ASSERT_GT(runs->GetTextWidth(), 60);
  EXPECT_GT(runs->GetHeight(), 1);  // the text's height
  PumpFor(300);
  PumpUntil([&] { return runs->GetOffset() > 0; });
  EXPECT_EQ(fits->GetOffset(), 0);
  EXPECT_GT(runs->GetOffset(), 0);

  // One pixel per tick (given by hand now, nothing is pumped), starting over after the text's
  // width; a hidden label stands still.
  int start = runs->GetOffset();
  for (int i = 0; i < runs->GetTextWidth(); ++i) runs->Timer(runs->GetTimerId());
  EXPECT_EQ(runs->GetOffset(), start);
  runs->Timer(runs->GetTimerId());
  EXPECT_EQ(runs->GetOffset(), start % runs->GetTextWidth() + 1);
  runs->SetVisible(0);
  int hidden = runs->GetOffset();
  runs->Timer(runs->GetTimerId());
  EXPECT_EQ(runs->GetOffset(), hidden);
}

TEST_F(UnusedControls, InvisiblePanelFillsItsParentWithTheParentsFace) {
  auto* panel = new TmyInvisiblePanel(window->GetHwnd());
  Settle();
  RECT client;
  GetClientRect(panel->GetHwnd(), &client);
  EXPECT_EQ(client.right, kWidth);
  EXPECT_EQ(client.bottom, kHeight);
  Grab g = GrabClient(window->GetHwnd());
  EXPECT_TRUE(g.All({0, 0, kWidth, kHeight}, kFace));
}

namespace {

// A top-aligned panel, the splitter under it and a fill panel below; the drag is given to the
// splitter's handlers as the framework routes it (button down at the grab point, then a move).
struct SplitCounter {
  int n = 0;
  void Hit(TmyControl*) { ++n; }
};

struct SplitLayout {
  SplitLayout(TmyComponent* window, bool second) {
    HWND w = window->GetHwnd();
    top = new TmyPanel("", w, 0, 0, 100, 50, WS_CHILD | WS_VISIBLE, 0);
    top->SetAlign(1);
    splitter = second ? new TmySplitter2(w, 1, 6) : new TmySplitter(w, 1, 6);
    fill = new TmyPanel("", w, 0, 0, 100, 10, WS_CHILD | WS_VISIBLE, 0);
    fill->SetAlign(7);
  }
  void Drag(int d) {
    splitter->LButtonDown(MK_LBUTTON, 3, 3);
    splitter->MouseMove(MK_LBUTTON, 3, 3 + d);
  }
  TmyPanel* top;
  TmySplitter* splitter;
  TmyPanel* fill;
};

}  // namespace

TEST_F(UnusedControls, SplitterResizesTheUpperNeighbourWithinTheMinimum) {
  struct Case { int drag, top; };
  const Case cases[] = {{30, 80}, {-100, 20}, {500, 50 + (kHeight - 56 - 20)}, {0, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drag);
    SplitLayout l(window, false);
    ASSERT_EQ(l.top->GetHeight(), 50);
    ASSERT_EQ(l.splitter->GetTop(), 50);
    ASSERT_EQ(l.fill->GetTop(), 56);
    l.Drag(c.drag);
    EXPECT_EQ(l.top->GetHeight(), c.top);
    EXPECT_EQ(l.splitter->GetTop(), c.top);
    EXPECT_EQ(l.fill->GetTop(), c.top + 6);
    l.splitter->MouseMove(0, 3, 80);  // no button: no drag
    EXPECT_EQ(l.top->GetHeight(), c.top);
    delete l.top;
    delete l.splitter;
    delete l.fill;
  }
}

TEST_F(UnusedControls, Splitter2CollapsesAndKeepsTheFillControl) {
  struct Case { bool collapsible; int minRemain, drag, top; };
  const Case cases[] = {
      {true, 0, -41, 0},    // 9 pixels left: collapsed
      {true, 0, -38, 20},   // 12 pixels: the minimum
      {false, 0, -41, 20},
      {false, 50, 200, 50 + (kHeight - 56 - 50)},  // the fill control keeps 50
      {false, 0, 25, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drag);
    SplitLayout l(window, true);
    auto* s = static_cast<TmySplitter2*>(l.splitter);
    s->SetCollapsible(c.collapsible);
    s->SetMinRemain(c.minRemain);
    SplitCounter counter;
    s->OnSplit.Bind<SplitCounter, &SplitCounter::Hit>(&counter);
    l.Drag(c.drag);
    EXPECT_EQ(l.top->GetHeight(), c.top);
    EXPECT_EQ(counter.n, 1);
    if (c.minRemain) {
      EXPECT_GE(l.fill->GetHeight(), c.minRemain);
    }
    s->OnSplit.Clear();
    delete l.top;
    delete l.splitter;
    delete l.fill;
  }
}

// The bar shows only while the content is taller than the viewport; moving it moves the content.
TEST_F(UnusedControls, ScrollPanelScrollsItsContent) {
  auto* panel = new TmyScrollPanel(window->GetHwnd(), 10, 10, 150, 120);
  Settle();
  TmyComponent* viewport = panel->GetViewport();
  TmyComponent* content = panel->GetContent();
  content->SetSize(content->GetWidth(), 50);
  panel->ContentChanged();
  EXPECT_FALSE(panel->GetScrollBar()->IsVisible());

  content->SetSize(content->GetWidth(), 400);
  panel->ContentChanged();
  Settle();
  ASSERT_TRUE(panel->GetScrollBar()->IsVisible());
  EXPECT_EQ(panel->GetScrollBar()->GetPageSize(), viewport->GetHeight());
  EXPECT_EQ(content->GetWidth(), viewport->GetWidth());
  panel->GetScrollBar()->SetPosition(100);
  EXPECT_EQ(content->GetTop(), -100);
  panel->GetScrollBar()->SetPosition(10000);  // clamped to the end of the content
  EXPECT_EQ(content->GetTop(), -(400 - viewport->GetHeight()));
}

namespace {

struct ChangeCounter {
  int n = 0;
  void Hit(TmyControl*) { ++n; }
};

}  // namespace

TEST_F(UnusedControls, TabControlPagesAndHeaderClicks) {
  auto* tabs = new TmyTabControl(window->GetHwnd(), 10, 10, 200, 120,
                                 WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0);
  ChangeCounter changes;
  tabs->OnChange.Bind<ChangeCounter, &ChangeCounter::Hit>(&changes);
  tabs->SetAnimate(0);
  TmyTab* first = tabs->AddPage("First", 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(tabs->GetSelected(), 0);
  EXPECT_EQ(tabs->AddPage("Second page", 0), first);  // the page at the index
  ASSERT_EQ(tabs->PageCount(), 2u);
  TmyTab* second = tabs->Page(1);
  EXPECT_TRUE(IsWindowVisible(first->GetHwnd()));
  EXPECT_FALSE(IsWindowVisible(second->GetHwnd()));
  EXPECT_EQ(changes.n, 1);

  // Widths: the caption's text width plus 10.
  HDC dc = GetDC(tabs->GetHwnd());
  HGDIOBJ old = SelectObject(dc, tabs->GetFont());
  SIZE size;
  GetTextExtentPoint32A(dc, "First", 5, &size);
  SelectObject(dc, old);
  ReleaseDC(tabs->GetHwnd(), dc);
  EXPECT_EQ(tabs->TabWidth(0), uint32_t(size.cx + 10));
  const int f = tabs->FrameSize();
  RECT page;
  GetWindowRect(second->GetHwnd(), &page);
  MapWindowPoints(nullptr, tabs->GetHwnd(), reinterpret_cast<POINT*>(&page), 2);
  EXPECT_EQ(page.left, f);
  EXPECT_EQ(page.top, f + tabs->GetHeaderHeight());
  Settle();

  // A click below the header selects nothing; one at the second tab's left edge selects it.
  POINT below = Screen(tabs->GetLeft() + int(tabs->TabWidth(0)) + 3, tabs->GetTop() + 40);
  ClickAt(below.x, below.y);
  EXPECT_EQ(tabs->GetSelected(), 0);
  POINT edge = Screen(tabs->GetLeft() + int(tabs->TabWidth(0)), tabs->GetTop() + 5);
  ClickAt(edge.x, edge.y);
  EXPECT_EQ(tabs->GetSelected(), 1);
  EXPECT_TRUE(IsWindowVisible(second->GetHwnd()));
  EXPECT_FALSE(IsWindowVisible(first->GetHwnd()));
  EXPECT_EQ(changes.n, 2);
  tabs->SelectPage(1, 0);  // the selected one: no change
  tabs->SelectPage(7, 0);
  EXPECT_EQ(changes.n, 2);
  tabs->OnChange.Clear();
}

// The old page is lifted out as a layered top-level window and fades out from 240; a change
// during the fade finishes the old fade at once.
TEST_F(UnusedControls, TabControlCrossFades) {
  auto* tabs = new TmyTabControl(window->GetHwnd(), 10, 10, 200, 120,
                                 WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0);
  TmyTab* a = tabs->AddPage("A", 9);
  TmyTab* b = tabs->AddPage("B", 9);
  Settle();
  tabs->SelectPage(1, 1);
  ASSERT_EQ(tabs->GetFadingPage(), a);
  EXPECT_EQ(GetParent(a->GetHwnd()), nullptr);
  EXPECT_TRUE(GetWindowLongPtrA(a->GetHwnd(), GWL_EXSTYLE) & WS_EX_LAYERED);
  BYTE alpha = 0;
  DWORD flags = 0;
  ASSERT_TRUE(GetLayeredWindowAttributes(a->GetHwnd(), nullptr, &alpha, &flags));
  EXPECT_EQ(alpha, 240);
  EXPECT_EQ(flags, DWORD(LWA_ALPHA));
  EXPECT_TRUE(IsWindowVisible(b->GetHwnd()));

  tabs->SelectPage(0, 1);  // during the fade
  EXPECT_EQ(tabs->GetFadingPage(), b);
  EXPECT_EQ(tabs->GetFadeAlpha(), 240);
  EXPECT_EQ(GetParent(a->GetHwnd()), tabs->GetHwnd());  // finished at once, back in place
  // Put back early it stays a Tab stop; put back by the timer's last tick it is not.
  const LONG_PTR earlyStyle = GetWindowLongPtrA(a->GetHwnd(), GWL_STYLE);
  EXPECT_EQ(earlyStyle & (WS_CHILD | WS_TABSTOP), WS_CHILD | WS_TABSTOP);

  PumpUntil([&] { return tabs->GetFadeAlpha() < 240; });
  EXPECT_LT(tabs->GetFadeAlpha(), 240);
  PumpUntil([&] { return tabs->GetFadingPage() == nullptr; });
  EXPECT_EQ(tabs->GetFadingPage(), nullptr);
  EXPECT_EQ(GetParent(b->GetHwnd()), tabs->GetHwnd());
  EXPECT_FALSE(IsWindowVisible(b->GetHwnd()));
  EXPECT_EQ(GetWindowLongPtrA(b->GetHwnd(), GWL_EXSTYLE) & WS_EX_LAYERED, 0);
  EXPECT_EQ(GetWindowLongPtrA(b->GetHwnd(), GWL_STYLE) & (WS_CHILD | WS_TABSTOP), WS_CHILD);
  EXPECT_TRUE(IsWindowVisible(a->GetHwnd()));
}

// The fading page deleted during its fade takes the fade along: the 20 ms timer stops, and the
// pages left keep showing the selected one.
TEST_F(UnusedControls, TabControlStopsTheFadeOfARemovedPage) {
  auto* tabs = new TmyTabControl(window->GetHwnd(), 10, 10, 200, 120,
                                 WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0);
  TmyTab* a = tabs->AddPage("A", 9);
  TmyTab* b = tabs->AddPage("B", 9);
  Settle();
  tabs->SelectPage(1, 1);
  ASSERT_EQ(tabs->GetFadingPage(), a);
  delete a;
  EXPECT_EQ(tabs->GetFadingPage(), nullptr);
  // KillTimer answers whether the timer was still there.
  EXPECT_FALSE(KillTimer(tabs->GetHwnd(), TmyTabControl::kFadeTimer)) << "the fade timer still runs";
  EXPECT_EQ(tabs->PageCount(), 1u);
  EXPECT_EQ(tabs->Page(0), b);
  EXPECT_TRUE(IsWindowVisible(b->GetHwnd()));
}

// The tab control's filter for its window messages swallows the non-client paint: a border
// drawn over is left as it is.
TEST_F(UnusedControls, TabControlFilterSkipsTheNonClientPaint) {
  auto* tabs = new TmyTabControl(window->GetHwnd(), 10, 10, 200, 120,
                                 WS_CHILD | WS_VISIBLE | WS_BORDER, 0);
  tabs->AddPage("A", 0);
  Settle();
  constexpr COLORREF kMark = 0x12AB34;
  auto markAndRepaintFrame = [&] {
    HDC dc = GetWindowDC(tabs->GetHwnd());
    RECT all = {0, 0, tabs->GetWidth(), tabs->GetHeight()};
    FillRectColour(dc, &all, kMark);
    ReleaseDC(tabs->GetHwnd(), dc);
    RedrawWindow(tabs->GetHwnd(), nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
    Pump();
    return GrabClient(window->GetHwnd()).At(tabs->GetLeft(), tabs->GetTop() + 40);
  };
  ASSERT_NE(markAndRepaintFrame(), kMark) << "the system paints the border";
  tabs->OnMessage.Bind<TmyTabControl, &TmyTabControl::SkipNcPaint>(tabs);
  EXPECT_EQ(markAndRepaintFrame(), kMark);
  // Everything else still passes: the client area is painted.
  EXPECT_NE(GrabClient(window->GetHwnd()).At(tabs->GetLeft() + 40, tabs->GetTop() + 60), kMark);
  tabs->OnMessage.Clear();
}

// Removing pages keeps the three lists parallel and the selection on a page that exists.
TEST_F(UnusedControls, TabControlKeepsAValidSelectionWhenPagesGo) {
  auto* tabs = new TmyTabControl(window->GetHwnd(), 10, 10, 220, 120,
                                 WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0);
  tabs->AddPage("one", 9);
  tabs->AddPage("two two", 9);
  tabs->AddPage("three three three", 9);
  uint32_t w2 = tabs->TabWidth(1), w3 = tabs->TabWidth(2);
  delete tabs->Page(0);  // the selected page
  ASSERT_EQ(tabs->PageCount(), 2u);
  EXPECT_STREQ(tabs->Caption(0).CStr(), "two two");
  EXPECT_STREQ(tabs->Caption(1).CStr(), "three three three");
  EXPECT_EQ(tabs->TabWidth(0), w2);
  EXPECT_EQ(tabs->TabWidth(1), w3);
  EXPECT_EQ(tabs->GetSelected(), 0);
  EXPECT_TRUE(IsWindowVisible(tabs->Page(0)->GetHwnd()));

  tabs->SelectPage(1, 0);
  delete tabs->Page(1);  // the selected last page: the one before it takes over
  EXPECT_EQ(tabs->GetSelected(), 0);
  EXPECT_TRUE(IsWindowVisible(tabs->Page(0)->GetHwnd()));
  delete tabs->Page(0);
  EXPECT_EQ(tabs->GetSelected(), -1);
  EXPECT_EQ(tabs->PageCount(), 0u);
}

TEST_F(UnusedControls, TabControlWithHeaderButtons) {
  auto* tabs = new TmyTabControlNewHeader(window->GetHwnd(), 0, 10, kWidth, 120);
  tabs->SetAnimate(0);
  tabs->AddPage("a", 9);
  tabs->AddPage("longer tab", 9);
  tabs->AddPage("c", 9);
  ASSERT_NE(tabs->HeaderButton(2), nullptr);
  // Equal widths: every button as wide as the widest.
  EXPECT_EQ(tabs->HeaderButton(0)->GetWidth(), tabs->HeaderButton(1)->GetWidth());
  EXPECT_EQ(tabs->HeaderButton(1)->GetWidth(), int(tabs->TabWidth(1)));
  EXPECT_EQ(tabs->HeaderButton(1)->GetLeft(), tabs->HeaderButton(0)->GetRight());
  ASSERT_LE(tabs->HeaderButton(2)->GetRight(), tabs->GetWidth());
  EXPECT_TRUE(tabs->HeaderButton(0)->IsDown());
  Settle();

  // A real click on the third button selects its page and puts only that button down.
  Tmy_Btn2* third = tabs->HeaderButton(2);
  POINT p = Screen(tabs->GetLeft() + third->GetLeft() + 5, tabs->GetTop() + third->GetTop() + 5);
  ClickAt(p.x, p.y);
  EXPECT_EQ(tabs->GetSelected(), 2);
  EXPECT_TRUE(third->IsDown());
  EXPECT_FALSE(tabs->HeaderButton(0)->IsDown());

  // The first page goes: two buttons remain, tagged 0 and 1, the selection follows its page.
  delete tabs->Page(0);
  ASSERT_EQ(tabs->PageCount(), 2u);
  ASSERT_EQ(tabs->HeaderButton(2), nullptr);
  EXPECT_EQ(tabs->HeaderButton(0)->GetTag(), 0u);
  EXPECT_EQ(tabs->HeaderButton(1)->GetTag(), 1u);
  EXPECT_EQ(tabs->GetSelected(), 1);
  EXPECT_TRUE(tabs->HeaderButton(1)->IsDown());
  EXPECT_EQ(tabs->HeaderButton(0)->GetLeft(), tabs->FrameSize());
}
