#!/usr/bin/env python3
"""Fails when a layer of the receiver library includes from a layer above it.

core depends on nothing else in the library; dsp on core (and itself) only; simd, the kernel
sets that run dsp's filters, on core and dsp, never the other way round; device may use
everything. Test programs are left out: they exercise a layer from above on purpose.
"""
import pathlib
import re
import sys

# layer -> the library folders it must not include from
FORBIDDEN = {
    "core": ("dsp/", "device/", "simd/"),
    "dsp": ("device/", "simd/"),
    "simd": ("device/",),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def main(root):
    api = pathlib.Path(root)
    faults = []
    for layer, banned in FORBIDDEN.items():
        for path in sorted((api / layer).rglob("*")):
            if path.suffix not in (".h", ".cpp") or "tests" in path.relative_to(api).parts:
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if match and match.group(1).startswith(banned):
                    faults.append(f"{path.relative_to(api)}:{number}: {layer} includes {match.group(1)}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the layering")
        return 1
    print("layering ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1]))
