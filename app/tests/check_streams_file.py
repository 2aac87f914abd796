#!/usr/bin/env python3
"""Independent reader of a streams-configuration file: layout, checksum and expected rows."""
import struct
import sys

MAGIC = 0x5F03EA85
MASK = 0x5A3C96E1
ROW = 262


def checksum(data, s=0):
    for b in data:
        s = (s + 0xFFFFFFFF - b) & 0xFFFFFFFF
        s = (((s << 1) | (s >> 31)) & 0xFFFFFFFF) ^ MASK
    return s


def main(path):
    data = open(path, 'rb').read()
    assert len(data) == 25952, len(data)
    magic, major, minor, stored = struct.unpack_from('<IBBI', data, 0)
    assert magic == MAGIC, hex(magic)
    assert (major, minor) == (1, 1), (major, minor)
    header = bytearray(data[:10])
    header[6:10] = b'\0\0\0\0'
    assert checksum(bytes(header) + data[10:]) == stored, 'checksum'
    (count,) = struct.unpack_from('<I', data, 10)
    assert count == 99, count
    rows = []
    for i in range(99):
        off = 14 + i * ROW
        active, stream = data[off], data[off + 1]
        address = data[off + 2:off + ROW].split(b'\0', 1)[0].decode('ascii')
        rows.append((active, stream, address))
    assert rows[0] == (1, 1, '239.1.1.174:5001'), rows[0]
    assert rows[31] == (1, 1, '10.0.0.32:7000'), rows[31]
    assert rows[98] == (0, 0, ''), rows[98]
    for i in range(1, 98):
        if i != 31:
            assert rows[i] == (0, 0, '239.1.1.174:50%02d' % (i + 1)), (i, rows[i])
    print('streams file ok')


if __name__ == '__main__':
    main(sys.argv[1])
