// What the main window's panel files share: the look of their scopes, radio-group numbers of the
// toggles and the layout limits.
#pragma once

#include "scopes/myScope.h"
#include "ui/app_look.h"

namespace panels {

constexpr int kLogoResource = 2000;
constexpr int kTabsMinHeight = 238;
constexpr int kMinActivityHeight = 100;
constexpr int kVolumeMax = 31;
constexpr int kRowHeightExtra = 4;
// Radio groups of the toggles (scoped to their parent panel).
enum : int { kGroupPower = 50, kGroupAtten = 10, kGroupPreamp = 11, kGroupUnit = 1, kGroupDetector = 2, kGroupAvg = 3,
             kGroupMute = 12, kGroupRowActive = 20, kGroupRowStream = 21, kGroupMode = 30,
             kGroupEnable = 31, kGroupPause = 20, kGroupLoop = 21, kGroupSplit = 30,
             kGroupFileFormat = 31, kGroupOptions = 22 };
constexpr int kSplitMinMb = 10;
constexpr int kSplitMaxMb = 90000;

inline TmyScope* CreateScope(TmyControl* parent, int yMin, uint32_t traces) {
  auto* scope = new TmyScope(parent, 10, 10, 10, 10, traces);
  scope->SetAlign(kDockFill);
  ApplyScheme(scope, kScopeScheme);
  scope->SetYRange(yMin, 0);
  scope->SetOptions(0xAA5555);
  scope->SetTraceColour(0, 0xA4F2F4);
  return scope;
}


}  // namespace panels
