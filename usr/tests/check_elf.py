#!/usr/bin/env python3
"""Checks that programs are what the box's ELF loader runs: static 32-bit
little-endian MIPS executables of the o32 ABI, MIPS32 release 1, every
segment below the task size, and soft float as the box's programs are built
(with --hard-float: hard float with 32-bit FP registers, the emulator's
model, as the test programs are built).

usage: check_elf.py [--hard-float] PROGRAM...
"""
import struct
import sys

TASK_SIZE = 0x7FFF8000
PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_MIPS_ABIFLAGS = 1, 2, 3, 0x70000003
EF_MIPS_ABI2, EF_MIPS_NAN2008, EF_MIPS_FP64 = 0x20, 0x400, 0x200
EF_MIPS_ABI, EF_MIPS_ABI_O32 = 0xF000, 0x1000
EF_MIPS_ARCH, EF_MIPS_ARCH_32 = 0xF0000000, 0x50000000
FP_ABI_DOUBLE = 1  # o32 hard float, 32-bit FP registers
FP_ABI_SOFT = 3
FP_ABI_NAMES = {FP_ABI_DOUBLE: "hard float, 32-bit FP registers", FP_ABI_SOFT: "soft float"}


def problems(path, want_fp_abi):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 52 or data[:4] != b"\x7fELF":
        return ["not an ELF file"]
    if data[4] != 1 or data[5] != 1:
        return ["not 32-bit little-endian"]
    (e_type, e_machine, _, e_entry, e_phoff, _, e_flags, _, e_phentsize,
     e_phnum) = struct.unpack_from("<HHIIIIIHHH", data, 16)
    out = []
    if e_type != 2:
        out.append(f"type {e_type}, want 2 (fixed-address executable)")
    if e_machine != 8:
        out.append(f"machine {e_machine}, want 8 (MIPS)")
    if e_flags & (EF_MIPS_ABI2 | EF_MIPS_FP64 | EF_MIPS_NAN2008):
        out.append(f"flags {e_flags:#x} ask for n32, 64-bit FP registers or NaN-2008")
    if (e_flags & EF_MIPS_ABI) not in (0, EF_MIPS_ABI_O32):
        out.append(f"ABI field {e_flags & EF_MIPS_ABI:#x} is not o32")
    if (e_flags & EF_MIPS_ARCH) != EF_MIPS_ARCH_32:
        out.append(f"architecture field {e_flags & EF_MIPS_ARCH:#x}, want MIPS32 (release 1)")
    if e_phentsize != 32 or not 1 <= e_phnum <= 128:
        out.append(f"{e_phnum} program headers of {e_phentsize} bytes")
        return out
    entry_ok = False
    abiflags = None
    for i in range(e_phnum):
        (p_type, p_offset, p_vaddr, _, p_filesz, p_memsz, p_flags,
         _) = struct.unpack_from("<IIIIIIII", data, e_phoff + 32 * i)
        if p_type in (PT_INTERP, PT_DYNAMIC):
            out.append("dynamically linked")
        if p_type == PT_LOAD:
            if p_filesz > p_memsz or p_vaddr + p_memsz > TASK_SIZE:
                out.append(f"segment at {p_vaddr:#x} is inconsistent or above the task size")
            if p_flags & 1 and p_vaddr <= e_entry < p_vaddr + p_memsz:
                entry_ok = True
        if p_type == PT_MIPS_ABIFLAGS:
            abiflags = data[p_offset:p_offset + 24]
    if not entry_ok:
        out.append(f"entry {e_entry:#x} is not in an executable segment")
    if abiflags is None or len(abiflags) < 24:
        out.append("no MIPS ABI flags segment")
    else:
        _, isa_level, isa_rev, _, _, _, fp_abi, _, ases = struct.unpack_from("<HBBBBBBII", abiflags)
        if (isa_level, isa_rev) != (32, 1):
            out.append(f"ISA MIPS{isa_level} release {isa_rev}, want MIPS32 release 1")
        if fp_abi != want_fp_abi:
            out.append(f"FP ABI {fp_abi}, want {want_fp_abi} ({FP_ABI_NAMES[want_fp_abi]})")
        if ases:
            out.append(f"uses application extensions {ases:#x}")
    return out


def main(paths):
    want = FP_ABI_SOFT
    if paths[:1] == ["--hard-float"]:
        want = FP_ABI_DOUBLE
        paths = paths[1:]
    if not paths:
        sys.stderr.write(__doc__)
        return 2
    bad = 0
    for p in paths:
        try:
            found = problems(p, want)
        except (OSError, struct.error) as e:
            found = [str(e)]
        for msg in found:
            print(f"{p}: {msg}")
        bad += bool(found)
    print(f"check_elf: {len(paths) - bad} of {len(paths)} programs as the loader wants them")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
