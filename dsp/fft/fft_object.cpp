/*
 * Implements an FFT analysis object that turns windowed real or complex input (int16, int32, float
 * or double) into complex, power, dB or int16 dB spectra. SetSize allocates one aligned block
 * holding N complex work values and three half-length window tables, each pre-scaled for an input
 * type; only the first half of the symmetric window is stored and mirrored at use. On the first
 * transform of each path, the bit-reversal and twiddle tables are acquired by size, and they are
 * released on resize or destruction. A transform loads windowed input bit-reversed into the work
 * area, runs the kernel table's core (then, for real input, the split step), and writes the result
 * through the kernel output functions; mirror mode reverses or conjugates the spectrum.
 */
#include "fft/fft_object.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "fft/fft_cache.h"
#include "fft/fft_kernels.h"
#include "frame/last_error.h"
#include "util/aligned_buffer.h"

namespace olkdsp {

namespace {

// Per-precision access to the kernel table and the cached twiddle kinds.
template <class Real>
struct Precision;

// Binds double precision to the double kernel table and the double twiddle acquire/release
// functions.
template <>
struct Precision<double> {
  static const FftKernelTable<double>& Kernels() { return g_fft_double_kernels; }
  static const double* AcquireReal(uint32_t n) { return AcquireRealTwiddlesDouble(n); }
  static void ReleaseReal(uint32_t n) { ReleaseRealTwiddlesDouble(n); }
  static const double* AcquireStage(uint32_t n) { return AcquireStageTwiddlesDouble(n); }
  static void ReleaseStage(uint32_t n) { ReleaseStageTwiddlesDouble(n); }
};

// Binds single precision to the float kernel table and the float twiddle acquire/release
// functions.
template <>
struct Precision<float> {
  static const FftKernelTable<float>& Kernels() { return g_fft_float_kernels; }
  static const float* AcquireReal(uint32_t n) { return AcquireRealTwiddlesFloat(n); }
  static void ReleaseReal(uint32_t n) { ReleaseRealTwiddlesFloat(n); }
  static const float* AcquireStage(uint32_t n) { return AcquireStageTwiddlesFloat(n); }
  static void ReleaseStage(uint32_t n) { ReleaseStageTwiddlesFloat(n); }
};

// n & (n - 1) clears the lowest set bit, so it is zero only for powers of two (16 & 15 = 0, but 24
// & 23 = 16); the n test rejects 0.
bool IsPowerOfTwo(uint32_t n) { return n && !(n & (n - 1)); }

// Split step of the real transform: from the N/2-point transform Z of the packed samples to
// bin 0 = X[0] and bins 1..N/2-1 = 2 X[k], in place (k and N/2 - k are done together).
template <class Real>
void SplitRealSpectrum(Real* z, uint32_t half, const Real* t) {
  // Z[0] holds the sum of the even samples plus i times the sum of the odd ones, so their sum is
  // X[0]; the imaginary part of bin 0 is set to zero.
  const Real re0 = z[0], im0 = z[1];
  z[0] = re0 + im0;
  z[1] = 0;
  // Each pass handles bins k and half - k. At k = half / 2 both are the same bin, and writing bin
  // k last keeps the value from the k formula.
  for (uint32_t k = 1; k <= half / 2; ++k) {
    const uint32_t j = half - k;
    const Real akr = z[2 * k], aki = z[2 * k + 1], ajr = z[2 * j], aji = z[2 * j + 1];
    // bin k = (Zk + conj Zj) + conj(Tk) (Zk - conj Zj)
    const Real skr = akr + ajr, ski = aki - aji, dkr = akr - ajr, dki = aki + aji;
    // The twiddle is conjugated by negating its stored imaginary part.
    const Real tkr = t[2 * k], tki = -t[2 * k + 1];
    const Real bkr = skr + tkr * dkr - tki * dki, bki = ski + tkr * dki + tki * dkr;
    // bin j = (Zj + conj Zk) + conj(Tj) (Zj - conj Zk)
    const Real sjr = skr, sji = -ski, djr = -dkr, dji = dki;
    const Real tjr = t[2 * j], tji = -t[2 * j + 1];
    z[2 * j] = sjr + tjr * djr - tji * dji;
    z[2 * j + 1] = sji + tjr * dji + tji * djr;
    // All four inputs were read at the top of the pass, so the order of the stores matters only
    // when j equals k.
    z[2 * k] = bkr;
    z[2 * k + 1] = bki;
  }
}

// Writes point i (produced by load(i, destination)) to its bit-reversed place. Large sizes go
// through 16 x 16 blocks (index bits: top 4, middle, low 4): sixteen runs of 16 input points are
// loaded into a small buffer, transposed there, and written as sixteen runs of 16 output points,
// so that every memory access is part of a burst of whole cache lines.
template <class Real, class Load>
void PermuteBitReversed(Real* work, uint32_t points, const uint32_t* rev, Load load) {
  constexpr uint32_t kBits = 4, kSide = 1u << kBits;
  static const uint32_t r4[kSide] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  uint32_t bits = 0;
  while ((1u << bits) < points) ++bits;
  // Below 256 points there is no middle field to block over, so each point is scattered directly.
  // rev gives Real offsets, twice the point index.
  if (bits < 2 * kBits) {
    for (uint32_t i = 0; i < points; ++i) load(i, work + rev[i]);
    return;
  }
  // Sixteen rows of sixteen interleaved complex values, which is 2 KiB for double.
  alignas(64) Real block[kSide][2 * kSide];
  const uint32_t shift = bits - kBits;
  // There are points >> 8 middle-bit patterns; for 256 points there is only m = 0.
  for (uint32_t m = 0; m < points >> (2 * kBits); ++m) {
    // The reversed index of m << 4 has zero top and low fields, so halving it yields the reversed
    // middle field already at its output position.
    const uint32_t middle = rev[m << kBits] / 2;  // the middle bits reversed in place
    for (uint32_t a = 0; a < kSide; ++a) {
      // The input index is top field a, middle m, low b. The sixteen b values of one a are
      // adjacent in memory.
      const uint32_t in_base = (a << shift) | (m << kBits);
      // Point (a, b) lands in row b at column r4[a], which transposes the block while reversing
      // the a field.
      for (uint32_t b = 0; b < kSide; ++b) load(in_base | b, &block[b][2 * r4[a]]);
    }
    // Row b holds the sixteen outputs whose top field comes from b and whose low field comes from
    // a, so each row is one contiguous run in work.
    for (uint32_t b = 0; b < kSide; ++b)
      memcpy(work + 2 * size_t((r4[b] << shift) | middle), block[b], sizeof block[b]);
  }
}

}  // namespace

template <class Real, uint32_t kClassId>
TOlkDspFft<Real, kClassId>::TOlkDspFft() : TOlkDspCountedObject(kClassId) {
  // If the default size of 128 cannot be allocated, work_block_ stays null, Usable() is false and
  // every transform returns 0.
  SetSize(128);
}

template <class Real, uint32_t kClassId>
TOlkDspFft<Real, kClassId>::~TOlkDspFft() {
  // Tables are released against the current n_ before the block holding the windows is freed.
  ReleaseTables();
  AlignedFree(work_block_);
}

template <class Real, uint32_t kClassId>
uint32_t TOlkDspFft<Real, kClassId>::Release() {
  // The count starts at 1 at creation, so the object deletes itself when the last reference is
  // released.
  const uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

// Each table is released with the size it was acquired with: n_, or n_ / 2 for the half-size core.
// This must run before n_ changes, which is why SetSize calls it first.
template <class Real, uint32_t kClassId>
void TOlkDspFft<Real, kClassId>::ReleaseTables() {
  typedef Precision<Real> P;
  if (real_bit_reversal_) ReleaseRealBitReversal(n_);
  if (real_twiddles_) P::ReleaseReal(n_);
  if (half_stage_twiddles_) P::ReleaseStage(n_ / 2);
  if (complex_bit_reversal_) ReleaseComplexBitReversal(n_);
  if (stage_twiddles_) P::ReleaseStage(n_);
  real_bit_reversal_ = complex_bit_reversal_ = nullptr;
  real_twiddles_ = half_stage_twiddles_ = stage_twiddles_ = nullptr;
}

template <class Real, uint32_t kClassId>
OlkBool TOlkDspFft<Real, kClassId>::SetSize(uint32_t n) {
  // The same size with a live block is a no-op. After a failed allocation the block is null, so
  // even the same size is rebuilt.
  if (n == n_ && work_block_) {
    SetThreadLastError(kErrorSuccess);
    return 1;
  }
  // Accepted sizes are powers of two from 16 to 2^27.
  if (n < 16 || !IsPowerOfTwo(n) || n > kMaxFftSize) {
    SetThreadLastError(kErrorInvalidParameter);
    return 0;
  }
  // The window's array first: without it the object keeps its size and window, instead of
  // taking the new size with windows it cannot fill (every spectrum would read the floor).
  double* window = TakeWindowArray(n);
  if (!window) {
    SetThreadLastError(kErrorNotEnoughMemory);
    return 0;
  }
  // From here on the old block and tables are gone.
  ReleaseTables();
  AlignedFree(work_block_);
  work_block_ = nullptr;
  work_ = window_float_ = window_short_ = window_int_ = nullptr;
  n_ = n;
  half_ = n / 2;
  // Work area (N complex values), then the float/double, int16 and int32 window tables.
  work_block_ = AlignedAlloc((size_t(2) * n + size_t(3) * half_) * sizeof(Real));
  if (!work_block_) {
    // The old state was already released, so after this failure the object has size 0 and no block
    // until a later SetSize succeeds.
    AlignedFree(window);
    n_ = half_ = 0;
    SetThreadLastError(kErrorNotEnoughMemory);
    return 0;
  }
  work_ = static_cast<Real*>(work_block_);
  window_float_ = work_ + size_t(2) * n;
  window_short_ = window_float_ + half_;
  window_int_ = window_short_ + half_;
  // RebuildWindow takes ownership of window and frees it.
  RebuildWindow(window);
  SetThreadLastError(kErrorSuccess);
  return 1;
}

template <class Real, uint32_t kClassId>
double* TOlkDspFft<Real, kClassId>::TakeWindowArray(uint32_t n) {
  return static_cast<double*>(AlignedAlloc(sizeof(double) * n));
}

template <class Real, uint32_t kClassId>
void TOlkDspFft<Real, kClassId>::RebuildWindow(double* w) {
  // For the rectangular type, each of the N/2 stored values is 1/N, so the mirrored full window
  // sums to 1 (for N = 16, each value is 0.0625).
  if (window_type_ == kWindowRectangular) {
    for (uint32_t i = 0; i < half_; ++i) w[i] = 1.0 / n_;
  } else {
    GenerateWindow(window_type_, w, window_, n_, kWindowFirstHalf);
    double sum = 0;
    for (uint32_t i = 0; i < half_; ++i) sum += w[i];
    // The first half is scaled to sum to 0.5, so the symmetric full window sums to 1 and a
    // constant input of 1 gives bin 0 a value of 1.
    const double scale = 0.5 / sum;
    for (uint32_t i = 0; i < half_; ++i) w[i] *= scale;
  }
  for (uint32_t i = 0; i < half_; ++i) {
    window_float_[i] = Real(w[i]);
    // The int16 table absorbs 2^-15 and the int32 table 2^-31, so full-scale integer input is
    // windowed as if it were ±1.0.
    window_short_[i] = Real(w[i] * (1.0 / 32768.0));
    window_int_[i] = Real(w[i] * (1.0 / 2147483648.0));
  }
  // The generator array is always freed here, on both the rectangular and generated paths.
  AlignedFree(w);
}

template <class Real, uint32_t kClassId>
bool TOlkDspFft<Real, kClassId>::RebuildWindow() {
  if (!work_block_) return true;  // nothing to rebuild: the next size change builds it
  double* w = TakeWindowArray(n_);
  // On allocation failure the tables are left untouched, so the spectra keep the old window.
  if (!w) return false;
  RebuildWindow(w);
  return true;
}

// The window setters store the new value only when the tables follow it: a failed rebuild
// leaves the setting, the tables and the spectra as they were.
template <class Real, uint32_t kClassId>
OlkBool TOlkDspFft<Real, kClassId>::SetWindowType(uint32_t type) {
  if (type >= kWindowTypeCount) {
    SetThreadLastError(kErrorInvalidParameter);
    return 0;
  }
  const uint32_t old = window_type_;
  // The new type is stored first because RebuildWindow reads window_type_; it is restored if the
  // rebuild fails.
  window_type_ = type;
  if (!RebuildWindow()) {
    window_type_ = old;
    SetThreadLastError(kErrorNotEnoughMemory);
    return 0;
  }
  SetThreadLastError(kErrorSuccess);
  return 1;
}

template <class Real, uint32_t kClassId>
OlkBool TOlkDspFft<Real, kClassId>::SetWindowAlpha(double alpha) {
  // Rejects NaN and infinities. An unchanged alpha skips the rebuild, and only the Blackman type
  // needs one.
  if (!isfinite(alpha)) {
    SetThreadLastError(kErrorInvalidParameter);
    return 0;
  }
  if (alpha != window_.alpha) {
    const double old = window_.alpha;
    window_.alpha = alpha;
    if (window_type_ == kWindowBlackman && !RebuildWindow()) {
      window_.alpha = old;
      SetThreadLastError(kErrorNotEnoughMemory);
      return 0;
    }
  }
  SetThreadLastError(kErrorSuccess);
  return 1;
}

template <class Real, uint32_t kClassId>
OlkBool TOlkDspFft<Real, kClassId>::SetWindowSigma(double sigma) {
  // Accepts 0 < |sigma| ≤ 0.5; sigma != sigma catches NaN. A negative sigma is allowed because the
  // Gaussian squares it away.
  if (sigma == 0 || fabs(sigma) > 0.5 || sigma != sigma) {
    SetThreadLastError(kErrorInvalidParameter);
    return 0;
  }
  if (sigma != window_.sigma) {
    const double old = window_.sigma;
    window_.sigma = sigma;
    if (window_type_ == kWindowGaussian && !RebuildWindow()) {
      window_.sigma = old;
      SetThreadLastError(kErrorNotEnoughMemory);
      return 0;
    }
  }
  SetThreadLastError(kErrorSuccess);
  return 1;
}

template <class Real, uint32_t kClassId>
OlkBool TOlkDspFft<Real, kClassId>::SetDbFloor(int32_t db) {
  // Clamps the floor to -320..-1, so 0 or any positive value becomes -1. Both an integer and a
  // float copy are kept for the two dB kernels.
  if (db < -320) db = -320;
  if (db >= 0) db = -1;
  db_floor_ = db;
  db_floor_f_ = float(db);
  SetThreadLastError(kErrorSuccess);
  return 1;
}

template <class Real, uint32_t kClassId>
void TOlkDspFft<Real, kClassId>::PowerToDb(float* out, const float* in, OlkBool half) {
  // When half is set, only N/2 values are converted; otherwise N.
  const uint32_t count = half ? half_ : n_;
  for (uint32_t i = 0; i < count; ++i) {
    const float db = float(10.0 * log10(double(in[i])));
    // Zero power gives -inf and negative power gives NaN. Both fail the comparison and take the
    // floor.
    out[i] = db > db_floor_f_ ? db : db_floor_f_;
  }
}

template <class Real, uint32_t kClassId>
void TOlkDspFft<Real, kClassId>::PowerToDbShort(int16_t* out, const float* in, OlkBool half) {
  const uint32_t count = half ? half_ : n_;
  for (uint32_t i = 0; i < count; ++i) {
    double db = 10.0 * log10(double(in[i]));
    // The negated test sends NaN to the floor as well; the cap keeps the value within int16, and
    // the conversion truncates toward zero.
    if (!(db > db_floor_f_)) db = db_floor_f_;
    if (db > 32767.0) db = 32767.0;
    out[i] = int16_t(db);
  }
}

template <class Real, uint32_t kClassId>
template <class In>
const Real* TOlkDspFft<Real, kClassId>::WindowFor() const {
  // Float and double input share the unscaled table; integer input uses its pre-scaled table.
  if (std::is_same<In, int16_t>::value) return window_short_;
  if (std::is_same<In, int32_t>::value) return window_int_;
  return window_float_;
}

template <class Real, uint32_t kClassId>
bool TOlkDspFft<Real, kClassId>::HoldRealTables() {
  typedef Precision<Real> P;
  // real_bit_reversal_ marks that all three real-path tables are held. The stage twiddles are
  // sized for the N/2-point core.
  if (real_bit_reversal_) return true;
  real_bit_reversal_ = AcquireRealBitReversal(n_);
  real_twiddles_ = P::AcquireReal(n_);
  half_stage_twiddles_ = P::AcquireStage(half_);
  // Acquisition is all or nothing: any partial acquisition is released so that the next transform
  // retries from scratch.
  if (real_bit_reversal_ && real_twiddles_ && half_stage_twiddles_) return true;
  if (real_bit_reversal_) ReleaseRealBitReversal(n_);
  if (real_twiddles_) P::ReleaseReal(n_);
  if (half_stage_twiddles_) P::ReleaseStage(half_);
  real_bit_reversal_ = nullptr;
  real_twiddles_ = half_stage_twiddles_ = nullptr;
  return false;
}

template <class Real, uint32_t kClassId>
bool TOlkDspFft<Real, kClassId>::HoldComplexTables() {
  typedef Precision<Real> P;
  // complex_bit_reversal_ marks that both N-point tables are held; a failure releases any partial
  // acquisition, as on the real path.
  if (complex_bit_reversal_) return true;
  complex_bit_reversal_ = AcquireComplexBitReversal(n_);
  stage_twiddles_ = P::AcquireStage(n_);
  if (complex_bit_reversal_ && stage_twiddles_) return true;
  if (complex_bit_reversal_) ReleaseComplexBitReversal(n_);
  if (stage_twiddles_) P::ReleaseStage(n_);
  complex_bit_reversal_ = nullptr;
  stage_twiddles_ = nullptr;
  return false;
}

template <class Real, uint32_t kClassId>
void TOlkDspFft<Real, kClassId>::WriteOutput(Output kind, void* out, const Real* bins,
                                             uint32_t count, bool conj) {
  const FftKernelTable<Real>& k = Precision<Real>::Kernels();
  switch (kind) {
    case kComplex: k.complex_out(static_cast<float*>(out), bins, count, conj); break;
    case kPower: k.power(static_cast<float*>(out), bins, count); break;
    case kDb: k.db(static_cast<float*>(out), bins, count, db_floor_f_); break;
    // The int16 dB kernel takes the integer floor; the float kernels take the float copy.
    case kDbShort: k.db_short(static_cast<int16_t*>(out), bins, count, db_floor_); break;
  }
}

template <class T>
static void ReverseInPlace(T* v, uint32_t count) {
  // Requires count ≥ 1; the callers pass half, which is at least 8.
  for (uint32_t i = 0, j = count - 1; i < j; ++i, --j) {
    T t = v[i];
    v[i] = v[j];
    v[j] = t;
  }
}

template <class Real, uint32_t kClassId>
template <class In>
OlkBool TOlkDspFft<Real, kClassId>::TransformReal(Output kind, void* out, const In* in) {
  // Fails when no size has been set successfully or the tables cannot be acquired.
  if (!work_block_ || !HoldRealTables()) return 0;
  const Real* w = WindowFor<In>();
  const uint32_t* rev = real_bit_reversal_;
  const uint32_t n = n_, half = half_;
  // Samples 2k and 2k+1 become complex value k, placed bit-reversed; the applied window is
  // w[i] below N/2 and w[N-1-i] above.
  PermuteBitReversed(work_, half, rev, [&](uint32_t k, Real* z) {
    // Complex value k packs samples 2k and 2k + 1 as its real and imaginary parts.
    const uint32_t i = 2 * k;
    // Above N/2 the window is mirrored; for N = 16, sample 10 uses w[5].
    const Real w0 = i < half ? w[i] : w[n - 1 - i];
    // For the odd sample, n - 1 - (i + 1) = n - 2 - i.
    const Real w1 = i + 1 < half ? w[i + 1] : w[n - 2 - i];
    z[0] = Real(in[i]) * w0;
    z[1] = Real(in[i + 1]) * w1;
  });
  // The N real samples become one N/2-point complex transform, which the split step then
  // separates.
  Precision<Real>::Kernels().core(work_, half, half_stage_twiddles_);
  SplitRealSpectrum(work_, half, real_twiddles_);
  // Only bins 0..N/2-1 are written; the upper half of a real spectrum is its mirror.
  WriteOutput(kind, out, work_, half, false);
  if (mirror_) {
    switch (kind) {
      // Complex output is reversed in 8-byte units, so each float (re, im) pair stays together.
      case kComplex: ReverseInPlace(static_cast<uint64_t*>(out), half); break;
      case kDbShort: ReverseInPlace(static_cast<int16_t*>(out), half); break;
      default: ReverseInPlace(static_cast<float*>(out), half); break;
    }
  }
  return 1;
}

template <class Real, uint32_t kClassId>
template <class In>
OlkBool TOlkDspFft<Real, kClassId>::TransformComplex(Output kind, void* out, const In* in) {
  if (!work_block_ || !HoldComplexTables()) return 0;
  const Real* w = WindowFor<In>();
  const uint32_t* rev = complex_bit_reversal_;
  const uint32_t n = n_, half = half_;
  // The mirrored spectrum X'[k] (kernel e^(+...)) is conj of the transform of conj(x).
  const Real sign = mirror_ ? Real(-1) : Real(1);
  PermuteBitReversed(work_, n, rev, [&](uint32_t i, Real* z) {
    // Each complex point takes one window value, mirrored above N/2 as on the real path.
    const Real wi = i < half ? w[i] : w[n - 1 - i];
    z[0] = Real(in[2 * i]) * wi;
    z[1] = sign * (Real(in[2 * i + 1]) * wi);
  });
  Precision<Real>::Kernels().core(work_, n, stage_twiddles_);
  // Complex output stays in natural order with N bins.
  if (kind == kComplex) {
    WriteOutput(kind, out, work_, n, mirror_ != 0);
    return 1;
  }
  // Power and dB are centred: negative frequencies first, zero frequency at output N/2.
  if (kind == kDbShort) {
    int16_t* o = static_cast<int16_t*>(out);
    // Bins N/2..N-1 go first. For N = 16, out[0..7] holds bins 8..15 and out[8] holds bin 0.
    WriteOutput(kind, o, work_ + size_t(2) * half, half, false);
    WriteOutput(kind, o + half, work_, half, false);
  } else {
    float* o = static_cast<float*>(out);
    WriteOutput(kind, o, work_ + size_t(2) * half, half, false);
    WriteOutput(kind, o + half, work_, half, false);
  }
  return 1;
}

// Each expansion defines the four public transforms of one input variant, forwarding to the real
// or complex path with the output kind.
#define OLK_FFT_DEFINE(Name, Path, InType)                                                  \
  template <class Real, uint32_t kClassId>                                                  \
  OlkBool TOlkDspFft<Real, kClassId>::Transform##Name##ToComplex(float* out,                \
                                                                 const InType* in) {        \
    return Path(kComplex, out, in);                                                         \
  }                                                                                         \
  template <class Real, uint32_t kClassId>                                                  \
  OlkBool TOlkDspFft<Real, kClassId>::Transform##Name##ToPower(float* out, const InType* in) { \
    return Path(kPower, out, in);                                                           \
  }                                                                                         \
  template <class Real, uint32_t kClassId>                                                  \
  OlkBool TOlkDspFft<Real, kClassId>::Transform##Name##ToDb(float* out, const InType* in) { \
    return Path(kDb, out, in);                                                              \
  }                                                                                         \
  template <class Real, uint32_t kClassId>                                                  \
  OlkBool TOlkDspFft<Real, kClassId>::Transform##Name##ToDbShort(int16_t* out,              \
                                                                 const InType* in) {        \
    return Path(kDbShort, out, in);                                                         \
  }
OLK_FFT_DEFINE(RealShort, TransformReal, int16_t)
OLK_FFT_DEFINE(ComplexShort, TransformComplex, int16_t)
OLK_FFT_DEFINE(RealInt, TransformReal, int32_t)
OLK_FFT_DEFINE(ComplexInt, TransformComplex, int32_t)
OLK_FFT_DEFINE(RealFloat, TransformReal, float)
OLK_FFT_DEFINE(ComplexFloat, TransformComplex, float)
OLK_FFT_DEFINE(RealDouble, TransformReal, double)
OLK_FFT_DEFINE(ComplexDouble, TransformComplex, double)
#undef OLK_FFT_DEFINE

template class TOlkDspFft<double, OLKDSP_CLASS_FFT_DOUBLE>;
// Explicit instantiation makes the member templates defined in this file exist for both precision
// classes.
template class TOlkDspFft<float, OLKDSP_CLASS_FFT_FLOAT>;

}  // namespace olkdsp
