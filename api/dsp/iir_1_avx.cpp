// The smoother's AVX member: the generic bodies compiled with -mavx (scalar VEX arithmetic).
#include "dsp/iir_1.h"
#include "dsp/iir_1_body.h"

IIR_1_DEFINE_MEMBER(iir_avx)
