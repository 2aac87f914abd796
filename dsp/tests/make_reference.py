#!/usr/bin/python3
"""Reference data for the olkdsp tests, computed with numpy/scipy (the independent oracle).

Writes little-endian raw arrays into the output folder:
  window_<type>_<n>.f64        full symmetric window of the library's 13 types
  fft_<n>_{r16,c16,rd,cd}.*    input blocks; fft_<n>_X<name>.c128 the windowed forward transform
  fftwin_<type>.c128           N=256 real double block under every window type
  fir_<case>_{in.f32,out.f64}  FIR outputs: lfilter / upfirdn with a scipy firwin design
  firdesign_<case>.f64         scipy firwin / formula designs (T-1 taps)
"""
import os
import sys

import numpy as np
from scipy import signal

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(20261214)


def save(name, array):
    np.ascontiguousarray(array).tofile(os.path.join(out, name))


# --- windows: the library's definitions, through scipy where scipy's window is the same ---
def window(kind, n, alpha=0.16, sigma=0.4):
    m = n - 1
    k = np.arange(n)
    gc = signal.windows.general_cosine
    if kind == 0:
        return signal.windows.boxcar(n)
    if kind == 1:  # scipy's triang differs for odd n: the library's own formula
        return (2.0 / n) * (n / 2.0 - np.abs(k - m / 2.0))
    if kind == 2:  # scipy's 'cosine' is offset by half a sample
        return np.sin(np.pi * k / m)
    if kind == 3:
        return signal.windows.hamming(n, sym=True)
    if kind == 4:
        if alpha == 0.16:
            return signal.windows.blackman(n, sym=True)
        return gc(n, [(1 - alpha) / 2, 0.5, alpha / 2], sym=True)
    if kind == 5:
        return signal.windows.hann(n, sym=True)
    if kind == 6:
        return signal.windows.lanczos(n, sym=True)
    if kind == 7:
        return signal.windows.gaussian(n, std=abs(sigma) * m / 2.0, sym=True)
    if kind == 8:
        return signal.windows.barthann(n, sym=True)
    if kind == 9:
        return gc(n, [0.355768, 0.487396, 0.144232, 0.012604], sym=True)
    if kind == 10:
        return signal.windows.blackmanharris(n, sym=True)
    if kind == 11:
        return signal.windows.nuttall(n, sym=True)  # scipy's Nuttall is Blackman-Nuttall
    if kind == 12:
        return gc(n, [1.0, 1.93, 1.29, 0.388, 0.032], sym=True)
    raise ValueError(kind)


for kind in range(13):
    for n in (16, 17, 128, 1001):
        save(f"window_{kind}_{n}.f64", window(kind, n).astype(np.float64))
save("window_4a_64.f64", window(4, 64, alpha=0.3))
save("window_7s_65.f64", window(7, 65, sigma=0.25))


# --- FFT: applied window = the N-point window scaled to unit sum ---
def analysis_window(kind, n):
    w = window(kind, n)
    if kind == 0:
        return np.full(n, 1.0 / n)
    half = w[: n // 2]
    half = half * (0.5 / half.sum())
    return np.concatenate([half, half[::-1]])


for log2n in range(4, 18):
    n = 1 << log2n
    w = analysis_window(4, n)
    r16 = rng.integers(-32768, 32768, n).astype(np.int16)
    c16 = rng.integers(-32768, 32768, 2 * n).astype(np.int16)
    rd = rng.uniform(-1.0, 1.0, n)
    cd = rng.uniform(-1.0, 1.0, 2 * n)
    save(f"fft_{n}_r16.i16", r16)
    save(f"fft_{n}_c16.i16", c16)
    save(f"fft_{n}_rd.f64", rd)
    save(f"fft_{n}_cd.f64", cd)
    save(f"fft_{n}_Xr16.c128", np.fft.fft(w * (r16 / 32768.0)))
    c = c16[0::2] / 32768.0 + 1j * (c16[1::2] / 32768.0)
    save(f"fft_{n}_Xc16.c128", np.fft.fft(w * c))
    save(f"fft_{n}_Xrd.c128", np.fft.fft(w * rd))
    save(f"fft_{n}_Xcd.c128", np.fft.fft(w * (cd[0::2] + 1j * cd[1::2])))

rd = np.fromfile(os.path.join(out, "fft_256_rd.f64"))
for kind in range(13):
    save(f"fftwin_{kind}.c128", np.fft.fft(analysis_window(kind, 256) * rd))


# --- FIR designs (T taps; the library's h[T-1] is 0) ---
def firwin_lowpass(taps, cutoff, fr, window_name="blackmanharris"):
    return signal.firwin(taps - 1, cutoff, window=window_name, fs=fr, scale=True)


designs = {
    "lp_128_4000_32000": firwin_lowpass(128, 4000.0, 32000.0),
    "lp_288_3333_48000": firwin_lowpass(288, 8000 * 0.4166666666666667, 48000.0),
    "lp_64_5000_32000_hamming": firwin_lowpass(64, 5000.0, 32000.0, "hamming"),
    "bp_128_300_5000_32000": signal.firwin(127, [300.0, 5000.0], pass_zero=False, scale=False,
                                           window="blackmanharris", fs=32000.0),
    "bs_128_1000_3000_32000": signal.firwin(127, [1000.0, 3000.0], pass_zero=True, scale=False,
                                            window="blackmanharris", fs=32000.0),
}
n_hilbert = (64 - 2) // 2
k = np.arange(1, n_hilbert + 1)
t = (0.54 + 0.46 * np.cos(np.pi * k / n_hilbert)) * (1 - np.cos(np.pi * k)) / (np.pi * k)
designs["hilbert_64"] = np.concatenate([-t[::-1], [0.0], t])
for name, h in designs.items():
    save(f"firdesign_{name}.f64", np.asarray(h, dtype=np.float64))


# --- FIR processing: the application's stream set-ups (filter type 1, window 10) ---
def stream_case(name, fs, target, l, m, count):
    taps = (fs * l * 48 // target + 3) // 4 * 4
    edge = min(target * 0.4166666666666667, 0.5 * min(fs, target))  # edges clamp to max frequency
    fr = fs * l if l >= 2 else fs
    h = firwin_lowpass(taps, edge, fr) * (l if l >= 2 else 1)
    h = np.append(h, 0.0).astype(np.float32).astype(np.float64)  # stored as float
    x = rng.uniform(-1.0, 1.0, count).astype(np.float32)
    if l >= 2:
        y = signal.upfirdn(h, x.astype(np.float64), up=l, down=m)
    else:
        # plain/decimator: y[n] = sum h[T-1-k] x[n-k], every m-th from the first input
        y = signal.lfilter(h[::-1], [1.0], x.astype(np.float64))[::m]
    save(f"fir_{name}_in.f32", x)
    save(f"fir_{name}_out.f64", y[: -(-count * l // m)])


stream_case("48000_8000", 48000, 8000, 1, 6, 4800)
stream_case("64000_8000", 64000, 8000, 1, 8, 6400)
stream_case("44100_8000", 44100, 8000, 80, 441, 4410)
stream_case("8000_48000", 8000, 48000, 6, 1, 800)


# --- block signal detector: the scoring formulas in numpy (high-pass in single precision) ---
def detector_model(x, rate, n, score=0.0):
    a = np.float32(np.exp(-31.41592653589793 / rate))
    b = np.float32((np.float64(a) + 1) * 0.5)
    c = int(rate * 0.022222222222222223)
    s = n // c
    x1 = y1 = np.float32(0)
    results = []
    for start in range(0, len(x) - n + 1, n):
        y = np.empty(n, np.float32)
        for i, v in enumerate(x[start:start + n]):
            y1 = np.float32(a * y1 + np.float32(b * np.float32(v - x1)))
            x1 = v
            y[i] = y1
        neg = np.signbit(y)
        changes = neg != np.roll(neg, 1)  # the first sample against the block's last
        z = changes.sum() / n
        p = np.sum(y.astype(np.float64) ** 2) / n
        zk = changes[: s * c].reshape(s, c).sum(axis=1) / c
        pk = np.sum(y[: s * c].astype(np.float64).reshape(s, c) ** 2, axis=1) / c
        h = np.count_nonzero(zk >= np.float32(1.5 * z))
        q = np.count_nonzero(pk <= 0.1 * p)
        if np.sqrt(z * p * 10000) < 0.1:
            status, score = 0, score * 0.5
        else:
            cc = q / s * 16.666666666666668
            d = h / s * 10
            score = 0.2 * score + 0.8 * min(20 * max(cc, d), 100.0)
            status = 1 if score >= 20 else (2 if d <= 0.9 and cc <= 0.7 else 3)
        results += [status, score]
    return np.array(results, np.float64)


def detector_blocks(rate, n):
    c = int(rate * 0.022222222222222223)
    t = np.arange(n) / rate
    sine = 0.5 * np.sin(2 * np.pi * 440 * t)
    fast = sine.copy()
    fast[3 * c:5 * c] = 0.5 * np.sin(2 * np.pi * 0.3 * rate * t[3 * c:5 * c])
    bursts = sine * (np.arange(n) // c % 2)
    noise = rng.uniform(-0.3, 0.3, n)
    gaps = noise * (np.arange(n) // c % 4 != 0)
    blocks = [sine, fast, bursts, np.zeros(n), np.full(n, 0.5), noise, gaps, sine * 1e-4]
    return np.concatenate(blocks).astype(np.float32)


for rate, n in ((32000.0, 16000), (8000.0, 8000)):
    x = detector_blocks(rate, n)
    save(f"detector_{int(rate)}_in.f32", x)
    save(f"detector_{int(rate)}_out.f64", detector_model(x, rate, n))


# --- tone level estimator: level and distortion formulas in numpy ---
def estimator_model(x, rate, f, n):
    w = analysis_window(4, n)
    k = int(f / rate * n - 7)
    lo, hi = min(max(k, 0), n // 2 - 1), min(max(k + 14, 0), n // 2 - 1)
    h = min(int(rate / f * 0.5), 10)
    level = dist = 0.0
    results = []
    for start in range(0, len(x) - n + 1, n):
        blk = x[start:start + n].astype(np.float64)
        p = np.abs(np.fft.fft(w * blk)[: n // 2]) ** 2
        p[1:] *= 4  # the library's real power spectrum is one-sided: bins above 0 doubled
        total = p.sum()
        rest = total - p[lo:hi + 1].sum() if lo <= hi else total
        lv = 100.0 if rest <= 0 else (0.0 if total <= 0 else 10 * np.log10(total / rest))
        level = 0.1 * lv + 0.9 * level
        j = np.arange(n)
        pm = [abs(np.sum(blk * np.exp(1j * m * 2 * np.pi * f / rate * j))) ** 2
              for m in range(1, h + 1)]
        all_ = sum(pm)
        d = np.sqrt((all_ - pm[0]) / all_) * 100 if h and all_ > 0 and pm[0] < all_ else 0.0
        dist = 0.95 * dist + 0.05 * d
        results += [level, dist]
    return np.array(results, np.float64)


estimator_cases = {
    # name: rate, tone, signal of 40 blocks
    "pure": (16000.0, 1000.0, lambda t: 0.5 * np.sin(2 * np.pi * 1000 * t)),
    "second": (16000.0, 1000.0,
               lambda t: 0.5 * np.sin(2 * np.pi * 1000 * t) + 0.05 * np.sin(2 * np.pi * 2000 * t)),
    "noisy": (48000.0, 3000.0, lambda t: 0.3 * np.sin(2 * np.pi * 3000 * t + 0.4)
              + 0.03 * np.sin(2 * np.pi * 9000 * t) + rng.uniform(-0.05, 0.05, len(t))),
    "high": (8000.0, 2500.0, lambda t: 0.4 * np.sin(2 * np.pi * 2500 * t)
             + 0.2 * np.sin(2 * np.pi * 500 * t)),
    "zeros": (16000.0, 1000.0, lambda t: 0 * t),
}
for name, (rate, f, make) in estimator_cases.items():
    n = 16 if rate * 0.016 <= 16 else 1 << int(np.ceil(np.log2(rate * 0.016)))
    x = make(np.arange(40 * n) / rate).astype(np.float32)
    save(f"estimator_{name}_in.f32", x)
    save(f"estimator_{name}_out.f64", estimator_model(x, rate, f, n))
