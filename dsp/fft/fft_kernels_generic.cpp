// Portable versions of the FFT kernels and the selection of both classes' tables.
#include <math.h>
#include <string.h>

#include "fft/fft_core_layout.h"
#include "fft/fft_kernels.h"
#include "frame/cpu_features.h"
#include "frame/shared_tables.h"

namespace olkdsp {

// Both tables hold null pointers until SelectFftKernels fills them.
FftKernelTable<double> g_fft_double_kernels;
FftKernelTable<float> g_fft_float_kernels;

namespace {

// One radix-4 stage: each group of 4m complex values holds four sub-transforms of size m and
// becomes one transform of size 4m. Compact stages derive W^2k as W^k squared and W^3k as W^2k *
// W^k instead of reading them from the table.
template <class Real>
void Radix4Generic(Real* d, uint32_t count, uint32_t m, const Real* tw) {
  for (uint32_t g = 0; g < count; g += 4 * m) {
    Real* p0 = d + 2 * size_t(g);
    Real* p1 = p0 + 2 * size_t(m);
    Real* p2 = p1 + 2 * size_t(m);
    Real* p3 = p2 + 2 * size_t(m);
    const bool compact = CompactTwiddles(m);
    const Real* w = tw;
    for (uint32_t k = 0; k < m; ++k, w += compact ? 2 : 6) {
      const Real w1r = w[0], w1i = w[1];
      Real w2r, w2i, w3r, w3i;
      if (compact) {
        w2r = w1r * w1r - w1i * w1i;
        w2i = 2 * w1r * w1i;
        w3r = w2r * w1r - w2i * w1i;
        w3i = w2r * w1i + w2i * w1r;
      } else {
        w2r = w[2];
        w2i = w[3];
        w3r = w[4];
        w3i = w[5];
      }
      const Real ar = p0[2 * k], ai = p0[2 * k + 1];
      // Binary bit reversal leaves the sub-transforms of x[4n+2] before those of x[4n+1].
      const Real br = p1[2 * k] * w2r - p1[2 * k + 1] * w2i;
      const Real bi = p1[2 * k] * w2i + p1[2 * k + 1] * w2r;
      const Real cr = p2[2 * k] * w1r - p2[2 * k + 1] * w1i;
      const Real ci = p2[2 * k] * w1i + p2[2 * k + 1] * w1r;
      const Real dr = p3[2 * k] * w3r - p3[2 * k + 1] * w3i;
      const Real di = p3[2 * k] * w3i + p3[2 * k + 1] * w3r;
      const Real t0r = ar + br, t0i = ai + bi, t1r = ar - br, t1i = ai - bi;
      const Real t2r = cr + dr, t2i = ci + di, t3r = cr - dr, t3i = ci - di;
      // Outputs are in natural order: X[k] = t0 + t2 goes here and X[k+2m] = t0 - t2 goes to the
      // third quarter, since W^2m = -1.
      p0[2 * k] = t0r + t2r;
      p0[2 * k + 1] = t0i + t2i;
      p2[2 * k] = t0r - t2r;
      p2[2 * k + 1] = t0i - t2i;
      // W^m = -i, so X[k+m] = t1 - i*t3 and X[k+3m] = t1 + i*t3.
      p1[2 * k] = t1r + t3i;
      p1[2 * k + 1] = t1i - t3r;
      p3[2 * k] = t1r - t3i;
      p3[2 * k + 1] = t1i + t3r;
    }
  }
}

}  // namespace

template <class Real>
void FftCoreGeneric(Real* data, uint32_t n, const Real* stage_twiddles) {
  RunCorePlan(data, n, stage_twiddles, Radix2Scalar<Real>, Radix4Generic<Real>);
}

template <class Real>
void FftPowerGeneric(float* out, const Real* bins, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // The squares and their sum are formed in long double and rounded to float once.
    const long double re = bins[2 * i], im = bins[2 * i + 1];
    out[i] = float(re * re + im * im);
  }
}

template <class Real>
void FftComplexOutGeneric(float* out, const Real* bins, uint32_t count, bool conj) {
  const Real sign = conj ? Real(-1) : Real(1);
  for (uint32_t i = 0; i < count; ++i) {
    out[2 * i] = float(bins[2 * i]);
    out[2 * i + 1] = float(sign * bins[2 * i + 1]);
  }
}

// Splits the float into its exponent field minus 127 and its top 9 mantissa bits, used as the
// table index, and returns DbPerOctave * (exponent + table entry). For power 1.0 that is
// DbPerOctave * (0 + table[0]); for 4.0 the exponent is 2. The sign bit and the lower 14 mantissa
// bits are not used.
float PowerToDbByTable(float power) {
  uint32_t bits;
  memcpy(&bits, &power, 4);
  const int32_t exponent = int32_t((bits >> 23) & 0xFF) - 127;
  const uint32_t mantissa = (bits >> 14) & 0x1FF;
  return DbPerOctave * (float(exponent) + Log2FractionTable[mantissa]);
}

namespace {
// NaN and positive values become 0, then anything below floor becomes floor.
inline float ClampDb(float db, float floor) {
  if (!(db <= 0.0f)) db = 0.0f;
  return db < floor ? floor : db;
}
}  // namespace

template <class Real>
void FftDbGeneric(float* out, const Real* bins, uint32_t count, float floor) {
  for (uint32_t i = 0; i < count; ++i) {
    const Real re = bins[2 * i], im = bins[2 * i + 1];
    const float p = float(re * re + im * im);
    // Zero power, and NaN, which fails p > 0, give floor without a table lookup.
    out[i] = p > 0.0f ? ClampDb(PowerToDbByTable(p), floor) : floor;
  }
}

template <class Real>
void FftDbShortGeneric(int16_t* out, const Real* bins, uint32_t count, int32_t floor) {
  const float floor_f = float(floor);
  for (uint32_t i = 0; i < count; ++i) {
    const Real re = bins[2 * i], im = bins[2 * i + 1];
    const float p = float(re * re + im * im);
    const float db = p > 0.0f ? ClampDb(PowerToDbByTable(p), floor_f) : floor_f;
    // nearbyintf rounds in the current rounding mode, which is to nearest even by default, so
    // -40.5 gives -40. The integer clamp keeps v in [floor, 0] even where float(floor) is not
    // exact.
    int32_t v = int32_t(nearbyintf(db));
    if (v > 0) v = 0;
    if (v < floor) v = floor;
    out[i] = int16_t(v);
  }
}

// Both precisions are instantiated here because the templates are only declared in the header and
// are used from other files, such as the SSE float core.
template void FftCoreGeneric<double>(double*, uint32_t, const double*);
template void FftCoreGeneric<float>(float*, uint32_t, const float*);
template void FftPowerGeneric<double>(float*, const double*, uint32_t);
template void FftPowerGeneric<float>(float*, const float*, uint32_t);
template void FftComplexOutGeneric<double>(float*, const double*, uint32_t, bool);
template void FftComplexOutGeneric<float>(float*, const float*, uint32_t, bool);
template void FftDbGeneric<double>(float*, const double*, uint32_t, float);
template void FftDbGeneric<float>(float*, const float*, uint32_t, float);
template void FftDbShortGeneric<double>(int16_t*, const double*, uint32_t, int32_t);
template void FftDbShortGeneric<float>(int16_t*, const float*, uint32_t, int32_t);

// Later tests override earlier ones, so AVX wins over SSE2, which wins over the generic core;
// passing fewer flags selects a slower variant.
void SelectFftKernels(uint32_t cpu_flags) {
  FftKernelTable<double>& d = g_fft_double_kernels;
  d.core = FftCoreGeneric<double>;
  d.core_name = "generic";
  if (cpu_flags & kCpuSse2) {
    d.core = FftCoreSse2;
    d.core_name = "sse2";
  }
  if (cpu_flags & kCpuAvxUsable) {
    d.core = FftCoreAvx;
    d.core_name = "avx";
  }
  // The SSE3 power kernel exists only for double; complex_out, db and db_short stay generic in
  // both tables.
  d.power = (cpu_flags & kCpuSse3) ? FftPowerSse3 : FftPowerGeneric<double>;
  d.power_name = (cpu_flags & kCpuSse3) ? "sse3" : "generic";
  d.complex_out = FftComplexOutGeneric<double>;
  d.db = FftDbGeneric<double>;
  d.db_short = FftDbShortGeneric<double>;

  FftKernelTable<float>& f = g_fft_float_kernels;
  f.core = (cpu_flags & kCpuSse) ? FftCoreSseFloat : FftCoreGeneric<float>;
  f.core_name = (cpu_flags & kCpuSse) ? "sse" : "generic";
  f.power = FftPowerGeneric<float>;
  f.power_name = "generic";
  f.complex_out = FftComplexOutGeneric<float>;
  f.db = FftDbGeneric<float>;
  f.db_short = FftDbShortGeneric<float>;
}

}  // namespace olkdsp
