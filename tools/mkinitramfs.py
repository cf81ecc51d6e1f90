#!/usr/bin/env python3
"""Builds an initial root file system image (cpio "newc") from a directory
and a device table.

The output depends only on the contents: entries are sorted, owners are
root unless the table says otherwise, every mtime is the same (--mtime,
else SOURCE_DATE_EPOCH, else 0) and inode numbers count up from 1. Device
nodes and extra directories come from the table, so the tree itself needs
no privileges to build.

usage: mkinitramfs.py --root DIR [--devices TABLE] [--mtime N] [--gzip] -o OUT
"""
import argparse
import gzip
import io
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtable  # noqa: E402

MAX_NAME = 4096


class ImageError(Exception):
    pass


def scan(root):
    """Yields (relative path, st_mode, data) for everything under root."""
    for dirpath, dirnames, filenames in os.walk(root, onerror=_walk_error):
        dirnames.sort()
        rel_dir = os.path.relpath(dirpath, root)
        for name in sorted(dirnames + filenames):
            full = os.path.join(dirpath, name)
            rel = name if rel_dir == "." else f"{rel_dir}/{name}"
            st = os.lstat(full)
            if stat.S_ISDIR(st.st_mode):
                yield rel, stat.S_IFDIR | (st.st_mode & 0o7777), b""
            elif stat.S_ISLNK(st.st_mode):
                yield rel, stat.S_IFLNK | 0o777, os.fsencode(os.readlink(full))
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    yield rel, stat.S_IFREG | (st.st_mode & 0o7777), f.read()
            else:
                raise ImageError(f"{full}: special files belong in the device table")


def _walk_error(err):
    raise ImageError(f"{err.filename}: {err.strerror}")


def collect(root, entries):
    """Merges the tree and the table: a table entry replaces a tree entry of
    the same path (a directory keeps its contents)."""
    if not os.path.isdir(root):
        raise ImageError(f"{root}: not a directory")
    items = {}
    for rel, mode, data in scan(root):
        items[rel] = (mode, 0, 0, 0, 0, data)
    for e in entries:
        old = items.get(e.path)
        if old and stat.S_IFMT(old[0]) != stat.S_IFMT(e.mode):
            raise ImageError(f"/{e.path}: the table and the tree disagree on its type")
        items[e.path] = (e.mode, e.uid, e.gid, e.major, e.minor, b"")
    # Parents the table implies but neither lists: plain root-owned directories.
    for path in list(items):
        parts = path.split("/")
        for i in range(1, len(parts)):
            items.setdefault("/".join(parts[:i]), (stat.S_IFDIR | 0o755, 0, 0, 0, 0, b""))
    return items


def _header(ino, mode, uid, gid, nlink, mtime, size, rmajor, rminor, name):
    fields = (ino, mode, uid, gid, nlink, mtime, size, 0, 0, rmajor, rminor, len(name) + 1, 0)
    return b"070701" + b"".join(b"%08X" % f for f in fields)


def _pad(n):
    return b"\0" * (-n % 4)


def write_cpio(out, items, mtime):
    ino = 0
    # Parents sort before their contents: compare paths component-wise.
    for path in sorted(items, key=lambda p: p.split("/")):
        mode, uid, gid, major, minor, data = items[path]
        name = path.encode()
        if len(name) >= MAX_NAME:
            raise ImageError(f"/{path}: name too long")
        ino += 1
        nlink = 2 if stat.S_ISDIR(mode) else 1
        head = _header(ino, mode, uid, gid, nlink, mtime, len(data), major, minor, name)
        out.write(head + name + b"\0" + _pad(len(head) + len(name) + 1))
        out.write(data + _pad(len(data)))
    head = _header(0, 0, 0, 0, 1, 0, 0, 0, 0, b"TRAILER!!!")
    out.write(head + b"TRAILER!!!\0" + _pad(len(head) + 11))


def build(root, table, mtime, compress):
    entries = devtable.load(table) if table else []
    items = collect(root, entries)
    raw = io.BytesIO()
    write_cpio(raw, items, mtime)
    if not compress:
        return raw.getvalue()
    packed = io.BytesIO()
    with gzip.GzipFile(fileobj=packed, mode="wb", mtime=0, filename="", compresslevel=9) as z:
        z.write(raw.getvalue())
    return packed.getvalue()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", required=True, help="directory holding the tree")
    ap.add_argument("--devices", help="device table (directories, device nodes)")
    ap.add_argument("--mtime", type=int,
                    default=int(os.environ.get("SOURCE_DATE_EPOCH", "0") or 0))
    ap.add_argument("--gzip", action="store_true", help="compress with gzip")
    ap.add_argument("-o", "--output", required=True)
    a = ap.parse_args(argv)
    if not 0 <= a.mtime <= 0xFFFFFFFF:
        ap.error("--mtime must fit in 32 bits")
    try:
        image = build(a.root, a.devices, a.mtime, a.gzip)
    except (ImageError, devtable.TableError) as e:
        sys.stderr.write(f"mkinitramfs: {e}\n")
        return 2
    # Never leave a half-written image behind.
    tmp = a.output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(image)
    os.replace(tmp, a.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
