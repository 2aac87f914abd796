// Style records on real controls in a window: a colour scheme applied to a group, and a change of
// the scheme's values, reach the screen through the controls' setters and invalidation.
#include <gtest/gtest.h>

#include <memory>

#include "framework/myStyle.h"
#include "window_fixture.h"

namespace {

// Fills its area with its face colour and frame; counts the face colour changes it was told of.
class FaceControl : public TmyControl {
 public:
  FaceControl(TmyControl* parent, int x, int y) : TmyControl(parent, x, y, 30, 20) {}
  void Paint(HDC dc) override {
    RECT r = {0, 0, GetWidth(), GetHeight()};
    FillRectColour(dc, &r, GetFaceColour());
    TmyControl::Paint(dc);
  }
  void SetFaceColour(COLORREF colour) override {
    TmyControl::SetFaceColour(colour);
    ++faceChanges;
  }
  int faceChanges = 0;
};

class StyleWindowTest : public WindowTest {
 protected:
  COLORREF At(const TmyControl* c) {
    return GrabClient(window->GetHwnd()).At(c->GetLeft() + c->GetWidth() / 2, c->GetTop() + c->GetHeight() / 2);
  }
};

TEST_F(StyleWindowTest, SchemeReachesTheGroupOnScreen) {
  auto* a = new FaceControl(window, 10, 10);
  auto* b = new FaceControl(window, 50, 10);
  auto* own = new FaceControl(window, 90, 10);
  own->SetFaceColour(0x0000C0);  // a record of its own before the scheme arrives
  Settle();
  EXPECT_EQ(At(a), kFace);
  EXPECT_EQ(At(own), 0x0000C0u);

  std::unique_ptr<TmyStyleRef> scheme(TmyStyleRef::FromColours(0x00A000, 0, 0xFFFFFF, 0x808080, 0, 0, 0, "Green"));
  window->GetStyle()->AssignToAll(*scheme, true);
  Settle();
  EXPECT_EQ(At(a), 0x00A000u);
  EXPECT_EQ(At(b), 0x00A000u);
  EXPECT_EQ(At(own), 0x0000C0u);
  EXPECT_EQ(window->GetFaceColour(), 0x00A000u);

  // A value changed through the scheme itself (not through a control) recolours every holder,
  // each told once through its setter.
  const int before = a->faceChanges;
  scheme->SetValue(kStyleFace, 0xA0A000, false);
  EXPECT_EQ(a->faceChanges, before + 1);
  Settle();
  EXPECT_EQ(At(a), 0xA0A000u);
  EXPECT_EQ(At(b), 0xA0A000u);
  EXPECT_EQ(At(own), 0x0000C0u);

  // A change through one control stays with that control.
  b->SetFaceColour(0x202020);
  Settle();
  EXPECT_EQ(At(a), 0xA0A000u);
  EXPECT_EQ(At(b), 0x202020u);
  EXPECT_EQ(scheme->GetValue(kStyleFace), 0xA0A000);

  // The scheme reference goes; the controls keep the record alive.
  TmyStyle* record = scheme->GetRecord();
  scheme.reset();
  EXPECT_EQ(a->GetStyle()->GetRecord(), record);
  EXPECT_EQ(a->GetFaceColour(), 0xA0A000u);
}

}  // namespace
