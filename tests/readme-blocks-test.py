#!/usr/bin/env python3
"""The README block checker on small documents: each broken example it must
report, a skip it must pass on, and good blocks it must let through. A
stand-in "box" (a shell loop printing a prompt) takes the typed commands.

usage: readme-blocks-test.py tests/readme-blocks.py
"""
import os
import subprocess
import sys
import tempfile

BOX = "while printf 'box# '; read -r line; do [ \"$line\" = poweroff ] && exit 0; eval \"$line\"; done\n"

# A block of no group that passes, and one of the group "slow" that fails.
GROUPED = "<!-- check: run -->\n\n    true\n\n<!-- check: run group=slow -->\n\n    false\n"

# (what, README body, expected status, text the report must hold[, the checker's options])
CASES = [
    ("a good run block", "<!-- check: run -->\n\n    echo hi\n", 0, "ok   README.md:3 (run)"),
    ("a block without a marker", "Text.\n\n    echo hi\n", 1, "without a '<!-- check: ... -->' marker"),
    ("a failing command", "<!-- check: run -->\n\n    true\n    false\n    echo never\n", 1, "status 1"),
    ("a program that is gone", "<!-- check: syntax -->\n\n    tools/gone --help\n", 1, "tools/gone: no such program"),
    ("a make target that is gone", "<!-- check: syntax -->\n\n    make nosuch\n", 1, "make -n nosuch"),
    ("a shell syntax error", "<!-- check: syntax -->\n\n    if then\n", 1, "bash -n"),
    ("a host that lacks what a block needs", "<!-- check: run -->\n\n    echo 'SKIPPED: no TUN' >&2; exit 77\n",
     77, "SKIPPED: README.md:3: no TUN"),
    ("a box command that succeeds", "<!-- check: box timeout=20 -->\n\n    sh box.sh     # then: test -e box.sh\n",
     0, "ok   README.md:3 (box)"),
    ("a box command that fails", "<!-- check: box timeout=20 -->\n\n    sh box.sh     # then: test -e nothing\n",
     1, "the box's commands gave ['1']"),
    ("a box that never powers off", "<!-- check: box timeout=3 -->\n\n    sleep 30\n", 1, "still running after 3 s"),
    ("a link to a heading that is gone", "[x](#nowhere)\n\n## Here\n\n[y](#here)\n", 1,
     "a link #nowhere: no such heading"),
    ("a fenced block, skipped", "<!-- check: skip shown elsewhere -->\n```\nfalse\n```\n", 0, "0 blocks checked"),
    ("--group none leaves a group's block out", GROUPED, 0, "1 blocks checked, 0 failed", ["--group", "none"]),
    ("--group NAME runs only that group's", GROUPED, 1, "FAIL README.md:7 (run)", ["--group", "slow"]),
    ("every group by default", GROUPED, 1, "2 blocks checked, 1 failed"),
]


def main():
    checker = sys.argv[1]
    bad = 0
    for what, readme, want, says, *args in CASES:
        with tempfile.TemporaryDirectory() as top:
            with open(os.path.join(top, "README.md"), "w") as f:
                f.write(readme)
            with open(os.path.join(top, "box.sh"), "w") as f:
                f.write(BOX)
            with open(os.path.join(top, "Makefile"), "w") as f:
                f.write("all:\nhost:\nmips:\nrun:\n\ttrue\n")
            r = subprocess.run([sys.executable, checker, "--top", top, "--settle", "0.3"] + (args[0] if args else []),
                               capture_output=True, text=True, timeout=120)
            ok = r.returncode == want and says in r.stdout
            print(f"{'ok' if ok else 'FAILED'}: {what} (status {r.returncode}, expected {want})")
            if not ok:
                print(r.stdout + r.stderr)
                bad += 1
    print(f"readme-blocks-test: {len(CASES)} cases, {bad} failed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
