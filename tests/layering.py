#!/usr/bin/env python3
"""Checks the kernel's layering: a table of include edges and register reads
that only some folders may have. Prints each breach as file:line and fails
when there is one."""
import argparse
import os
import re
import sys

# Folders holding kernel code (the simulator, host tools and user space are
# not kernel code and are not checked).
KERNEL_DIRS = ["arch", "block", "drivers", "fs", "include", "init", "ipc", "kernel", "lib",
               "mm", "net", "security", "sound", "crypto", "tests/kernel"]

# (what, pattern over one line, folders where it is allowed, why)
RULES = [
    ("platform header",
     re.compile(r'#\s*include\s*<(asm|ulvek)/brcmstb\.h>'),
     ["arch/mips/brcmstb/", "drivers/brcmstb/", "include/ulvek/brcmstb.h",
      "arch/mips/include/asm/brcmstb.h"],
     "the set-top-box platform is reached only from its own folders"),
    ("processor-register header",
     re.compile(r'#\s*include\s*<asm/mipsregs\.h>'),
     ["arch/", "tests/kernel/"],
     "processor registers are read in arch/ only; elsewhere use its helpers (get_cycles...)"),
    ("processor-register read",
     re.compile(r'\b(read_c0_\w+|__read_c0|mfc0)\b'),
     ["arch/", "tests/kernel/"],
     "processor registers are read in arch/ only; elsewhere use its helpers (get_cycles...)"),
    ("simulator or host header",
     re.compile(r'#\s*include\s*["<](sim|tools|usr)/'),
     [],
     "the kernel knows nothing of the simulator or the host"),
]

SOURCE_SUFFIXES = (".cpp", ".h", ".S", ".c")


def allowed(rel, places):
    return any(rel == p or (p.endswith("/") and rel.startswith(p)) for p in places)


def check(top):
    breaches = []
    for d in KERNEL_DIRS:
        root = os.path.join(top, d)
        for dirpath, _, files in os.walk(root):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, top)
                with open(path, errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        code = line.split("//", 1)[0]
                        for what, rx, places, why in RULES:
                            if rx.search(code) and not allowed(rel, places):
                                breaches.append(f"{rel}:{lineno}: {what} ({why}): {line.strip()}")
    return breaches


def self_test():
    """The table must catch what it names: a fixture of one breach per rule."""
    samples = {
        "lib/x.cpp": "#include <ulvek/brcmstb.h>",
        "kernel/x.cpp": "#include <asm/mipsregs.h>",
        "mm/x.cpp": "u32 c = read_c0_count();",
        "drivers/x.cpp": '#include "sim/core/machine.h"',
    }
    for rel, line in samples.items():
        if not any(rx.search(line) and not allowed(rel, places) for _, rx, places, _ in RULES):
            return f"the table misses {rel}: {line}"
    if any(rx.search("#include <ulvek/brcmstb.h>") and not allowed("drivers/brcmstb/pm.cpp", places)
           for _, rx, places, _ in RULES):
        return "the table refuses the platform's own folder"
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    args = ap.parse_args()
    err = self_test()
    if err:
        sys.exit("layering: " + err)
    breaches = check(args.top)
    for b in breaches:
        print(b)
    print(f"layering: {len(breaches)} breach(es)")
    sys.exit(1 if breaches else 0)


if __name__ == "__main__":
    main()
