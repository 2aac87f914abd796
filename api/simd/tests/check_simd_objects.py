#!/usr/bin/env python3
"""Checks the instructions of the compiled FIR kernel sets.

usage: check_simd_objects.py OBJDUMP OBJECTS   (OBJECTS: paths, ';'-separated or several args)

- fir_kernels_sse: SSE instructions only (no SSE2 or later, no VEX encoding, no ymm);
- fir_kernels_avx: no FMA and no AVX2 instruction; uses ymm;
- fir_kernels_avx_fma3: fused multiply-adds, no AVX2 instruction;
- both AVX objects: every return of a function that touched a ymm register is preceded by
  vzeroupper, with no ymm instruction in between.
"""
import re
import subprocess
import sys

SSE1 = {
    "addps", "addss", "subps", "subss", "mulps", "mulss", "divps", "divss", "sqrtps", "sqrtss",
    "rcpps", "rcpss", "rsqrtps", "rsqrtss", "maxps", "maxss", "minps", "minss", "andps", "andnps",
    "orps", "xorps", "movaps", "movups", "movss", "movhlps", "movlhps", "movlps", "movhps",
    "shufps", "unpcklps", "unpckhps", "cmpps", "cmpss", "comiss", "ucomiss", "movmskps",
    "cvtsi2ss", "cvtss2si", "cvttss2si", "ldmxcsr", "stmxcsr",
}
# VEX instructions whose mnemonic starts with "vp" but which belong to AVX itself.
AVX1_VP = {"vpermilps", "vpermilpd", "vperm2f128", "vptest"}
# AVX2 even on xmm registers (other VEX-128 integer instructions are AVX).
AVX2_OTHER = ("vinserti128", "vextracti128", "vbroadcasti128", "vgather", "vpgather",
              "vpbroadcast", "vpermd", "vpermq", "vpermps", "vpermpd", "vpblendd", "vpmaskmov",
              "vpsllv", "vpsrlv", "vpsrav", "vperm2i128")
FMA = re.compile(r"^vf(n?)m(add|sub|addsub|subadd)\d{3}[ps][sd]$")


def disassemble(objdump, path):
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", path], check=True,
                         capture_output=True, text=True).stdout
    functions, current = {}, None
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if m:
            current = m.group(1)
            functions[current] = []
            continue
        m = re.match(r"^\s+[0-9a-f]+:\s+(\S+)\s*(.*)$", line)
        if m and current:
            functions[current].append((m.group(1), m.group(2)))
    return functions


def vector_operands(ops):
    return "%xmm" in ops or "%ymm" in ops or "%zmm" in ops


def is_avx2(mnemonic, ops):
    if mnemonic.startswith(AVX2_OTHER):
        return True
    # integer instructions on 256-bit registers
    if mnemonic.startswith("vp") and mnemonic not in AVX1_VP and "%ymm" in ops:
        return True
    # broadcast from a register is AVX2; from memory it is AVX
    if mnemonic in ("vbroadcastss", "vbroadcastsd") and re.match(r"^%[xy]mm", ops):
        return True
    return "%zmm" in ops


def check_sse(functions):
    errors = []
    for name, code in functions.items():
        for mnemonic, ops in code:
            if vector_operands(ops) and mnemonic not in SSE1:
                errors.append(f"{name}: {mnemonic} {ops} is not an SSE instruction")
            if "%ymm" in ops:
                errors.append(f"{name}: uses ymm")
    return errors


def check_avx(functions, want_fma):
    errors, fused, ymm = [], 0, 0
    for name, code in functions.items():
        touched = False
        for i, (mnemonic, ops) in enumerate(code):
            if "%ymm" in ops:
                touched = True
                ymm += 1
            if FMA.match(mnemonic):
                fused += 1
                if not want_fma:
                    errors.append(f"{name}: FMA instruction {mnemonic}")
            if vector_operands(ops) and is_avx2(mnemonic, ops):
                errors.append(f"{name}: AVX2 instruction {mnemonic} {ops}")
            if mnemonic.startswith("ret") and touched:
                for back_mnemonic, back_ops in reversed(code[:i]):
                    if back_mnemonic == "vzeroupper":
                        break
                    if "%ymm" in back_ops:
                        errors.append(f"{name}: return without vzeroupper after ymm use")
                        break
                else:
                    errors.append(f"{name}: return without vzeroupper")
    if ymm == 0:
        errors.append("no ymm instruction at all: not built for AVX")
    if want_fma and fused == 0:
        errors.append("no fused multiply-add: not built for FMA3")
    return errors


def main():
    objdump = sys.argv[1]
    objects = [p for arg in sys.argv[2:] for p in arg.split(";") if p]
    found, errors = {}, []
    for path in objects:
        for set_name in ("fir_kernels_sse", "fir_kernels_avx_fma3", "fir_kernels_avx"):
            if re.search(set_name + r"\.cpp\.o(bj)?$", path):
                found[set_name] = path
                break
    for set_name in ("fir_kernels_sse", "fir_kernels_avx", "fir_kernels_avx_fma3"):
        if set_name not in found:
            errors.append(f"{set_name}: object not found among {objects}")
            continue
        functions = disassemble(objdump, found[set_name])
        kernels = sum(1 for code in functions.values() if code)
        if set_name == "fir_kernels_sse":
            errs = check_sse(functions)
        else:
            errs = check_avx(functions, set_name == "fir_kernels_avx_fma3")
        print(f"{set_name}: {kernels} functions, {len(errs)} problems")
        errors += [f"{set_name}: {e}" for e in errs]
    for e in errors[:50]:
        print("FAIL", e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
