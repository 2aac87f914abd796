// Mouse, keyboard and focus routing through the real input queue.
#include <map>
#include <string>
#include <vector>

#include "window_fixture.h"

namespace {

// Records the events of the controls it watches as "name:event x,y".
struct EventLog {
  // One "name:event" entry per event, in the order the handlers ran.
  std::vector<std::string> lines;
  std::map<TmyControl*, std::string> names;

  // names[c] adds an empty name for a control that was never named, so such a control logs as
  // ":event".
  void Add(TmyControl* c, const std::string& what) { lines.push_back(names[c] + ":" + what); }
  void Down(TmyControl* c, uint32_t, int x, int y) { Add(c, "down " + std::to_string(x) + "," + std::to_string(y)); }
  void Up(TmyControl* c, uint32_t, int x, int y) { Add(c, "up " + std::to_string(x) + "," + std::to_string(y)); }
  void Dbl(TmyControl* c, int, int) { Add(c, "dbl"); }
  void Focus(TmyControl* c, int on) { Add(c, on ? "focus" : "blur"); }
  // The sender is ignored: the entry is made under current, which WheelWatcher sets just before
  // its handler runs. Clearing *pass at stopAt is what ends the bubbling in the last wheel check.
  void Wheel(TmyControl* sender, int steps, uint32_t, int* pass) {
    (void)sender;
    Add(current, "wheel " + std::to_string(steps));
    if (current == stopAt) *pass = 0;
  }
  void KeyDown(TmyControl* c, uint32_t key, uint32_t) {
    // Key events are logged only once logKeys is set, so the focus set-up before it leaves no key
    // entries.
    if (logKeys) Add(c, "key " + std::to_string(key));
  }
  void ChildKey(TmyControl* child, uint32_t*, uint32_t) { Add(child, "childkey"); }

  // Binds the mouse, double-click, focus and key handlers but not the wheel handler, and returns c
  // so that calls can be chained.
  TmyControl* Watch(TmyControl* c, const std::string& name) {
    names[c] = name;
    c->OnMouseDown.Bind<EventLog, &EventLog::Down>(this);
    c->OnMouseUp.Bind<EventLog, &EventLog::Up>(this);
    c->OnDblClick.Bind<EventLog, &EventLog::Dbl>(this);
    c->OnFocusChange.Bind<EventLog, &EventLog::Focus>(this);
    c->OnKeyDown.Bind<EventLog, &EventLog::KeyDown>(this);
    return c;
  }
  std::string Joined() const {
    std::string s;
    for (const auto& l : lines) s += l + ";";
    return s;
  }
  TmyControl* current = nullptr;  // the control whose wheel handler runs
  TmyControl* stopAt = nullptr;
  bool logKeys = false;
};

// The wheel delegate tells only the sender: one small control per ancestor remembers itself.
class WheelWatcher : public TmyControl {
 public:
  WheelWatcher(TmyControl* parent, int x, int y, int w, int h, EventLog* log)
      : TmyControl(parent, x, y, w, h), log_(log) {}
  // Records itself as current before the base class runs. The wheel entry logged during that call
  // then carries this control's name.
  void MouseWheel(uint32_t keysAndSteps, TmyControl* sender) override {
    log_->current = this;
    TmyControl::MouseWheel(keysAndSteps, sender);
  }

 private:
  EventLog* log_;
};

// A 30 x 20 control marked as a Tab stop, so it can take the focus by Tab or by click.
TmyControl* TabStop(TmyControl* parent, int x, int y) {
  auto* c = new TmyControl(parent, x, y, 30, 20);
  c->SetState(kStateTabStop, 1);
  return c;
}

using InputTest = WindowTest;

TEST_F(InputTest, ClicksReachTheControlUnderTheCursorUnlessItIsDisabledOrHidden) {
  EventLog log;
  log.Watch(window, "window");
  log.Watch(new TmyControl(window, 10, 10, 40, 30), "a");
  auto* disabled = log.Watch(new TmyControl(window, 60, 10, 40, 30), "disabled");
  auto* hidden = log.Watch(new TmyControl(window, 110, 10, 40, 30), "hidden");
  disabled->Enable(0);
  hidden->SetVisible(0);
  ClickClient(15, 12);
  ClickClient(65, 12);
  ClickClient(115, 12);
  // Coordinates are local to the control that receives them: (15, 12) on a at (10, 10) gives 5,2.
  // The clicks on the disabled and hidden controls reach the window in its own coordinates.
  EXPECT_EQ(log.Joined(),
            "a:down 5,2;a:up 5,2;window:down 65,12;window:up 65,12;window:down 115,12;window:up 115,12;");
}

TEST_F(InputTest, ADraggedControlGetsItsReleaseOutsideTheWindowInSignedCoordinates) {
  EventLog log;
  log.Watch(window, "window");
  log.Watch(new TmyControl(window, 40, 40, 40, 30), "button");
  log.Watch(new TmyControl(window, 0, 0, 30, 30), "other");
  POINT p = Screen(50, 50);
  MoveTo(p.x, p.y);
  Button(MOUSEEVENTF_LEFTDOWN);
  // The button pressed at client (50, 50) is at (40, 40), so it logs 10,10. Moving by -70 and -80
  // gives the release at -60,-70, and the button still receives it.
  MoveTo(p.x - 70, p.y - 80);  // left of and above the window
  Button(MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(log.Joined(), "button:down 10,10;button:up -60,-70;");
}

TEST_F(InputTest, TwoQuickReleasesMakeADoubleClickAndAThirdAnother) {
  EventLog log;
  log.Watch(new TmyControl(window, 10, 10, 60, 40), "a");
  POINT p = Screen(20, 20);
  MoveTo(p.x, p.y);
  for (int i = 0; i < 3; ++i) {
    Button(MOUSEEVENTF_LEFTDOWN);
    Button(MOUSEEVENTF_LEFTUP);
  }
  // Each release that closely follows the one before adds a dbl, so the second and third clicks
  // both do.
  EXPECT_EQ(log.Joined(), "a:down 10,10;a:up 10,10;a:down 10,10;a:up 10,10;a:dbl;a:down 10,10;a:up 10,10;a:dbl;");
  // Far apart in place: no double click.
  log.lines.clear();
  // Waiting past the system double-click time keeps the first click of the next pair from pairing
  // with the last one above.
  Sleep(GetDoubleClickTime() + 50);
  ClickClient(20, 20);
  ClickClient(60, 45);
  EXPECT_EQ(log.Joined(), "a:down 10,10;a:up 10,10;a:down 50,35;a:up 50,35;");
}

TEST_F(InputTest, TheWheelGoesToTheFocusedControlAndBubblesUp) {
  EventLog log;
  auto* outer = new WheelWatcher(window, 0, 0, 200, 120, &log);
  auto* inner = new WheelWatcher(outer, 10, 10, 150, 80, &log);
  auto* focused = new WheelWatcher(inner, 5, 5, 40, 20, &log);
  new TmyControl(inner, 60, 5, 40, 20);  // under the cursor, not focused
  log.names[outer] = "outer";
  log.names[inner] = "inner";
  log.names[focused] = "focused";
  for (TmyControl* c : {static_cast<TmyControl*>(outer), static_cast<TmyControl*>(inner), static_cast<TmyControl*>(focused)})
    c->OnMouseWheel.Bind<EventLog, &EventLog::Wheel>(&log);
  focused->SetState(kStateTabStop, 1);
  focused->SetFocus();
  POINT p = Screen(80, 20);
  MoveTo(p.x, p.y);
  // Steps are counted in units of 120, so -240 gives -2, and 60 gives 0 steps but still reaches
  // every handler.
  Wheel(-240);
  Wheel(60);  // less than a notch: 0 steps
  EXPECT_EQ(log.Joined(), "focused:wheel -2;inner:wheel -2;outer:wheel -2;focused:wheel 0;inner:wheel 0;outer:wheel 0;");
  log.lines.clear();
  log.stopAt = inner;
  Wheel(120);
  // With stopAt set to inner, inner clears the pass flag and outer is never reached.
  EXPECT_EQ(log.Joined(), "focused:wheel 1;inner:wheel 1;");
}

TEST_F(InputTest, TabWalksTheVisibleEnabledStopsAndWrapsAround) {
  EventLog log;
  auto* a = log.Watch(TabStop(window, 0, 0), "a");
  auto* panel = new TmyControl(window, 0, 30, 200, 40);
  auto* b = log.Watch(TabStop(panel, 0, 0), "b");
  // The disabled and hidden stops, and the stop inside the hidden panel, must all be skipped by
  // Tab in both directions.
  log.Watch(TabStop(panel, 40, 0), "disabled")->Enable(0);
  log.Watch(TabStop(panel, 80, 0), "hidden")->SetVisible(0);
  auto* hiddenPanel = new TmyControl(window, 0, 80, 200, 40);
  log.Watch(TabStop(hiddenPanel, 0, 0), "inside hidden");
  hiddenPanel->SetVisible(0);
  auto* c = log.Watch(TabStop(window, 100, 0), "c");

  a->SetFocus();
  EXPECT_TRUE(a->IsFocused());
  log.lines.clear();
  Press(VK_TAB);
  Press(VK_TAB);
  EXPECT_TRUE(c->IsFocused());
  Press(VK_TAB);
  EXPECT_TRUE(a->IsFocused()) << "wraps to the first";
  Press(VK_TAB, true);
  EXPECT_TRUE(c->IsFocused()) << "Shift+Tab from the first wraps to the last";
  Press(VK_TAB, true);
  EXPECT_TRUE(b->IsFocused());
  // The loser is told before the gainer, and no unreachable control is ever focused.
  EXPECT_EQ(log.Joined(), "a:blur;b:focus;b:blur;c:focus;c:blur;a:focus;a:blur;c:focus;c:blur;b:focus;");
  EXPECT_TRUE(panel->IsFocused()) << "ancestors of the focused control are on the path";
}

TEST_F(InputTest, ClickingFocusesTheTabStopOrTheWindowItself) {
  EventLog log;
  auto* edit = log.Watch(TabStop(window, 10, 10), "edit");
  auto* label = log.Watch(new TmyControl(window, 60, 10, 30, 20), "label");
  ClickClient(15, 15);
  EXPECT_TRUE(edit->IsFocused());
  log.lines.clear();
  // label is not a Tab stop, so the click gives the focus to the window. edit loses it, and label
  // does not join the focus path.
  ClickClient(70, 15);  // no Tab stop there: the window takes the focus
  EXPECT_FALSE(edit->IsFocused());
  EXPECT_FALSE(label->TestState(kStateFocusPath));
  EXPECT_EQ(log.lines.front(), "edit:blur");
}

TEST_F(InputTest, KeysGoDownTheFocusPathAndPreviewToTheWindow) {
  EventLog log;
  log.Watch(window, "window");
  window->OnChildKey.Bind<EventLog, &EventLog::ChildKey>(&log);
  auto* edit = log.Watch(TabStop(window, 10, 10), "edit");
  edit->SetFocus();
  log.lines.clear();
  log.logKeys = true;
  Press('B');
  edit->SetKeyPreview(0);
  Press('C');
  // 'B' and 'C' are logged as 66 and 67. The expected log holds a single childkey entry, named
  // after edit, between the two key entries.
  EXPECT_EQ(log.Joined(), "edit:key 66;edit:childkey;edit:key 67;");
}

TEST_F(InputTest, FocusComesBackToTheSameControlAfterAnotherWindowHadIt) {
  EventLog log;
  TabStop(window, 10, 10);
  auto* second = log.Watch(TabStop(window, 50, 10), "second");
  second->SetFocus();
  // A separate popup takes the foreground and the focus, so the window loses its focus and the
  // focused control is told.
  auto* other = new TmyComponent("other", WS_POPUP | WS_VISIBLE, 0, 500, 100, 100, 80, nullptr);
  SetForegroundWindow(other->GetHwnd());
  ::SetFocus(other->GetHwnd());
  PumpFor(30);
  EXPECT_FALSE(second->IsFocused());
  SetForegroundWindow(window->GetHwnd());
  ::SetFocus(window->GetHwnd());
  PumpUntil([&] { return second->IsFocused(); });
  EXPECT_TRUE(second->IsFocused());
  // The same control is blurred and then focused again, with no entries for the other Tab stop.
  EXPECT_EQ(log.Joined(), "second:focus;second:blur;second:focus;");
  delete other;
}

}  // namespace
