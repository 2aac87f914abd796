/*
 * Computes child rectangles without touching any window. Docking shrinks a shared working
 * rectangle pass by pass, and anchors recompute a child's position or size from kept distances.
 * Each result goes out through the caller's place callback, which may change the box it receives.
 */
#include "framework/myLayout.h"

TmyAnchors MakeAnchors(uint32_t flags, int32_t left, int32_t top, int32_t right, int32_t bottom,
                       int32_t parentWidth, int32_t parentHeight) {
  TmyAnchors a;
  a.left = flags & kAnchorLeft ? left : TmyAnchors::kFree;
  // Right and bottom anchors are kept as distances from the far edge: with a parent 200 wide and a
  // child whose right edge is at 180, a.right is 20.
  a.right = flags & kAnchorRight ? parentWidth - right : TmyAnchors::kFree;
  a.top = flags & kAnchorTop ? top : TmyAnchors::kFree;
  a.bottom = flags & kAnchorBottom ? parentHeight - bottom : TmyAnchors::kFree;
  // Centring overrides any left or top flag.
  if (flags & kAnchorCentreH) a.left = TmyAnchors::kCentre;
  if (flags & kAnchorCentreV) a.top = TmyAnchors::kCentre;
  return a;
}

namespace {

struct Placer {
  const TmyLayoutItem* items;
  TmyLayoutPlace place;
  void* context;

  // Places a docked item; the room it takes along the docking direction (0 when hidden).
  int32_t Dock(uint32_t i, int32_t x, int32_t y, int32_t w, int32_t h, bool vertical) const {
    // The callback runs even for hidden items. The room is read after the call, so a child that
    // took another size shifts the following docks.
    place(context, i, &x, &y, &w, &h, false);
    if (items[i].hidden) return 0;
    return vertical ? h : w;
  }
};

// One axis of an anchored item: the position (and maybe the size) from the kept distances.
void AnchorAxis(int32_t nearEdge, int32_t farEdge, int32_t anchorNear, int32_t anchorFar,
                int32_t* position, int32_t* size) {
  // Centre with near 0, far 200 and size 50 gives position 75. Far only, with anchorFar 20, gives
  // position 130. Both anchored, with anchorNear 10, give size 170. When the far side is free,
  // position and size stay as given.
  if (anchorNear == TmyAnchors::kCentre) {
    *position = (farEdge - nearEdge - *size) / 2;
  } else if (anchorFar != TmyAnchors::kFree) {
    if (anchorNear == TmyAnchors::kFree)
      *position = farEdge - anchorFar - *size;  // keeps the distance to the far edge
    else
      *size = farEdge - anchorFar - nearEdge - anchorNear;  // stretches
  }
  if (*size < 0) *size = 0;
}

}  // namespace

void ArrangeLayout(int32_t left, int32_t top, int32_t right, int32_t bottom,
                   const TmyLayoutItem* items, uint32_t count, TmyLayoutPlace place, void* context) {
  const Placer p{items, place, context};
  int32_t L = left, T = top, R = right, B = bottom;
  // Each pass narrows L, T, R and B in item order. For a client 300 by 200 with a top dock 20 high
  // and a left dock 50 wide, fill gets the box at 50, 20 that is 250 by 180.
  for (uint32_t i = 0; i < count; ++i) {
    const TmyLayoutItem& c = items[i];
    if (c.dock == kDockTop) T += p.Dock(i, L, T, R - L, c.height, true);
    if (c.dock == kDockBottom) B -= p.Dock(i, L, B - c.height, R - L, c.height, true);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const TmyLayoutItem& c = items[i];
    if (c.dock == kDockLeft) L += p.Dock(i, L, T, c.width, B - T, false);
    if (c.dock == kDockRight) R -= p.Dock(i, R - c.width, T, c.width, B - T, false);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const TmyLayoutItem& c = items[i];
    if (c.dock == kDockTopInside) T += p.Dock(i, L, T, R - L, c.height, true);
    if (c.dock == kDockBottomInside) B -= p.Dock(i, L, B - c.height, R - L, c.height, true);
  }
  // Fill items take no room: several of them overlap.
  for (uint32_t i = 0; i < count; ++i)
    if (items[i].dock == kDockFill) p.Dock(i, L, T, R - L, B - T, true);

  // Anchors are measured against the whole client area.
  for (uint32_t i = 0; i < count; ++i) {
    const TmyLayoutItem& c = items[i];
    // Docked items ignore their anchors, and unanchored items keep whatever the docking passes
    // gave them.
    if (!c.anchors || c.dock != kDockNone) continue;
    int32_t x = c.x, y = c.y, w = c.width, h = c.height;
    AnchorAxis(left, right, c.anchors->left, c.anchors->right, &x, &w);
    AnchorAxis(top, bottom, c.anchors->top, c.anchors->bottom, &y, &h);
    place(context, i, &x, &y, &w, &h, true);
  }
}
