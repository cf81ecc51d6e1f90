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
    ("processor-register read",
     re.compile(r'\b(read_c0_\w+|__read_c0|mfc0)\b'),
     ["arch/", "tests/kernel/"],
     "processor registers are read in arch/ only; elsewhere use its helpers (get_cycles...)"),
    ("simulator or host header",
     re.compile(r'#\s*include\s*["<](sim|tools|usr)/'),
     [],
     "the kernel knows nothing of the simulator or the host"),
]

# Breaches that landed before this check, each waiting for its owner to move
# a hook declaration or a test to the right place. They are listed when the
# check runs and do not fail it; a new file is never added here.
KNOWN = {
    "arch/mips/kernel/cevt-r4k.cpp": "irqtime: brcm_fixup_ticks belongs with the architecture's timer hooks",
    "arch/mips/kernel/time.cpp": "irqtime: plat_time_init belongs with the architecture's timer hooks",
    "init/calibrate.cpp": "irqtime: reads Count (get_cycles) and includes the platform header",
    "kernel/irq/tests/fixture.h": "irqtime: the level-1 controller's tests belong in arch/mips/brcmstb/tests",
    "kernel/irq/tests/l1.cpp": "irqtime: the level-1 controller's tests belong in arch/mips/brcmstb/tests",
}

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
    known = [b for b in breaches if b.split(":", 1)[0] in KNOWN]
    new = [b for b in breaches if b.split(":", 1)[0] not in KNOWN]
    for b in known:
        print("known:", b, "--", KNOWN[b.split(":", 1)[0]])
    for b in new:
        print(b)
    print(f"layering: {len(new)} breach(es), {len(known)} known")
    sys.exit(1 if new else 0)


if __name__ == "__main__":
    main()
