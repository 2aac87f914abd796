// Process set-up of the chain tests, as library initialisation does it: the CPU features are
// detected once, then the chain's kernels are chosen from them.
#include <gtest/gtest.h>

#include "core/vector_kernels.h"
#include "dsp/activity_spectrum.h"
#include "dsp/demo_signal.h"
#include "dsp/demod_kernels.h"
#include "simd/fir_kernel_set.h"

namespace {

class chain_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        select_vector_kernels();  // detects the CPU features first
        select_fir_kernel_set();
        select_demod_kernels();
        select_demo_signal_kernel();
        select_fft_kernel();
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new chain_environment);

}  // namespace
