// Runs a feature's probe instruction under the platform's fault handling: an instruction the
// processor or OS refuses clears the feature instead of ending the process.
#pragma once

#include <stdint.h>

namespace olkdsp {

bool GuardedProbe(uint32_t feature_bit);

}  // namespace olkdsp
