#!/usr/bin/env python3
"""The small-root scan of tools/ktest-root-check.py on a fixture tree: what
makes a suite file need the full root, and what does not.

usage: ktest-root-check-test.py TOOLS-DIR
"""
import importlib.util
import os
import sys
import tempfile
import unittest

spec = importlib.util.spec_from_file_location(
    "ktest_root_check", os.path.join(sys.argv.pop(1), "ktest-root-check.py"))
krc = importlib.util.module_from_spec(spec)
spec.loader.exec_module(krc)

# What the full root holds beyond the small one.
MISSING = {"/bin/sh", "/bin/busybox", "/usr/lib/ulvek-tests/vm", "/lib/modules/4.0.1/m.ko"}

CASES = [
    # (suite file text, needs the full root)
    ('KTEST_SUITE(a) { run("/usr/lib/ulvek-tests/vm"); }', True),
    ('const char* p = "/bi" "n/sh";', True),  # adjacent literals join
    ('snprintf(b, n, "/usr/lib/ulvek-tests/%s", name);', True),  # its folder
    ('snprintf(b, n, "/usr/lib/ulvek-tests/v%d", i);', True),  # a name made in that folder
    ('sys_open("/lib", 0, 0);', True),  # a folder whose contents differ
    ('do_execve(getname_kernel(p), argv, envp);', True),
    ('call_usermodehelper_exec(info, 0);', True),
    ('u32 n = __initramfs_end - __initramfs_start;', True),
    ('#include "tests/kernel/prog.h"\nKTEST_SUITE(b) {}', True),  # through a shared header
    ('char q = \'"\'; f("/bin/sh");', True),  # a quote in a character literal
    # Paths the suite makes itself, or that both roots hold.
    ('sys_mkdir("/w", 0755); sys_open("/bench/bin/sh", 0, 0);', False),
    ('snprintf(b, n, "/b%u", i);', False),  # a name made in /
    ('sys_open("/dev/console", 0, 0); sys_open("/proc/self/maps", 0, 0);', False),
    ('// runs "/bin/sh"\n/* "/bin/busybox" */ int x = 1;', False),  # comments
    ('int my_do_execve_count;', False),  # not a call
]


class Scan(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory() as top:
            os.makedirs(os.path.join(top, "tests/kernel"))
            with open(os.path.join(top, "tests/kernel/prog.h"), "w") as f:
                f.write('inline int run(const char* p) { return do_execve(getname_kernel(p), 0, 0); }\n')
            for i, (text, needs) in enumerate(CASES):
                path = os.path.join(top, f"case{i}.cpp")
                with open(path, "w") as f:
                    f.write(text + "\n")
                reasons = krc.reasons_for([path], top, MISSING, {})
                self.assertEqual(bool(reasons), needs, f"{text!r}: {reasons}")


if __name__ == "__main__":
    unittest.main(verbosity=1)
