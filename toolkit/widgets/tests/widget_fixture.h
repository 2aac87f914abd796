// Shared helpers of the widget tests on top of the framework's window fixture.
#pragma once

#include <string>
#include <vector>

#include "framework/tests/window_fixture.h"

// Counts the firings of the widget events it is bound to, in order.
struct Counter {
  int count = 0;
  std::vector<TmyControl*> senders;
  void Fire(TmyControl* sender) {
    ++count;
    senders.push_back(sender);
  }
  void FireInt(TmyControl* sender, int) { Fire(sender); }
};

class WidgetTest : public WindowTest {
 protected:
  // A control's area on the screen.
  static RECT ScreenRect(TmyControl* c) {
    POINT o = {0, 0};
    c->ClientToScreen(&o, 0);
    return {o.x, o.y, o.x + c->GetWidth(), o.y + c->GetHeight()};
  }
  // Screen point at (x, y) inside the control.
  static POINT At(TmyControl* c, int x, int y) {
    RECT r = ScreenRect(c);
    return {r.left + x, r.top + y};
  }
  static POINT Centre(TmyControl* c) { return At(c, c->GetWidth() / 2, c->GetHeight() / 2); }
  static void ClickOn(TmyControl* c) {
    POINT p = Centre(c);
    ClickAt(p.x, p.y);
  }
  static void Down() { Button(MOUSEEVENTF_LEFTDOWN); }
  static void Up() { Button(MOUSEEVENTF_LEFTUP); }
  // A drag with the left button from one screen point to another, in a few moves.
  static void Drag(POINT from, POINT to, int steps = 4) {
    MoveTo(from.x, from.y);
    Down();
    for (int i = 1; i <= steps; ++i)
      MoveTo(from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps);
    Up();
  }
  // Pixels of the control's area in window coordinates.
  RECT InWindow(TmyControl* c, RECT r) {
    POINT o = {0, 0};
    c->ClientToScreen(&o, 0);
    POINT w = Screen(0, 0);
    OffsetRect(&r, o.x - w.x, o.y - w.y);
    return r;
  }
  int CountColour(TmyControl* c, COLORREF colour) {
    Settle();
    Grab g = GrabClient(window->GetHwnd());
    RECT all = InWindow(c, {0, 0, c->GetWidth(), c->GetHeight()});
    return g.Count(all, colour);
  }
};
