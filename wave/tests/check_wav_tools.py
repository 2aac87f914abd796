#!/usr/bin/python3
"""Checks the WAV files olkwave_tests left in <out>/tools with independent readers.

Each <name>.wav (name = {i16,i24,i32,f32}_<channels>ch_<rate>) was recorded from the float
samples in <name>.src.f32. soxi, ffprobe and sndfile-info must see the right format, rate,
channel count and length; the header must match the layout byte for byte; and the samples sox
decodes must equal the source: bit-exact for float, by the library's rounding for integers
(value x 32767 or x 2147483647, rounded to nearest-even, int16 limited to +-32767, int24 the
upper 24 bits of the int32 result).
"""
import json
import os
import re
import struct
import subprocess
import sys

import numpy as np

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=False).stdout


def expected_samples(kind, src):
    x = src.astype(np.float64)
    if kind == "f32":
        return src.view(np.uint32)
    if kind == "i16":
        return np.clip(np.rint(x * 32767.0), -32767, 32767).astype(np.int64)
    y = np.clip(np.rint(x * 2147483647.0), -2147483648, 2147483647).astype(np.int64)
    return y >> 8 if kind == "i24" else y


def decoded_samples(kind, path):
    if kind == "f32":
        raw = run("sox", path, "-t", "raw", "-e", "floating-point", "-b", "32", "-")
        return np.frombuffer(raw, dtype="<u4")
    bits = {"i16": 16, "i24": 24, "i32": 32}[kind]
    raw = run("sox", path, "-t", "raw", "-e", "signed-integer", "-b", str(bits), "-")
    if bits == 16:
        return np.frombuffer(raw, dtype="<i2").astype(np.int64)
    if bits == 32:
        return np.frombuffer(raw, dtype="<i4").astype(np.int64)
    b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.int64)
    v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
    return np.where(v >= 1 << 23, v - (1 << 24), v)


def header_template(kind, channels, rate):
    bits = {"i16": 16, "i24": 24, "i32": 32, "f32": 32}[kind]
    align = channels * bits // 8
    extensible = kind in ("i24", "i32")
    size = 68 if extensible else 44
    tag = 0xFFFE if extensible else (3 if kind == "f32" else 1)
    h = b"RIFF" + struct.pack("<I", size - 8) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 40 if extensible else 16, tag, channels, rate, align * rate, align, bits)
    if extensible:
        h += struct.pack("<HHI", 22, bits, 0) + bytes.fromhex("0100000000001000800000aa00389b71")
    return h + b"data" + struct.pack("<I", 0), size


def main(out):
    folder = os.path.join(out, "tools")
    names = sorted(f[:-4] for f in os.listdir(folder) if f.endswith(".wav"))
    check(len(names) >= 4, "expected four recordings, found %d" % len(names))
    for name in names:
        m = re.fullmatch(r"(i16|i24|i32|f32)_(\d)ch_(\d+)", name)
        if not m:
            continue
        kind, channels, rate = m.group(1), int(m.group(2)), int(m.group(3))
        path = os.path.join(folder, name + ".wav")
        src = np.fromfile(os.path.join(folder, name + ".src.f32"), dtype="<f4")
        frames = len(src) // channels
        bits = {"i16": 16, "i24": 24, "i32": 32, "f32": 32}[kind]

        # sox --i (soxi)
        check(run("soxi", "-c", path).strip() == str(channels).encode(), name + ": soxi channels")
        check(run("soxi", "-r", path).strip() == str(rate).encode(), name + ": soxi rate")
        check(run("soxi", "-s", path).strip() == str(frames).encode(), name + ": soxi samples")
        check(run("soxi", "-b", path).strip() == str(bits).encode(), name + ": soxi bits")
        encoding = run("soxi", "-e", path).decode()
        check(("Floating Point" in encoding) == (kind == "f32"), name + ": soxi encoding " + encoding.strip())

        # ffprobe
        info = json.loads(run("ffprobe", "-v", "error", "-show_streams", "-of", "json", path))["streams"][0]
        codec = {"i16": "pcm_s16le", "i24": "pcm_s24le", "i32": "pcm_s32le", "f32": "pcm_f32le"}[kind]
        check(info["codec_name"] == codec, name + ": ffprobe codec " + info["codec_name"])
        check(int(info["sample_rate"]) == rate, name + ": ffprobe rate")
        check(int(info["channels"]) == channels, name + ": ffprobe channels")
        check(int(info["duration_ts"]) == frames, name + ": ffprobe length")

        # sndfile-info
        text = run("sndfile-info", path).decode(errors="replace")
        fields = dict(re.findall(r"^(Sample Rate|Frames|Channels)\s*:\s*(\d+)", text, re.M))
        check(fields.get("Sample Rate") == str(rate), name + ": sndfile-info rate")
        check(fields.get("Frames") == str(frames), name + ": sndfile-info frames")
        check(fields.get("Channels") == str(channels), name + ": sndfile-info channels")

        # header byte for byte, sizes from the file's length
        data = open(path, "rb").read()
        template, size = header_template(kind, channels, rate)
        check(data[8:size - 4] == template[8:size - 4] and data[:4] == b"RIFF", name + ": header layout")
        riff, = struct.unpack_from("<I", data, 4)
        dsize, = struct.unpack_from("<I", data, size - 4)
        check(dsize == len(data) - size == frames * channels * bits // 8, name + ": data size")
        check(riff == len(data) - 8, name + ": RIFF size")

        # samples as sox decodes them
        got = decoded_samples(kind, path)
        want = expected_samples(kind, src)
        check(len(got) == len(want), name + ": sample count %d vs %d" % (len(got), len(want)))
        if len(got) == len(want):
            bad = np.nonzero(got != want)[0]
            check(len(bad) == 0, name + ": %d samples differ, first at %s" % (len(bad), bad[:3]))
    if FAILURES:
        sys.exit(1)
    print("checked:", ", ".join(names))


if __name__ == "__main__":
    main(sys.argv[1])
