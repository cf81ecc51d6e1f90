#!/usr/bin/env python3
"""Checks that a rule built from a tree through cmake/tree-manifest.cmake runs
again when a file is added to or removed from the tree, and that its output
then lists exactly the tree's files: a tiny CMake project, built with Ninja,
stands in for the box's root image."""
import argparse
import os
import subprocess
import sys
import tempfile

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(manifest_check NONE)
include({module})
ulvek_tree_manifest(${{CMAKE_BINARY_DIR}}/tree.manifest files ${{CMAKE_SOURCE_DIR}}/root)
add_custom_command(OUTPUT ${{CMAKE_BINARY_DIR}}/image.txt
  COMMAND {python} {lister} ${{CMAKE_SOURCE_DIR}}/root ${{CMAKE_BINARY_DIR}}/image.txt
  DEPENDS ${{CMAKE_BINARY_DIR}}/tree.manifest ${{files}}
  VERBATIM)
add_custom_target(image ALL DEPENDS ${{CMAKE_BINARY_DIR}}/image.txt)
"""

LISTER = """import os, sys
root, out = sys.argv[1], sys.argv[2]
names = sorted(os.path.relpath(os.path.join(d, f), root)
               for d, _, fs in os.walk(root) for f in fs)
open(out, "w").write("".join(n + "\\n" for n in names))
"""


def run(*cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode:
        sys.exit(f"{' '.join(cmd)} failed:\n{r.stdout}{r.stderr}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as t:
        src, build, root = (os.path.join(t, n) for n in ("src", "build", "src/root"))
        os.makedirs(os.path.join(root, "etc"))
        for name in ("etc/a", "etc/b", "c"):
            open(os.path.join(root, name), "w").write(name)
        lister = os.path.join(t, "lister.py")
        open(lister, "w").write(LISTER)
        open(os.path.join(src, "CMakeLists.txt"), "w").write(PROJECT.format(
            module=os.path.join(a.top, "cmake/tree-manifest.cmake"),
            python=sys.executable, lister=lister))
        run("cmake", "-S", src, "-B", build, "-G", "Ninja")

        def image_after(change):
            change()
            run("ninja", "-C", build)
            return open(os.path.join(build, "image.txt")).read().split()

        steps = [
            ("first build", lambda: None, ["c", "etc/a", "etc/b"]),
            ("removed file", lambda: os.unlink(os.path.join(root, "etc/b")), ["c", "etc/a"]),
            ("added file", lambda: open(os.path.join(root, "d"), "w").write("d"),
             ["c", "d", "etc/a"]),
        ]
        failed = False
        for what, change, want in steps:
            got = image_after(change)
            if got != want:
                print(f"FAIL {what}: image lists {got}, tree has {want}")
                failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
