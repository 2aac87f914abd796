#!/usr/bin/python3
"""Independent checker and generator of olkwave's OKF and OZB recordings.

  check_formats.py generate <dir>   makes recordings our writer never makes but the reader must
                                    read (a loop ring whose last block precedes its first, a
                                    chain of parts with a segment across them, information
                                    tracks with many items, a segment past 4 GB in a sparse
                                    file, an OZB ring without an end mark);
                                    olkwave_tests reads them.
  check_formats.py check <dir>      checks every <name>.json manifest the tests left: the files
                                    must pass every layout invariant, their samples must equal
                                    the float source converted as documented (float bit for bit,
                                    int16 round(x*32767) limited to +-32767, int32
                                    round(x*2147483647), int24 the upper 24 bits of that), and
                                    the sample region of an OZB file, copied into a RIFF/WAVE
                                    file, must be accepted by sox, ffprobe and sndfile-info with
                                    the right format and length.

Written from the layout alone (stdlib and numpy); it shares no code with the library.
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

import numpy as np

FAILURES = []
PAGE = 4096


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)
    return cond


def round_up(n, to=PAGE):
    return (n + to - 1) // to * to


# ---- sample formats ------------------------------------------------------------------------

def fmt_word(is_float, channels, bits, rate):
    return (1 if is_float else 0) | (channels << 2) | (bits << 6) | (rate << 12)


def fmt_fields(w):
    return {"float": (w & 3) == 1, "channels": (w >> 2) & 0xF, "bits": (w >> 6) & 0x3F,
            "rate": (w >> 12) & 0x3FFFFFFF, "reserved": w >> 42, "type": w & 3}


def kind_name(f):
    return "f32" if f["float"] else "i%d" % f["bits"]


def decode(raw, kind):
    """File sample bytes to int64 values (float: the bit patterns)."""
    if kind == "f32":
        return np.frombuffer(raw, dtype="<u4").astype(np.int64)
    if kind == "i16":
        return np.frombuffer(raw, dtype="<i2").astype(np.int64)
    if kind == "i32":
        return np.frombuffer(raw, dtype="<i4").astype(np.int64)
    b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.int64)
    v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
    return np.where(v >= 1 << 23, v - (1 << 24), v)


def expected(src, kind):
    x = src.astype(np.float64)
    if kind == "f32":
        return src.view(np.uint32).astype(np.int64)
    if kind == "i16":
        return np.clip(np.rint(x * 32767.0), -32767, 32767).astype(np.int64)
    y = np.rint(x * 2147483647.0).astype(np.int64)
    return y >> 8 if kind == "i24" else y


def part_paths(first, parts):
    base, ext = os.path.splitext(first)
    return [first] + ["%s-^%03d%s" % (base, k, ext) for k in range(1, parts)]


# ---- OKF ----------------------------------------------------------------------------------

OKF_MAGIC, OKF_CONSTANT, TRAILER_MAGIC = 0x004B4C4F, 0x8D8518EA, 0x18DE8FCE
ITEM_SIZE = [16, 16, 36, 8, 8, 8, 8]


def okf_header(data):
    (magic, const, version, e, res0, blocks, ring, pages, nxt, res1, update) = struct.unpack_from("<IIHBBIIIIIQ", data, 0)
    chain = data[40:56]
    ordinal, res2, toff, tlen = struct.unpack_from("<IIQI", data, 56)
    return dict(magic=magic, const=const, version=version, e=e, blocks=blocks, ring=ring, pages=pages, next=nxt,
                update=update, chain=chain, ordinal=ordinal, toff=toff, tlen=tlen,
                reserved_zero=res0 == 0 and res1 == 0 and res2 == 0 and not any(data[76:4096]))


def okf_tracks(area, mask, frames, where):
    """Walks the information tracks; returns ({bit: [(frame, item bytes)]}, bytes used)."""
    at, tracks = 0, {}
    for bit in range(7):
        if not mask & (1 << bit):
            continue
        n, nbytes = struct.unpack_from("<HH", area, at)
        size = ITEM_SIZE[bit]
        check(nbytes == (n * size) & 0xFFFF, "%s: track %d item bytes %d for %d items" % (where, bit, nbytes, n))
        items = [(struct.unpack_from("<I", area, at + 4 + i * size)[0], bytes(area[at + 4 + i * size:at + 4 + (i + 1) * size]))
                 for i in range(n)]
        at += 4 + n * size
        fr = [f for f, _ in items]
        check(fr == sorted(set(fr)), "%s: track %d frames not ascending and unique" % (where, bit))
        if items:
            check(fr[0] == 0, "%s: track %d does not start at frame 0" % (where, bit))
            check(fr[-1] < max(frames, 1), "%s: track %d item past the samples" % (where, bit))
        for f, it in items:
            if bit in (0, 1):
                check(it[4:8] == b"\0\0\0\0", "%s: track %d reserved bytes" % (where, bit))
            elif bit in (3, 4, 5):
                check(it[5:8] == b"\0\0\0", "%s: byte track reserved bytes" % where)
            elif bit == 6:
                check(it[6:8] == b"\0\0", "%s: level reserved bytes" % where)
        tracks[bit] = items
    return tracks, at


def okf_part(path, where):
    """Checks one part file; returns (header, segment entries, blocks by index)."""
    data = open(path, "rb").read()
    h = okf_header(data)
    check(h["magic"] == OKF_MAGIC and h["const"] == OKF_CONSTANT, where + ": magic")
    check(h["version"] == 0x0100 and h["e"] == 4, where + ": version %x exponent %d" % (h["version"], h["e"]))
    check(h["reserved_zero"], where + ": reserved header bytes")
    bs = 1 << (15 + h["e"])
    B, P = h["blocks"], h["pages"]
    check(h["ring"] < B or (h["ring"] == 0 and B == 0), where + ": ring position")
    t = 4096 + (B - 1) * bs + P * PAGE if B else 4096
    check(h["toff"] == t, where + ": trailer offset %d, blocks end at %d" % (h["toff"], t))
    blocks = {}
    for i in range(B):
        start = 4096 + i * bs
        length = P * PAGE if i == B - 1 else bs
        blk = data[start:start + length]
        w = "%s block %d" % (where, i)
        if not check(len(blk) == length, w + ": missing from the file"):
            continue
        seg, kind = struct.unpack_from("<IB", blk, 0)
        fmt = struct.unpack_from("<Q", blk, 5)[0]
        param, frames, nbytes, mask = struct.unpack_from("<IIII", blk, 16)
        f = fmt_fields(fmt)
        check(f["reserved"] == 0 and blk[13:16] == b"\0\0\0", w + ": reserved prefix bits")
        check(kind <= 2 and (kind != 2 or f["channels"] == 2), w + ": kind %d" % kind)
        fs = f["channels"] * f["bits"] // 8
        check(frames * fs == nbytes, w + ": %d frames but %d sample bytes" % (frames, nbytes))
        check(mask < 128, w + ": info mask")
        tracks, used = okf_tracks(blk[32 + nbytes:], mask, frames, w)
        end = 32 + nbytes + used
        check(end <= length, w + ": information past the block")
        check(not any(blk[end:]), w + ": bytes after the information are not zero")
        blocks[i] = dict(seg=seg, kind=kind, fmt=fmt, param=param, frames=frames, bytes=nbytes, mask=mask,
                         samples=blk[32:32 + nbytes], tracks=tracks)
    segments = []
    if check(h["toff"] != 0, where + ": no index"):
        tr = data[t:]
        check(len(data) == t + round_up(h["tlen"]), where + ": file length %d, trailer ends at %d" % (len(data), t + round_up(h["tlen"])))
        magic, res, update, S, tb, r1, r2 = struct.unpack_from("<IIQIIII", tr, 0)
        check(magic == TRAILER_MAGIC and res == 0 and r1 == 0 and r2 == 0, where + ": trailer magic")
        check(update == h["update"] and update != 0, where + ": trailer and header update times")
        check(tb == B and h["tlen"] == 32 + 56 * S + 8 * B, where + ": trailer counts")
        check(not any(tr[h["tlen"]:round_up(h["tlen"])]), where + ": trailer padding")
        for s in range(S):
            (kind, seg, fmt, param, first, last, res, frames, nbytes, mask, res2) = struct.unpack_from("<B3xIQIIIIQQII", tr, 32 + 56 * s)
            segments.append(dict(kind=kind, seg=seg, fmt=fmt, param=param, first=first, last=last, frames=frames,
                                 bytes=nbytes, mask=mask))
            w = "%s segment %d" % (where, s)
            if not check(first < B and last < B, w + ": blocks out of range"):
                continue
            count = last + B - first + 1 if last < first else last - first + 1
            idx = [(first + k) % B for k in range(count)]
            segments[-1]["blocks"] = idx
            fr = by = 0
            for i in idx:
                b = blocks.get(i)
                if not b:
                    continue
                check((b["seg"], b["kind"], b["fmt"], b["param"], b["mask"]) == (seg, kind, fmt, param, mask),
                      w + ": block %d belongs elsewhere" % i)
                fr += b["frames"]
                by += b["bytes"]
            check(fr == frames and by == nbytes, w + ": totals %d/%d, blocks hold %d/%d" % (frames, nbytes, fr, by))
        for i in range(B):
            fr, by = struct.unpack_from("<II", tr, 32 + 56 * S + 8 * i)
            b = blocks.get(i)
            if b:
                check((fr, by) == (b["frames"], b["bytes"]), "%s: block entry %d" % (where, i))
    return h, segments, blocks


def check_okf(folder, m):
    paths = part_paths(os.path.join(folder, m["first"]), m.get("parts", 1))
    joined = []  # [(number, kind, fmt, mask), [sample bytes...]]
    chain = None
    for k, path in enumerate(paths):
        where = os.path.basename(path)
        h, segments, blocks = okf_part(path, where)
        if m.get("parts", 1) > 1:
            check(any(h["chain"]) and (chain is None or h["chain"] == chain), where + ": chain identifier")
            check(h["ordinal"] == k, where + ": part ordinal %d" % h["ordinal"])
            chain = h["chain"]
        for s in segments:
            key = (s["seg"], s["kind"], s["fmt"], s["mask"])
            raw = b"".join(blocks[i]["samples"] for i in s.get("blocks", []) if i in blocks)
            if joined and joined[-1][0] == key:
                joined[-1][1].append(raw)
            else:
                joined.append((key, [raw]))
    f = fmt_fields(joined[0][0][2]) if joined else {}
    frames = [sum(len(r) for r in raws) // max(1, f.get("channels", 1) * f.get("bits", 8) // 8) for _, raws in joined]
    check(frames == m["segments"], m["first"] + ": segments %s, expected %s" % (frames, m["segments"]))
    if not joined:
        return
    check(kind_name(f) == m["kind"] and f["channels"] == m["channels"] and f["rate"] == m["rate"],
          m["first"] + ": format %s" % f)
    got = decode(b"".join(b"".join(raws) for _, raws in joined), m["kind"])
    src = np.fromfile(os.path.join(folder, m["src"]), dtype="<f4")
    want = expected(src, m["kind"])
    check(len(got) == len(want) and np.array_equal(got, want),
          m["first"] + ": samples differ (%d of %d values)" % (len(got), len(want)))


# ---- OZB ----------------------------------------------------------------------------------

OZB_MAGIC = b"Ostrevan Wave File"
END_MARK = 0xA3B40CF2
SUB_PCM = bytes.fromhex("0100000000001000800000aa00389b71")
SUB_FLOAT = bytes.fromhex("0300000000001000800000aa00389b71")


def day_ms(filetime):
    return filetime // 864000000000 + 584389, (filetime % 864000000000) // 10000


def ozb_part(path, where, m):
    data = open(path, "rb").read()
    check(data[:18] == OZB_MAGIC, where + ": magic")
    word, bs, N, lists, total, first, last, seconds, rate, bits, channels = struct.unpack_from("<HIIIQIIIIHH", data, 18)
    tag, ch2, rate2, bps, align, bits2, cb = struct.unpack_from("<HHIIHHH", data, 60)
    check(word == 0x16 and bs == 262144, where + ": header word, block size")
    check(first == 0 and (N == 0 or last == N - 1), where + ": first %d last %d of %d" % (first, last, N))
    check(len(data) == 256 + N * bs, where + ": length %d for %d blocks" % (len(data), N))
    check((rate, bits, channels) == (rate2, bits2, ch2) == (m["rate"], {"i16": 16, "i24": 24, "i32": 32, "f32": 32}[m["kind"]],
                                                              m["channels"]), where + ": format copies")
    check(align == channels * bits // 8 and bps == align * rate, where + ": block align, bytes per second")
    if m["kind"] == "f32":
        check(tag == 3 and cb == 0 and not any(data[78:100]), where + ": float tag")
    elif m["kind"] == "i16":
        check(tag == 1 and cb == 0 and not any(data[78:100]), where + ": PCM tag")
    else:
        check(tag == 0xFFFE and cb == 22 and struct.unpack_from("<HI", data, 78) == (bits, 0) and data[84:100] == SUB_PCM,
              where + ": extensible layout")
    check(not any(data[100:247]), where + ": reserved header bytes")
    kind, param, mark = struct.unpack_from("<BII", data, 247)
    check(mark == END_MARK, where + ": end mark")
    nlists = bin(lists & 7).count("1")
    raws, frames_sum = [], 0
    for i in range(N):
        blk = data[256 + i * bs:256 + (i + 1) * bs]
        w = "%s block %d" % (where, i)
        tod, day, dur, F, D = struct.unpack_from("<IIIII", blk, 0)
        check(D == F * align and dur == F * 1000 // rate, w + ": counts %d frames %d bytes %d ms" % (F, D, dur))
        check(tod < 86400000 and day > 693594, w + ": start time")
        counts = struct.unpack_from("<%dI" % nlists, blk, 20)
        at = 20 + 4 * nlists + D
        for c in counts:
            items = [struct.unpack_from("<III", blk, at + 12 * k) for k in range(c)]
            at += 12 * c
            times = [(d, t) for t, d, _ in items]
            check(times == sorted(times), w + ": list items out of time order")
            if items:
                check((items[0][1], items[0][0]) == (day, tod), w + ": list does not start at the block's time")
        check(at <= bs and not any(blk[at:]), w + ": bytes after the lists are not zero")
        raws.append(blk[20 + 4 * nlists:20 + 4 * nlists + D])
        frames_sum += F
    check(total == frames_sum and seconds == total // rate, where + ": total frames %d (blocks %d), %d s" % (total, frames_sum, seconds))
    return data, b"".join(raws)


def tool_check(name, fmt_bytes, samples, m, want):
    """The OZB wave format and samples as a RIFF/WAVE file, read by sox, ffprobe, sndfile-info."""
    tag = struct.unpack_from("<H", fmt_bytes, 0)[0]
    fmt = fmt_bytes[:40] if tag == 0xFFFE else fmt_bytes[:16]
    riff = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(samples)) + samples
    channels, rate = m["channels"], m["rate"]
    frames = len(want) // channels
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, name + ".wav")
        with open(path, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", len(riff)) + riff)
        def tool(*args):
            return subprocess.run(args, capture_output=True, text=True).stdout.strip()
        bits = {"i16": 16, "i24": 24, "i32": 32, "f32": 32}[m["kind"]]
        check(tool("soxi", "-c", path) == str(channels), name + ": soxi channels")
        check(tool("soxi", "-r", path) == str(rate), name + ": soxi rate")
        check(tool("soxi", "-s", path) == str(frames), name + ": soxi length")
        check(tool("soxi", "-b", path) == str(bits), name + ": soxi bits")
        check(("Floating Point" in tool("soxi", "-e", path)) == (m["kind"] == "f32"), name + ": soxi encoding")
        probe = json.loads(tool("ffprobe", "-v", "error", "-show_streams", "-of", "json", path) or "{}")
        s = (probe.get("streams") or [{}])[0]
        codec = {"i16": "pcm_s16le", "i24": "pcm_s24le", "i32": "pcm_s32le", "f32": "pcm_f32le"}[m["kind"]]
        check(s.get("codec_name") == codec and int(s.get("channels", 0)) == channels and int(s.get("sample_rate", 0)) == rate,
              name + ": ffprobe sees %s" % s)
        check(int(s.get("duration_ts", -1)) == frames, name + ": ffprobe length %s" % s.get("duration_ts"))
        info = dict(re.findall(r"^(Sample Rate|Frames|Channels)\s*:\s*(\d+)", tool("sndfile-info", path), re.M))
        check(info == {"Sample Rate": str(rate), "Frames": str(frames), "Channels": str(channels)},
              name + ": sndfile-info %s" % info)
        enc = ["-e", "floating-point", "-b", "32"] if m["kind"] == "f32" else ["-e", "signed-integer", "-b", m["kind"][1:]]
        raw = subprocess.run(["sox", path, "-t", "raw"] + enc + ["-"], capture_output=True).stdout
        got = decode(raw, m["kind"])
        # sox carries samples as 32-bit integers inside: floats come back within a few 2^-24.
        def floats(bits):  # decode() gives float32 bit patterns
            return np.asarray(bits, dtype=np.int64).astype(np.uint32).view(np.float32)
        same = (np.array_equal(got, want) if m["kind"] != "f32" else
                len(got) == len(want) and np.allclose(floats(got), floats(want), rtol=0, atol=2.0**-20))
        check(same, name + ": sox decodes other samples")


def check_ozb(folder, m):
    paths = part_paths(os.path.join(folder, m["first"]), m.get("parts", 1))
    region, header = b"", None
    for path in paths:
        data, raw = ozb_part(path, os.path.basename(path), m)
        header = header or data[60:100]
        region += raw
    src = np.fromfile(os.path.join(folder, m["src"]), dtype="<f4")
    want = expected(src, m["kind"])
    got = decode(region, m["kind"])
    check(len(got) // m["channels"] == sum(m["segments"]), m["first"] + ": %d frames" % (len(got) // m["channels"]))
    check(len(got) == len(want) and np.array_equal(got, want), m["first"] + ": samples differ")
    tool_check(os.path.splitext(m["first"])[0], header, region, m, want)


# ---- generator ----------------------------------------------------------------------------

def gen_value(g, c):
    """Sample value of frame g (in play order), channel c, of the generated recordings."""
    return (g * 37 + c * 1001) % 60000 - 30000


def okf_file(path, e, blocks, segments, ring=0, chain=b"\0" * 16, ordinal=0, nxt=0, update=132000000000000000):
    """blocks: {index: (prefix fields, sample bytes, info bytes)}; all blocks full on disk."""
    bs = 1 << (15 + e)
    B = len(blocks)
    P = bs // PAGE
    body = bytearray()
    entries = []
    for i in range(B):
        seg, kind, fmt, param, mask, samples, info = blocks[i]
        fs = fmt_fields(fmt)["channels"] * fmt_fields(fmt)["bits"] // 8
        frames = len(samples) // fs
        blk = struct.pack("<IBQ3xIIII", seg, kind, fmt, param, frames, len(samples), mask) + samples + info
        assert len(blk) <= bs
        body += blk + b"\0" * (bs - len(blk))
        entries.append((frames, len(samples)))
    S = len(segments)
    tlen = 32 + 56 * S + 8 * B
    t = 4096 + B * bs
    header = struct.pack("<IIHBBIIIIIQ", OKF_MAGIC, OKF_CONSTANT, 0x0100, e, 0, B, ring, P, nxt, 0, update) + chain + \
        struct.pack("<IIQI", ordinal, 0, t, tlen)
    header += b"\0" * (4096 - len(header))
    tr = struct.pack("<IIQIIII", TRAILER_MAGIC, 0, update, S, B, 0, 0)
    for (kind, seg, fmt, param, first, last, mask) in segments:
        count = last + B - first + 1 if last < first else last - first + 1
        idx = [(first + k) % B for k in range(count)]
        fr = sum(entries[i][0] for i in idx)
        by = sum(entries[i][1] for i in idx)
        tr += struct.pack("<B3xIQIIIIQQII", kind, seg, fmt, param, first, last, 0, fr, by, mask, 0)
    for fr, by in entries:
        tr += struct.pack("<II", fr, by)
    tr += b"\0" * (round_up(len(tr)) - len(tr))
    with open(path, "wb") as f:
        f.write(header + bytes(body) + tr)


def samples16(first, frames, channels=2):
    v = [gen_value(g, c) for g in range(first, first + frames) for c in range(channels)]
    return struct.pack("<%dh" % len(v), *v)


def generate(folder):
    os.makedirs(folder, exist_ok=True)
    f16 = fmt_word(False, 2, 16, 8000)

    # A loop ring of 4 blocks of 32 KB whose oldest block is 2: play order 2, 3, 0, 1.
    sizes = {2: 100, 3: 200, 0: 300, 1: 400}
    g, blocks = 0, {}
    for i in (2, 3, 0, 1):
        blocks[i] = (9, 0, f16, 0, 0, samples16(g, sizes[i]), b"")
        g += sizes[i]
    okf_file(os.path.join(folder, "gen_loop.okf"), 0, blocks, [(0, 9, f16, 0, 2, 1, 0)], ring=2, nxt=10)

    # A chain of three parts: segment 5 runs through all of them, segment 6 follows in part 2.
    chain = bytes(range(1, 17))
    g = 0
    for part in range(3):
        blocks = {}
        for i in range(2):
            blocks[i] = (5, 1, f16, 77, 0, samples16(g, 500 + 100 * part + i), b"")
            g += 500 + 100 * part + i
        segs = [(1, 5, f16, 77, 0, 1, 0)]
        if part == 2:
            blocks[2] = (6, 1, f16, 77, 0, samples16(100000, 321), b"")
            segs.append((1, 6, f16, 77, 2, 2, 0))
        name = "gen_chain.okf" if part == 0 else "gen_chain-^%03d.okf" % part
        okf_file(os.path.join(folder, name), 0, blocks, segs, chain=chain, ordinal=part, nxt=7)

    # Information tracks with items inside the blocks (frames per block: 100).
    def tracks(items_by_bit, mask=0x4F):
        out = b""
        for bit in range(7):
            if not mask & (1 << bit):
                continue
            items = items_by_bit.get(bit, [])
            out += struct.pack("<HH", len(items), (len(items) * ITEM_SIZE[bit]) & 0xFFFF) + b"".join(items)
        return out

    t0 = 133000000000000000
    curve_a = bytes((i - 16) & 0xFF for i in range(32))
    curve_b = bytes((2 * i) & 0xFF for i in range(32))
    info0 = tracks({
        0: [struct.pack("<IIQ", 0, 0, t0), struct.pack("<IIQ", 50, 0, t0 + 70000000)],
        1: [struct.pack("<IIQ", 0, 0, 100000000), struct.pack("<IIQ", 30, 0, 101000000)],
        2: [struct.pack("<I", 0) + curve_a, struct.pack("<I", 60) + curve_b],
        3: [struct.pack("<IB3x", 0, 7)],
        6: [struct.pack("<Ih2x", 0, -100), struct.pack("<Ih2x", 70, -50)],
    })
    info1 = tracks({
        0: [struct.pack("<IIQ", 0, 0, t0 + 70000000 + 50 * 10000000 // 8000)],
        1: [struct.pack("<IIQ", 0, 0, 101000000)],
        2: [struct.pack("<I", 0) + curve_b],
        3: [struct.pack("<IB3x", 0, 7), struct.pack("<IB3x", 10, 9)],
        6: [struct.pack("<Ih2x", 0, -50)],
    })
    blocks = {0: (3, 0, f16, 0, 0x4F, samples16(0, 100), info0), 1: (3, 0, f16, 0, 0x4F, samples16(100, 100), info1)}
    okf_file(os.path.join(folder, "gen_tracks.okf"), 0, blocks, [(0, 3, f16, 0, 0, 1, 0x4F)], nxt=4)

    # Past 4 GB: 2100 blocks of 2 MB, a segment in the last two (a sparse file: only the header,
    # those blocks and the trailer are written).
    e, B = 6, 2100
    bs = 1 << (15 + e)
    tail = [(5, 0, f16, 0, 0, samples16(0, 1000), b""), (5, 0, f16, 0, 0, samples16(1000, 2345), b"")]
    update = 132000000000000000
    tlen = 32 + 56 + 8 * B
    t = 4096 + B * bs
    with open(os.path.join(folder, "gen_big.okf"), "wb") as f:
        f.write(struct.pack("<IIHBBIIIIIQ", OKF_MAGIC, OKF_CONSTANT, 0x0100, e, 0, B, 0, bs // PAGE, 6, 0, update) +
                b"\0" * 16 + struct.pack("<IIQI", 0, 0, t, tlen))
        entries = [(0, 0)] * (B - 2)
        for k, (seg, kind, fmt, param, mask, samples, info) in enumerate(tail):
            f.seek(4096 + (B - 2 + k) * bs)
            f.write(struct.pack("<IBQ3xIIII", seg, kind, fmt, param, len(samples) // 4, len(samples), mask) + samples)
            entries.append((len(samples) // 4, len(samples)))
        tr = struct.pack("<IIQIIII", TRAILER_MAGIC, 0, update, 1, B, 0, 0)
        tr += struct.pack("<B3xIQIIIIQQII", 0, 5, f16, 0, B - 2, B - 1, 0, 3345, 3345 * 4, 0, 0)
        tr += b"".join(struct.pack("<II", *x) for x in entries)
        f.seek(t)
        f.write(tr + b"\0" * (round_up(len(tr)) - len(tr)))

    # OZB: 32-bit float in the extensible layout, no end mark, 3 blocks walked from block 2.
    bs = 262144
    header = bytearray(256)
    header[0:18] = OZB_MAGIC
    struct.pack_into("<HIIIQIIIIHH", header, 18, 0x16, bs, 3, 0, 3 * 1000, 2, 1, 0, 8000, 32, 1)
    struct.pack_into("<HHIIHHHHI", header, 60, 0xFFFE, 1, 8000, 32000, 4, 32, 22, 32, 0)
    header[84:100] = SUB_FLOAT
    body = b""
    for i in range(3):
        first = ((i - 2) % 3) * 1000  # block 2 plays first
        v = np.array([gen_value(g, 0) / 32768.0 for g in range(first, first + 1000)], dtype="<f4").tobytes()
        blk = struct.pack("<IIIII", 1000 * i, 739000, 125, 1000, 4000) + v
        body += blk + b"\0" * (bs - len(blk))
    with open(os.path.join(folder, "gen_ring.ozb"), "wb") as f:
        f.write(bytes(header) + body)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("check", "generate"):
        print(__doc__)
        return 2
    folder = sys.argv[2]
    if sys.argv[1] == "generate":
        generate(folder)
        return 0
    manifests = sorted(f for f in os.listdir(folder) if f.endswith(".json"))
    check(any(f.endswith(".okf.json") for f in manifests) and any(f.endswith(".ozb.json") for f in manifests),
          "expected OKF and OZB recordings, found %s" % manifests)
    for name in manifests:
        m = json.load(open(os.path.join(folder, name)))
        print("checking", m["first"])
        (check_okf if m["first"].endswith(".okf") else check_ozb)(folder, m)
    print("%d failures" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
