#!/usr/bin/python3
"""Reference data for the activity power spectrum, computed with numpy.

Writes into the folder given as the only argument:
  fft_input.bin  131072 int16 samples (little-endian): two tones and noise
  fft_power.bin  65536 float64 values: P[0] = |X[0]|^2, P[k] = 4 |X[k]|^2 (k >= 1), where X is
                 the DFT of the samples times the unit-sum Blackman window, samples scaled by
                 2^-15
"""
import os
import sys

import numpy as np

N = 131072


def window():
    # computed in double, stored as float32, mirrored; scaled to unit sum in float32
    n = np.arange(N // 2, dtype=np.float64)
    w = (0.42 - 0.5 * np.cos(np.pi * n / 65536.0) + 0.08 * np.cos(np.pi * n / 32768.0))
    w = w.astype(np.float32)
    full = np.concatenate([w, w[::-1]])
    c = np.float32((0.5 / np.sum(w.astype(np.float64))) / 32768.0)
    return (full * c).astype(np.float32)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.RandomState(20261214)
    t = np.arange(N)
    s = (12000 * np.sin(2 * np.pi * 23593 * t / N)           # at a bin centre
         + 3000 * np.cos(2 * np.pi * 40000.37 * t / N + 0.3)  # between bins
         + rng.normal(0, 400, N))
    s = np.clip(np.round(s), -32768, 32767).astype('<i2')
    x = s.astype(np.float32) * window()  # float32 products, as the kernel forms them
    X = np.fft.rfft(x.astype(np.float64))[:N // 2]
    P = 4 * np.abs(X) ** 2
    P[0] = np.abs(X[0]) ** 2
    s.tofile(os.path.join(out, 'fft_input.bin'))
    P.astype('<f8').tofile(os.path.join(out, 'fft_power.bin'))


if __name__ == '__main__':
    main()
