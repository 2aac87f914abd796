"""The stream judgement of check_rtp.py on made-up captures. Under the loaded model (stalls at the
start, midway and near the end, jitter throughout; twenty seeds of jitter), timed where the packets
arrived (the system's stamp: a stall is the sender's, which catches up) or by a reader that
stalled: a paced stream passes however late it starts, and with a stall of its sender followed by
its catch-up, or of its source, which drops it; a reader's stall of any length passes. A sender
18 % or a third too fast or twice as fast, a fifth or half too slow, one that holds its packets
back and sends them at the end, and one that sends a whole stream at once fail; so do a count
short of the media given, a lost packet and a doubled one.
usage: check_rtp_test.py"""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from check_rtp import stream_faults  # noqa: E402

RATE, STEP, PT = 64000, 240, 96
BLOCK = 0.05  # the source's blocks and the sender's buffers
TOOL_SECONDS = 4.0  # the stream tool's run
WINDOW = 4.0  # the Manager test's capture


def sent(seconds, pace=1.0):
    """(arrival, packet) of a sender fed in real time for seconds that sends each 50-ms buffer
    when it fills; pace > 1 sends media faster than real time."""
    period = STEP / RATE
    count = int(seconds * pace / period)
    due = np.arange(1, count + 1) * period / pace
    arrivals = np.ceil(due / BLOCK) * BLOCK + 1e-5 * np.arange(count)
    packets = [bytes([0x80, PT]) + ((1000 + k) % 65536).to_bytes(2, "big") +
               ((7 + k * STEP) % 2**32).to_bytes(4, "big") + b"SSRC" + bytes(2 * STEP)
               for k in range(count)]
    return list(zip(arrivals.tolist(), packets))


def tool_run(pace=1.0):
    """The stream tool's run: its media, sent at the pace."""
    return sent(TOOL_SECONDS / pace, pace)


def stalled(packets, at, length):
    """A sender that did not run for length seconds from at and then sends its backlog at once."""
    end = at + length
    return [(end + 1e-5 * i if at <= t < end else t, p) for i, (t, p) in enumerate(packets)]


def unread(packets, at, length):
    """(taken, packet, earliest) of a reader that did not run for length seconds from at, having
    found nothing waiting at at; otherwise it takes each packet as it arrives."""
    out = []
    for i, (t, p, *rest) in enumerate(packets):
        earliest = rest[0] if rest else t
        if at <= t < at + length:
            out.append((at + length + 1e-5 * i, p, min(at, earliest)))
        else:
            out.append((t, p, earliest))
    return out


def jittered(packets, seed=1):
    """Every arrival a little late, now and then much later, in order."""
    rng = np.random.default_rng(seed)
    late = rng.exponential(0.01, len(packets)) + (rng.random(len(packets)) < 0.02) * 0.15
    out, last = [], 0.0
    for (t, p), d in zip(packets, late):
        last = max(last, t + d)
        out.append((last, p))
    return out


def loaded(packets, seed=1, reader=False):
    """A stream as a loaded machine delivers it: jitter throughout, and stalls at the start (a
    backlog taken at once), midway and near the end, of the sender (timed by the system) or of a
    reader that times what it takes."""
    end = packets[-1][0]
    stalls = ((0.0, 0.45), (end / 2, 0.3), (end - 0.4, 0.2))
    if reader:
        packets = jittered(packets, seed)
        for at, length in stalls:
            packets = unread(packets, at, length)
        return packets
    for at, length in stalls:
        packets = stalled(packets, at, length)
    return jittered(packets, seed)


def late_start(packets, seconds):
    return [(t + seconds, p) for t, p in packets]


def source_dropped(packets, at, length):
    """A source that did not run for length seconds from at and dropped what it missed: every
    later packet arrives that much later, numbered whole (the sender never had the media)."""
    return [(t + length if t >= at else t, p) for t, p in packets]


def read_in_pieces(packets, at, length, piece=100, spacing=0.005):
    """A reader stalled from at for length seconds that takes its backlog in pieces of piece
    packets, spacing seconds apart (the Manager test reads at most 100 a turn)."""
    out, backlog, when = [], 0, at + length
    for t, p in packets:
        if at <= t < at + length or (backlog and t < when):
            out.append((when + 1e-5 * (backlog % piece), p, at))
            backlog += 1
            if backlog % piece == 0:
                when += spacing
        else:
            out.append((t, p, t))
    return out


def held_to_the_end(packets):
    """The first packet on time, every other held back until the last one is due."""
    return stalled(packets, packets[1][0], packets[-1][0] - packets[1][0])


def all_at_once(packets):
    return [(packets[-1][0] + 1e-5 * i, p) for i, (_, p) in enumerate(packets)]


def without(packets, k):
    return packets[:k] + packets[k + 1 :]


def renumbered(packets):
    """Sequence numbers made whole again: media lost in the sender before it numbered packets."""
    return [(t, p[:2] + ((1000 + i) % 65536).to_bytes(2, "big") + p[4:])
            for i, (t, p) in enumerate(packets)]


def doubled(packets, k):
    t, p = packets[k]
    return packets[: k + 1] + [(t + 1e-6, p)] + packets[k + 1 :]


# The pace rows: (case, packets of a sender, media the sender was given or None, what the faults
# must name or None). Each is judged as sent, and under the loaded model with every seed, timed
# by the system and by a stalled reader.
PACE_CASES = [
    ("paced, stream tool", tool_run(), TOOL_SECONDS, None),
    ("paced, capture window", sent(WINDOW), None, None),
    ("paced, starting a second late", late_start(sent(WINDOW), 1.0), None, None),
    ("the sender stalled half a second, then caught up", stalled(sent(WINDOW), 1.2, 0.5), None,
     None),
    ("a second dropped by the source", source_dropped(sent(WINDOW), 1.2, 1.0), None, None),
    ("18 % too fast, stream tool", tool_run(1.18), TOOL_SECONDS, "ahead of the clock"),
    ("18 % too fast, capture window", sent(WINDOW, 1.18), None, "ahead of the clock"),
    ("a third too fast, capture window", sent(WINDOW, 1.33), None, "ahead of the clock"),
    ("twice too fast, stream tool", tool_run(2.0), TOOL_SECONDS, "ahead of the clock"),
    ("a fifth too slow, stream tool", tool_run(0.8), TOOL_SECONDS, "behind the clock"),
    ("a fifth too slow, capture window", sent(WINDOW, 0.8), None, "behind the clock"),
    ("half too slow, capture window", sent(WINDOW, 0.5), None, "behind the clock"),
    ("held back after the first packet and sent at the end", held_to_the_end(sent(WINDOW)), None,
     "ahead of the clock"),
    ("a whole stream at once", all_at_once(tool_run()), TOOL_SECONDS, "ahead of the clock"),
]
SEEDS = range(1, 21)

# A reader's stalls, however long, are its own: (case, packets as taken).
READER_CASES = [
    ("start held back half, its backlog taken at once", unread(sent(1.5), 0.0, 0.75)),
    ("start held back two thirds, taken in turns", read_in_pieces(sent(1.5), 0.0, 1.0)),
    ("held back after its first packet", unread(sent(1.5), sent(1.5)[1][0], 1.5)),
    ("held back over its whole last third", unread(sent(2.5), 1.5, 1.5)),
]

# (case, packets, media the sender was given, what the faults must name)
COUNT_CASES = [
    ("a fifth too slow, stream tool, for a stream's length", sent(2.5, pace=0.8), 2.5,
     "packets for 2.5 s"),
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


def pace_variants(packets):
    """(how, packets) of a pace row: as sent, and loaded with every seed both ways."""
    yield "as sent", packets
    for seed in SEEDS:
        yield f"loaded, seed {seed}", loaded(packets, seed)
        yield f"loaded, read by a stalled reader, seed {seed}", loaded(packets, seed, reader=True)


class StreamJudgement(unittest.TestCase):
    def judged(self, case, packets, sent_seconds, fault):
        with self.subTest(case):
            faults = stream_faults(packets, PT, RATE, STEP, sent_seconds)
            if fault is None:
                self.assertEqual(faults, [])
            else:
                self.assertTrue(any(fault in f for f in faults), faults)

    def test_pace(self):
        for case, packets, sent_seconds, fault in PACE_CASES:
            for how, variant in pace_variants(packets):
                self.judged(f"{case}, {how}", variant, sent_seconds, fault)

    def test_a_readers_stalls_are_its_own(self):
        for case, packets in READER_CASES:
            self.judged(case, packets, None, None)
            # The same times stamped by the system: a sender that held its packets back for
            # half its media or more, or for its whole first third.
            self.judged(f"{case}, timed as taken", [(t, p) for t, p, _ in packets], None,
                        "the clock:")

    def test_count_and_numbering(self):
        for case, packets, sent_seconds, fault in COUNT_CASES:
            self.judged(case, packets, sent_seconds, fault)


if __name__ == "__main__":
    unittest.main()
