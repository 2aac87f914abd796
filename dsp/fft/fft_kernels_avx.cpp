// AVX radix-4 core: two butterflies (consecutive k) per 256-bit register. Chosen only when
// the AVX flag says the processor has it and the OS saves its state. The whole file is built for
// AVX (see CMakeLists.txt); nothing here runs without it.
#include <immintrin.h>

#include "fft/fft_core_layout.h"
#include "fft/fft_kernels.h"
#include "fft/fft_radix4_body.h"
#include "fft/fft_vec_sse2.h"

namespace olkdsp {

namespace {

struct VecAvx {
  typedef double Real;
  typedef __m256d Reg;
  static constexpr uint32_t kPerReg = 2;
  static Reg Load(const double* p) { return _mm256_load_pd(p); }
  static void Store(double* p, Reg a) { _mm256_store_pd(p, a); }
  static Reg Add(Reg a, Reg b) { return _mm256_add_pd(a, b); }
  static Reg Sub(Reg a, Reg b) { return _mm256_sub_pd(a, b); }
  static Reg Swap(Reg a) { return _mm256_permute_pd(a, 0x5); }
  // a x w, two complex values per register, (re, im) each.
  static Reg Mul(Reg a, Reg w) {
    const Reg wr = _mm256_movedup_pd(w);
    const Reg wi = _mm256_permute_pd(w, 0xF);
    return _mm256_addsub_pd(_mm256_mul_pd(a, wr), _mm256_mul_pd(Swap(a), wi));
  }
  static Reg MulMinusI(Reg a) { return _mm256_xor_pd(Swap(a), _mm256_set_pd(-0.0, 0.0, -0.0, 0.0)); }
  static Reg MulPlusI(Reg a) { return _mm256_xor_pd(Swap(a), _mm256_set_pd(0.0, -0.0, 0.0, -0.0)); }
  // Twiddle j of k and of k + 1 (triples are 6 doubles apart).
  static Reg Twiddles(const double* w) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(w)), _mm_load_pd(w + 6), 1);
  }
  static Reg CompactTwiddles(const double* w) { return _mm256_loadu_pd(w); }
};

}  // namespace

// Sizes below 32 have no stage with m >= 2 in a 256-bit layout worth the switch: SSE2 runs them.
// The radix-2 stage and the m = 1 stage have no pairs of k: they run on 128-bit registers.
void FftCoreAvx(double* data, uint32_t n, const double* stage_twiddles) {
  if (n < 32) {
    FftCoreSse2(data, n, stage_twiddles);
    return;
  }
  auto radix4 = [](double* d, uint32_t count, uint32_t m, const double* tw) {
    if (m == 1)
      Radix4FirstSse2(d, count);
    else
      Radix4Stage<VecAvx>(d, count, m, tw);
  };
  RunCorePlan(data, n, stage_twiddles, Radix2Sse2, radix4);
}

}  // namespace olkdsp
