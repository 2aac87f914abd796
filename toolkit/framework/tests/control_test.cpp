// Windowless controls: the child chain and its destruction, enable and visibility state, thread
// timers, and what a control that goes away must leave behind.
#include <map>
#include <string>
#include <vector>

#include "../../tests/test_support.h"
#include "window_fixture.h"

namespace {

// Logs destruction order and checks, when OnDestroy fires, that the control already has no
// children and is unlinked from its parent.
struct DestroyLog {
  std::map<TmyControl*, std::string> names;
  std::vector<std::string> order;
  std::vector<std::string> problems;
  void Destroyed(TmyControl* c) {
    // operator[] gives an unwatched control an empty name instead of failing.
    const std::string& name = names[c];
    order.push_back(name);
    if (c->GetFirstChild()) problems.push_back(name + " still has children");
    if (TmyControl* p = c->GetParent())
      for (TmyControl* s = p->GetFirstChild(); s; s = s->GetNextSibling())
        if (s == c) problems.push_back(name + " still in its parent's chain");
  }
  TmyControl* Watch(TmyControl* c, const char* name) {
    names[c] = name;
    c->OnDestroy.Bind<DestroyLog, &DestroyLog::Destroyed>(this);
    return c;
  }
};

// Counts state-change notifications and timer ticks.
class CountingControl : public TmyControl {
 public:
  using TmyControl::TmyControl;
  void StateChanged() override { ++stateChanges; }
  void Timer(uintptr_t) override { ++ticks; }
  int stateChanges = 0;
  int ticks = 0;
};

using ControlTest = WindowTest;

TEST_F(ControlTest, DeletingAParentDestroysTheSubtreeChildrenFirst) {
  DestroyLog log;
  auto* panel = log.Watch(new TmyControl(window, 10, 10, 100, 100), "panel");
  auto* a = log.Watch(new TmyControl(panel, 0, 0, 20, 20), "a");
  log.Watch(new TmyControl(a, 0, 0, 5, 5), "a1");
  log.Watch(new TmyControl(panel, 30, 0, 20, 20), "b");
  ASSERT_EQ(panel->GetFirstChild(), a);
  delete panel;
  // Destruction is depth first, children before parents and siblings in chain order: a1, then a,
  // then b, then panel.
  EXPECT_EQ(log.order, (std::vector<std::string>{"a1", "a", "b", "panel"}));
  EXPECT_TRUE(log.problems.empty()) << log.problems.front();
  EXPECT_EQ(window->GetFirstChild(), nullptr);
}

TEST_F(ControlTest, ChainKeepsOrderAndIgnoresDuplicatesAndStrangers) {
  auto* a = new TmyControl(window, 0, 0, 10, 10);
  auto* b = new TmyControl(window, 0, 0, 10, 10);
  auto* c = new TmyControl(window, 0, 0, 10, 10);
  // Adding a control already in the chain neither moves nor duplicates it.
  window->AddChild(b);  // already in the middle of the chain
  TmyControl stranger(nullptr, 0, 0, 1, 1);
  // Removing a control that is not a child, or null, leaves the chain untouched.
  window->RemoveChild(&stranger);
  window->RemoveChild(nullptr);
  EXPECT_EQ(window->GetFirstChild(), a);
  EXPECT_EQ(a->GetNextSibling(), b);
  EXPECT_EQ(b->GetNextSibling(), c);
  EXPECT_EQ(c->GetNextSibling(), nullptr);
  EXPECT_EQ(c->GetPrevSibling(), b);
  EXPECT_EQ(a->GetPrevSibling(), nullptr);
  // SwapChildren returns 1 and exchanges the two positions, so c becomes first and a last. It
  // returns 0 when either control is not in the chain.
  EXPECT_EQ(window->SwapChildren(a, c), 1);
  EXPECT_EQ(window->GetFirstChild(), c);
  EXPECT_EQ(window->GetLastChild(), a);
  EXPECT_EQ(window->SwapChildren(a, &stranger), 0);
  EXPECT_TRUE(window->IsDescendant(b));
  // A sibling is not a descendant.
  EXPECT_FALSE(a->IsDescendant(b));
}

TEST_F(ControlTest, DisablingReachesTheSubtreeWhileEachKeepsItsOwnWish) {
  auto* panel = new CountingControl(window, 10, 10, 100, 100);
  panel->Enable(0);
  // A child created under a disabled parent starts with the parent-disabled flag, and so do its
  // own children.
  auto* child = new CountingControl(panel, 0, 0, 20, 20);
  auto* grandchild = new CountingControl(child, 0, 0, 5, 5);
  EXPECT_TRUE(child->IsParentDisabled());
  EXPECT_FALSE(child->IsEnabled());
  EXPECT_FALSE(grandchild->IsEnabled());

  child->Enable(0);
  // Re-enabling the parent clears the inherited flag, but the child's own Enable(0) still holds
  // and still disables the grandchild.
  panel->Enable(1);
  EXPECT_FALSE(child->IsParentDisabled());
  EXPECT_FALSE(child->IsEnabled()) << "the child's own wish stays";
  EXPECT_FALSE(grandchild->IsEnabled());
  child->Enable(1);
  EXPECT_TRUE(grandchild->IsEnabled());

  // No change: no notification and nothing repainted.
  Settle();
  ValidateRect(window->GetHwnd(), nullptr);
  int before = child->stateChanges;
  // Neither call changes anything, so StateChanged is not called and nothing is invalidated.
  child->Enable(1);
  child->SetVisible(1);
  EXPECT_EQ(child->stateChanges, before);
  EXPECT_EQ(UpdateArea(window->GetHwnd()), 0);
}

TEST_F(ControlTest, FitToChildrenCountsOnlyVisibleChildren) {
  auto* panel = new TmyControl(window, 0, 0, 100, 100);
  auto* a = new TmyControl(panel, 10, 10, 30, 40);
  new TmyControl(panel, 5, 60, 70, 20);
  // The margins are added to the furthest child edges: right edges 40 and 75 give 75 + 2 = 77, and
  // bottom edges 50 and 80 give 80 + 3 = 83.
  panel->FitToChildren(2, 3);
  EXPECT_EQ(panel->GetWidth(), 77);
  EXPECT_EQ(panel->GetHeight(), 83);
  for (TmyControl* c = panel->GetFirstChild(); c; c = c->GetNextSibling()) c->SetVisible(0);
  // With every child hidden, only the margins remain.
  panel->FitToChildren(2, 3);
  EXPECT_EQ(panel->GetWidth(), 2);
  EXPECT_EQ(panel->GetHeight(), 3);
  (void)a;
}

TEST_F(ControlTest, ThreadTimersTickAndDieWithTheirControl) {
  DebugCapture debug;
  auto* first = new CountingControl(window, 0, 0, 10, 10);
  // StartTimer returns a nonzero id that StopTimer takes.
  uintptr_t id = first->StartTimer(10);
  ASSERT_NE(id, 0u);
  PumpUntil([&] { return first->ticks > 0; });
  EXPECT_GT(first->ticks, 0);
  // The dying control's timer must not tick into its freed thunk, nor into the control that
  // gets the same thunk slot next.
  delete first;
  auto* second = new CountingControl(window, 0, 0, 10, 10);
  // A 100000 ms timer cannot fire within the pump, so any tick would come from the deleted
  // control's 10 ms timer.
  ASSERT_NE(second->StartTimer(100000), 0u);
  PumpFor(120);
  EXPECT_EQ(second->ticks, 0);
  EXPECT_FALSE(debug.Contains("non-existing control"));

  uintptr_t stopped = second->StartTimer(10);
  // Stopping the timer before it ever fires must prevent every tick.
  second->StopTimer(stopped);
  PumpFor(60);
  EXPECT_EQ(second->ticks, 0);
}

TEST_F(ControlTest, AControlDeletedByItsOwnPressLeavesNoCaptureOrFocusBehind) {
  struct Deleter {
    // The press handler deletes its own sender while the mouse-down is still being dispatched.
    void Down(TmyControl* sender, uint32_t, int, int) { delete sender; }
  } deleter;
  struct Parent {
    int ups = 0, x = -1, keys = 0;
    void Up(TmyControl*, uint32_t, int px, int) { ++ups, x = px; }
    void Key(TmyControl*, uint32_t, uint32_t) { ++keys; }
  } parent;
  auto* button = new TmyControl(window, 40, 40, 50, 30);
  // As a tab stop the button takes the focus on the press, so its deletion has to clear the focus
  // path too.
  button->SetState(kStateTabStop, 1);
  button->OnMouseDown.Bind<Deleter, &Deleter::Down>(&deleter);
  window->OnMouseUp.Bind<Parent, &Parent::Up>(&parent);
  window->OnKeyDown.Bind<Parent, &Parent::Key>(&parent);

  ClickClient(50, 45);
  EXPECT_EQ(window->GetFirstChild(), nullptr);
  EXPECT_EQ(window->GetCaptureChild(), nullptr);
  EXPECT_EQ(parent.ups, 1) << "the release reaches the parent";
  // The release arrives in window client coordinates, 50, since the button it fell on is gone.
  EXPECT_EQ(parent.x, 50);
  // The focus path ended in the deleted control: keys go to the window now.
  Press('A');
  EXPECT_EQ(parent.keys, 1);
}

TEST_F(ControlTest, DestroyingAWindowInvalidatesNothingElse) {
  // A child whose destructor invalidates its parent: during the window's destruction that must
  // not reach Win32 with a null window (which would repaint every window on the desktop).
  class Noisy : public TmyControl {
   public:
    using TmyControl::TmyControl;
    // The parent is still reachable while its children are destroyed.
    ~Noisy() override { GetParent()->Invalidate(); }
  };
  auto* other = new TmyComponent("other", WS_POPUP | WS_VISIBLE, 0, 600, 100, 100, 80, nullptr);
  new Noisy(other, 10, 10, 20, 20);
  Settle();
  // Painting the other window now means no pending paint from it is left over.
  UpdateWindow(other->GetHwnd());
  ValidateRect(window->GetHwnd(), nullptr);
  delete other;
  Pump();
  // The fixture window must gain no invalid area from the other window's destruction.
  EXPECT_EQ(UpdateArea(window->GetHwnd()), 0);
}

TEST_F(ControlTest, StyleValuesAreSharedUntilAControlChangesOne) {
  auto* a = new TmyControl(window, 0, 0, 10, 10);
  auto* b = new TmyControl(window, 0, 0, 10, 10);
  // Children start out reading the window's style record.
  EXPECT_EQ(a->GetFaceColour(), kFace) << "children start on the window's record";
  // A setter gives the control its own copy of the record, leaving b and the window on the shared
  // one.
  a->SetFaceColour(0x112233);
  EXPECT_EQ(a->GetFaceColour(), 0x112233u);
  EXPECT_EQ(b->GetFaceColour(), kFace);
  EXPECT_EQ(window->GetFaceColour(), kFace);
  a->SetShade(0x1234);
  // The shade keeps only its low byte: 0x1234 becomes 0x34.
  EXPECT_EQ(a->GetShade(), 0x34);
  EXPECT_EQ(a->GetStyleValue(9), 0);
  // SetStyle makes b read a's record, so a's changed colour appears there.
  b->SetStyle(a->GetStyle());
  EXPECT_EQ(b->GetFaceColour(), 0x112233u);
}

}  // namespace
