#!/usr/bin/env python3
"""Decodes the RTP packets that the GUI test kept of channel 32 (the default format, G.711 PCMU
at 8 kHz) with the application core's independent RTP checker: the 1 kHz tone must be there.
usage: check_vorlik_rtp.py <packets file>"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "net", "tests"))
import check_rtp  # noqa: E402


def main():
    check_rtp.check_stream("VORLIK channel 32, PT 0", check_rtp.read_capture(sys.argv[1]), 0, 8000,
                           480, 1000, amplitude=None)
    if check_rtp.failures:
        sys.exit(1)
    print("channel 32 streamed from VORLIK: tone decoded")


if __name__ == "__main__":
    main()
