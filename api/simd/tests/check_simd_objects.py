#!/usr/bin/env python3
"""Checks the instructions of the compiled kernel variants.

usage: check_simd_objects.py OBJDUMP OBJECTS   (OBJECTS: paths, ';'-separated or several args)

FIR kernel sets:
- fir_kernels_sse: SSE instructions only (no SSE2 or later, no VEX encoding, no ymm);
- fir_kernels_avx: no FMA and no AVX2 instruction; uses ymm;
- fir_kernels_avx_fma3: fused multiply-adds, no AVX2 instruction;
- both AVX objects: every return of a function that touched a ymm register is preceded by
  vzeroupper, with no ymm instruction in between.
Every other member file (VARIANT_FILES): no instruction above its own set (the x86-64
baseline, SSE3, SSSE3, AVX, AVX2, AVX+FMA3, AVX2+FMA3), at least one instruction of that set
(baseline files excepted), and the vzeroupper rule in the VEX-encoded ones.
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


def disassemble(objdump, path, shared=None, addresses=None):
    """Functions of an object: name -> [(mnemonic, operands)]. Names of functions in sections
    the linker may pick from any object (COMDAT, .text$...) go into `shared` when given."""
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", path], check=True,
                         capture_output=True, text=True).stdout
    functions, current, section = {}, None, ""
    for line in out.splitlines():
        m = re.match(r"^Disassembly of section (\S+):$", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if m:
            current = m.group(1)
            functions[current] = []
            if shared is not None and section.startswith(".text$"):
                shared.add(current)
            continue
        m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if m and current:
            functions[current].append((m.group(2), m.group(3)))
            if addresses is not None:
                addresses.setdefault(current, []).append(int(m.group(1), 16))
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


SSE3_ONLY = {"haddps", "hsubps", "addsubps", "haddpd", "hsubpd", "addsubpd", "movddup",
             "movshdup", "movsldup", "lddqu"}
SSSE3_ONLY = ("pshufb", "phaddw", "phaddd", "phaddsw", "phsubw", "phsubd", "phsubsw", "psignb",
              "psignw", "psignd", "pabsb", "pabsw", "pabsd", "palignr", "pmaddubsw", "pmulhrsw")
SSE4 = ("pblend", "blendp", "blendvp", "pblendvb", "dpps", "dppd", "insertps", "extractps",
        "pextrb", "pextrd", "pextrq", "pinsrb", "pinsrd", "pinsrq", "pminsb", "pminsd", "pminud",
        "pminuw", "pmaxsb", "pmaxsd", "pmaxud", "pmaxuw", "pmovsx", "pmovzx", "ptest", "roundp",
        "rounds", "pmuldq", "pmulld", "packusdw", "pcmpeqq", "pcmpgtq", "movntdqa", "mpsadbw",
        "phminposuw")

# Member files and their instruction sets, in order of level. "baseline" files hold the
# portable and SSE/SSE2 members and the tables: x86-64 baseline instructions only.
LEVELS = ["baseline", "sse3", "ssse3", "avx", "avx2", "avx_fma3", "avx2_fma3"]
VARIANT_FILES = {
    "vector_kernels": "baseline",
    "vector_kernels_generic": "baseline",
    "vector_kernels_sse": "baseline",
    "vector_kernels_sse3": "sse3",
    "vector_kernels_ssse3": "ssse3",
    "vector_kernels_avx": "avx",
    "vector_kernels_avx2": "avx2",
    "noise_generator": "baseline",
    "noise_generator_sse2": "baseline",
    "noise_generator_avx": "avx",
    "noise_generator_avx2": "avx2",
    "complex_oscilator": "baseline",
    "complex_oscilator_sse3": "sse3",
    "complex_oscilator_avx": "avx",
    "complex_oscilator_avx2": "avx2",
    "complex_oscilator_avx_fma3": "avx_fma3",
    "complex_oscilator_avx2_fma3": "avx2_fma3",
    "iir_1": "baseline",
    "iir_1_avx": "avx",
    "demod_kernels": "baseline",
    "demod_kernels_sse": "baseline",
    "demod_kernels_sse3": "sse3",
    "demod_kernels_avx": "avx",
    "demo_signal": "baseline",
    "demo_signal_avx": "avx",
    "activity_spectrum": "baseline",
    "activity_spectrum_sse": "baseline",
    "activity_spectrum_sse2": "baseline",
    "activity_spectrum_avx": "avx",
}
# Built only into the Windows library.
WINDOWS_ONLY = {"activity_spectrum_avx"}


def check_shared(functions, shared):
    """A function the linker may take from any object (an inline function of a shared header)
    must not carry this object's instruction set: a copy built for AVX could end up serving the
    SSE members too. Only moves of the x86-64 baseline are allowed there."""
    errors = []
    for name in sorted(shared):
        for mnemonic, ops in functions.get(name, []):
            if vector_operands(ops) and (mnemonic.startswith("v") or
                                         mnemonic in SSE3_ONLY or mnemonic.startswith(SSSE3_ONLY)):
                errors.append(f"{name}: shared inline function built with {mnemonic} {ops}")
                break
    return errors


def dirty_return(code, addrs, i):
    """Whether a path through the function reaches the return at i from a ymm instruction
    without a vzeroupper between (a path: fall-through and direct jumps, followed backwards)."""
    index_of = {a: k for k, a in enumerate(addrs)}
    jumps_to = {}
    for k, (mnemonic, ops) in enumerate(code):
        m = re.match(r"^([0-9a-f]+) <", ops)
        if mnemonic.startswith("j") and m and int(m.group(1), 16) in index_of:
            jumps_to.setdefault(index_of[int(m.group(1), 16)], []).append(k)
    stack, seen = [i], {i}
    while stack:
        k = stack.pop()
        before = []
        if k > 0 and not code[k - 1][0].startswith(("jmp", "ret")):
            before.append(k - 1)
        for p in before + jumps_to.get(k, []):
            if p in seen:
                continue
            seen.add(p)
            mnemonic, ops = code[p]
            if mnemonic == "vzeroupper":
                continue
            if "%ymm" in ops:
                return True
            stack.append(p)
    return False


def check_member(functions, level, addresses):
    """Errors of one member object built for `level`."""
    vex_allowed = level.startswith("avx")
    fma_allowed = level.endswith("fma3")
    avx2_allowed = level.startswith("avx2")
    errors, own = [], 0
    for name, code in functions.items():
        touched = False
        for i, (mnemonic, ops) in enumerate(code):
            if not vector_operands(ops) and not mnemonic.startswith("vzero"):
                continue
            base = mnemonic[1:] if mnemonic.startswith("v") and vex_allowed else mnemonic
            if mnemonic.startswith("v"):
                if not vex_allowed:
                    errors.append(f"{name}: VEX instruction {mnemonic} {ops}")
                    continue
                own += 1
            if "%zmm" in ops:
                errors.append(f"{name}: AVX-512 register in {mnemonic} {ops}")
            if FMA.match(mnemonic):
                if not fma_allowed:
                    errors.append(f"{name}: FMA instruction {mnemonic}")
            elif is_avx2(mnemonic, ops) and not avx2_allowed:
                errors.append(f"{name}: AVX2 instruction {mnemonic} {ops}")
            if not vex_allowed:
                if base in SSE3_ONLY:
                    if level == "baseline":
                        errors.append(f"{name}: SSE3 instruction {mnemonic}")
                    own += level == "sse3"
                elif base.startswith(SSSE3_ONLY):
                    if level != "ssse3":
                        errors.append(f"{name}: SSSE3 instruction {mnemonic}")
                    own += 1
                elif base.startswith(SSE4):
                    errors.append(f"{name}: SSE4 instruction {mnemonic}")
            if "%ymm" in ops:
                touched = True
        if vex_allowed and touched:
            for i, (mnemonic, ops) in enumerate(code):
                if mnemonic.startswith("ret") and dirty_return(code, addresses[name], i):
                    errors.append(f"{name}: return without vzeroupper after ymm use")
                    break
    if own == 0 and level != "baseline":
        errors.append(f"no instruction of its own set: not built for {level}")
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
    members = {}
    for path in objects:
        m = re.search(r"([a-z0-9_]+)\.cpp\.o(bj)?$", path)
        if m and m.group(1) in VARIANT_FILES:
            members[m.group(1)] = path
    for member, level in VARIANT_FILES.items():
        if member not in members:
            if member not in WINDOWS_ONLY or any(p.endswith(".obj") for p in objects):
                errors.append(f"{member}: object not found")
            continue
        shared, addresses = set(), {}
        functions = disassemble(objdump, members[member], shared, addresses)
        errs = check_member(functions, level, addresses) + check_shared(functions, shared)
        print(f"{member} ({level}): {sum(1 for code in functions.values() if code)} functions, "
              f"{len(errs)} problems")
        errors += [f"{member}: {e}" for e in errs]
    for e in errors[:50]:
        print("FAIL", e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
