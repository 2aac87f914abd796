#!/usr/bin/python3
"""Outside checks of the files toolkit_unused_tests reads and writes, in <out>.

generate: python.raw (random and repeating bytes) and python.z: a 7-byte prefix, the zlib stream
          of python.raw made by Python's zlib at level 9, and bytes that are not part of it.
check:    every pack_<name>.z decompresses with Python's zlib to pack_<name>.raw; the direct
          copies equal their expected bytes under cmp; every wave file is read by soxi and sox
          with the format and length its header claims, and its header is parsed here field by
          field; the UTF-16 files saved by the list are what the list was given.
"""
import glob
import os
import random
import struct
import subprocess
import sys
import zlib

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)


def generate(out):
    os.makedirs(out, exist_ok=True)
    rng = random.Random(25)
    raw = bytes(rng.getrandbits(8) for _ in range(60000)) + b"abcdefgh" * 20000
    with open(os.path.join(out, "python.raw"), "wb") as f:
        f.write(raw)
    with open(os.path.join(out, "python.z"), "wb") as f:
        f.write(b"PREFIX!" + zlib.compress(raw, 9) + b"trailing bytes")


WAVES = {
    # name: (rate, channels, bits, data bytes)
    "wave_direct_short": (44100, 2, 16, 1000),
    "wave_direct_block": (8000, 1, 16, 4096 - 48),
    "wave_direct_long": (48000, 2, 16, 96004),
    "wave_direct_empty": (22050, 1, 8, 0),
    "wave_plain_short": (44100, 2, 16, 1000),
    "wave_plain_long": (16000, 1, 16, 32002),
    "wave_plain_empty": (8000, 1, 16, 0),
}


def samples(n):
    return bytes((i * 31 + i // 7) & 0xFF for i in range(n))


def check_wave(out, name, rate, channels, bits, nbytes):
    path = os.path.join(out, name + ".wav")
    with open(path, "rb") as f:
        data = f.read()
    check(len(data) == 48 + nbytes, f"{name}: {len(data)} bytes")
    fields = struct.unpack("<4sI4s4sIHHIIHHH2s4sI", data[:48])
    (riff, riff_size, wave, fmt, fmt_size, tag, ch, sr, bps, align, bits_, extra, filler,
     dat, data_size) = fields
    frame = channels * bits // 8
    want = (b"RIFF", 40 + nbytes, b"WAVE", b"fmt ", 20, 1, channels, rate, rate * frame, frame,
            bits, 0, b"\xde\xad", b"data", nbytes)
    check(fields == want, f"{name}: header {fields}")
    check(data[48:] == samples(nbytes), f"{name}: sample bytes")
    info = {}
    for key, opt in (("rate", "-r"), ("channels", "-c"), ("samples", "-s"), ("bits", "-b")):
        r = subprocess.run(["soxi", opt, path], capture_output=True, text=True)
        check(r.returncode == 0, f"{name}: soxi {opt}: {r.stderr.strip()}")
        info[key] = r.stdout.strip()
    check(info == {"rate": str(rate), "channels": str(channels), "samples": str(nbytes // frame),
                   "bits": str(bits)}, f"{name}: soxi {info}")
    if nbytes:
        enc = "unsigned-integer" if bits == 8 else "signed-integer"
        r = subprocess.run(["sox", path, "-t", "raw", "-e", enc, "-b", str(bits), "-"],
                           capture_output=True)
        check(r.returncode == 0 and r.stdout == samples(nbytes // frame * frame),
              f"{name}: sox decoded {len(r.stdout)} bytes")


def png_pixels(path):
    """Width, height and the RGB bytes of an 8-bit RGB or RGBA PNG, decoded here."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    at, idat, ihdr = 8, b"", None
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        check(zlib.crc32(kind + body) == struct.unpack(">I", data[at + 8 + n:at + 12 + n])[0],
              f"{path}: CRC of {kind}")
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    w, h, depth, ctype = ihdr[:4]
    if depth != 8 or ctype not in (2, 6):
        check(False, f"{path}: depth {depth} colour type {ctype}")
        return None
    bpp = 3 if ctype == 2 else 4
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 0xFF
            elif ftype == 2:
                line[i] = (line[i] + b) & 0xFF
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    rgb = b"".join(bytes(r[i] for i in range(len(r)) if i % bpp < 3) for r in rows)
    return w, h, rgb


def check_bmp(path, width, height, bits):
    with open(path, "rb") as f:
        data = f.read()
    magic, size, _, offset = struct.unpack("<2sIII", data[:14])
    (hsize, w, h, planes, bitcount, compression, image, _, _, used,
     _) = struct.unpack("<IiiHHIIiiII", data[14:54])
    table = (used or (1 << bitcount if bitcount <= 8 else 0)) * 4
    row = (w * bitcount + 31) // 32 * 4
    check((magic, size, hsize, w, h, planes, bitcount, compression) ==
          (b"BM", len(data), 40, width, height, 1, bits, 0), f"{path}: header")
    check(offset == 54 + table and len(data) == offset + row * abs(h), f"{path}: layout")


def main():
    mode, out = sys.argv[1], sys.argv[2]
    if mode == "generate":
        generate(out)
        return 0
    packs = sorted(glob.glob(os.path.join(out, "pack_*.z")))
    check(len(packs) == 4, f"packed files: {packs}")
    for z in packs:
        raw = z[:-2] + ".raw"
        with open(z, "rb") as f, open(raw, "rb") as g:
            packed, want = f.read(), g.read()
        try:
            d = zlib.decompressobj()
            got = d.decompress(packed)
            check(got == want and d.eof and not d.unused_data, f"{z}: zlib gives other bytes")
        except zlib.error as e:
            check(False, f"{z}: {e}")
    copies = [("direct_written.bin", "direct_expected.bin")]
    for c in ("direct_copy_all.bin", "direct_copy_part.bin", "direct_copy_tail.bin"):
        copies.append((c, c + ".expected"))
    for a, b in copies:
        r = subprocess.run(["cmp", os.path.join(out, a), os.path.join(out, b)],
                           capture_output=True, text=True)
        check(r.returncode == 0, f"cmp {a} {b}: {r.stdout.strip()} {r.stderr.strip()}")
    for name, args in WAVES.items():
        check_wave(out, name, *args)
    for name, text in (("w_ends", "a\r\n\r\nb\r\nc\r\n"), ("w_x", "x\r\n")):
        with open(os.path.join(out, name + ".out.txt"), "rb") as f:
            check(f.read() == (text * 2).encode("utf-16-le"), f"{name}: saved text")
    for name, w, h, bits in (("bmp24", 10, 3, 24), ("bmp8", 7, 5, 8), ("bmp32", 5, 4, 32)):
        check_bmp(os.path.join(out, name + ".bmp"), w, h, bits)
    decoded = png_pixels(os.path.join(out, "enc.png"))
    with open(os.path.join(out, "enc.png.rgb"), "rb") as f:
        want = f.read()
    check(decoded is not None and decoded[:2] == (13, 7) and decoded[2] == want,
          "enc.png: decoded pixels differ")
    print("failures:", len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
