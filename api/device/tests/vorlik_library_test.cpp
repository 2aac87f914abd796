// Library initialisation: every kernel family is chosen for the final CPU-feature byte.
#include "device/vorlik_library.h"

#include "core/cpu_features.h"
#include "core/vector_kernels.h"
#include "dsp/activity_spectrum.h"
#include "dsp/demo_signal.h"
#include "dsp/demod_kernels.h"
#include "simd/fir_kernel_set.h"

#include <gtest/gtest.h>

namespace {

TEST(init_library, selects_every_kernel_family_for_this_processor)
{
    // The test program attached the library before the first test, as the loader does.
    ASSERT_NE(0, cpu_features) << "CPU features are detected first";
    EXPECT_EQ(vector_kernels_for(cpu_features).convert_iq16_to_float, vector_kernels.convert_iq16_to_float);
    fir_selector_pair fir = fir_kernel_set_for(cpu_features);
    EXPECT_EQ(fir.real, active_fir_selector);
    EXPECT_EQ(fir.complex, active_fir_selector_complex);
    EXPECT_EQ(demod_kernels_for(cpu_features).discriminator, fm_discriminator);
    EXPECT_EQ(fft_kernel_for(cpu_features).kernel, fft_power_spectrum);
    EXPECT_EQ(fft_kernel_for(cpu_features).sample_scale, fft_sample_scale);
    EXPECT_EQ(demo_signal_kernel_for(cpu_features), demo_signal_kernel);
    EXPECT_NE(nullptr, library_module());
}

}  // namespace
