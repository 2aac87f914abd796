"""Independent checks of the RTP streams: for every format, the stream tool sends tones on three
channels to 127.0.0.1; this receiver checks the RTP rules and decodes the payload itself
(audioop for G.711), and ffmpeg plays one stream from an SDP file. Each must find its tone.
Numbering and timestamps must be whole; the pace is judged against the clock so that a loaded
machine's late and bunched arrivals pass and a sender off its pace fails (check_rtp_test.py).

usage: check_rtp.py <wine-run> <rtp_stream_tool.exe> <work folder>
       check_rtp.py --captures <folder>: the packets the Manager test kept of channel 32
       (rtp_ch32_pt<type>.bin: records of {double seconds, u16 length, packet}; a record of
       length 0 says that the reader found nothing waiting at that time).
"""
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import warnings

import numpy as np

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop

SECONDS = 4.0  # over which a sender's pace error outgrows a stall
# (compressed, payload type, device rate, output rate, timestamp step, SDP encoding)
FORMATS = [
    (1, 0, 48000, 8000, 480, "PCMU/8000"),
    (1, 8, 48000, 8000, 480, "PCMA/8000"),
    (0, 11, 48000, 44100, 240, "L16/44100/1"),
    (0, 96, 64000, 64000, 240, "L16/64000/1"),
]
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL:", text)


def free_even_port():
    """An even port whose successor is free too (RTCP), for ffmpeg."""
    for _ in range(50):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if port % 2 == 0 and port < 65534:
            try:
                t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                t.bind(("127.0.0.1", port + 1))
                t.close()
                return port
            except OSError:
                pass
    raise RuntimeError("no free port pair")


# The receive time the system stamps on each datagram (Linux: struct timespec).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


class Receiver(threading.Thread):
    """Keeps each packet with the time it arrived, stamped by the system: a reader that a loaded
    machine holds back takes its packets late, but their times stay where they arrived."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.packets = []
        self.running = True

    def _take(self):
        data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(16))
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", value[:16])
                self.packets.append((seconds + nanoseconds * 1e-9, data))
                return
        raise RuntimeError("a packet without its receive time")

    def run(self):
        while self.running:
            try:
                self._take()
            except socket.timeout:
                continue
        # What a loaded machine left queued still belongs to the stream.
        self.sock.setblocking(False)
        while True:
            try:
                self._take()
            except BlockingIOError:
                break


def tone_frequency(samples, rate):
    x = samples.astype(np.float64)
    x = x - x.mean()
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    k = int(np.argmax(spectrum))
    if 0 < k < len(spectrum) - 1:  # parabolic interpolation of the peak
        a, b, c = np.log(spectrum[k - 1 : k + 2] + 1e-12)
        k = k + 0.5 * (a - c) / (a - 2 * b + c)
    return k * rate / len(x)


def decode(payload_type, payloads):
    data = b"".join(payloads)
    if payload_type == 0:
        return np.frombuffer(audioop.ulaw2lin(data, 2), dtype="<i2")
    if payload_type == 8:
        return np.frombuffer(audioop.alaw2lin(data, 2), dtype="<i2")
    return np.frombuffer(data, dtype=">i2")


# The pace against the clock. A packet's lateness is its arrival time less its media time (RTP
# timestamp over the clock rate). A sender fed in real time keeps it within its buffering (50-ms
# source blocks and sample buffers, a packet); a sender at the wrong pace makes it drift all along,
# by its error times the media. Each packet is timed where it arrived: by the system's receive
# stamp, or, where a reader timed it as it took it, somewhere between the last time that reader
# found nothing waiting and the time it took it. A stalled reader so widens its packets' times by
# the stall it had, and no more. A third's floor is a low quantile of its lateness: a stall of the
# sender lifts the packets it holds, and when the sender catches up its backlog comes back down
# to the floor, so the stall moves the floor only by holding nineteen in twenty of that third's
# packets; one packet on time cannot hold it down when the rest are held back. The drift is the
# last third's floor less the first's, against the media between their middles; it is a fault
# only when every arrival time within the reader's bounds makes it one. A rise is allowed a little
# more (senders just built send their start-up backlog at once).
# A stall of the sender shows as a time in which nothing arrived, and is excused where it fell and
# by no more than it lasted. A source that stalls and drops what it missed (the simulated receiver
# does) leaves the lateness raised for good: the largest such step, once, is taken out of the
# packets after it, so that it counts only where it lifts a floor. A backlog that makes up nearly
# all of the first third allows a fall by its stall, one of the last a rise: the longest, not
# their sum. No stall of half the media or more is excused: a sender that held its packets that
# long held them back.
MIN_PACED_PACKETS = 21
FLOOR_PERCENT = 5
AHEAD_LIMIT = 0.04  # seconds: buffering and scheduling
BEHIND_LIMIT = 0.07  # seconds: the same and a sender's backlog
DRIFT_SHARE = 0.06  # of the media between the thirds' middles
STALL_GAP = 0.1  # seconds without an arrival that make a stall
STEP_SPAN = 0.1  # seconds of arrivals before a stall whose floor its step starts from
DROPPED_STEP = 0.2  # seconds of a step that make a dropped stall: jitter's steps stay below
TIMED_SHARE = 0.25  # of a third's packets, timed within a stall gap, that make its floor alone


def dropped_stall(earliest, latest, lateness, media):
    """(packet, seconds): the time in which nothing arrived after which the lateness stayed
    raised the most, from that packet on, and by how much, at most that time; (0, 0) if none
    stayed raised by the dropped step or more."""
    # A step is measured on packets timed within a stall gap, not on those a stalled reader took.
    lateness = np.where(latest - earliest <= STALL_GAP, lateness, np.inf)
    largest = (0, 0.0)
    for k in np.nonzero(earliest[1:] - latest[:-1] > STALL_GAP)[0] + 1:
        quiet = earliest[k] - latest[k - 1]
        if quiet >= media / 2:
            continue
        # The floor after it, once a backlog it held is in, less the floor before it.
        before = lateness[np.searchsorted(latest, latest[k - 1] - STEP_SPAN) : k].min()
        after = lateness[k : np.searchsorted(earliest, earliest[k] + quiet + STEP_SPAN,
                                             side="right")].min()
        if (np.isfinite(after) and np.isfinite(before) and
                min(after - before, quiet) > max(largest[1], DROPPED_STEP)):
            largest = (k, min(after - before, quiet))
    return largest


def held_stalls(earliest, latest, thirds, media):
    """(allowed fall, allowed rise): the longest times in which nothing arrived whose backlog
    makes up nearly all of the first third, and of the last."""
    excused = [0.0, 0.0]
    for k in np.nonzero(earliest[1:] - latest[:-1] > STALL_GAP)[0] + 1:
        quiet = earliest[k] - latest[k - 1]
        if quiet >= media / 2:
            continue
        # Its backlog: what came within as long as the stall after it.
        backlog = np.arange(k, np.searchsorted(latest, latest[k] + quiet, side="right"))
        for i, part in enumerate(thirds):
            held = np.count_nonzero((backlog >= part.start) & (backlog < part.stop))
            if held >= (1 - FLOOR_PERCENT / 100) * (part.stop - part.start):
                excused[i] = max(excused[i], quiet)
    return excused


def pace_drift(times, timestamps, rate, earliest=None):
    """(least drift, most drift, allowed fall, allowed rise, media seconds, arrival seconds) in
    seconds, or None when too short. times: when each packet arrived, or at the latest; earliest:
    when each arrived at the earliest, if not exactly at times."""
    if len(times) < MIN_PACED_PACKETS:
        return None
    latest = np.asarray(times, dtype=np.float64)
    earliest = latest if earliest is None else np.asarray(earliest, dtype=np.float64)
    origin = earliest[0]
    latest, earliest = latest - origin, earliest - origin
    media = ((np.asarray(timestamps, dtype=np.int64) - timestamps[0]) % 2**32) / rate
    late, soon = latest - media, earliest - media
    # A source's dropped stall is taken out of the lateness after it.
    at, step = dropped_stall(earliest, latest, soon, media[-1])
    late[at:] -= step
    soon[at:] -= step
    third = len(media) // 3
    first, last = slice(0, third), slice(len(media) - third, len(media))
    timed = latest - earliest <= STALL_GAP

    def floor(lateness, part):
        # Packets a stalled reader took are left out where enough others were timed.
        kept = timed[part] if np.count_nonzero(timed[part]) >= TIMED_SHARE * third else slice(None)
        return np.percentile(lateness[part][kept], FLOOR_PERCENT)

    least = floor(soon, last) - floor(late, first)
    most = floor(late, last) - floor(soon, first)
    between = media[-1 - third // 2] - media[third // 2]
    fall, rise = held_stalls(earliest, latest, (first, last), media[-1])
    return (least, most, AHEAD_LIMIT + DRIFT_SHARE * between + fall,
            BEHIND_LIMIT + DRIFT_SHARE * between + rise, media[-1], latest[-1])


def pace_faults(times, timestamps, rate, earliest=None):
    judged = pace_drift(times, timestamps, rate, earliest)
    if judged is None:
        return []
    least, most, fall, rise, media, arrival = judged
    span = f"{media:.2f} s of media in {arrival:.2f} s"
    if most < -fall:
        return [f"ahead of the clock: {span}, lateness fell {-most:.3f} s (at most {fall:.3f})"]
    if least > rise:
        return [f"behind the clock: {span}, lateness rose {least:.3f} s (at most {rise:.3f})"]
    return []


def steps_at(values, modulus, step):
    """Indexes of the packets whose value does not follow the one before by step."""
    return [i + 1 for i, (a, b) in enumerate(zip(values, values[1:])) if (b - a) % modulus != step]


def stream_faults(packets, payload_type, rate, step, sent_seconds=None):
    """What is wrong with a stream's packets (headers, numbering, pace) apart from its audio.
    packets: (arrival, packet) or (latest arrival, packet, earliest arrival). sent_seconds: the
    media the sender was given, when known; it cannot send more."""
    times = [p[0] for p in packets]
    data = [p[1] for p in packets]
    earliest = [p[2] if len(p) > 2 else p[0] for p in packets]
    faults = []
    if any(len(p) != 492 for p in data):
        faults.append(f"packet sizes {set(map(len, data))}")
    if any(p[0] != 0x80 for p in data):
        faults.append("version byte")
    if any(p[1] != payload_type for p in data):
        faults.append("payload type")
    # Lost, doubled or reordered packets break the numbering; one lost in the sender before it
    # numbers them breaks the timestamps.
    seq = [int.from_bytes(p[2:4], "big") for p in data]
    ts = [int.from_bytes(p[4:8], "big") for p in data]
    for what, values, modulus, expected in (("sequence", seq, 65536, 1),
                                            ("timestamp", ts, 2**32, step)):
        wrong = steps_at(values, modulus, expected)
        if wrong:
            faults.append(f"{what} steps: {len(wrong)} wrong, first at packet {wrong[0]}")
    ssrc = {p[8:12] for p in data}
    if len(ssrc) != 1:
        faults.append(f"{len(ssrc)} SSRCs")
    if sent_seconds is not None:
        # The sender fills a packet from the media it was given and sends it whole; its resampler
        # may keep back the last few samples.
        most = int(np.ceil(sent_seconds * rate / step))
        least = int(sent_seconds * rate / step) - 1
        if not least <= len(data) <= most:
            faults.append(f"{len(data)} packets for {sent_seconds} s of media, expected at most "
                          f"{most} and at least {least}")
    return faults + pace_faults(times, ts, rate, earliest)


def check_stream(name, packets, payload_type, rate, step, hz, amplitude=0.5, sent_seconds=None):
    check(len(packets) > 0, f"{name}: no packets")
    if not packets:
        return None
    for fault in stream_faults(packets, payload_type, rate, step, sent_seconds):
        check(False, f"{name}: {fault}")
    data = [p[1] for p in packets]
    ssrc = {p[8:12] for p in data}
    samples = decode(payload_type, [p[12:] for p in data])
    # Skip the resampler's start-up.
    samples = samples[len(samples) // 10 :]
    f = tone_frequency(samples, rate)
    peak = np.abs(samples).max() / 32767
    check(abs(f - hz) < 2, f"{name}: tone at {f:.2f} Hz, expected {hz}")
    if amplitude is not None:
        check(abs(peak - amplitude) < 0.1, f"{name}: peak {peak:.3f} of full scale, expected {amplitude}")
    pace = ""
    times, ts = [p[0] for p in packets], [int.from_bytes(p[4:8], "big") for p in data]
    judged = pace_drift(times, ts, rate, [p[2] if len(p) > 2 else p[0] for p in packets])
    if judged is not None:
        least, most, fall, rise, media, arrival = judged
        pace = (f", {media:.2f} s of media in {arrival:.2f} s, lateness drift {least:+.3f} to "
                f"{most:+.3f} s (from -{fall:.3f} to +{rise:.3f})")
    print(f"{name}: {len(data)} packets, tone {f:.2f} Hz, peak {peak:.3f}{pace}")
    return ssrc.pop()


def run_format(wine_run, tool, work, fmt):
    compressed, pt, device_rate, rate, step, encoding = fmt
    name = f"PT {pt} ({encoding})"
    rx32, rx5 = Receiver(), Receiver()
    for r in (rx32, rx5):
        r.start()
    ff_port = free_even_port()
    sdp = os.path.join(work, f"stream_{pt}.sdp")
    wav = os.path.join(work, f"ffmpeg_{pt}.wav")
    with open(sdp, "w") as f:
        f.write("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=VORLIK channel 33\r\n"
                "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                f"m=audio {ff_port} RTP/AVP {pt}\r\na=rtpmap:{pt} {encoding}\r\n")
    if os.path.exists(wav):
        os.remove(wav)
    ffmpeg = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp",
         "-i", sdp, "-t", "1.5", "-c:a", "pcm_s16le", "-ac", "1", "-rf64", "never", "-y", wav],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(0.5)
    # Channel 32 (row 31) at 1000 Hz here, channel 33 at 1000 Hz to ffmpeg, channel 5 at 1500 Hz.
    cmd = [wine_run, tool, str(compressed), str(pt), str(device_rate), str(SECONDS),
           f"31:{rx32.port}:1000", f"32:{ff_port}:1000", f"4:{rx5.port}:1500"]
    result = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=120)
    check(result.returncode == 0, f"{name}: tool ended with {result.returncode}: {result.stderr}")
    time.sleep(0.3)
    for r in (rx32, rx5):
        r.running = False
        r.join()
        r.sock.close()
    try:
        _, err = ffmpeg.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        ffmpeg.kill()
        _, err = ffmpeg.communicate()
    ssrc32 = check_stream(f"{name} channel 32", rx32.packets, pt, rate, step, 1000,
                          sent_seconds=SECONDS)
    ssrc5 = check_stream(f"{name} channel 5", rx5.packets, pt, rate, step, 1500,
                         sent_seconds=SECONDS)
    check(ssrc32 is None or ssrc32 != ssrc5, f"{name}: two streams share an SSRC")
    ok = os.path.exists(wav) and os.path.getsize(wav) > 1000
    check(ok, f"{name}: ffmpeg wrote nothing: {err.decode(errors='replace')[-300:]}")
    if ok:
        from scipy.io import wavfile
        ff_rate, frames = wavfile.read(wav)
        if frames.ndim > 1:
            frames = frames[:, 0]
        check(ff_rate == rate, f"{name}: ffmpeg decoded at {ff_rate} Hz")
        f = tone_frequency(frames[len(frames) // 10 :], ff_rate)
        check(abs(f - 1000) < 2, f"{name}: ffmpeg finds {f:.2f} Hz")
        print(f"{name} ffmpeg: {len(frames)} frames at {ff_rate} Hz, tone {f:.2f} Hz")


def read_capture(path):
    """(time taken, packet, earliest arrival) of each packet a reader kept: it arrived after the
    last time the reader found nothing waiting (a record without a packet), and after the packet
    before it. Without such a record before it, a packet counts as arrived when it was taken."""
    packets = []
    with open(path, "rb") as f:
        data = f.read()
    at, empty = 0, None
    while at + 10 <= len(data):
        t = struct.unpack_from("<d", data, at)[0]
        n = struct.unpack_from("<H", data, at + 8)[0]
        if n == 0:
            empty = t
        else:
            earliest = t if empty is None else empty
            if packets:
                earliest = max(earliest, packets[-1][2])
            packets.append((t, data[at + 10 : at + 10 + n], earliest))
        at += 10 + n
    return packets


def check_captures(folder):
    rates = {0: (8000, 480), 8: (8000, 480), 11: (44100, 240), 96: (64000, 240)}
    for pt, (rate, step) in rates.items():
        path = os.path.join(folder, f"rtp_ch32_pt{pt}.bin")
        check(os.path.exists(path), f"capture {path}")
        if os.path.exists(path):
            check_stream(f"Manager channel 32, PT {pt}", read_capture(path), pt, rate, step, 1000,
                         amplitude=None)


def main():
    if sys.argv[1] == "--captures":
        check_captures(sys.argv[2])
        if failures:
            sys.exit(1)
        print("all captured RTP streams passed")
        return
    wine_run, tool, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    for fmt in FORMATS:
        run_format(wine_run, tool, work, fmt)
    if failures:
        print(f"{len(failures)} failures")
        sys.exit(1)
    print("all RTP checks passed")


if __name__ == "__main__":
    main()
