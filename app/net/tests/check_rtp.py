"""Independent checks of the RTP streams: for every format, the stream tool sends tones on three
channels to 127.0.0.1; this receiver checks the RTP rules and decodes the payload itself
(audioop for G.711), and ffmpeg plays one stream from an SDP file. Each must find its tone.
Numbering and timestamps must be whole; the pace is judged against the clock so that a loaded
machine's late and bunched arrivals pass (check_rtp_test.py).

usage: check_rtp.py <wine-run> <rtp_stream_tool.exe> <work folder>
       check_rtp.py --captures <folder>: the packets the Manager test kept of channel 32
       (rtp_ch32_pt<type>.bin: records of {double seconds, u16 length, packet}).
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

SECONDS = 2.5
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


class Receiver(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.packets = []
        self.running = True

    def run(self):
        while self.running:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            self.packets.append((time.monotonic(), data))
        # What a loaded machine left queued still belongs to the stream.
        self.sock.setblocking(False)
        while True:
            try:
                data = self.sock.recv(4096)
            except BlockingIOError:
                break
            self.packets.append((time.monotonic(), data))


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
# timestamp over the clock rate), both from the first packet. A sender fed in real time keeps it
# within its buffering (50-ms source blocks and sample buffers, a packet); a sender at the wrong
# pace makes it drift all along, by its error times the media. Load delays and bunches arrivals: a
# stall lifts the packets it holds, and the backlog comes back down to the floor. So a third's
# floor is a low quantile of its lateness: a stall moves it only by holding nineteen in twenty of
# that third's packets, and one packet on time cannot hold it down when the rest are held back.
# The drift is the last third's floor less the first's, against the media between their middles.
# A rise is allowed a little more: senders just built, or starved for a while, send their backlog
# at once, and packets that come early at the start lift the later floor against them. It is also
# allowed the time in which nothing arrived past a block's spacing: a stall of the machine holds
# back the rest of a third however long it lasts, and a source that does not make up a long stall
# (the simulated receiver drops it) leaves the lateness raised by it for good; neither rises by
# more than the stall. A fall is allowed that time too: a stall that holds back nearly all of the
# first third lifts its floor, and the backlog coming down to the floor reads as a fall no larger
# than the stall. Where the capture's start is known (its senders were streaming then), the time
# before the first packet counts as well. Load also hands a backlog on at once or in quick pieces
# (a reader or sender that runs in short turns), which hides the stall before it: so a packet is
# judged by the lowest lateness of those that arrived within a hand-on span after it. The
# backlog's last piece brings that down to the floor however much of the stream was held; the
# value is always one some packet had, so it never goes below a paced sender's floor, and a
# sender's steady drift moves by no more than its rate over the span.
MIN_PACED_PACKETS = 21
FLOOR_PERCENT = 5
AHEAD_LIMIT = 0.04  # seconds: buffering and scheduling
BEHIND_LIMIT = 0.07  # seconds: the same and a sender's backlog
DRIFT_SHARE = 0.06  # of the media between the thirds' middles
STALL_GAP = 0.1  # seconds without an arrival that count as a stall beyond them
HAND_ON_SPAN = 0.1  # seconds within which a backlog's pieces count as one


def pace_drift(times, timestamps, rate, start=None):
    """(drift in seconds, allowed fall, allowed rise, media seconds, arrival seconds), or None
    when too short. start: when the capture began, on the clock of times, if its senders were
    streaming then."""
    if len(times) < MIN_PACED_PACKETS:
        return None
    arrival = np.asarray(times, dtype=np.float64) - times[0]
    media = ((np.asarray(timestamps, dtype=np.int64) - timestamps[0]) % 2**32) / rate
    lateness = arrival - media
    ends = np.searchsorted(arrival, arrival + HAND_ON_SPAN, side="right")
    lateness = np.array([lateness[k:end].min() for k, end in enumerate(ends)])
    third = len(lateness) // 3
    first, last = (np.percentile(part, FLOOR_PERCENT) for part in (lateness[:third],
                                                                   lateness[-third:]))
    between = media[-1 - third // 2] - media[third // 2]
    gaps = np.diff(arrival)
    if start is not None:
        gaps = np.append(gaps, times[0] - start)
    stalls = float(np.sum(np.clip(gaps - STALL_GAP, 0.0, None)))
    return (last - first, AHEAD_LIMIT + DRIFT_SHARE * between + stalls,
            BEHIND_LIMIT + DRIFT_SHARE * between + stalls, media[-1], arrival[-1])


def pace_faults(times, timestamps, rate, start=None):
    judged = pace_drift(times, timestamps, rate, start)
    if judged is None:
        return []
    drift, fall, rise, media, arrival = judged
    span = f"{media:.2f} s of media in {arrival:.2f} s"
    if drift < -fall:
        return [f"ahead of the clock: {span}, lateness fell {-drift:.3f} s (at most {fall:.3f})"]
    if drift > rise:
        return [f"behind the clock: {span}, lateness rose {drift:.3f} s (at most {rise:.3f})"]
    return []


def steps_at(values, modulus, step):
    """Indexes of the packets whose value does not follow the one before by step."""
    return [i + 1 for i, (a, b) in enumerate(zip(values, values[1:])) if (b - a) % modulus != step]


def stream_faults(packets, payload_type, rate, step, sent_seconds=None, start=None):
    """What is wrong with a stream's packets (headers, numbering, pace) apart from its audio.
    sent_seconds: the media the sender was given, when known; it cannot send more. start: see
    pace_drift."""
    times = [t for t, _ in packets]
    data = [p for _, p in packets]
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
    return faults + pace_faults(times, ts, rate, start)


def check_stream(name, packets, payload_type, rate, step, hz, amplitude=0.5, sent_seconds=None,
                 start=None):
    check(len(packets) > 0, f"{name}: no packets")
    if not packets:
        return None
    for fault in stream_faults(packets, payload_type, rate, step, sent_seconds, start):
        check(False, f"{name}: {fault}")
    data = [p for _, p in packets]
    ssrc = {p[8:12] for p in data}
    samples = decode(payload_type, [p[12:] for p in data])
    # Skip the resampler's start-up.
    samples = samples[len(samples) // 10 :]
    f = tone_frequency(samples, rate)
    peak = np.abs(samples).max() / 32767
    check(abs(f - hz) < 2, f"{name}: tone at {f:.2f} Hz, expected {hz}")
    if amplitude is not None:
        check(abs(peak - amplitude) < 0.1, f"{name}: peak {peak:.3f} of full scale, expected {amplitude}")
    print(f"{name}: {len(data)} packets, tone {f:.2f} Hz, peak {peak:.3f}")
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
    packets = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at + 10 <= len(data):
        t = struct.unpack_from("<d", data, at)[0]
        n = struct.unpack_from("<H", data, at + 8)[0]
        packets.append((t, data[at + 10 : at + 10 + n]))
        at += 10 + n
    return packets


def check_captures(folder):
    rates = {0: (8000, 480), 8: (8000, 480), 11: (44100, 240), 96: (64000, 240)}
    for pt, (rate, step) in rates.items():
        path = os.path.join(folder, f"rtp_ch32_pt{pt}.bin")
        check(os.path.exists(path), f"capture {path}")
        if os.path.exists(path):
            # Timed from the capture's start, when the senders had been streaming for a second.
            check_stream(f"Manager channel 32, PT {pt}", read_capture(path), pt, rate, step, 1000,
                         amplitude=None, start=0.0)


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
