// Layout: docking to the parent's edges, anchors that follow a resize, minimum sizes, and child
// windows moved with their parent.
#include "window_fixture.h"

namespace {

using LayoutTest = WindowTest;

struct Box {
  int x, y, w, h;
};

// Each getter is checked on its own, so a failure names the single wrong coordinate along with the
// label.
void ExpectBox(TmyControl* c, Box b, const char* what) {
  EXPECT_EQ(c->GetLeft(), b.x) << what;
  EXPECT_EQ(c->GetTop(), b.y) << what;
  EXPECT_EQ(c->GetWidth(), b.w) << what;
  EXPECT_EQ(c->GetHeight(), b.h) << what;
}

TEST_F(LayoutTest, DockedChildrenTakeTheEdgesInChainOrder) {
  // A 200 x 100 frameless panel.
  auto* panel = new TmyControl(window, 0, 0, 200, 100);
  panel->SetFrameKind(0);
  struct Child {
    int align, w, h;
    Box expected;
    const char* what;
  } children[] = {
      {kDockTop, 5, 20, {0, 0, 200, 20}, "first top"},
      {kDockTop, 5, 30, {0, 20, 200, 30}, "second top below the first"},
      {kDockBottom, 5, 10, {0, 90, 200, 10}, "bottom"},
      {kDockLeft, 15, 5, {0, 50, 15, 40}, "left column between top and bottom"},
      {kDockRight, 25, 5, {175, 50, 25, 40}, "right column"},
      {kDockTopInside, 5, 8, {15, 50, 160, 8}, "top between the columns"},
      {kDockBottomInside, 5, 7, {15, 83, 160, 7}, "bottom between the columns"},
      {kDockFill, 1, 1, {15, 58, 160, 25}, "fill"},
      {kDockFill, 1, 1, {15, 58, 160, 25}, "a second fill overlaps the first"},
  };
  std::vector<TmyControl*> made;
  for (const Child& c : children) {
    // The starting 3,3 and the sizes only supply the thickness each dock keeps; the position comes
    // from the chain.
    auto* control = new TmyControl(panel, 3, 3, c.w, c.h);
    control->SetAlign(c.align);
    made.push_back(control);
  }
  for (size_t i = 0; i < made.size(); ++i) ExpectBox(made[i], children[i].expected, children[i].what);

  // A hidden docked child keeps its place in the chain but takes no room.
  made[0]->SetVisible(0);
  // With the first top hidden the second takes rows 0-30, so the inside rows move to 30-38 and the
  // fill runs from 38 to the unchanged bottom-inside row at 83, a height of 45.
  ExpectBox(made[1], {0, 0, 200, 30}, "second top moves up");
  ExpectBox(made[7], {15, 38, 160, 45}, "fill grows");
  made[0]->SetVisible(1);
  ExpectBox(made[1], {0, 20, 200, 30}, "back below the first");

  // The frame narrows the area the children share.
  panel->SetFrameKind(3);
  panel->SetFrameWidth(2);
  // The frame change is followed by an explicit Arrange before reading, and a width of 2 leaves
  // children the area 2 to 198, so the first top becomes 196 wide.
  panel->Arrange();
  ExpectBox(made[0], {2, 2, 196, 20}, "inside the frame");
}

TEST_F(LayoutTest, AnchorsFollowTheParentsSize) {
  auto* panel = new TmyControl(window, 0, 0, 200, 100);
  panel->SetFrameKind(0);
  struct Case {
    uint32_t flags;
    Box start, after;
    const char* what;
  } cases[] = {
      {kAnchorLeft | kAnchorRight | kAnchorTop, {10, 10, 50, 20}, {10, 10, 90, 20}, "stretches by the growth"},
      {kAnchorRight | kAnchorBottom, {100, 50, 40, 20}, {140, 70, 40, 20}, "keeps its distance to right and bottom"},
      {kAnchorTop | kAnchorBottom | kAnchorLeft, {5, 10, 20, 60}, {5, 10, 20, 80}, "stretches down"},
      {kAnchorCentreH | kAnchorTop, {0, 0, 40, 20}, {100, 0, 40, 20}, "centred across"},
      {kAnchorCentreV | kAnchorLeft, {0, 0, 40, 20}, {0, 50, 40, 20}, "centred down"},
      {kAnchorLeft | kAnchorTop, {30, 30, 10, 10}, {30, 30, 10, 10}, "stays"},
  };
  std::vector<TmyControl*> made;
  for (const Case& k : cases) {
    auto* c = new TmyControl(panel, k.start.x, k.start.y, k.start.w, k.start.h);
    c->SetAnchors(k.flags);
    made.push_back(c);
  }
  // The anchors were recorded against the 200 x 100 panel when SetAnchors ran; for example, the
  // right-bottom case keeps 60 and 30 to the far edges, so at 240 x 120 it lands at 240 - 60 - 40
  // = 140 and 120 - 30 - 20 = 70.
  panel->SetSize(240, 120);
  for (size_t i = 0; i < made.size(); ++i) ExpectBox(made[i], cases[i].after, cases[i].what);

  // 0x44 removes the anchors: no more following.
  made[0]->SetAnchors(kAnchorNone);
  EXPECT_EQ(made[0]->GetAnchors(), nullptr);
  panel->SetSize(200, 100);
  // Without anchors the first child stays at its grown size of 90 when the panel shrinks back,
  // while the still-anchored one returns to 100,50.
  ExpectBox(made[0], cases[0].after, "unanchored");
  ExpectBox(made[1], cases[1].start, "anchored one moves back");
}

// A window component with an enforced minimum of 80 x 50, whereas MinimumControl bounds only the
// width, at 30.
class MinimumSize : public TmyComponent {
 public:
  using TmyComponent::TmyComponent;
  void ConstrainBounds(int*, int*, int* w, int* h) override {
    if (*w < 80) *w = 80;
    if (*h < 50) *h = 50;
  }
};

class MinimumControl : public TmyControl {
 public:
  using TmyControl::TmyControl;
  void ConstrainBounds(int*, int*, int* w, int*) override {
    if (*w < 30) *w = 30;
  }
};

TEST_F(LayoutTest, MinimumSizesHoldForControlsAndWindows) {
  auto* c = new MinimumControl(window, 0, 0, 40, 20);
  // The requested 10 x 10 becomes 30 x 10, since only the width is bounded.
  c->SetSize(10, 10);
  EXPECT_EQ(c->GetWidth(), 30);
  EXPECT_EQ(c->GetHeight(), 10);

  auto* child = new MinimumSize("child", WS_CHILD | WS_VISIBLE, 0, 10, 10, 100, 60, window->GetHwnd());
  // The resize goes straight to the window through SetWindowPos, not through the component, yet
  // both the window rectangle and GetWidth report the bounded 80.
  SetWindowPos(child->GetHwnd(), nullptr, 0, 0, 20, 20, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT r;
  GetWindowRect(child->GetHwnd(), &r);
  EXPECT_EQ(r.right - r.left, 80);
  EXPECT_EQ(r.bottom - r.top, 50);
  EXPECT_EQ(child->GetWidth(), 80);
}

TEST_F(LayoutTest, ChildWindowsMoveWithTheirParentsLayout) {
  auto* top = new TmyComponent("top", WS_CHILD | WS_VISIBLE, 0, 0, 0, 10, 30, window->GetHwnd());
  auto* fill = new TmyComponent("fill", WS_CHILD | WS_VISIBLE, 0, 0, 0, 10, 10, window->GetHwnd());
  auto* anchored = new TmyComponent("anchored", WS_CHILD | WS_VISIBLE, 0, 200, 100, 30, 20, window->GetHwnd());
  // The first child created heads the chain, so top docks before fill takes what remains.
  EXPECT_EQ(window->GetFirstChild(), top);
  top->SetAlign(kDockTop);
  fill->SetAlign(kDockFill);
  anchored->SetAnchors(kAnchorRight | kAnchorBottom);
  window->SetClientSize(300, 200);
  // Lets the resize and the moves it causes be processed before the rectangles are read.
  Settle();
  RECT r;
  GetWindowRect(top->GetHwnd(), &r);
  // Turns the screen rectangle into the window's client coordinates so it compares with the client
  // size set above.
  MapWindowPoints(nullptr, window->GetHwnd(), reinterpret_cast<POINT*>(&r), 2);
  EXPECT_EQ(r.right - r.left, 300);
  EXPECT_EQ(r.bottom - r.top, 30);
  GetWindowRect(fill->GetHwnd(), &r);
  MapWindowPoints(nullptr, window->GetHwnd(), reinterpret_cast<POINT*>(&r), 2);
  EXPECT_EQ(r.top, 30);
  EXPECT_EQ(r.bottom, 200);
  GetWindowRect(anchored->GetHwnd(), &r);
  MapWindowPoints(nullptr, window->GetHwnd(), reinterpret_cast<POINT*>(&r), 2);
  // 260 = 300 - 10 - 30 and 140 = 200 - 40 - 20, so the kept distances are 10 to the right and 40
  // to the bottom.
  EXPECT_EQ(r.left, 260) << "kept 10 pixels to the right edge";
  EXPECT_EQ(r.top, 140);
  ExpectBox(anchored, {260, 140, 30, 20}, "the component's rectangle follows its window");
}

TEST_F(LayoutTest, AlignAndEqualiseHelpers) {
  auto* ref = new TmyControl(window, 50, 40, 60, 30);
  auto* a = new TmyControl(window, 0, 0, 20, 10);
  auto* b = new TmyControl(window, 0, 0, 40, 16);
  // Each control in the null-ended list is aligned to ref (50,40 60x30): a's right edge meets 110
  // at x = 90 and its centre gives y = 40 + (30 - 10) / 2 = 50; for b, x = 70 and y = 40 + (30 -
  // 16) / 2 = 47.
  AlignControls(0x40 | 2, ref, a, b, static_cast<TmyControl*>(nullptr));
  ExpectBox(a, {90, 50, 20, 10}, "right edge, vertical centre");
  ExpectBox(b, {70, 47, 40, 16}, "right edge, vertical centre");
  AlignControls(0x30 | 3, ref, a, static_cast<TmyControl*>(nullptr));
  ExpectBox(a, {50, 40, 60, 30}, "same box");
  // b takes a's width of 60 while keeping its own height of 16.
  EqualiseSizes(1, 0, a, b, static_cast<TmyControl*>(nullptr));
  EXPECT_EQ(b->GetWidth(), 60);
  EXPECT_EQ(b->GetHeight(), 16);
}

}  // namespace
