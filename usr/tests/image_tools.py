#!/usr/bin/env python3
"""Checks the image builders: the staged root tree, the test initramfs
(read back with GNU cpio), determinism, and the refusal of bad input.

usage: image_tools.py --top REPO --staged DIR --initramfs FILE --busybox BIN
"""
import argparse
import gzip
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

A = None


def tool(name, *args):
    return subprocess.run([sys.executable, os.path.join(A.top, "tools", name), *args],
                          capture_output=True, text=True)


def cpio_list(image):
    r = subprocess.run(["cpio", "-itv", "--quiet"], input=image, capture_output=True)
    if r.returncode:
        raise AssertionError(f"cpio cannot read the image: {r.stderr.decode()}")
    return r.stdout.decode().splitlines()


class StagedTree(unittest.TestCase):
    def path(self, p):
        return os.path.join(A.staged, p)

    def test_busybox_and_links(self):
        with open(A.busybox, "rb") as f, open(self.path("bin/busybox"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        for link in ("bin/sh", "sbin/init", "bin/mount", "sbin/poweroff", "usr/bin/wget"):
            self.assertTrue(os.path.islink(self.path(link)), link)
            self.assertFalse(os.readlink(self.path(link)).startswith("/"), link)
            self.assertTrue(os.path.samefile(self.path(link), self.path("bin/busybox")), link)

    def test_full_tools_replace_applets(self):
        # PATH runs /sbin before /usr/sbin: an applet link left beside a
        # full tool of its name would run instead of it.
        busybox = os.path.realpath(self.path("bin/busybox"))
        applets, full = {}, {}
        for d in ("bin", "sbin", "usr/bin", "usr/sbin"):
            for name in os.listdir(self.path(d)):
                p = self.path(os.path.join(d, name))
                (applets if os.path.realpath(p) == busybox else full).setdefault(name, []).append(d)
        self.assertEqual({n: (applets[n], full[n]) for n in applets if n in full and n != "busybox"}, {})
        for tool_path in ("usr/sbin/ip", "usr/sbin/hdparm"):
            self.assertTrue(os.path.isfile(self.path(tool_path)) and not os.path.islink(self.path(tool_path)))
        self.assertFalse(os.path.lexists(self.path("sbin/ip")))
        self.assertTrue(os.path.islink(self.path("sbin/ifconfig")))  # applets without a full tool stay

    def test_system_files(self):
        with open(self.path("etc/inittab")) as f:
            inittab = f.read()
        self.assertRegex(inittab, r"(?m)^::respawn:/bin/cttyhack /bin/sh -l$")
        self.assertRegex(inittab, r"(?m)^::sysinit:/etc/init.d/rcS$")
        self.assertTrue(os.access(self.path("etc/init.d/rcS"), os.X_OK))
        for d, mode in (("proc", 0o555), ("sys", 0o555), ("dev", 0o755), ("tmp", 0o1777),
                        ("mnt", 0o755)):
            st = os.stat(self.path(d))
            self.assertTrue(stat.S_ISDIR(st.st_mode), d)
            self.assertEqual(stat.S_IMODE(st.st_mode), mode, d)
        tests = os.listdir(self.path("usr/lib/ulvek-tests"))
        self.assertIn("float", tests)
        self.assertIn("startup", tests)

    def test_no_nodes_and_fixed_times(self):
        times = set()
        for dirpath, dirnames, filenames in os.walk(A.staged):
            for n in dirnames + filenames:
                st = os.lstat(os.path.join(dirpath, n))
                self.assertFalse(stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode), n)
                times.add(int(st.st_mtime))
        # One stamp for all: 0, or the build's SOURCE_DATE_EPOCH.
        self.assertEqual(len(times), 1, times)


class Initramfs(unittest.TestCase):
    def test_contents(self):
        with open(A.initramfs, "rb") as f:
            image = f.read()
        listing = {line.split()[-1] if "->" not in line else line.split()[-3]: line
                   for line in cpio_list(image)}
        self.assertRegex(listing["dev/console"], r"^crw------- .* 5,\s+1 ")
        self.assertRegex(listing["dev/null"], r"^crw-rw-rw- .* 1,\s+3 ")
        self.assertRegex(listing["init"], r"^-rwxr-xr-x ")
        self.assertRegex(listing["tmp"], r"^drwxrwxrwt ")
        self.assertIn("-> busybox", listing["bin/sh"])
        r = subprocess.run(["cpio", "-i", "--quiet", "--to-stdout", "bin/busybox"],
                           input=image, capture_output=True)
        with open(A.busybox, "rb") as f:
            self.assertEqual(r.stdout, f.read())

    def test_deterministic_and_gzip(self):
        with tempfile.TemporaryDirectory() as d:
            root = os.path.join(d, "root")
            shutil.copytree(A.staged, root, symlinks=True)
            table = os.path.join(A.top, "usr/rootfs.devices")
            outs = []
            for i, extra in enumerate(([], [], ["--gzip"])):
                out = os.path.join(d, f"img{i}")
                r = tool("mkinitramfs.py", "--root", root, "--devices", table, "-o", out, *extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out, "rb") as f:
                    outs.append(f.read())
                os.utime(root, (12345, 12345))  # touched trees still give the same image
            self.assertEqual(outs[0], outs[1])
            self.assertEqual(gzip.decompress(outs[2]), outs[0])
            self.assertGreater(len(cpio_list(outs[0])), 300)


class BadInput(unittest.TestCase):
    TABLES = [
        ("/dev/x c 600 0 0 5", "expected 10 fields"),
        ("dev/x c 600 0 0 5 1 - - -", "not absolute"),
        ("/dev/../x c 600 0 0 5 1 - - -", "'.' or '..'"),
        ("/dev/x q 600 0 0 5 1 - - -", "unknown type"),
        ("/dev/x c 9xx 0 0 5 1 - - -", "mode"),
        ("/dev/x c 600 0 0 - - - - -", "major and minor"),
        ("/dev/x d 755 0 0 - - 0 1 4", "only devices take a count"),
        ("/dev/x c 600 root 0 5 1 - - -", "uid"),
    ]

    def test_bad_tables(self):
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "root"))
            table = os.path.join(d, "table")
            out = os.path.join(d, "out")
            for line, message in self.TABLES:
                with open(table, "w") as f:
                    f.write("# comment\n\n" + line + "\n")
                r = tool("mkinitramfs.py", "--root", os.path.join(d, "root"),
                         "--devices", table, "-o", out)
                self.assertEqual(r.returncode, 2, line)
                self.assertIn(f"{table}:3:", r.stderr, line)
                self.assertIn(message, r.stderr, line)
                self.assertFalse(os.path.exists(out), line)

    def test_bad_trees(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "out")
            r = tool("mkinitramfs.py", "--root", os.path.join(d, "missing"), "-o", out)
            self.assertEqual(r.returncode, 2)
            self.assertIn("not a directory", r.stderr)
            root = os.path.join(d, "root")
            os.mkdir(root)
            os.mkfifo(os.path.join(root, "fifo"))
            r = tool("mkinitramfs.py", "--root", root, "-o", out)
            self.assertEqual(r.returncode, 2)
            self.assertIn("device table", r.stderr)
            r = tool("stage-rootfs.py", "--out", out, "--busybox", os.path.join(d, "nope"),
                     "--links", os.path.join(d, "nope"), "--tree", root,
                     "--devices", os.path.join(A.top, "usr/rootfs.devices"))
            self.assertEqual(r.returncode, 2)
            self.assertIn("no such file", r.stderr)
            self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--staged", required=True)
    ap.add_argument("--initramfs", required=True)
    ap.add_argument("--busybox", required=True)
    A, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=1)
