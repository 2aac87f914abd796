// Layout arithmetic of a control's children: docking to the edges of the client area and anchors
// that keep distances to the parent's edges. No Win32 call: the control layer places the children
// through a callback (windowless controls at once, child windows in one deferred batch).
#pragma once

#include <cstdint>

// Dock (align) modes of a child.
enum TmyDock : int32_t {
  kDockNone = 0,
  kDockTop = 1,
  kDockBottom = 2,
  kDockLeft = 3,
  kDockRight = 4,
  kDockTopInside = 5,     // top, between the left and right columns
  kDockBottomInside = 6,  // bottom, between the left and right columns
  kDockFill = 7,
};

// Anchor flags (the bit values of the text alignment flags).
enum TmyAnchorFlags : uint32_t {
  kAnchorLeft = 1,
  kAnchorRight = 2,
  kAnchorCentreH = 4,
  kAnchorTop = 0x10,
  kAnchorBottom = 0x20,
  kAnchorCentreV = 0x40,
  kAnchorNone = 0x44,  // alone: removes the anchors
};

// Distances a child keeps to its parent's edges.
struct TmyAnchors {
  static constexpr int32_t kFree = int32_t(0x80000000);
  static constexpr int32_t kCentre = int32_t(0x80000001);
  int32_t left;    // left edge, or free, or centre
  int32_t top;     // top edge, or free, or centre
  int32_t right;   // parent's client width minus the right edge, or free
  int32_t bottom;  // parent's client height minus the bottom edge, or free
};

// The anchors of a child at (left, top, right, bottom) inside a parent's client size.
TmyAnchors MakeAnchors(uint32_t flags, int32_t left, int32_t top, int32_t right, int32_t bottom,
                       int32_t parentWidth, int32_t parentHeight);

struct TmyLayoutItem {
  int32_t dock;               // TmyDock
  const TmyAnchors* anchors;  // null: not anchored
  bool hidden;                // placed, but takes no room
  int32_t x, y, width, height;
};

// Places item `index` at the box; the box may be corrected to what the child really took.
// `anchored` tells the anchor pass from the docking passes.
using TmyLayoutPlace = void (*)(void* context, uint32_t index, int32_t* x, int32_t* y,
                                int32_t* width, int32_t* height, bool anchored);

// Lays the items out in the client rectangle: top and bottom docks in chain order, then left
// and right columns, then top and bottom between the columns, then fill (overlapping), then the
// anchored items that are not docked.
void ArrangeLayout(int32_t left, int32_t top, int32_t right, int32_t bottom,
                   const TmyLayoutItem* items, uint32_t count, TmyLayoutPlace place, void* context);
