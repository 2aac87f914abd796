// Layout arithmetic without windows: docking passes, hidden children, corrections a child makes
// to its box, and anchors (both builds; under the sanitizers natively).
#include <gtest/gtest.h>

#include <vector>

#include "framework/myLayout.h"

namespace {

struct Box {
  int32_t x, y, w, h;
  bool operator==(const Box& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "(" << b.x << "," << b.y << " " << b.w << "x" << b.h << ")";
}

// Records where each item was placed; items may refuse to be narrower than a minimum.
struct Layout {
  std::vector<TmyLayoutItem> items;
  std::vector<Box> placed;
  std::vector<int> placements;
  // Place raises any proposed width below this to it, acting as a child that corrects its own box;
  // the default 0 leaves every width as proposed.
  int32_t minimumWidth = 0;

  // The callback ArrangeLayout calls per item: context is the Layout that Run passed, i indexes
  // items and placed, the rewritten *w is what the arranger reads back, and the final flag is
  // ignored.
  static void Place(void* context, uint32_t i, int32_t* x, int32_t* y, int32_t* w, int32_t* h, bool) {
    auto* self = static_cast<Layout*>(context);
    if (*w < self->minimumWidth) *w = self->minimumWidth;
    self->placed[i] = {*x, *y, *w, *h};
    ++self->placements[i];
  }
  void Run(int32_t l, int32_t t, int32_t r, int32_t b) {
    // Both vectors are reset on each Run, so an item the arranger never calls back keeps the box
    // {-1,-1,-1,-1} and a count of 0, and a second Run never sees stale results.
    placed.assign(items.size(), Box{-1, -1, -1, -1});
    placements.assign(items.size(), 0);
    ArrangeLayout(l, t, r, b, items.data(), uint32_t(items.size()), &Place, this);
  }
};

// Traced in the 200 x 100 area: the tops take rows 0-20 and 20-50; the hidden top is placed at 50
// but leaves the area starting at 50; the bottom takes 90-100; the side columns span 50-90 (height
// 40); the inside rows run between the columns, 15 to 175 (width 160); and the fill gets 58 to 83
// (height 25), the same box for both fills.
TEST(LayoutArithmetic, DockingPassesShareTheClientArea) {
  struct Case {
    int32_t dock, w, h;
    bool hidden;
    Box expected;
  } cases[] = {
      {kDockTop, 5, 20, false, {0, 0, 200, 20}},
      {kDockTop, 5, 30, false, {0, 20, 200, 30}},
      {kDockTop, 5, 11, true, {0, 50, 200, 11}},  // hidden: placed, takes no room
      {kDockBottom, 5, 10, false, {0, 90, 200, 10}},
      {kDockLeft, 15, 5, false, {0, 50, 15, 40}},
      {kDockRight, 25, 5, false, {175, 50, 25, 40}},
      {kDockTopInside, 5, 8, false, {15, 50, 160, 8}},
      {kDockBottomInside, 5, 7, false, {15, 83, 160, 7}},
      {kDockFill, 1, 1, false, {15, 58, 160, 25}},
      {kDockFill, 1, 1, false, {15, 58, 160, 25}},
      {kDockNone, 3, 4, false, {-1, -1, -1, -1}},  // neither docked nor anchored: untouched
  };
  Layout layout;
  // The starting position 9,9 never appears in a docked result; only the width or height across
  // the dock is kept.
  for (const Case& c : cases) layout.items.push_back({c.dock, nullptr, c.hidden, 9, 9, c.w, c.h});
  layout.Run(0, 0, 200, 100);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(layout.placed[i], cases[i].expected) << "item " << i;
  // An item with kDockNone and no anchors gets no callback at all, not just an unchanged box.
  EXPECT_EQ(layout.placements.back(), 0);
}

TEST(LayoutArithmetic, TheRoomAChildTakesIsWhatItReallyTook) {
  Layout layout;
  layout.minimumWidth = 30;
  // Left asks for 10 but Place widens it to 30, so the fill starts at 2 + 30 = 32 with width 100 -
  // 30 = 70, not at 12.
  layout.items = {{kDockLeft, nullptr, false, 0, 0, 10, 5}, {kDockFill, nullptr, false, 0, 0, 1, 1}};
  layout.Run(2, 2, 102, 52);  // a frame of 2 around a 104 x 54 control
  EXPECT_EQ(layout.placed[0], (Box{2, 2, 30, 50}));
  EXPECT_EQ(layout.placed[1], (Box{32, 2, 70, 50}));
}

TEST(LayoutArithmetic, AnchorsKeepTheirDistancesToTheGrownParent) {
  // Made in a 200 x 100 parent, laid out in a 240 x 120 one.
  struct Case {
    uint32_t flags;
    Box start, after;
  } cases[] = {
      {kAnchorLeft | kAnchorRight | kAnchorTop, {10, 10, 50, 20}, {10, 10, 90, 20}},
      {kAnchorRight | kAnchorBottom, {100, 50, 40, 20}, {140, 70, 40, 20}},
      {kAnchorTop | kAnchorBottom | kAnchorLeft, {5, 10, 20, 60}, {5, 10, 20, 80}},
      {kAnchorCentreH | kAnchorTop, {0, 0, 40, 20}, {100, 0, 40, 20}},
      {kAnchorCentreV | kAnchorLeft, {0, 0, 40, 20}, {0, 50, 40, 20}},
      {kAnchorLeft | kAnchorTop, {30, 30, 10, 10}, {30, 30, 10, 10}},
  };
  std::vector<TmyAnchors> anchors;
  for (const Case& c : cases)
    anchors.push_back(MakeAnchors(c.flags, c.start.x, c.start.y, c.start.x + c.start.w,
                                  c.start.y + c.start.h, 200, 100));
  Layout layout;
  for (size_t i = 0; i < std::size(cases); ++i)
    layout.items.push_back({kDockNone, &anchors[i], false, cases[i].start.x, cases[i].start.y,
                            cases[i].start.w, cases[i].start.h});
  layout.Run(0, 0, 240, 120);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(layout.placed[i], cases[i].after) << "case " << i;

  // Shrunk below the kept distances: no negative sizes.
  layout.Run(0, 0, 40, 30);
  // Case 0 keeps a left distance of 10 and a right distance of 200 - 60 = 140, so at width 40 it
  // would be 40 - 10 - 140 = -110, clamped to 0; case 2 similarly gives 30 - 10 - 30 = -10 for its
  // height.
  EXPECT_EQ(layout.placed[0].w, 0);
  EXPECT_EQ(layout.placed[2].h, 0);
}

TEST(LayoutArithmetic, AnchorsOfADockedChildAreIgnored) {
  // With only kAnchorRight the left side stays free and the right distance is 100 - 10 = 90.
  TmyAnchors a = MakeAnchors(kAnchorRight, 0, 0, 10, 10, 100, 100);
  EXPECT_EQ(a.left, TmyAnchors::kFree);
  EXPECT_EQ(a.right, 90);
  Layout layout;
  layout.items = {{kDockTop, &a, false, 0, 0, 10, 10}};
  layout.Run(0, 0, 50, 50);
  // Docking wins over the anchors: a single placement as a top strip the full 50 wide, 10 high.
  EXPECT_EQ(layout.placements[0], 1);
  EXPECT_EQ(layout.placed[0], (Box{0, 0, 50, 10}));
}

}  // namespace
