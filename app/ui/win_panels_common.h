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

}  // namespace panels
