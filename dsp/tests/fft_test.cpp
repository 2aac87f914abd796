// FFT objects (classes 1 and 2) against numpy's FFT, the table cache, and the object rules.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "fft/fft_cache.h"
#include "fft/fft_kernels.h"
#include "fft/fft_object.h"
#include "frame/cpu_features.h"
#include "frame/last_error.h"
#include "frame/library.h"
#include "allocation_failure.h"
#include "test_support.h"

using namespace olkdsp;
using olkdsp_test::Complex;
using olkdsp_test::FailingAllocations;
using olkdsp_test::FailingBlocksOf;
using olkdsp_test::ReadReference;

namespace {

// Expects CreateObject to return 0 and hands back the created object as the FFT interface.
IOlkDspFft* NewFft(uint32_t class_id) {
  void* object = nullptr;
  EXPECT_EQ(0u, CreateObject(class_id, &object));
  return static_cast<IOlkDspFft*>(object);
}

// Releases the object when the guard leaves scope, so an ASSERT that ends a test early still gives
// the object and its cached tables back.
struct FftGuard {
  explicit FftGuard(uint32_t class_id) : fft(NewFft(class_id)) {}
  ~FftGuard() { fft->Release(); }
  IOlkDspFft* operator->() { return fft; }
  IOlkDspFft* fft;
};

enum Output { kComplex, kPower, kDb, kDbShort };

// Checks one transform's output against the expected bins (already in output order).
// `error` bounds the error of each complex bin relative to the largest bin.
void CheckOutput(Output kind, const std::vector<Complex>& bins, const void* out, double error,
                 float floor, const std::string& what) {
  // The tolerance is relative to the largest bin, so weak bins are judged against the peak and not
  // against their own size.
  double scale = 0;
  for (const Complex& b : bins) scale = std::max(scale, std::abs(b));
  const double e = error * scale;
  const size_t n = bins.size();
  for (size_t i = 0; i < n; ++i) {
    const Complex b = bins[i];
    const double p = std::norm(b), a = std::abs(b);
    if (kind == kComplex) {
      const float* o = static_cast<const float*>(out);
      ASSERT_LE(std::abs(Complex(o[2 * i], o[2 * i + 1]) - b), e) << what << " bin " << i;
    } else if (kind == kPower) {
      const float* o = static_cast<const float*>(out);
      // If the complex bin is off by at most e, the power of a bin of size a can be off by (a+e)^2
      // - a^2 = 2ae + e^2. Float rounding of the result adds about 1.2e-7 relative.
      ASSERT_NEAR(p, o[i], 2 * a * e + e * e + 1.2e-7 * p) << what << " bin " << i;
    } else {
      // Bins whose power the transform cannot give to better than 0.05 dB are not judged.
      const double spread = 4.35 * (2 * e / std::max(a, 1e-300) + 1.2e-7);
      if (spread > 0.05) continue;
      // The expected dB is clipped to at most 0 dB and at least the floor.
      const double exact = std::max(std::min(10 * log10(p), 0.0), double(floor));
      const double got = kind == kDb ? static_cast<const float*>(out)[i]
                                     : static_cast<const int16_t*>(out)[i];
      if (kind == kDb) {
        // The lower margin of 0.0086 dB covers the table conversion's bound of 0.0085 checked in
        // DbTableStaysWithinItsBound.
        ASSERT_LE(got, exact + spread + 1e-4) << what << " bin " << i;
        ASSERT_GE(got, exact - 0.0086 - spread) << what << " bin " << i;
      } else {
        // Integer dB output gets an extra half dB of slack on top of the float bounds.
        ASSERT_LE(fabs(got - exact), 0.5 + 0.0086 + spread) << what << " bin " << i;
      }
    }
  }
}

// Expected output order: real path N/2 bins (bin 0 = X[0], then 2 X[k]); complex path all N,
// centred for power and dB.
std::vector<Complex> ExpectedBins(const std::vector<Complex>& x, bool real, Output kind) {
  // The real path is one-sided: bin 0 is kept as it is and the others are doubled. For the centred
  // complex order with n=16, output 0 is x[8] and output 8 is x[0].
  const size_t n = x.size();
  std::vector<Complex> bins;
  if (real) {
    bins.push_back(x[0]);
    for (size_t k = 1; k < n / 2; ++k) bins.push_back(2.0 * x[k]);
  } else if (kind == kComplex) {
    bins = x;
  } else {
    for (size_t j = 0; j < n; ++j) bins.push_back(x[(j + n / 2) % n]);
  }
  return bins;
}

struct Block {
  std::vector<int16_t> r16, c16;
  std::vector<int32_t> r32, c32;
  std::vector<float> rf, cf;
  std::vector<double> rd, cd;
  std::vector<Complex> Xr16, Xc16, Xrd, Xcd;
};

Block LoadBlock(uint32_t n) {
  const std::string p = "fft_" + std::to_string(n) + "_";
  Block b;
  b.r16 = ReadReference<int16_t>(p + "r16.i16");
  b.c16 = ReadReference<int16_t>(p + "c16.i16");
  b.rd = ReadReference<double>(p + "rd.f64");
  b.cd = ReadReference<double>(p + "cd.f64");
  b.Xr16 = ReadReference<Complex>(p + "Xr16.c128");
  b.Xc16 = ReadReference<Complex>(p + "Xc16.c128");
  b.Xrd = ReadReference<Complex>(p + "Xrd.c128");
  b.Xcd = ReadReference<Complex>(p + "Xcd.c128");
  // The same blocks as int32 (shifted left by 16) and as float (divided by 32768).
  for (int16_t v : b.r16) {
    // Shifting through uint32_t keeps negative values defined. For example, -1 becomes 0xFFFF0000,
    // which is -65536.
    b.r32.push_back(int32_t(uint32_t(int32_t(v)) << 16));
    // All three integer and float forms share the int16 reference spectra, so the transforms must
    // bring int32 (÷65536) and float (×32768) to the same scale.
    b.rf.push_back(v / 32768.0f);
  }
  for (int16_t v : b.c16) {
    b.c32.push_back(int32_t(uint32_t(int32_t(v)) << 16));
    b.cf.push_back(v / 32768.0f);
  }
  return b;
}

// Runs the four outputs of one input format and checks them.
template <class In, class F0, class F1, class F2, class F3>
void CheckFormat(IOlkDspFft* fft, const In* in, const std::vector<Complex>& x, bool real,
                 double error, const std::string& what, F0 to_complex, F1 to_power, F2 to_db,
                 F3 to_db_short) {
  // The float buffer holds re/im pairs for the complex output and is reused for power and dB,
  // which need only one float per bin.
  const size_t n = x.size(), outputs = real ? n / 2 : n;
  std::vector<float> out(2 * outputs);
  std::vector<int16_t> out16(outputs);
  // Calls through member-function pointers so that one routine can drive all four outputs of each
  // input format.
  ASSERT_TRUE((fft->*to_complex)(out.data(), in));
  CheckOutput(kComplex, ExpectedBins(x, real, kComplex), out.data(), error, -140, what + " complex");
  ASSERT_TRUE((fft->*to_power)(out.data(), in));
  CheckOutput(kPower, ExpectedBins(x, real, kPower), out.data(), error, -140, what + " power");
  ASSERT_TRUE((fft->*to_db)(out.data(), in));
  CheckOutput(kDb, ExpectedBins(x, real, kDb), out.data(), error, -140, what + " dB");
  ASSERT_TRUE((fft->*to_db_short)(out16.data(), in));
  CheckOutput(kDbShort, ExpectedBins(x, real, kDbShort), out16.data(), error, -140,
              what + " dB int16");
}

void CheckAllTransforms(uint32_t class_id, uint32_t n, double error, const std::string& variant) {
  const Block b = LoadBlock(n);
  ASSERT_EQ(n, b.Xr16.size());
  FftGuard fft(class_id);
  ASSERT_TRUE(fft->SetSize(n));
  const std::string what = "class " + std::to_string(class_id) + " " + variant + " N=" +
                           std::to_string(n);
  IOlkDspFft* f = fft.fft;
  // The int16, int32 and float real inputs are checked against the same Xr16 spectrum. The double
  // inputs have their own spectra.
  CheckFormat(f, b.r16.data(), b.Xr16, true, error, what + " real int16",
              &IOlkDspFft::TransformRealShortToComplex, &IOlkDspFft::TransformRealShortToPower,
              &IOlkDspFft::TransformRealShortToDb, &IOlkDspFft::TransformRealShortToDbShort);
  CheckFormat(f, b.r32.data(), b.Xr16, true, error, what + " real int32",
              &IOlkDspFft::TransformRealIntToComplex, &IOlkDspFft::TransformRealIntToPower,
              &IOlkDspFft::TransformRealIntToDb, &IOlkDspFft::TransformRealIntToDbShort);
  CheckFormat(f, b.rf.data(), b.Xr16, true, error, what + " real float",
              &IOlkDspFft::TransformRealFloatToComplex, &IOlkDspFft::TransformRealFloatToPower,
              &IOlkDspFft::TransformRealFloatToDb, &IOlkDspFft::TransformRealFloatToDbShort);
  CheckFormat(f, b.rd.data(), b.Xrd, true, error, what + " real double",
              &IOlkDspFft::TransformRealDoubleToComplex, &IOlkDspFft::TransformRealDoubleToPower,
              &IOlkDspFft::TransformRealDoubleToDb, &IOlkDspFft::TransformRealDoubleToDbShort);
  CheckFormat(f, b.c16.data(), b.Xc16, false, error, what + " complex int16",
              &IOlkDspFft::TransformComplexShortToComplex,
              &IOlkDspFft::TransformComplexShortToPower, &IOlkDspFft::TransformComplexShortToDb,
              &IOlkDspFft::TransformComplexShortToDbShort);
  CheckFormat(f, b.c32.data(), b.Xc16, false, error, what + " complex int32",
              &IOlkDspFft::TransformComplexIntToComplex, &IOlkDspFft::TransformComplexIntToPower,
              &IOlkDspFft::TransformComplexIntToDb, &IOlkDspFft::TransformComplexIntToDbShort);
  CheckFormat(f, b.cf.data(), b.Xc16, false, error, what + " complex float",
              &IOlkDspFft::TransformComplexFloatToComplex,
              &IOlkDspFft::TransformComplexFloatToPower, &IOlkDspFft::TransformComplexFloatToDb,
              &IOlkDspFft::TransformComplexFloatToDbShort);
  CheckFormat(f, b.cd.data(), b.Xcd, false, error, what + " complex double",
              &IOlkDspFft::TransformComplexDoubleToComplex,
              &IOlkDspFft::TransformComplexDoubleToPower, &IOlkDspFft::TransformComplexDoubleToDb,
              &IOlkDspFft::TransformComplexDoubleToDbShort);
}

// Flag words that force each kernel version this processor can run.
std::vector<std::pair<std::string, uint32_t>> FftVariants() {
  // Flag 0 forces the generic kernels. AVX is added only when this CPU reports it usable.
  std::vector<std::pair<std::string, uint32_t>> v = {{"generic", 0},
                                                     {"sse+sse2+sse3", kCpuSse | kCpuSse2 | kCpuSse3}};
  if (DecodeCpuFeatures(ReadCpuId()) & kCpuAvxUsable)
    v.push_back({"avx", kCpuSse | kCpuSse2 | kCpuSse3 | kCpuAvxUsable});
  return v;
}

TEST(Fft, EveryTransformMatchesNumpyInEveryVariant) {
  for (const auto& variant : FftVariants()) {
    SelectAllKernels(variant.second);
    // Fourteen sizes, 16 through 131072, doubling each time.
    for (uint32_t n = 16; n <= 131072; n *= 2) {
      // Double class: output rounding to float dominates; float class: single-precision sums.
      CheckAllTransforms(2, n, 2.5e-7, variant.first);
      // The float class's bound grows with the number of stages. For example, N=1024 gives 4e-7 ×
      // 11 = 4.4e-6 relative to the peak.
      CheckAllTransforms(1, n, 4e-7 * (1 + log2(double(n))), variant.first);
      // After a fatal failure the larger sizes of this variant are skipped.
      if (HasFatalFailure()) break;
    }
  }
  SelectAllKernels(CpuFeatures());
}

TEST(Fft, EveryWindowTypeMatchesNumpy) {
  const std::vector<double> in = ReadReference<double>("fft_256_rd.f64");
  for (uint32_t class_id : {1u, 2u}) {
    FftGuard fft(class_id);
    ASSERT_TRUE(fft->SetSize(256));
    // Types 0 through 12, all accepted. Type 13 is refused in DefaultsSettersAndErrors.
    for (uint32_t type = 0; type < 13; ++type) {
      ASSERT_TRUE(fft->SetWindowType(type));
      // 256 floats hold the 128 complex bins of a 256-point real transform.
      std::vector<float> out(256);
      ASSERT_TRUE(fft->TransformRealDoubleToComplex(out.data(), in.data()));
      const std::vector<Complex> x = ReadReference<Complex>("fftwin_" + std::to_string(type) + ".c128");
      CheckOutput(kComplex, ExpectedBins(x, true, kComplex), out.data(), 4e-6, -140,
                  "window " + std::to_string(type));
    }
  }
}

TEST(Fft, MirrorReversesRealOutputAndConjugatesTheComplexKernel) {
  const Block b = LoadBlock(64);
  for (uint32_t class_id : {1u, 2u}) {
    FftGuard fft(class_id);
    ASSERT_TRUE(fft->SetSize(64));
    // The mirror argument 5 is stored and returned as 1.
    EXPECT_EQ(1u, fft->SetMirror(5));
    EXPECT_EQ(1u, fft->GetMirror());
    std::vector<float> out(128);
    ASSERT_TRUE(fft->TransformRealDoubleToPower(out.data(), b.rd.data()));
    std::vector<Complex> bins = ExpectedBins(b.Xrd, true, kPower);
    // For real input the mirror reverses the N/2 output bins.
    std::reverse(bins.begin(), bins.end());
    CheckOutput(kPower, bins, out.data(), 1e-5, -140, "mirrored real power");
    ASSERT_TRUE(fft->TransformRealDoubleToComplex(out.data(), b.rd.data()));
    bins = ExpectedBins(b.Xrd, true, kComplex);
    std::reverse(bins.begin(), bins.end());
    CheckOutput(kComplex, bins, out.data(), 1e-5, -140, "mirrored real complex");
    // X'[k] = X[(N - k) mod N]
    std::vector<Complex> mirrored(64);
    // For complex input, k=0 stays X[0] and k=1 takes X[63]. Centring for dB is applied after this
    // reordering.
    for (size_t k = 0; k < 64; ++k) mirrored[k] = b.Xcd[(64 - k) % 64];
    ASSERT_TRUE(fft->TransformComplexDoubleToComplex(out.data(), b.cd.data()));
    CheckOutput(kComplex, mirrored, out.data(), 1e-5, -140, "mirrored complex");
    ASSERT_TRUE(fft->TransformComplexDoubleToDb(out.data(), b.cd.data()));
    CheckOutput(kDb, ExpectedBins(mirrored, false, kDb), out.data(), 1e-5, -140, "mirrored dB");
    EXPECT_EQ(0u, fft->SetMirror(0));
  }
}

TEST(Fft, KnownSignalsReadAtFullScale) {
  const uint32_t n = 1024, k = 100;
  std::vector<int16_t> zeros(n, 0), sine(n), level(n, 16384);
  // With the one-sided doubling, a cosine of amplitude 32767 reads as 20·log10(32767/32768) ≈
  // -0.0003 dB at bin 100. A constant 16384 reads as 0.5 at bin 0, which is -6.0206 dB.
  for (uint32_t i = 0; i < n; ++i) sine[i] = int16_t(lrint(32767 * cos(2 * olkdsp_test::kPi * k * i / n)));
  for (uint32_t class_id : {1u, 2u}) {
    FftGuard fft(class_id);
    ASSERT_TRUE(fft->SetSize(n));
    fft->SetDbFloor(-160);
    std::vector<float> db(n / 2);
    ASSERT_TRUE(fft->TransformRealShortToDb(db.data(), zeros.data()));
    // All-zero input gives exactly the floor in every bin.
    for (float v : db) ASSERT_EQ(-160.0f, v);
    ASSERT_TRUE(fft->TransformRealShortToDb(db.data(), sine.data()));
    EXPECT_NEAR(20 * log10(32767.0 / 32768.0), db[k], 0.01);
    ASSERT_TRUE(fft->TransformRealShortToDb(db.data(), level.data()));
    EXPECT_NEAR(-6.0206, db[0], 0.01);
    // Output into the input array.
    std::vector<float> samples(n), separate(n / 2);
    for (uint32_t i = 0; i < n; ++i) samples[i] = sine[i] / 32768.0f;
    ASSERT_TRUE(fft->TransformRealFloatToPower(separate.data(), samples.data()));
    // The same array as input and output must give results identical to those written to a
    // separate buffer.
    ASSERT_TRUE(fft->TransformRealFloatToPower(samples.data(), samples.data()));
    for (uint32_t i = 0; i < n / 2; ++i) ASSERT_EQ(separate[i], samples[i]);
  }
}

TEST(Fft, DefaultsSettersAndErrors) {
  for (uint32_t class_id : {1u, 2u}) {
    FftGuard fft(class_id);
    EXPECT_EQ(class_id, fft->GetClassId());
    // Defaults of a new object for both classes.
    EXPECT_EQ(128u, fft->GetSize());
    EXPECT_EQ(4u, fft->GetWindowType());
    EXPECT_EQ(-140, fft->GetDbFloor());
    EXPECT_EQ(0u, fft->GetMirror());
    EXPECT_EQ(0.16, fft->GetWindowAlpha());
    EXPECT_EQ(0.4, fft->GetWindowSigma());

    // Sizes: below 16, not a power of two, or too large for 32-bit table arithmetic.
    for (uint32_t bad : {0u, 8u, 100u, 1u << 28, 1u << 31, 0xFFFFFFFFu}) {
      SetThreadLastError(0);
      EXPECT_FALSE(fft->SetSize(bad)) << bad;
      // 87 is the error for a rejected argument, and the previous size stays.
      EXPECT_EQ(87u, GetThreadLastError()) << bad;
      EXPECT_EQ(128u, fft->GetSize());
    }
    // A successful call clears the thread's last error even when it held another value.
    SetThreadLastError(5);
    EXPECT_TRUE(fft->SetSize(128));
    EXPECT_EQ(0u, GetThreadLastError());
    EXPECT_TRUE(fft->SetSize(1024));
    EXPECT_EQ(1024u, fft->GetSize());

    struct Floor {
      int32_t in, stored;
    } floors[] = {{5, -1}, {-1000, -320}, {0, -1}, {-150, -150}, {-320, -320}};
    for (const Floor& f : floors) {
      EXPECT_TRUE(fft->SetDbFloor(f.in));
      EXPECT_EQ(f.stored, fft->GetDbFloor());
    }
    EXPECT_FALSE(fft->SetWindowSigma(0.0));
    EXPECT_EQ(87u, GetThreadLastError());
    EXPECT_FALSE(fft->SetWindowSigma(0.6));
    EXPECT_TRUE(fft->SetWindowSigma(-0.3));
    EXPECT_EQ(-0.3, fft->GetWindowSigma());
    EXPECT_FALSE(fft->SetWindowType(13));
    EXPECT_EQ(87u, GetThreadLastError());
    EXPECT_TRUE(fft->SetWindowType(12));
    EXPECT_TRUE(fft->SetWindowAlpha(0.5));
    EXPECT_EQ(0.5, fft->GetWindowAlpha());
    // A non-finite alpha is refused with 87 and the earlier 0.5 stays.
    for (double bad : {double(NAN), double(INFINITY), -double(INFINITY)}) {
      EXPECT_FALSE(fft->SetWindowAlpha(bad));
      EXPECT_EQ(87u, GetThreadLastError());
      EXPECT_EQ(0.5, fft->GetWindowAlpha());
    }
  }
}

TEST(Fft, PowerToDbIsExactAndUnbounded) {
  for (uint32_t class_id : {1u, 2u}) {
    FftGuard fft(class_id);
    ASSERT_TRUE(fft->SetSize(16));
    fft->SetDbFloor(-100);
    const float in[16] = {10.0f, 0.0f, 1e-12f, 0.5f, 1.0f, 2.0f, 100.0f, 1e-3f,
                          3.0f,  4.0f, 5.0f,   6.0f, 7.0f, 8.0f, 9.0f,  1e30f};
    float out[16];
    int16_t out16[16];
    for (int i = 0; i < 16; ++i) out[i] = out16[i] = -7;
    // With the last argument 1 only the first N/2 = 8 values are converted. With 0, as at 528, all
    // 16 are.
    fft->PowerToDb(out, in, 1);
    EXPECT_FLOAT_EQ(10.0f, out[0]);
    // Zero power and 1e-12 (-120 dB) both come out as the -100 floor.
    EXPECT_EQ(-100.0f, out[1]);
    EXPECT_EQ(-100.0f, out[2]);
    EXPECT_FLOAT_EQ(float(10 * log10(0.5)), out[3]);
    EXPECT_EQ(-7.0f, out[8]);  // half: only N/2 values
    fft->PowerToDbShort(out16, in, 0);
    EXPECT_EQ(10, out16[0]);
    EXPECT_EQ(-3, out16[3]);   // -3.01 truncates toward zero
    EXPECT_EQ(4, out16[8]);    // 4.77
    // 1e30 converts to 300 dB. Unlike the transform's dB outputs, the result is not clipped at 0
    // dB.
    EXPECT_EQ(300, out16[15]);
  }
}

TEST(Fft, DbTableStaysWithinItsBound) {
  // Every mantissa step over several octaves, and the extremes of the exponent range.
  for (int e = -40; e <= 2; e += 7) {
    for (uint32_t m = 0; m < (1u << 23); m += 997) {
      const float p = ldexpf(1.0f + m / 8388608.0f, e);
      const double exact = 10 * log10(double(p));
      const double table = PowerToDbByTable(p);
      // The table may read at most 1e-5 dB above the exact value and 0.0085 dB below it.
      ASSERT_LE(table, exact + 1e-5) << p;
      ASSERT_GE(table, exact - 0.0085) << p;
    }
  }
}

TEST(FftCache, SharesBuildsAndFreesTables) {
  // The cache's block count before this test. Every acquire below is matched by a release, so the
  // count must return to this value.
  const uint32_t blocks = FftCacheBlockCount();
  const uint32_t* a = AcquireRealBitReversal(16);
  const uint32_t* b = AcquireRealBitReversal(16);
  ASSERT_NE(nullptr, a);
  // A second acquire of the same size returns the same table, so tables are shared and counted per
  // size.
  EXPECT_EQ(a, b);
  const uint32_t expected_real[8] = {0, 8, 4, 12, 2, 10, 6, 14};
  // Entry k is the 3-bit reversal of k, doubled. For example, k=1 (001) reverses to 100 = 4,
  // giving 8, and k=3 gives 6 × 2 = 12.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(expected_real[k], a[k]);
  ReleaseRealBitReversal(16);
  // Acquired twice and released once, the table is still in place.
  EXPECT_EQ(12u, a[3]);  // still held once
  ReleaseRealBitReversal(16);
  EXPECT_EQ(blocks, FftCacheBlockCount());
  ReleaseRealBitReversal(512);  // never acquired: nothing happens
  EXPECT_EQ(blocks, FftCacheBlockCount());

  const uint32_t* c = AcquireComplexBitReversal(16);
  // The same scheme on 4 bits: 1 becomes 8 × 2 = 16, 2 becomes 4 × 2 = 8, and 15 becomes 15 × 2 =
  // 30.
  EXPECT_EQ(16u, c[1]);
  EXPECT_EQ(8u, c[2]);
  EXPECT_EQ(30u, c[15]);
  ReleaseComplexBitReversal(16);

  const double* t = AcquireRealTwiddlesDouble(16);
  // Pair j at index 2j is (-sin(jπ/8), cos(jπ/8)). For example, j=4 gives (-1, 0) at indices 8 and
  // 9.
  EXPECT_EQ(0.0, t[0]);
  EXPECT_EQ(1.0, t[1]);
  EXPECT_NEAR(-1.0, t[8], 1e-15);
  EXPECT_NEAR(0.0, t[9], 1e-15);
  EXPECT_NEAR(-sin(7 * olkdsp_test::kPi / 8), t[14], 1e-15);
  EXPECT_NEAR(cos(7 * olkdsp_test::kPi / 8), t[15], 1e-15);
  ReleaseRealTwiddlesDouble(16);

  const double* w = AcquireComplexTwiddlesDouble(16);
  const double c8 = cos(olkdsp_test::kPi / 8), s8 = sin(olkdsp_test::kPi / 8), c4 = cos(olkdsp_test::kPi / 4);
  const double expected_w[8] = {1, 0, c4, c4, c8, s8, s8, c8};  // pairs 1 and 2 exchanged
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(expected_w[i], w[i], 1e-15) << i;
  ReleaseComplexTwiddlesDouble(16);
  const float* wf = AcquireComplexTwiddlesFloat(16);
  // The float complex table uses the same layout as the double one.
  EXPECT_FLOAT_EQ(float(c8), wf[4]);
  ReleaseComplexTwiddlesFloat(16);
  EXPECT_EQ(blocks, FftCacheBlockCount());

  // Objects of both classes share the bit-reversal tables and give everything back.
  {
    // Both objects are released at the closing brace, which must bring the block count back to the
    // starting value.
    FftGuard one(1), two(2);
    ASSERT_TRUE(one->SetSize(64));
    ASSERT_TRUE(two->SetSize(64));
    std::vector<float> in(64, 0.25f), out(64);
    ASSERT_TRUE(one->TransformRealFloatToPower(out.data(), in.data()));
    const uint32_t after_one = FftCacheBlockCount();
    ASSERT_TRUE(two->TransformRealFloatToPower(out.data(), in.data()));
    EXPECT_EQ(after_one + 2, FftCacheBlockCount());  // own twiddle kinds only
  }
  EXPECT_EQ(blocks, FftCacheBlockCount());
}

// The spectra the failure tests compare: real power and centred complex dB of one block.
struct Spectra {
  std::vector<float> power, db;
  // Exact equality: a failed change or a failed allocation must leave the output bit for bit the
  // same.
  bool operator==(const Spectra& o) const { return power == o.power && db == o.db; }
};

std::vector<float> TestBlock(uint32_t n) {
  // The fixed seed makes every call return the same block. 2n floats cover n complex pairs, and
  // the real path reads the first n.
  olkdsp_test::Noise noise(5);
  std::vector<float> x(2 * n);
  for (uint32_t i = 0; i < 2 * n; ++i) x[i] = float(0.5 * cos(0.3 * i) + 0.1 * noise.Next());
  return x;
}

// One path's output: real power (N/2 values) or centred complex dB (N values) of `x`, into an
// output already sized (nothing is allocated here); `out` keeps what it held where nothing was
// written.
bool TransformInto(IOlkDspFft* fft, bool real, const std::vector<float>& x, std::vector<float>* out) {
  return real ? fft->TransformRealFloatToPower(out->data(), x.data())
              : fft->TransformComplexFloatToDb(out->data(), x.data());
}

bool TransformPath(IOlkDspFft* fft, bool real, std::vector<float>* out) {
  const uint32_t n = fft->GetSize();
  // Prefilled with -7 so that entries a transform did not write can be seen.
  out->assign(real ? n / 2 : n, -7.0f);
  return TransformInto(fft, real, TestBlock(n), out);
}

bool Transform(IOlkDspFft* fft, Spectra* s) {
  // The complex path runs even when the real one fails, and the result is false if either failed.
  const bool real = TransformPath(fft, true, &s->power);
  return TransformPath(fft, false, &s->db) && real;
}

// A size or window change that cannot get its memory fails with 8 and leaves the object as it
// was: same size, same window, the same spectra.
TEST(Fft, WindowChangesWithoutMemoryFailAndKeepTheObjectUsable) {
  const uint32_t n = 256, big = 1024;
  struct Case {
    const char* name;
    std::function<void(IOlkDspFft*)> prepare;
    std::function<OlkBool(IOlkDspFft*)> change;
    // Every case, including a change back to the current window type 4, needs this block and fails
    // with 8 without it.
    size_t window_bytes;  // the window generator's array of N doubles
  };
  const Case cases[] = {
      {"size", [](IOlkDspFft*) {}, [](IOlkDspFft* f) { return f->SetSize(big); }, 8 * big},
      {"window type", [](IOlkDspFft*) {}, [](IOlkDspFft* f) { return f->SetWindowType(7); }, 8 * n},
      {"same window type", [](IOlkDspFft*) {}, [](IOlkDspFft* f) { return f->SetWindowType(4); }, 8 * n},
      {"alpha", [](IOlkDspFft*) {}, [](IOlkDspFft* f) { return f->SetWindowAlpha(0.3); }, 8 * n},
      {"sigma", [](IOlkDspFft* f) { f->SetWindowType(7); },
       [](IOlkDspFft* f) { return f->SetWindowSigma(0.2); }, 8 * n},
  };
  for (uint32_t class_id : {1u, 2u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " class " + std::to_string(class_id));
      // Both objects get the same setup. The reference supplies the spectra the object under test
      // must still produce after its failed change.
      FftGuard reference(class_id), fft(class_id);
      for (FftGuard* g : {&reference, &fft}) {
        ASSERT_TRUE((*g)->SetSize(n));
        c.prepare(g->fft);
      }
      Spectra expected, got;
      ASSERT_TRUE(Transform(reference.fft, &expected));
      {
        FailingBlocksOf fail(c.window_bytes);
        SetThreadLastError(0);
        EXPECT_FALSE(c.change(fft.fft));
        // 8 marks a change refused for lack of memory, as opposed to 87 for a bad argument.
        EXPECT_EQ(8u, GetThreadLastError());
      }
      EXPECT_EQ(n, fft->GetSize());
      EXPECT_EQ(reference->GetWindowType(), fft->GetWindowType());
      EXPECT_EQ(reference->GetWindowAlpha(), fft->GetWindowAlpha());
      EXPECT_EQ(reference->GetWindowSigma(), fft->GetWindowSigma());
      ASSERT_TRUE(Transform(fft.fft, &got));
      EXPECT_TRUE(expected == got);
      // With memory the change goes through.
      EXPECT_TRUE(c.change(fft.fft));
      EXPECT_EQ(0u, GetThreadLastError());
    }
    // Without its work block the object holds nothing: size 0, transforms refused, until a
    // later size change succeeds.
    FftGuard reference(class_id), fft(class_id);
    ASSERT_TRUE(reference->SetSize(n));
    Spectra expected, got;
    ASSERT_TRUE(Transform(reference.fft, &expected));
    {
      // The object's work block for size 1024: 3584 elements of 4 bytes for class 1 (14336 bytes)
      // or 8 bytes for class 2 (28672).
      FailingBlocksOf fail(size_t(big) * 7 / 2 * (class_id == 1 ? 4 : 8));
      EXPECT_FALSE(fft->SetSize(big));
      EXPECT_EQ(8u, GetThreadLastError());
    }
    // After this failure the size reads 0 and both transforms return false without touching the
    // output.
    EXPECT_EQ(0u, fft->GetSize());
    std::vector<float> in(2 * big), out(big, -7.0f);
    EXPECT_FALSE(fft->TransformRealFloatToPower(out.data(), in.data()));
    EXPECT_FALSE(fft->TransformComplexFloatToDb(out.data(), in.data()));
    EXPECT_EQ(-7.0f, out[0]);
    ASSERT_TRUE(fft->SetSize(n));
    ASSERT_TRUE(Transform(fft.fft, &got));
    EXPECT_TRUE(expected == got);
  }
}

// A cached table that cannot be had (its block or its place in the cache) makes the transform
// answer FALSE with no output written and nothing left behind; no exception leaves it.
TEST(FftCache, TablesWithoutMemoryFailTheTransformCleanly) {
  const uint32_t n = 512;
  for (uint32_t class_id : {1u, 2u}) {
    Spectra expected;
    {
      FftGuard reference(class_id);
      ASSERT_TRUE(reference->SetSize(n));
      ASSERT_TRUE(Transform(reference.fft, &expected));
    }  // gives its tables back: the transforms below build them
    const uint32_t blocks = FftCacheBlockCount();
    // Every allocation of the first transform of each path after a size change fails in
    // turn, until it needs none that fails.
    for (bool real : {true, false}) {
      const std::vector<float>& want = real ? expected.power : expected.db;
      for (uint32_t nth = 1;; ++nth) {
        SCOPED_TRACE("class " + std::to_string(class_id) + (real ? " real" : " complex") +
                     " allocation " + std::to_string(nth));
        FftGuard fft(class_id);
        ASSERT_TRUE(fft->SetSize(n));
        const uint32_t before = FftCacheBlockCount();
        const std::vector<float> x = TestBlock(n);
        std::vector<float> got(want.size(), -7.0f);
        bool ok = false, threw = false;
        {
          FailingAllocations fail(nth);
          try {
            ok = TransformInto(fft.fft, real, x, &got);
          } catch (...) {
            threw = true;
          }
        }
        ASSERT_FALSE(threw);
        if (ok) {
          EXPECT_EQ(want, got);
          break;
        }
        // A failed transform must leave no new cache blocks behind and must leave the output at
        // -7.
        EXPECT_EQ(before, FftCacheBlockCount());
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return v == -7.0f; }));
        // The same object succeeds once memory is available again.
        ASSERT_TRUE(TransformPath(fft.fft, real, &got));  // with memory again
        EXPECT_EQ(want, got);
        ASSERT_LT(nth, 100u);
      }
    }
    // With every object released, the cache is back to its starting count.
    EXPECT_EQ(blocks, FftCacheBlockCount());
  }
}

}  // namespace
