// Shared helpers of the scope and meter tests on top of the framework's window fixture: a larger
// window, pixels read back from a control's own bitmaps, and mouse input on a control.
#pragma once

#include <string>
#include <vector>

#include "framework/myBitmap.h"
#include "framework/tests/window_fixture.h"

// The pixels of an off-screen bitmap (any kind), read through its memory DC.
inline Grab GrabBitmap(TmyBitmapBase* bitmap) {
  return GrabDc(bitmap->GetDC(), bitmap->GetWidth(), bitmap->GetHeight());
}

// Rows of column x that hold the colour, top first.
inline std::vector<int> RowsOf(const Grab& g, int x, COLORREF colour) {
  std::vector<int> rows;
  for (int y = 0; y < g.height; ++y)
    if (g.At(x, y) == colour) rows.push_back(y);
  return rows;
}

class ScopeTest : public WindowTest {
 protected:
  static constexpr int kWindowWidth = 460, kWindowHeight = 320;
  void SetUp() override {
    WindowTest::SetUp();
    window->SetSize(kWindowWidth, kWindowHeight);
    Settle();
  }
  // A screen point at (x, y) of a control.
  static POINT At(TmyControl* c, int x, int y) {
    POINT o = {0, 0};
    c->ClientToScreen(&o, 0);
    return {o.x + x, o.y + y};
  }
  static void MoveOn(TmyControl* c, int x, int y) {
    POINT p = At(c, x, y);
    MoveTo(p.x, p.y);
  }
};
