"""Device tables: directories and special files that an image builder
creates without them existing on disk (the format mkfs.ubifs --devtable
reads).

One entry a line, blank lines and '#' comments ignored:
    path type mode uid gid major minor start inc count
type is d (directory), c (character device), b (block device) or p (FIFO);
mode is octal; '-' stands for an unused field. With a count, the entry
expands to path<start>, path<start+1>, ... with minor numbers
minor, minor+inc, ...
"""
import stat
from dataclasses import dataclass

TYPES = {"d": stat.S_IFDIR, "c": stat.S_IFCHR, "b": stat.S_IFBLK, "p": stat.S_IFIFO}


class TableError(Exception):
    pass


@dataclass(frozen=True)
class Entry:
    path: str      # relative to the root, without leading '/'
    mode: int      # full st_mode (type and permission bits)
    uid: int
    gid: int
    major: int = 0
    minor: int = 0


def _number(field, what, where, base=10):
    if field == "-":
        return None
    try:
        value = int(field, base)
    except ValueError:
        raise TableError(f"{where}: {what} '{field}' is not a number") from None
    if value < 0:
        raise TableError(f"{where}: {what} '{field}' is negative")
    return value


def _path(field, where):
    if not field.startswith("/"):
        raise TableError(f"{where}: path '{field}' is not absolute")
    parts = [p for p in field.split("/") if p]
    if not parts:
        raise TableError(f"{where}: the root itself cannot be an entry")
    if any(p in (".", "..") for p in parts):
        raise TableError(f"{where}: path '{field}' has '.' or '..' components")
    return "/".join(parts)


def parse(text, name="device table"):
    """Returns the entries of a table, in order. Raises TableError."""
    entries = []
    for lineno, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        where = f"{name}:{lineno}"
        fields = line.split()
        if len(fields) != 10:
            raise TableError(f"{where}: expected 10 fields, found {len(fields)}")
        path = _path(fields[0], where)
        kind = fields[1]
        if kind not in TYPES:
            raise TableError(f"{where}: unknown type '{kind}' (want d, c, b or p)")
        perm = _number(fields[2], "mode", where, 8)
        if perm is None or perm > 0o7777:
            raise TableError(f"{where}: mode '{fields[2]}' is not an octal permission")
        uid = _number(fields[3], "uid", where) or 0
        gid = _number(fields[4], "gid", where) or 0
        major = _number(fields[5], "major", where)
        minor = _number(fields[6], "minor", where)
        start = _number(fields[7], "start", where) or 0
        inc = _number(fields[8], "inc", where)
        count = _number(fields[9], "count", where)
        if kind in "cb" and (major is None or minor is None):
            raise TableError(f"{where}: a device needs major and minor numbers")
        if kind not in "cb" and count:
            raise TableError(f"{where}: only devices take a count")
        mode = TYPES[kind] | perm
        if not count:
            entries.append(Entry(path, mode, uid, gid, major or 0, minor or 0))
            continue
        step = 1 if inc is None else inc
        for i in range(count):
            entries.append(Entry(f"{path}{start + i}", mode, uid, gid,
                                 major, minor + i * step))
    return entries


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise TableError(f"{path}: {e.strerror}") from None
    return parse(text, path)
