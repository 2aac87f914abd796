#!/usr/bin/env python3
"""sox reads the Manager test's WAV recording of channel 32: its rate, its length and the 1000 Hz
tone in it. usage: check_recording.py <file.wav> <rate> <minimum seconds>"""
import subprocess
import sys

import numpy as np


def main():
    path, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    stored_rate = int(subprocess.run(["sox", "--i", "-r", path], capture_output=True, text=True,
                                     check=True).stdout)
    assert stored_rate == rate, (stored_rate, rate)
    raw = subprocess.run(["sox", path, "-t", "f32", "-c", "1", "-"], capture_output=True,
                         check=True).stdout
    x = np.frombuffer(raw, dtype="<f4").astype(np.float64)
    assert len(x) >= seconds * rate, (len(x), seconds * rate)
    x = x[len(x) // 10 :]
    spectrum = np.abs(np.fft.rfft((x - x.mean()) * np.hanning(len(x))))
    peak_hz = np.argmax(spectrum) * rate / len(x)
    assert abs(peak_hz - 1000) < 2, peak_hz
    band = spectrum[int(950 * len(x) / rate) : int(1050 * len(x) / rate)]
    share = np.sum(band**2) / np.sum(spectrum**2)
    assert share > 0.9, share
    print(f"{path}: {rate} Hz, {len(x) / rate:.2f} s checked, tone {peak_hz:.1f} Hz, share {share:.3f}")


if __name__ == "__main__":
    main()
