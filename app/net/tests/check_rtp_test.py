"""The stream judgement of check_rtp.py on made-up captures: a whole stream passes however a
loaded machine delays and bunches its arrivals, holds it back (from its start, right after its
first packet or over its end) and hands on the backlog, or its source drops a stall; a sender
15 % too fast or too slow, a count short of the media given, a lost packet and a doubled one fail.
usage: check_rtp_test.py"""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from check_rtp import stream_faults  # noqa: E402

RATE, STEP, PT = 64000, 240, 96
BLOCK = 0.05  # the source's blocks and the sender's buffers


def sent(seconds, pace=1.0):
    """(arrival, packet) of a sender fed in real time that sends each 50-ms buffer when it fills;
    pace > 1 sends media faster than real time."""
    period = STEP / RATE
    count = int(seconds * pace / period)
    due = np.arange(1, count + 1) * period / pace
    arrivals = np.ceil(due / BLOCK) * BLOCK + 1e-5 * np.arange(count)
    packets = [bytes([0x80, PT]) + ((1000 + k) % 65536).to_bytes(2, "big") +
               ((7 + k * STEP) % 2**32).to_bytes(4, "big") + b"SSRC" + bytes(2 * STEP)
               for k in range(count)]
    return list(zip(arrivals.tolist(), packets))


def stalled(packets, at, length):
    """Arrivals as read by a receiver (or sent by a sender) that did not run for length seconds."""
    end = at + length
    return [(end + 1e-5 * i if at <= t < end else t, p) for i, (t, p) in enumerate(packets)]


def jittered(packets, seed=1):
    """Every arrival a little late, now and then much later, in order."""
    rng = np.random.default_rng(seed)
    late = rng.exponential(0.01, len(packets)) + (rng.random(len(packets)) < 0.02) * 0.15
    out, last = [], 0.0
    for (t, p), d in zip(packets, late):
        last = max(last, t + d)
        out.append((last, p))
    return out


def loaded(packets):
    """A whole stream as a loaded machine delivers it: the start held back (as a backlog read at
    once would be too), stalls midway and near the end, jitter throughout."""
    end = packets[-1][0]
    for at, length in ((0.0, 0.45), (end / 2, 0.3), (end - 0.4, 0.2)):
        packets = stalled(packets, at, length)
    return jittered(packets)


def source_dropped(packets, at, length):
    """A source that did not run for length seconds from at and dropped what it missed: every
    later packet arrives that much later, numbered whole (the sender never had the media)."""
    return [(t + length if t >= at else t, p) for t, p in packets]


def read_in_pieces(packets, at, length, piece=100, spacing=0.005):
    """A stall from at for length seconds whose backlog is read in pieces of piece packets,
    spacing seconds apart (the Manager test reads at most 100 a turn, and waits up to 5 ms for
    its messages between turns)."""
    out, backlog, when = [], 0, at + length
    for t, p in packets:
        if at <= t < at + length or (backlog and t < when):
            out.append((when + 1e-5 * (backlog % piece), p))
            backlog += 1
            if backlog % piece == 0:
                when += spacing
        else:
            out.append((t, p))
    return out


def held_after_first(packets):
    """The first packet on time, every other held back until the last one is due."""
    return stalled(packets, packets[1][0], packets[-1][0] - packets[1][0])


def without(packets, k):
    return packets[:k] + packets[k + 1 :]


def renumbered(packets):
    """Sequence numbers made whole again: media lost in the sender before it numbered packets."""
    return [(t, p[:2] + ((1000 + i) % 65536).to_bytes(2, "big") + p[4:])
            for i, (t, p) in enumerate(packets)]


def doubled(packets, k):
    t, p = packets[k]
    return packets[: k + 1] + [(t + 1e-6, p)] + packets[k + 1 :]


# (case, packets, media the sender was given or None, what the faults must name or None)
CASES = [
    ("whole stream", sent(2.5), 2.5, None),
    ("whole stream, loaded", loaded(sent(2.5)), 2.5, None),
    ("whole capture window, loaded", loaded(sent(1.5)), None, None),
    ("start held back a third", stalled(sent(1.5), 0.0, 0.5), None, None),
    ("start held back half, its backlog read at once", stalled(sent(1.5), 0.0, 0.75), None, None),
    ("start held back two thirds, read in turns", read_in_pieces(sent(1.5), 0.0, 1.0), None,
     None),
    ("held back after its first packet, as a stalled machine holds it",
     held_after_first(sent(1.5)), None, None),
    ("end held back a second", stalled(sent(2.5), 1.9, 1.1), 2.5, None),
    ("held back over its whole last third", stalled(sent(2.5), 1.5, 1.5), 2.5, None),
    ("a second dropped by the source, capture window", source_dropped(sent(2.5), 1.0, 1.0), None,
     None),
    ("a second dropped by the source, loaded", loaded(source_dropped(sent(2.5), 1.2, 1.0)), None,
     None),
    ("twice too fast", sent(2.5, pace=2.0), None, "ahead of the clock"),
    ("twice too fast, loaded", loaded(sent(2.5, pace=2.0)), None, "ahead of the clock"),
    ("twice too fast, capture window", sent(1.5, pace=2.0), None, "ahead of the clock"),
    ("a third too fast, capture window", sent(1.5, pace=1.33), None, "ahead of the clock"),
    ("18 % too fast, capture window", sent(1.5, pace=1.18), None, "ahead of the clock"),
    ("half too slow", sent(2.5, pace=0.5), None, "behind the clock"),
    ("a fifth too slow, capture window", sent(1.5, pace=0.8), None, "behind the clock"),
    ("a third too slow, capture window", sent(1.5, pace=0.67), None, "behind the clock"),
    ("a fifth too slow, stream tool", sent(2.5, pace=0.8), 2.5, "packets for 2.5 s"),
    ("more media than the sender was given", sent(2.5), 2.4, "packets for 2.4 s"),
    ("half the media missing", sent(1.2), 2.5, "packets for 2.5 s"),
    ("a tenth of the media missing", sent(2.25), 2.5, "packets for 2.5 s"),
    ("a packet lost", without(sent(2.5), 300), 2.5, "sequence steps"),
    ("a packet lost, loaded", loaded(without(sent(2.5), 300)), 2.5, "sequence steps"),
    ("a packet's media lost before numbering", renumbered(without(sent(2.5), 300)), 2.5,
     "timestamp steps"),
    ("a packet doubled", doubled(sent(2.5), 300), 2.5, "sequence steps"),
    ("a packet doubled, loaded", loaded(doubled(sent(2.5), 300)), 2.5, "sequence steps"),
]


class StreamJudgement(unittest.TestCase):
    def test_cases(self):
        for case, packets, sent_seconds, fault in CASES:
            with self.subTest(case):
                faults = stream_faults(packets, PT, RATE, STEP, sent_seconds)
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertTrue(any(fault in f for f in faults), faults)

    def test_a_capture_counts_the_time_before_its_first_packet(self):
        # The Manager test captures from a moment its senders were streaming: a stall there holds
        # back the start, and a loaded sender may hand on the backlog in slow turns.
        held = read_in_pieces(sent(1.5), 0.0, 1.0, piece=10, spacing=0.03)
        self.assertEqual(stream_faults(held, PT, RATE, STEP, start=0.0), [])
        self.assertTrue(any("ahead of the clock" in f for f in stream_faults(held, PT, RATE, STEP)))
        self.assertTrue(any("ahead of the clock" in f for f in
                            stream_faults(sent(1.5, pace=1.33), PT, RATE, STEP, start=0.0)))

if __name__ == "__main__":
    unittest.main()
