#!/usr/bin/env python3
"""numpy check of the audio that reached the test's ALSA devices: a continuous 1000 Hz tone at
the expected amplitude (a gap, a repeated or a lost block breaks the fit)."""
import os
import sys

import numpy as np

RATE = 48000
# file: expected peak amplitude in 16-bit units
EXPECTED = {
    'tone_v31.raw': 0.5 * 32767,
    'tone_v10.raw': 0.5 * (10 / 31) ** 3 * 32767,
    'virtual_tone.raw': 0.5 * 32767,
    'tone_burst.raw': 0.5 * 32767,
}


def without_silence(x):
    """Drops every run of two or more exact zeros: Wine's driver writes silence whenever its
    buffer runs short, and the test devices never pace it."""
    zero = x == 0
    run_start = zero & ~np.concatenate(([False], zero[:-1]))
    run_id = np.cumsum(run_start)
    lengths = np.bincount(run_id[zero], minlength=run_id.max() + 1) if zero.any() else None
    keep = ~zero
    if lengths is not None:
        keep |= zero & (lengths[run_id] == 1)
    return x[keep]


def check(path, amplitude, rate=RATE):
    x = without_silence(np.fromfile(path, dtype='<i2')).astype(np.float64)
    assert len(x) >= rate // 10, (path, len(x))
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    peak_hz = np.argmax(spectrum) * rate / len(x)
    assert abs(peak_hz - 1000) < 5, (path, peak_hz)
    if amplitude is None:
        # Received audio: the tone must stand well above everything else.
        tone = np.sum(spectrum[int(950 * len(x) / rate):int(1050 * len(x) / rate)] ** 2)
        assert tone > 0.5 * np.sum(spectrum ** 2), (path, 'tone share', tone / np.sum(spectrum ** 2))
        print('%s: %.1f Hz, tone share %.3f' % (os.path.basename(path), peak_hz, tone / np.sum(spectrum ** 2)))
        return
    # Least-squares fit of one continuous sine over the whole file.
    t = np.arange(len(x)) / rate
    basis = np.stack([np.sin(2 * np.pi * 1000 * t), np.cos(2 * np.pi * 1000 * t)], axis=1)
    coef, *_ = np.linalg.lstsq(basis, x, rcond=None)
    fitted = np.hypot(*coef)
    assert abs(fitted - amplitude) < 0.01 * amplitude + 2, (path, fitted, amplitude)
    residual = np.max(np.abs(x - basis @ coef))
    assert residual < 0.01 * amplitude + 3, (path, 'discontinuity', residual)
    print('%s: %.1f Hz, amplitude %.1f, max residual %.2f' % (os.path.basename(path), peak_hz, fitted, residual))


def check_stereo(path, rate, tones):
    """A two-channel capture whose channels each carry their own tone and nothing of the other."""
    x = np.fromfile(path, dtype='<i2').astype(np.float64)
    x = x[:len(x) // 2 * 2].reshape(-1, 2)
    # Silence is a run of two or more zero frames; a single one is both tones crossing zero.
    zero = (x[:, 0] == 0) & (x[:, 1] == 0)
    run = zero & (np.concatenate(([False], zero[:-1])) | np.concatenate((zero[1:], [False])))
    x = x[~run]
    assert len(x) >= rate // 2, (path, len(x))
    for c, hz in enumerate(tones):
        y = x[:, c]
        spectrum = np.abs(np.fft.rfft(y * np.hanning(len(y)))) ** 2
        band = lambda f: np.sum(spectrum[int((f - 30) * len(y) / rate):int((f + 30) * len(y) / rate)])
        own, other = band(hz), band(tones[1 - c])
        assert own > 0.9 * np.sum(spectrum), (path, c, 'tone share', own / np.sum(spectrum))
        assert other < 1e-3 * own, (path, c, 'other channel', other / own)
        print('%s channel %d: %.0f Hz, share %.4f' % (os.path.basename(path), c, hz, own / np.sum(spectrum)))


def main(directory, names):
    for name in names:
        if name in EXPECTED:
            check(os.path.join(directory, name), EXPECTED[name])
        elif name.count('@') == 2:  # two channels: name@rate@left/right tone
            file, rate, tones = name.split('@')
            check_stereo(os.path.join(directory, file), int(rate), [float(t) for t in tones.split('/')])
        else:  # received audio: name@rate
            file, rate = name.split('@')
            check(os.path.join(directory, file), None, int(rate))


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2:])
