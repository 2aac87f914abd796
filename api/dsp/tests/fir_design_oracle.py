#!/usr/bin/env python3
"""Reference windows and FIR prototype designs from scipy, for api_dsp_tests.

Usage: fir_design_oracle.py OUTDIR. Writes OUTDIR/fir_design_oracle.txt, one record a line:
    window <kind> <n> <v0> ... <v(n-1)>             full symmetric window
    lowpass <N> <L> <gain> <kind> <rate> <cutoff> <t0> ... <t(N-1)>
    bandpass <N> <L> <gain> <kind> <rate> <low> <high> <t0> ... <t(N-1)>
    slope <N> <L> <gain> <kind> <rate> <low> <high> <slope> <t0> ... <t(N-1)>
(rate = the input rate; the design rate is L x rate.)
"""
import os
import sys

import numpy as np
from scipy.signal import firwin
from scipy.signal import windows as sw

ALPHA, SIGMA = 0.16, 0.4


def window(kind, n):
    i = np.arange(n)
    c = (n - 1) / 2.0
    if kind == 1:
        return (n / 2.0 - np.abs(i - c)) * 2.0 / n
    if kind == 2:
        return np.sin(np.pi * i / (n - 1))
    if kind == 3:
        return sw.hamming(n)
    if kind == 4:
        return sw.blackman(n)  # alpha 0.16
    if kind == 5:
        return sw.hann(n)
    if kind == 6:
        return sw.lanczos(n)
    if kind == 7:
        return sw.gaussian(n, SIGMA * c)
    if kind == 8:
        return sw.barthann(n)
    if kind == 9:
        return sw.general_cosine(n, [0.355768, 0.487396, 0.144232, 0.012604])
    if kind == 10:
        return sw.blackmanharris(n)
    if kind == 11:
        return sw.nuttall(n)  # scipy's nuttall is the Blackman-Nuttall set
    if kind == 12:
        return sw.general_cosine(n, [1.0, 1.93, 1.29, 0.388, 0.032])
    raise ValueError(kind)


def lowpass(N, L, gain, kind, rate, cutoff):
    n = N - 1
    taps = firwin(n, cutoff, window=("general_cosine", [1.0]), fs=L * rate, scale=False)
    taps = taps * window(kind, n)
    taps = taps * (L * gain / taps.sum())
    return np.append(taps, 0.0)


def bandpass(N, L, gain, kind, rate, low, high):
    n = N - 1
    taps = firwin(n, [low, high], pass_zero=False, window=("general_cosine", [1.0]),
                  fs=L * rate, scale=False)
    return np.append(taps * window(kind, n) * L * gain, 0.0)


def slope_design(N, L, gain, kind, rate, low, high, slope):
    """Zero-phase frequency sampling of |H| rising `slope` dB per octave above the low edge."""
    design_rate = L * rate
    K = N // 2
    H = np.zeros(K + 1)
    lo = low if low > 0 else 1.0
    hi = high if high > lo else lo + 1.0
    lo_n, hi_n = lo / design_rate, hi / design_rate
    step, amp = 1.0 / N, 1.0 / (N - 1)
    k0 = int(lo_n / step)
    if k0 < K:
        H[k0] = amp
    f, m = lo_n, 1
    while k0 + m < K:
        f += step
        if f > hi_n:
            break
        H[k0 + m] = amp * 10 ** ((np.log2(f) - np.log2(lo_n)) * slope * 0.05)
        m += 1
    n = N if N % 2 else N - 1
    half = n // 2
    w = window(kind, n)[half:]  # centre outwards
    k = np.arange(half + 1)
    out = np.zeros(N)
    for j in range(half + 1):
        s = np.sum(H[: half + 1] * np.cos(2 * np.pi * ((j * k) % n) / n))
        out[half + j] = out[half - j] = w[j] * s * 2 * L * gain
    return out


def fmt(values):
    return " ".join(repr(float(v)) for v in values)


def main():
    out = os.path.join(sys.argv[1], "fir_design_oracle.txt")
    os.makedirs(sys.argv[1], exist_ok=True)
    lines = []
    for kind in range(1, 13):
        for n in (255, 6, 5):
            lines.append(f"window {kind} {n} {fmt(window(kind, n))}")
    first_stage = 200e6 / 24
    lowpasses = [
        (56, 1, 1.0, 10, first_stage / 3, 224000.0),     # decimation stage 4
        (396, 9, 1.0, 10, first_stage / 15, 134300.0),   # resampling stage 5 (9/16)
        (256, 1, 1.0, 4, 312500.0, 12500.0),            # channel filter
        (32, 1, 1.0, 4, 48000.0, 1000.0),               # default low-pass
        (64, 1, 0.5, 5, 48000.0, 6000.0),
    ]
    for N, L, gain, kind, rate, cutoff in lowpasses:
        lines.append(f"lowpass {N} {L} {gain} {kind} {rate!r} {cutoff!r} "
                     f"{fmt(lowpass(N, L, gain, kind, rate, cutoff))}")
    for N, L, gain, kind, rate, low, high in [(256, 1, 1.0, 4, 48000.0, 1000.0, 3000.0),
                                             (64, 2, 1.5, 10, 24000.0, 300.0, 3400.0)]:
        lines.append(f"bandpass {N} {L} {gain} {kind} {rate!r} {low!r} {high!r} "
                     f"{fmt(bandpass(N, L, gain, kind, rate, low, high))}")
    for N, L, gain, kind, rate, low, high, slope in [(64, 1, 1.0, 4, 48000.0, 0.0, 3000.0, -6.0),
                                                    (128, 1, 1.0, 10, 48000.0, 300.0, 3000.0, 6.0),
                                                    (32, 1, 1.0, 4, 48000.0, 0.0, 24000.0, -6.0)]:
        lines.append(f"slope {N} {L} {gain} {kind} {rate!r} {low!r} {high!r} {slope!r} "
                     f"{fmt(slope_design(N, L, gain, kind, rate, low, high, slope))}")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
