#!/usr/bin/env python3
"""Fails when a mipsel binary holds an instruction the BMIPS4380 lacks.

The box's core implements MIPS32 release 1 without an FPU. Release-2
instructions (and microMIPS/MIPS16 code) would raise Reserved Instruction;
in the kernel image floating-point instructions are forbidden too, since the
kernel is built soft-float.

Everything is decoded as release 2, whatever the ELF header claims, so a
release-2 instruction in a file marked release 1 cannot hide as a ".word".
User programs (--user) may read the thread pointer with the one RDHWR form
the kernel emulates (0x7c03e83b, rdhwr v1,$29); hard-float user programs
(--allow-fpu) also use release-1 FPU instructions, which the kernel
emulates. The box's own programs are soft float and use none.

usage: check-isa.py [--user | --allow-fpu] [--objdump PROG] FILE...
"""
import argparse
import re
import subprocess
import sys

# Release 2 and later integer/system instructions.
R2_ONLY = {
    "ext", "ins", "seb", "seh", "wsbh", "rotr", "rotrv", "di", "ei",
    "rdhwr", "synci", "jalr.hb", "jr.hb", "rdpgpr", "wrpgpr", "mfhc1", "mthc1",
    "mfhc2", "mthc2", "lwxc1", "swxc1", "ldxc1", "sdxc1", "luxc1", "suxc1",
    "madd.s", "madd.d", "msub.s", "msub.d", "nmadd.s", "nmadd.d",
    "nmsub.s", "nmsub.d", "prefx",
}
# Any floating-point instruction: coprocessor 1 ops end in .s/.d/.w/.l/.ps
# or are moves/loads/branches of coprocessor 1.
FPU_RE = re.compile(r"^(mfc1|mtc1|cfc1|ctc1|lwc1|swc1|ldc1|sdc1|bc1[ft]l?|movf|movt|"
                    r".*\.(s|d|w|l|ps))$")

INSN_RE = re.compile(r"^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(\S+)")


TLS_RDHWR = "7c03e83b"


def check(path, objdump, user, allow_fpu):
    out = subprocess.run([objdump, "-d", "-m", "mips:isa32r2", path],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write(f"{path}: objdump failed: {out.stderr.strip()}\n")
        return 1
    if re.search(r"file format .*(micromips|mips16)", out.stdout):
        sys.stderr.write(f"{path}: not a MIPS32 binary\n")
        return 1
    bad = []
    for line in out.stdout.splitlines():
        m = INSN_RE.match(line)
        if not m:
            continue
        mnem = m.group(3)
        if user and m.group(2) == TLS_RDHWR:
            continue
        if mnem in R2_ONLY or (not allow_fpu and FPU_RE.match(mnem)):
            bad.append(line.strip())
    if bad:
        sys.stderr.write(f"{path}: {len(bad)} instruction(s) the BMIPS4380 lacks, e.g.:\n")
        for b in bad[:10]:
            sys.stderr.write(f"  {b}\n")
        return 1
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--user", action="store_true",
                    help="a user program: permit the thread-pointer RDHWR the kernel emulates")
    ap.add_argument("--allow-fpu", action="store_true",
                    help="a hard-float user program: also permit release-1 FPU instructions")
    ap.add_argument("--objdump", default="mipsel-linux-gnu-objdump")
    ap.add_argument("--stamp", help="file to touch on success")
    ap.add_argument("files", nargs="+")
    a = ap.parse_args()
    rc = 0
    for f in a.files:
        rc |= check(f, a.objdump, a.user or a.allow_fpu, a.allow_fpu)
    if rc == 0 and a.stamp:
        open(a.stamp, "w").close()
    return rc


if __name__ == "__main__":
    sys.exit(main())
