#!/usr/bin/env python3
"""Stages a root directory for the box's file-system image builders.

Lays out: the repository's root tree, the directories of the device table,
busybox as /bin/busybox with a relative symbolic link for every applet that
no full program of the same name in a PATH folder replaces, the test
programs, and optionally an /init; a skeleton (--skeleton) is only the root
tree and the table's directories, for boots that start no program.
Device nodes are left to the image builder (they need privileges; the device table lists them). Permissions
are normalised (0755 or 0644 unless the table says otherwise) and every
mtime is the same, so the same inputs always stage the same tree.

usage: stage-rootfs.py --out DIR (--busybox BIN --links FILE | --skeleton) --tree DIR
                       --devices TABLE [--tests-dir PATH] [--init SCRIPT | --init-link PATH]
                       [--add SRC=PATH]... [--overlay DIR] [TEST...]
"""
import argparse
import os
import shutil
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtable  # noqa: E402


class StageError(Exception):
    pass


def _dest(out, path):
    return os.path.join(out, path.lstrip("/"))


def _copy_file(src, dst):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    # A file placed over an applet link replaces the link, not busybox.
    if os.path.islink(dst):
        os.unlink(dst)
    shutil.copyfile(src, dst)
    executable = os.stat(src).st_mode & 0o111
    os.chmod(dst, 0o755 if executable else 0o644)


def _copy_link(src, dst):
    if os.path.lexists(dst) and not os.path.isdir(dst):
        os.unlink(dst)
    os.symlink(os.readlink(src), dst)


def copy_tree(src, out):
    for dirpath, dirnames, filenames in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        os.makedirs(os.path.join(out, rel), exist_ok=True)
        # A link to a directory is staged as the link (the walk does not enter it).
        for name in [n for n in dirnames if os.path.islink(os.path.join(dirpath, n))]:
            _copy_link(os.path.join(dirpath, name), os.path.join(out, rel, name))
            dirnames.remove(name)
        dirnames.sort()
        for name in sorted(filenames):
            s = os.path.join(dirpath, name)
            d = os.path.join(out, rel, name)
            if os.path.islink(s):
                _copy_link(s, d)
            elif os.path.isfile(s):
                _copy_file(s, d)
            else:
                raise StageError(f"{s}: only files, links and directories are staged")


def link_applets(out, links):
    """A relative link per applet path to /bin/busybox; paths the tree
    already provides are kept."""
    made = 0
    for line in links:
        path = line.strip()
        if not path:
            continue
        if not path.startswith("/") or ".." in path.split("/"):
            raise StageError(f"bad applet path '{path}'")
        dst = _dest(out, path)
        if os.path.lexists(dst):
            continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        target = os.path.relpath(os.path.join(out, "bin/busybox"), os.path.dirname(dst))
        os.symlink(target, dst)
        made += 1
    return made


# The folders of the box's PATH.
PATH_DIRS = ("bin", "sbin", "usr/bin", "usr/sbin")


def drop_shadowed_applets(out):
    """Removes each applet link whose name a full program in any PATH folder
    also has: PATH lists /sbin before /usr/sbin, so a link there would run
    the applet instead of the tool installed for it."""
    busybox = os.path.realpath(os.path.join(out, "bin/busybox"))
    applets, full = [], set()
    for d in PATH_DIRS:
        top = os.path.join(out, d)
        if not os.path.isdir(top):
            continue
        for name in sorted(os.listdir(top)):
            p = os.path.join(top, name)
            if os.path.isdir(p) and not os.path.islink(p):
                continue
            if os.path.realpath(p) == busybox:
                if os.path.islink(p):
                    applets.append(p)
            else:
                full.add(name)
    for p in applets:
        if os.path.basename(p) in full:
            os.unlink(p)


def _module_depends(path):
    """The modules a .ko names in its "depends=" tag (its .modinfo strings
    are NUL-separated tags)."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(b"\0depends=")
    if at < 0:
        return []
    end = data.find(b"\0", at + 1)
    names = data[at + len(b"\0depends="):end].decode()
    return [n for n in names.split(",") if n]


def write_modules_dep(out):
    """modules.dep for each release folder under /lib/modules: the table
    modinfo and modprobe look modules up in ("NAME.ko: DEP.ko ..."), paths
    relative to that folder."""
    top = os.path.join(out, "lib/modules")
    if not os.path.isdir(top):
        return
    for release in sorted(os.listdir(top)):
        folder = os.path.join(top, release)
        if not os.path.isdir(folder):
            continue
        mods = sorted(n for n in os.listdir(folder) if n.endswith(".ko"))
        with open(os.path.join(folder, "modules.dep"), "w") as f:
            for m in mods:
                deps = [d + ".ko" for d in _module_depends(os.path.join(folder, m))]
                missing = [d for d in deps if d not in mods]
                if missing:
                    raise StageError(f"{m} needs {', '.join(missing)}, which the stage lacks")
                f.write(f"{m}:{''.join(' ' + d for d in deps)}\n")


def normalise(out, mtime):
    for dirpath, dirnames, filenames in os.walk(out, topdown=False):
        for name in filenames + dirnames:
            os.utime(os.path.join(dirpath, name), (mtime, mtime), follow_symlinks=False)
    os.utime(out, (mtime, mtime))


def _addition(text):
    src, sep, path = text.partition("=")
    if not sep or not path.startswith("/") or ".." in path.split("/"):
        raise argparse.ArgumentTypeError(f"'{text}': expected SRC=/PATH")
    return src, path


def stage(a):
    if a.skeleton and (a.busybox or a.links or a.tests or a.add or a.init or a.init_link):
        raise StageError("a skeleton takes only the root tree, the device table and an overlay")
    if not a.skeleton and not (a.busybox and a.links):
        raise StageError("--busybox and --links are needed unless --skeleton is given")
    for f in ([] if a.skeleton else [a.busybox, a.links]) + a.tests + ([a.init] if a.init else []):
        if not os.path.isfile(f):
            raise StageError(f"{f}: no such file")
    for f, _ in a.add:
        if not os.path.exists(f):
            raise StageError(f"{f}: no such file or directory")
    if not os.path.isdir(a.tree):
        raise StageError(f"{a.tree}: not a directory")
    entries = devtable.load(a.devices)

    tmp = a.out + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    copy_tree(a.tree, tmp)
    for e in entries:
        if stat.S_ISDIR(e.mode):
            d = _dest(tmp, e.path)
            os.makedirs(d, exist_ok=True)
            os.chmod(d, stat.S_IMODE(e.mode))
    if not a.skeleton:
        _copy_file(a.busybox, os.path.join(tmp, "bin/busybox"))
        os.chmod(os.path.join(tmp, "bin/busybox"), 0o755)
        with open(a.links, encoding="utf-8") as f:
            if link_applets(tmp, f) == 0:
                raise StageError(f"{a.links}: no applet links")
    for t in a.tests:
        _copy_file(t, os.path.join(_dest(tmp, a.tests_dir), os.path.basename(t)))
    for src, path in a.add:
        if os.path.isdir(src):
            copy_tree(src, _dest(tmp, path))
        else:
            _copy_file(src, _dest(tmp, path))
    # The user's own files go last, so that they win over everything the
    # build put at the same path.
    if a.overlay and os.path.isdir(a.overlay):
        copy_tree(a.overlay, tmp)
    if not a.skeleton:
        drop_shadowed_applets(tmp)
    write_modules_dep(tmp)
    # Programs that run with their owner's rights (the owner is root in
    # every image made from the stage).
    for path in a.setuid:
        dst = _dest(tmp, path)
        if not os.path.isfile(dst):
            raise StageError(f"--setuid {path}: no such file in the stage")
        os.chmod(dst, 0o4755)
    if a.init:
        _copy_file(a.init, os.path.join(tmp, "init"))
        os.chmod(os.path.join(tmp, "init"), 0o755)
    elif a.init_link:
        os.symlink(a.init_link, os.path.join(tmp, "init"))
    normalise(tmp, a.mtime)
    shutil.rmtree(a.out, ignore_errors=True)
    os.replace(tmp, a.out)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--busybox")
    ap.add_argument("--links", help="busybox.links from the busybox build")
    ap.add_argument("--skeleton", action="store_true",
                    help="stage only the root tree and the device table's directories")
    ap.add_argument("--tree", required=True, help="the repository's root tree")
    ap.add_argument("--devices", required=True, help="device table")
    ap.add_argument("--tests-dir", default="/usr/lib/ulvek-tests")
    ap.add_argument("--init", help="script to install as /init")
    ap.add_argument("--init-link", help="make /init a symbolic link to this path instead")
    ap.add_argument("--add", action="append", default=[], type=_addition, metavar="SRC=PATH",
                    help="also copy file or tree SRC to PATH in the root")
    ap.add_argument("--setuid", action="append", default=[], metavar="PATH",
                    help="make the staged file at PATH set-user-id (mode 4755)")
    ap.add_argument("--overlay", metavar="DIR",
                    help="copy this tree over the root last, when it exists")
    ap.add_argument("--mtime", type=int,
                    default=int(os.environ.get("SOURCE_DATE_EPOCH", "0") or 0))
    ap.add_argument("tests", nargs="*", help="test programs to install")
    a = ap.parse_args(argv)
    try:
        stage(a)
    except (StageError, devtable.TableError) as e:
        sys.stderr.write(f"stage-rootfs: {e}\n")
        return 2
    except OSError as e:
        sys.stderr.write(f"stage-rootfs: {e}\n")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
