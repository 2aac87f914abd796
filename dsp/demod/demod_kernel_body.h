// Shared bodies of the demodulator class kernels, instantiated per instruction set with a Math
// policy:
//   Acc               type of running values within a call
//   SinCos(a, s, c)   sine and cosine of an angle in [0, 2 pi]
//   Inverse(x)        1 / x (exact, or the approximate reciprocal)
//   kSignedDepth      the carrier depth from the signed extremes of the block (see CarrierDepth)
#pragma once

#include <math.h>
#include <stdint.h>

#include "demod/demod_kernels.h"

namespace olkdsp {
namespace demod_body {

constexpr double kTwoPi = 6.283185307179586;
constexpr float kSqrt2 = 1.4142135623730951f;

// Frame i is written at or before slot 2i, so in-place kernels never overwrite a later frame's
// unread input.
template <bool kStereo>
inline void Put(float* work, uint32_t i, float v) {
  if (kStereo) {
    work[2 * i] = v;
    work[2 * i + 1] = v;
  } else {
    work[i] = v;
  }
}

template <class Acc>
inline Acc Reduce(Acc a) {
  // Folds into [0, 2 pi): for example, -1 becomes about 5.2832 and 7 becomes about 0.7168.
  a = Acc(fmodl((long double)a, (long double)kTwoPi));
  return a < 0 ? a + Acc(kTwoPi) : a;
}

template <class Math, bool kStereo>
float Am(DcBlocker* hp, float* work, uint32_t n) {
  typedef typename Math::Acc Acc;
  Acc y = hp->y, prev = hp->previous;
  const Acc p = hp->p, g = hp->g;
  // An empty block leaves hi at 0, so the depth returned is 0.
  Acc lo = Acc(1e20), hi = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Acc re = work[2 * i], im = work[2 * i + 1];
    const Acc m = Acc(sqrtl((long double)(re * re + im * im)));
    // First-order DC blocker on the magnitude; y and previous carry across blocks.
    y = y * p + (m - prev) * g;
    prev = m;
    if (m < lo) lo = m;
    if (m > hi) hi = m;
    Put<kStereo>(work, i, float(y));
  }
  hp->y = float(y);
  hp->previous = float(prev);
  if (hi == 0) return 0.0f;
  // Depth is (max - min) / (max + min) of the magnitudes; for example, 0.5 and 1.5 give 0.5.
  const Acc d = (hi - lo) * Math::Inverse(hi + lo);
  return d > 1 ? 1.0f : float(d);
}

template <class Math>
void CarrierLoopBody(CarrierLoop* s, float* x, uint32_t n) {
  typedef typename Math::Acc Acc;
  Acc theta = s->theta, omega = s->omega, e = s->error, lock = s->lock;
  const Acc kp = s->kp, ki = s->ki, w = s->lock_weight, keep = s->lock_retention;
  const Acc lo = s->omega_min, hi = s->omega_max;
  for (uint32_t i = 0; i < n; ++i) {
    // NaN fails both comparisons, so a non-finite angle also enters this branch.
    if (!(theta >= 0 && theta < Acc(kTwoPi))) {
      if (!isfinite((long double)theta) || !isfinite((long double)omega)) {
        theta = omega = e = lock = 0;  // a non-finite angle restarts the loop
      }
      theta = Reduce(theta);
    }
    Acc sn, cs;
    Math::SinCos(theta, &sn, &cs);
    const Acc xr = x[2 * i], xi = x[2 * i + 1];
    // Rotates the sample by -theta. With a residual phase phi, the lock term (yr^2 - yi^2)/power
    // is cos 2phi and the error yr*yi/power is sin(2phi)/2.
    const Acc yr = xr * cs + xi * sn;
    const Acc yi = xi * cs - xr * sn;
    x[2 * i] = float(yr);
    x[2 * i + 1] = float(yi);
    const Acc power = yr * yr + yi * yi;
    // Below Math::Enough the lock value and error keep their last values, so omega keeps
    // integrating the held error.
    if (Math::Enough(power)) {
      const Acc inv = Math::Inverse(power);
      lock = lock * keep + (yr * yr - yi * yi) * inv * w;
      e = yr * yi * inv;
    }
    omega += e * ki;
    if (omega < lo) omega = lo;
    if (omega > hi) omega = hi;
    // omega is clamped before the proportional term is added, so one step of theta can exceed
    // omega_max.
    theta += omega + e * kp;
  }
  s->theta = float(Reduce(theta));
  s->omega = float(omega);
  s->error = float(e);
  s->lock = float(lock);
}

// The two sets differ on a block whose in-phase parts cross zero, and each keeps its own rule:
// the single-precision set takes the signed largest and smallest value and compares their
// magnitudes; the extended-precision set takes the largest and smallest magnitude.
template <class Math>
float CarrierDepth(const float* x, uint32_t n) {
  if (n == 0) return 0.0f;
  typedef typename Math::Acc Acc;
  Acc a = 0, b = Acc(1e30);
  if (Math::kSignedDepth) {
    // Starts from x[0] and reads x[2i] from i = 1, so both extremes come from in-phase values
    // only.
    Acc hi = x[0], lo = x[0];
    for (uint32_t i = 1; i < n; ++i) {
      const Acc r = x[2 * i];
      if (r > hi) hi = r;
      if (r < lo) lo = r;
    }
    const Acc h = hi < 0 ? -hi : hi, l = lo < 0 ? -lo : lo;
    // Example with in-phase values from -0.3 to 1.0: the signed rule gives a 1.0 and b 0.3, so
    // depth 0.7/1.3 ≈ 0.538. The magnitude rule can put b near 0 and the depth near 1.
    a = h > l ? h : l;
    b = h > l ? l : h;
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      const Acc r = fabsl((long double)x[2 * i]);
      if (r > a) a = r;
      if (r < b) b = r;
    }
  }
  if (a == 0) return 0.0f;
  Acc d = (a - b) * Math::Inverse(a + b);
  if (d < 0) d = 0;
  return d > 1 ? 1.0f : float(d);
}

template <class Math, bool kStereo>
void InPhase(DcBlocker* hp, float* work, uint32_t n) {
  typedef typename Math::Acc Acc;
  Acc y = hp->y, prev = hp->previous;
  const Acc p = hp->p, g = hp->g;
  for (uint32_t i = 0; i < n; ++i) {
    // Only the in-phase part is kept; it is scaled by sqrt 2 and then DC-blocked the same way Am
    // does.
    const Acc v = Acc(kSqrt2) * Acc(work[2 * i]);
    y = y * p + (v - prev) * g;
    prev = v;
    Put<kStereo>(work, i, float(y));
  }
  hp->y = float(y);
  hp->previous = float(prev);
}

template <class Math, int kMode, bool kStereo>
void Combiner(CombinerState* c, const float* in_phase, const float* quadrature, float* work,
              uint32_t n) {
  typedef typename Math::Acc Acc;
  Acc yd = c->difference.y, dp = c->difference.previous;
  Acc ys = c->sum.y, sp = c->sum.previous;
  // Both branches use the difference blocker's coefficients; the sum blocker's p and g are never
  // read.
  const Acc p = c->difference.p, g = c->difference.g;
  for (uint32_t i = 0; i < n; ++i) {
    const Acc d = Acc(in_phase[i]) - Acc(quadrature[i]);
    const Acc s = Acc(in_phase[i]) + Acc(quadrature[i]);
    yd = yd * p + (d - dp) * g;
    dp = d;
    ys = ys * p + (s - sp) * g;
    sp = s;
    if (kMode == 1) {
      Put<kStereo>(work, i, float(yd));
    } else if (kMode == 2) {
      Put<kStereo>(work, i, float(ys));
    } else if (kStereo) {
      work[2 * i] = float(yd);
      work[2 * i + 1] = float(ys);
    } else {
      work[i] = float((yd + ys) * Acc(0.5));
    }
  }
  c->difference.y = float(yd);
  c->difference.previous = float(dp);
  c->sum.y = float(ys);
  c->sum.previous = float(sp);
}

template <class Math, bool kStereo>
void Beat(MixerRecord* m, float* work, uint32_t n) {
  typedef typename Math::Acc Acc;
  // A missing or empty table yields silence rather than a read through it.
  if (!m->table || m->size == 0) {
    for (uint32_t i = 0; i < n; ++i) Put<kStereo>(work, i, 0.0f);
    return;
  }
  const float* t = m->table;
  uint32_t index = m->index;
  for (uint32_t i = 0; i < n; ++i) {
    // Each output is the dot product of the complex sample with the table entry at index; index
    // then steps modulo size.
    const Acc v = Acc(work[2 * i]) * Acc(t[2 * index]) + Acc(work[2 * i + 1]) * Acc(t[2 * index + 1]);
    Put<kStereo>(work, i, float(v));
    index = (index + m->step) % m->size;
  }
  m->index = index;
}

template <class Math, int kSign, bool kStereo>
void Sideband(float* work, uint32_t n) {
  typedef typename Math::Acc Acc;
  for (uint32_t i = 0; i < n; ++i)
    Put<kStereo>(work, i, float(Acc(work[2 * i]) + Acc(kSign) * Acc(work[2 * i + 1])));
}

template <class Math>
void Pilot(PilotLoop* s, const float* u_in, float* pairs, uint32_t n) {
  typedef typename Math::Acc Acc;
  Acc tn = s->theta_n, tc = s->theta_c, c = s->correction, d = s->error;
  Acc I = s->in_phase, Q = s->quadrature, L = s->lock;
  const Acc inc = s->increment, a = s->arm_retention, aw = s->arm_weight;
  const Acc b = s->lock_retention, bw = s->lock_weight;
  const Acc gm = s->error_retention, gw = s->error_weight;
  const Acc kp = s->kp, ki = s->ki, lo = s->correction_min, hi = s->correction_max;
  for (uint32_t i = 0; i < n; ++i) {
    // The reference phase is the nominal phase minus the correction phase, folded once into [0, 2
    // pi).
    Acc theta = tn - tc;
    if (theta < 0) theta += Acc(kTwoPi);
    if (!(theta >= 0 && theta < Acc(kTwoPi))) {
      if (!isfinite((long double)theta) || !isfinite((long double)c)) {
        tn = tc = c = d = I = Q = L = theta = 0;  // a non-finite angle restarts the loop
      }
      theta = Reduce(theta);
    }
    Acc sn, cs, sn2, cs2;
    Math::SinCos(theta, &sn, &cs);
    Acc twice = theta + theta;
    if (twice >= Acc(kTwoPi)) twice -= Acc(kTwoPi);
    Math::SinCos(twice, &sn2, &cs2);
    const Acc u = u_in[i];
    pairs[2 * i] = float(u);
    // Each pair holds the input and its product with -sin(2 theta).
    pairs[2 * i + 1] = float(-u * sn2);
    I = I * a + u * cs * aw;
    Q = Q * a + u * sn * aw;
    const Acc h = I * I + Q * Q;
    if (h != 0) {
      const Acc inv = Math::Inverse(h);
      // (2I^2 - h)/h equals (I^2 - Q^2)/(I^2 + Q^2), which is 1 when Q is 0. The error I*Q/h is
      // smoothed separately.
      L = L * b + (2 * I * I - h) * inv * bw;
      d = d * gm + (I * Q * inv) * gw;
    }
    // Both phases stay within one turn: a single-precision angle that grows through a block
    // loses the pilot's phase to rounding.
    tn += inc;
    if (tn >= Acc(kTwoPi)) tn -= Acc(kTwoPi);
    c += d * ki;
    if (c < lo) c = lo;
    if (c > hi) c = hi;
    // The correction adds to theta_c, which theta subtracts, so a positive correction slows the
    // reference.
    tc += c + d * kp;
    if (tc >= Acc(kTwoPi)) tc -= Acc(kTwoPi);
    if (tc < 0) tc += Acc(kTwoPi);
  }
  s->theta_n = float(Reduce(tn));
  s->theta_c = float(Reduce(tc));
  s->correction = float(c);
  s->error = float(d);
  s->in_phase = float(I);
  s->quadrature = float(Q);
  s->lock = float(L);
}

template <class Math>
void Matrix(float* pairs, uint32_t n) {
  typedef typename Math::Acc Acc;
  for (uint32_t i = 0; i < n; ++i) {
    const Acc m = pairs[2 * i], s = pairs[2 * i + 1];
    // Example: m 1 and s 0.25 give 1.5 and 0.5.
    pairs[2 * i] = float(m + 2 * s);
    pairs[2 * i + 1] = float(m - 2 * s);
  }
}

template <class Math>
void Fill(DemodKernels* k, const char* name) {
  k->am[0] = Am<Math, false>;
  k->am[1] = Am<Math, true>;
  k->carrier_loop = CarrierLoopBody<Math>;
  k->carrier_depth = CarrierDepth<Math>;
  k->in_phase[0] = InPhase<Math, false>;
  k->in_phase[1] = InPhase<Math, true>;
  // The row is mode - 1 and the column is stereo, matching SidebandCombiner::Run's combiner[mode_
  // - 1][channels_ == 2].
  k->combiner[0][0] = Combiner<Math, 1, false>;
  k->combiner[0][1] = Combiner<Math, 1, true>;
  k->combiner[1][0] = Combiner<Math, 2, false>;
  k->combiner[1][1] = Combiner<Math, 2, true>;
  k->combiner[2][0] = Combiner<Math, 3, false>;
  k->combiner[2][1] = Combiner<Math, 3, true>;
  k->beat[0] = Beat<Math, false>;
  k->beat[1] = Beat<Math, true>;
  k->lower[0] = Sideband<Math, -1, false>;
  k->lower[1] = Sideband<Math, -1, true>;
  k->upper[0] = Sideband<Math, 1, false>;
  k->upper[1] = Sideband<Math, 1, true>;
  k->pilot = Pilot<Math>;
  k->matrix = Matrix<Math>;
  // name is stored as a pointer, so the string must outlive the table.
  k->variant = name;
}

}  // namespace demod_body
}  // namespace olkdsp
