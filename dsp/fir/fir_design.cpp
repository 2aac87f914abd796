/*
 * Builds the coefficients of a symmetric FIR filter whose last tap is always zero, so the taps
 * h[0..T-2] are mirrored around the centre n. Allocate carves one zeroed buffer into five T-length
 * arrays. Redesign picks either a windowed-sinc design or frequency sampling, where a bin response
 * is turned into taps by cosine sums, then loads the coefficients. Band edges can be shifted by a
 * per-window calibration, and sampling-rate helpers derive the filter rate and search for an L/M
 * resampling ratio.
 */
#include "fir/fir_design.h"

#include <math.h>
#include <stdlib.h>

#include <memory>
#include <utility>

#include "fft/fft_cache.h"
#include "fft/fft_kernels.h"

namespace olkdsp {

namespace {

const double kPi = 3.141592653589793;

// Below this many sums the direct loop is as fast as the transforms.
constexpr uint32_t kDirectCosineSums = 64;

// Forward transform of m interleaved complex values in natural order, in place.
void TransformInPlace(double* z, uint32_t m, const uint32_t* rev, const double* twiddles) {
  for (uint32_t k = 0; k < m; ++k) {
    // rev holds doubled indices. Each pair is swapped once, when the partner index is the larger.
    const uint32_t r = rev[k] / 2;
    if (r > k) {
      std::swap(z[2 * k], z[2 * r]);
      std::swap(z[2 * k + 1], z[2 * r + 1]);
    }
  }
  // Falls back to the generic core when the kernel table has none.
  const auto core = g_fft_double_kernels.core ? g_fft_double_kernels.core : &FftCoreGeneric<double>;
  core(z, m, twiddles);
}

// Measured edge of a 5000 Hz low-pass with 1024 taps at 64000 Hz, per window type.
const double kMeasuredEdge[kWindowTypeCount] = {
    5009.2475536675, 5018.7492743755, 5014.5884936348, 5017.2844306255, 5022.2036078114,
    5018.5929177986, 5015.7853006111, 5018.871344688,  5018.6679564939, 5026.2929287475,
    5025.9877874989, 5025.6215765614, 5019.4569912475};

}  // namespace

// Calibration is loaded for the window type the object starts with.
TOlkDspFirDesign::TOlkDspFirDesign() { LoadEdgeCalibration(window_type_); }

TOlkDspFirDesign::~TOlkDspFirDesign() { free(design_buffer_); }

bool TOlkDspFirDesign::Allocate() {
  // Zeroed storage for five arrays of taps_ doubles. If it fails, the previous buffer and pointers
  // stay in place.
  double* buffer = static_cast<double*>(calloc(size_t(taps_) * 5, sizeof(double)));
  if (!buffer) {
    last_error_ = 8;
    return false;
  }
  free(design_buffer_);
  design_buffer_ = buffer;
  const size_t t = taps_;
  h_ = buffer;
  response_ = h_ + t;
  user_response_ = response_ + t;
  cosine_ = user_response_ + t;
  window_ = cosine_ + t;
  // The user response defaults to 1 in its first T/2 bins.
  for (size_t j = 0; j < t / 2; ++j) user_response_[j] = 1.0;
  // The cosine table depends on the tap count, so it is rebuilt on next use.
  cosine_valid_ = false;
  ComputeWindow();
  return true;
}

void TOlkDspFirDesign::ComputeWindow() {
  // The window has T - 1 points with the centre at window_[0]; for T - 1 = 2n + 1 that gives n + 1
  // values, matching h[n ± k] times window_[k].
  if (design_buffer_) GenerateWindow(window_type_, window_, window_params_, taps_ - 1, kWindowFirstHalfFromCentre);
}

void TOlkDspFirDesign::LoadEdgeCalibration(uint32_t window_type) {
  calibration_ = EdgeCalibration();
  // An out-of-range type uses entry 0. The rest of the calibration is reset to its defaults first.
  calibration_.measured_edge = kMeasuredEdge[window_type < kWindowTypeCount ? window_type : 0];
}

void TOlkDspFirDesign::DeriveRates() {
  // For example, sample_rate 48000 with L = 2 and M = 3 gives an output rate of 32000, a filter
  // rate of 96000 and a maximum frequency of 16000.
  output_rate_ = sample_rate_ * l_ / m_;
  if (l_ >= 2) {
    filter_rate_ = sample_rate_ * l_;
    design_gain_ = gain_ * l_;
  } else {
    filter_rate_ = sample_rate_;
    design_gain_ = gain_;
  }
  max_frequency_ = 0.5 * (sample_rate_ < output_rate_ ? sample_rate_ : output_rate_);
  if (lower_edge_ > max_frequency_) lower_edge_ = max_frequency_;
  if (upper_edge_ > max_frequency_) upper_edge_ = max_frequency_;
}

double TOlkDspFirDesign::CorrectEdgeUp(double f) const {
  if (!edge_correction_) return f;
  // The offset measured at the reference design is scaled by reference taps / taps and by filter
  // rate / reference rate; fewer taps or a faster rate give a larger shift.
  const double delta = (calibration_.measured_edge - calibration_.reference_cutoff) *
                       (double(calibration_.reference_taps) / taps_) *
                       (filter_rate_ / calibration_.reference_rate);
  const double up = f + delta;
  // The raised edge is capped at half the filter rate.
  return up > filter_rate_ / 2 ? filter_rate_ / 2 : up;
}

double TOlkDspFirDesign::CorrectEdgeDown(double f) const {
  if (!edge_correction_) return f;
  const double delta = (calibration_.measured_edge - calibration_.reference_cutoff) *
                       (double(calibration_.reference_taps) / taps_) *
                       (filter_rate_ / calibration_.reference_rate);
  const double down = f - delta;
  // The lowered edge never reaches zero; it is held at a tiny positive frequency.
  return down <= 0 ? 0.00001 : down;
}

void TOlkDspFirDesign::Redesign(bool reset) {
  if (!design_buffer_) return;
  // n is the centre tap index; for 1024 taps it is 511.
  const uint32_t n = (taps_ - 2) / 2;
  switch (filter_type_) {
    case kFirHighPass:
    case kFirBandPass:
      // A nonzero slope replaces the windowed design with a frequency-sampled sloped response.
      if (slope_ != 0) DesignSloped();
      else DesignWindowed();
      break;
    case kFirUserResponse:
      // User bins are divided by the tap count before synthesis.
      for (uint32_t j = 0; j <= n; ++j) response_[j] = user_response_[j] / taps_;
      SynthesizeFromResponse();
      break;
    default: DesignWindowed(); break;
  }
  LoadCoefficients(h_, reset);
}

void TOlkDspFirDesign::DesignWindowed() {
  const uint32_t t = taps_, n = (t - 2) / 2;
  const double fr = filter_rate_, gd = design_gain_;
  uint32_t type = filter_type_;
  double a0 = lower_edge_, b0 = upper_edge_;
  if (Resampling()) {
    // While resampling, pass-through becomes a low-pass at the maximum frequency, and high-pass
    // becomes a band-pass up to it.
    if (type == kFirPassThrough) {
      type = kFirLowPass;
      b0 = max_frequency_;
    } else if (type == kFirHighPass) {
      type = kFirBandPass;
      b0 = max_frequency_;
    } else if (type == kFirBandStop) {
      // Band-stop while resampling: frequency sampling up to the max frequency.
      const double k = n / (fr / 2);
      const int64_t e = int64_t(k * CorrectEdgeDown(lower_edge_));
      const int64_t f = int64_t(k * CorrectEdgeUp(upper_edge_));
      const int64_t g = int64_t(k * max_frequency_);
      for (int64_t j = 0; j <= int64_t(n); ++j) {
        double v;
        // Pass bins get 1/(n+1), the rest 0, and bins above the maximum frequency stay stopped.
        if (j <= e) v = 1.0 / (n + 1);
        else if (j < f) v = 0;
        else if (j <= g) v = 1.0 / (n + 1);
        else v = 0;
        response_[j] = v;
      }
      SynthesizeFromResponse();
      return;
    }
  }
  double* h = h_;
  h[t - 1] = 0;
  switch (type) {
    case kFirLowPass:
    case kFirHighPass: {
      // The low-pass edge is lowered and the high-pass edge raised by the calibration offset.
      const double fc = type == kFirLowPass ? CorrectEdgeDown(b0) : CorrectEdgeUp(a0);
      const double v = fc / (fr / 2);
      h[n] = v;
      for (uint32_t k = 1; k <= n; ++k)
        h[n + k] = h[n - k] = sin(kPi * v * k) * window_[k] / (kPi * k);
      double sum = 0;
      for (uint32_t i = 0; i + 1 < t; ++i) sum += h[i];
      // Normalises the DC gain to gd; an all-zero sum leaves all taps zero.
      const double scale = sum != 0 ? gd / sum : 0;
      for (uint32_t i = 0; i + 1 < t; ++i) h[i] *= scale;
      if (type == kFirHighPass) {
        // Spectral inversion: negating the taps and adding gd at the centre turns the low-pass
        // into a high-pass.
        for (uint32_t i = 0; i < t; ++i) h[i] = -h[i];
        h[n] += gd;
      }
      break;
    }
    case kFirBandPass:
    case kFirBandStop: {
      double a, b;
      if (type == kFirBandPass) {
        a = CorrectEdgeUp(a0);
        b = CorrectEdgeDown(b0);
      } else {
        a = CorrectEdgeDown(a0);
        b = CorrectEdgeUp(b0);
      }
      // The product of sin and cos is the difference of two sinc low-passes at a and b, which
      // gives a band-pass of height gd.
      h[n] = 2 * gd * (b - a) / fr;
      for (uint32_t k = 1; k <= n; ++k)
        h[n + k] = h[n - k] = 2 * gd * sin(kPi * k * (b - a) / fr) *
                              cos(kPi * k * (a + b) / fr) * window_[k] / (kPi * k);
      if (type == kFirBandStop) {
        // The same inversion turns the band-pass into a band-stop.
        for (uint32_t i = 0; i + 1 < t; ++i) h[i] = -h[i];
        h[n] += gd;
      }
      break;
    }
    case kFirHilbert:
      h[n] = 0;
      for (uint32_t k = 1; k <= n; ++k) {
        // The (1 - cos pi k) factor is 0 for even k and 2 for odd k. The taper here is computed in
        // place rather than taken from window_.
        const double v = gd * (0.54 + 0.46 * cos(kPi * k / n)) * (1 - cos(kPi * k)) / (kPi * k);
        h[n + k] = v;
        h[n - k] = -v;
      }
      break;
    case kFirMovingAverage:
      // Each of the T - 1 active taps gets gd / (T - 1).
      for (uint32_t i = 0; i + 1 < t; ++i) h[i] = gd / (t - 1);
      break;
    default:
      // Pass-through is a single impulse of height gd at the centre tap.
      for (uint32_t i = 0; i + 1 < t; ++i) h[i] = 0;
      h[n] = gd;
      break;
  }
}

void TOlkDspFirDesign::DesignSloped() {
  const uint32_t t = taps_, n = (t - 2) / 2;
  // A zero lower edge becomes 1 Hz, because the slope uses log2 of the start frequency.
  const double fs = lower_edge_ == 0 ? 1.0 : lower_edge_;
  const double fe = filter_type_ == kFirHighPass ? max_frequency_ : upper_edge_;
  // df is the bin spacing, with n bins up to half the filter rate.
  const double df = (filter_rate_ / 2) / n;
  uint32_t k0 = uint32_t(fs / df);
  if (k0 > n) k0 = n;
  for (uint32_t j = 0; j <= n; ++j) response_[j] = 0;
  response_[k0] = 1.0 / n;
  uint32_t bin = k0;
  double last = 1.0 / (t - 1);
  const double log_fs = log2(fs);
  for (double f = fs + df; f <= fe && bin < n; f += df) {
    // The slope is in dB per octave: at one octave with slope 6 the level rises by 10^0.3, about
    // 2.
    last = pow(10.0, (log2(f) - log_fs) * slope_ * 0.05) / (t - 1);
    response_[++bin] = last;
  }
  if (filter_type_ == kFirHighPass)
    for (uint32_t j = bin + 1; j <= n; ++j) response_[j] = last;
  SynthesizeFromResponse();
}

bool CosineSumsByFft(const double* r, uint32_t count, uint32_t period, double* out) {
  // i j = (i^2 + j^2 - (i - j)^2) / 2, so with c[k] = exp(-i pi k^2 / period) the sums are
  // Re(c[i] (a * b)[i]) with a[j] = r[j] c[j] and b[k] = conj(c[k]) for |k| < count: one
  // linear convolution, done as a cyclic one of a power-of-two length with room for all of it.
  uint32_t m = 16;
  while (m < 3 * uint64_t(count) - 2) m *= 2;
  // The buffer holds 2m doubles for a, 2m for b and 2·count for c.
  std::unique_ptr<double[]> buffer(new (std::nothrow) double[4 * size_t(m) + 2 * size_t(count)]);
  if (!buffer) return false;
  const uint32_t* rev = AcquireComplexBitReversal(m);
  const double* twiddles = AcquireStageTwiddlesDouble(m);
  if (rev && twiddles) {
    double* a = buffer.get();
    double* b = a + 2 * size_t(m);
    double* c = b + 2 * size_t(m);
    // c depends on k² only modulo 2·period, so the reduction leaves the values unchanged.
    const uint64_t twice = 2 * uint64_t(period);
    for (uint32_t k = 0; k < count; ++k) {
      // k^2 reduced modulo 2 period keeps the angle small and exact.
      const double angle = kPi * double(uint64_t(k) * k % twice) / period;
      c[2 * k] = cos(angle);
      c[2 * k + 1] = -sin(angle);
    }
    // Clears both a and b, which are adjacent, so the padding is zero.
    for (size_t i = 0; i < 4 * size_t(m); ++i) a[i] = 0;
    for (uint32_t k = 0; k < count; ++k) {
      a[2 * k] = r[k] * c[2 * k];
      a[2 * k + 1] = r[k] * c[2 * k + 1];
      b[2 * k] = c[2 * k];
      b[2 * k + 1] = -c[2 * k + 1];
      if (k > 0) {
        // b is placed at negative lags -k, which wrap to index m - k in the cyclic convolution.
        b[2 * (m - k)] = b[2 * k];
        b[2 * (m - k) + 1] = b[2 * k + 1];
      }
    }
    TransformInPlace(a, m, rev, twiddles);
    TransformInPlace(b, m, rev, twiddles);
    // Product, then the inverse transform as the conjugate of the forward one of the conjugate.
    for (uint32_t k = 0; k < m; ++k) {
      const double re = a[2 * k] * b[2 * k] - a[2 * k + 1] * b[2 * k + 1];
      const double im = a[2 * k] * b[2 * k + 1] + a[2 * k + 1] * b[2 * k];
      a[2 * k] = re;
      a[2 * k + 1] = -im;
    }
    TransformInPlace(a, m, rev, twiddles);
    for (uint32_t i = 0; i < count; ++i)
      out[i] = (c[2 * i] * a[2 * i] + c[2 * i + 1] * a[2 * i + 1]) / m;  // Re(c conj(y)) / m
  }
  // Only tables that were acquired are released. A false return makes the caller use the direct
  // loop.
  if (rev) ReleaseComplexBitReversal(m);
  if (twiddles) ReleaseStageTwiddlesDouble(m);
  return rev && twiddles;
}

void TOlkDspFirDesign::SynthesizeFromResponse() {
  const uint32_t t = taps_, n = (t - 2) / 2, period = t - 1;
  h_[t - 1] = 0;
  // Sum i goes into tap n + i, where it becomes taps n + i and n - i.
  double* sums = h_ + n;
  // Up to 64 sums, or when the FFT route fails, the direct loop is used.
  if (n + 1 <= kDirectCosineSums || !CosineSumsByFft(response_, n + 1, period, sums)) {
    if (!cosine_valid_) {
      // Holds cos(2πi / (T-1)) for i up to T - 1. The stepped index stays below the period, so it
      // reads only entries 0..period-1.
      for (uint32_t i = 0; i < t; ++i) cosine_[i] = cos(2 * kPi * i / period);
      cosine_valid_ = true;
    }
    for (uint32_t i = 0; i <= n; ++i) {
      double s = 0;
      uint32_t index = 0;  // (i j) mod (T - 1), stepped instead of multiplied
      for (uint32_t j = 0; j <= n; ++j) {
        s += response_[j] * cosine_[index];
        index += i;
        if (index >= period) index -= period;
      }
      sums[i] = s;
    }
  }
  // This works in place because sums[i] is the cell h_[n + i], which is read before it is written,
  // and h_[n - i] lies below the sums.
  for (uint32_t i = 0; i <= n; ++i) h_[n + i] = h_[n - i] = 2 * design_gain_ * window_[i] * sums[i];
}

bool FindResampleRatio(double a, double b, uint32_t* l, uint32_t* m) {
  uint32_t found_l = 0, found_m = 0;
  // Rates outside (0, 1e12) find nothing and return L = M = 0.
  if (a > 0 && b > 0 && a < 1e12 && b < 1e12) {
    for (uint32_t cand = 1; cand <= kMaxResampleFactor; ++cand) {
      const double q = a * cand / b;
      if (q >= double(kMaxResampleFactor) + 1) break;  // M only grows with L
      const uint32_t mm = uint32_t(q);
      // This takes the smallest L whose truncated M reaches b within 5 Hz; for a = 48000 and b =
      // 16000, L = 1 and M = 3.
      if (mm >= 1 && fabs(a * cand / mm - b) <= 5.0) {
        found_l = cand;
        found_m = mm;
        break;
      }
    }
    // Near a multiple of b the truncated M reaches the rate only with factors beyond the
    // resampler's; the M above it (a rate up to 5 Hz below b) often does with smaller ones.
    for (uint32_t cand = 1; found_l == 0 && cand <= kMaxResampleFactor; ++cand) {
      const double q = a * cand / b;
      // This break keeps mm = floor(q) + 1 within kMaxResampleFactor.
      if (q >= double(kMaxResampleFactor)) break;
      const uint32_t mm = uint32_t(q) + 1;
      if (fabs(a * cand / mm - b) <= 5.0) {
        found_l = cand;
        found_m = mm;
      }
    }
  }
  // Either output pointer may be null; zeros mean no ratio was found.
  if (l) *l = found_l;
  if (m) *m = found_m;
  return found_l != 0;
}

}  // namespace olkdsp
