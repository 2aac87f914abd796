// TOlkDspFirDesign: the parameters of every FIR class and the design of its T coefficients
// (double precision) from them; the owning class converts them into its run layout.
#pragma once

#include <stdint.h>

#include "fft/window.h"

namespace olkdsp {

enum FirFilterType : uint32_t {
  kFirPassThrough = 0,
  kFirLowPass = 1,
  kFirHighPass = 2,
  kFirBandPass = 3,
  kFirBandStop = 4,
  kFirHilbert = 5,
  kFirMovingAverage = 6,
  kFirUserResponse = 7,
};

// Bounds that keep every buffer size and index of a filter inside 32-bit arithmetic.
constexpr uint32_t kMaxFirTaps = 1u << 24;
constexpr uint32_t kMaxResampleFactor = 4096;

class TOlkDspFirDesign {
 public:
  TOlkDspFirDesign();
  virtual ~TOlkDspFirDesign();
  TOlkDspFirDesign(const TOlkDspFirDesign&) = delete;
  TOlkDspFirDesign& operator=(const TOlkDspFirDesign&) = delete;

  // Converts h[0..T-1] into the owner's run layout; reset also resets the running position.
  virtual void LoadCoefficients(const double* h, bool reset) = 0;
  // Base part: (re)allocates the design buffers, resets the user response, computes the window.
  virtual bool Allocate();

  // Designs by the filter type and loads the result.
  void Redesign(bool reset);
  void LoadEdgeCalibration(uint32_t window_type);
  double CorrectEdgeUp(double f) const;
  double CorrectEdgeDown(double f) const;

  const double* Coefficients() const { return h_; }
  uint32_t Taps() const { return taps_; }

 protected:
  void ComputeWindow();
  bool Resampling() const { return l_ != 1 || m_ != 1; }
  void DeriveRates();  // output rate, filter rate, design gain, max frequency, edge limits

  void DesignWindowed();
  void DesignSloped();
  void SynthesizeFromResponse();

  uint32_t filter_type_ = kFirBandPass;
  uint32_t taps_ = 128;
  double gain_ = 1.0;
  double design_gain_ = 1.0;
  double sample_rate_ = 32000.0;
  double output_rate_ = 32000.0;
  double filter_rate_ = 32000.0;
  double lower_edge_ = 300.0;
  double upper_edge_ = 5000.0;
  double slope_ = 0.0;
  uint32_t l_ = 1, m_ = 1;
  int32_t decimation_counter_ = 0;
  double max_frequency_ = 16000.0;
  uint32_t window_type_ = kWindowBlackmanHarris;
  bool edge_correction_ = false;
  uint32_t last_error_ = 0;
  WindowParams window_params_;

  // Design buffer: h (T), work response W (T/2), user response U (T/2), cosine table C (T),
  // window w (T/2), one allocation.
  double* design_buffer_ = nullptr;
  double* h_ = nullptr;
  double* response_ = nullptr;
  double* user_response_ = nullptr;
  double* cosine_ = nullptr;
  double* window_ = nullptr;
  bool cosine_valid_ = false;

  struct EdgeCalibration {
    double reference_rate = 64000.0;
    uint32_t reference_taps = 1024;
    double reference_cutoff = 5000.0;
    double measured_edge = 0.0;
  } calibration_;
};

// Interpolation and decimation factors for resampling rate a to rate b: the smallest L whose
// M = trunc(a L / b) >= 1 gives a L / M within 5 Hz of b. L and M are bounded by
// kMaxResampleFactor; when no such pair lies within the bounds, the smallest L whose
// M = trunc(a L / b) + 1 gives a L / M within 5 Hz of b. When neither fits (or a rate is not
// positive) the result is false and both factors are 0, which SetRatio refuses.
bool FindResampleRatio(double a, double b, uint32_t* l, uint32_t* m);

// out[i] = sum over j < count of r[j] cos(2 pi i j / period), for i < count, in O(N log N);
// false (nothing written) when its buffers cannot be had.
bool CosineSumsByFft(const double* r, uint32_t count, uint32_t period, double* out);

}  // namespace olkdsp
