// Chooses the FIR kernel set for this processor.
#pragma once

// Fills active_fir_selector and active_fir_selector_complex once, after cpu_features is known
// and before any filter exists. Cannot fail.
void select_fir_kernel_set();
