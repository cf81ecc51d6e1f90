#!/usr/bin/env python3
"""A small HFS+ volume writer for the tests, written from the published
volume format: it lays out a volume header (and its backup), the
allocation bitmap, an extents-overflow B-tree and a catalog B-tree of any
depth holding folders, files (some fragmented past their eight fork
extents into overflow records), hard links through the private directory,
symbolic links and device nodes, with names in decomposed Unicode. Debian
ships readers and a checker of HFS+ (hpls, hpcopy, hpfsck) but no maker,
so those check what this writes.

Used as a module by gen-fixtures.py: Volume(...).add_*(...) then write().
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import unicode_data as uc  # noqa: E402

EPOCH_DELTA = 2082844800
ROOT_PARENT, ROOT, EXTENTS, CATALOG, ALLOCATION, STARTUP, ATTRIBUTES = 1, 2, 3, 4, 6, 7, 8
PRIVATE_NAME = "\u2400\u2400\u2400\u2400HFS+ Private Data"
S_IFDIR, S_IFREG, S_IFLNK, S_IFCHR, S_IFBLK, S_IFIFO = 0o040000, 0o100000, 0o120000, 0o020000, 0o060000, 0o010000


def hfs_units(name, nodecompose=False):
    return uc.to_units(name, nodecompose)


def hfs_string(units):
    return struct.pack(">H", len(units)) + b"".join(struct.pack(">H", u) for u in units)


def cat_key(parent, units):
    body = struct.pack(">I", parent) + hfs_string(units)
    return struct.pack(">H", len(body)) + body


class Node:
    def __init__(self, kind, height):
        self.kind, self.height, self.records = kind, height, []


class Volume:
    def __init__(self, blocks, block_size=4096, cat_node=8192, ext_node=4096, hfsx=False, binary=False,
                 when=1700000000, journaled=False, clean=True, locked=False):
        self.bs, self.total = block_size, blocks
        self.cat_node, self.ext_node = cat_node, ext_node
        self.hfsx, self.binary = hfsx, binary
        self.date = when + EPOCH_DELTA
        self.journaled, self.clean, self.locked = journaled, clean, locked
        self.next_cnid = 16
        self.used = bytearray(blocks)  # 1 per allocated block
        self.next_free = 0
        self.items = {ROOT: dict(kind="d", parent=ROOT_PARENT, name="root", mode=0o755, uid=0, gid=0,
                                 date=self.date, children=0, finder=bytes(16))}
        self.file_count = self.folder_count = 0
        self.overflow = []  # (cnid, fork type, start block, [(start, count)] * <= 8)
        self.private = None
        self.image = bytearray(blocks * block_size)
        # The boot blocks and the header's block, and the backup header's.
        self._mark(0, max(1, 1536 // block_size + (1 if 1536 % block_size else 0)))
        last = (blocks * block_size - 1024) // block_size
        self._mark(last, blocks - last)

    # ---- blocks ----
    def _mark(self, start, count):
        for b in range(start, start + count):
            self.used[b] = 1

    def alloc(self, count, gap=0):
        """count blocks in one run after the last allocation (skipping gap
        free blocks first, so runs do not join)."""
        b = self.next_free + gap
        while True:
            if b + count > self.total:
                raise SystemExit("volume full")
            if not any(self.used[b:b + count]):
                break
            b += 1
        self._mark(b, count)
        self.next_free = b + count
        return b

    def put(self, block, data):
        off = block * self.bs
        self.image[off:off + len(data)] = data

    def write_runs(self, data, runs):
        pos = 0
        for start, count in runs:
            chunk = data[pos:pos + count * self.bs]
            self.put(start, chunk)
            pos += count * self.bs

    # ---- items ----
    def cnid(self):
        c = self.next_cnid
        self.next_cnid += 1
        return c

    def add_dir(self, parent, name, mode=0o755, uid=0, gid=0, finder=bytes(16), date=None):
        c = self.cnid()
        self.items[c] = dict(kind="d", parent=parent, name=name, mode=mode, uid=uid, gid=gid, children=0,
                             date=date or self.date, finder=finder)
        self.items[parent]["children"] += 1
        self.folder_count += 1
        return c

    def _fork(self, cnid, data, runs_of, ftype=0):
        n = (len(data) + self.bs - 1) // self.bs
        runs = []
        if n:
            if runs_of:
                left = n
                while left:
                    k = min(runs_of, left)
                    runs.append((self.alloc(k, gap=1), k))
                    left -= k
            else:
                runs.append((self.alloc(n), n))
        self.write_runs(data, runs)
        first, rest = runs[:8], runs[8:]
        start = sum(c for _, c in first)
        while rest:
            self.overflow.append((cnid, ftype, start, rest[:8]))
            start += sum(c for _, c in rest[:8])
            rest = rest[8:]
        ext = b"".join(struct.pack(">II", s, c) for s, c in first).ljust(64, b"\0")
        return struct.pack(">QII", len(data), 0, n) + ext

    def add_file(self, parent, name, data, mode=0o644, uid=0, gid=0, runs_of=0, rsrc=b"", ftype=b"????",
                 creator=b"????", kind=S_IFREG, rdev=0, special=None, flags=0x0002, date=None):
        c = self.cnid()
        self.items[c] = dict(kind="f", parent=parent, name=name, mode=kind | mode, uid=uid, gid=gid,
                             fork=self._fork(c, data, runs_of), rsrc=self._fork(c, rsrc, 0, 0xFF),
                             type=ftype, creator=creator, special=rdev if special is None else special, flags=flags,
                             date=date or self.date, finder_flags=0)
        self.items[parent]["children"] += 1
        self.file_count += 1
        return c

    def add_symlink(self, parent, name, target):
        return self.add_file(parent, name, target.encode(), mode=0o777, kind=S_IFLNK, ftype=b"slnk", creator=b"rhap")

    def add_hardlinks(self, names, data):
        """One file reached by every (parent, name) in names; the link id is
        the file's own CNID, as other systems' readers expect."""
        if self.private is None:
            self.private = self.add_dir(ROOT, PRIVATE_NAME, mode=0, date=self.date + 7)
            self.items[self.private]["finder"] = bytes(8) + struct.pack(">H", 0x5000) + bytes(6)
        link_id = self.next_cnid
        target = self.add_file(self.private, "iNode%d" % link_id, data, special=len(names))
        for parent, name in names:
            self.add_file(parent, name, b"", ftype=b"hlnk", creator=b"hfs+", special=link_id,
                          date=self.items[self.private]["date"], mode=0o644)
            self.items[self.next_cnid - 1]["finder_flags"] = 0x0100
        return target

    # ---- records ----
    def _bsd(self, it):
        return struct.pack(">IIBBHI", it["uid"], it["gid"], 0, 0, it["mode"], it.get("special", 0))

    def _record(self, cnid, it):
        d = it["date"]
        if it["kind"] == "d":
            return struct.pack(">hHII5I", 1, 0x0010 if self.hfsx else 0, it["children"], cnid, d, d, d, d, 0) + \
                self._bsd(it) + it["finder"] + bytes(16) + struct.pack(">II", 0, 0)
        finfo = it["type"] + it["creator"] + struct.pack(">H", it["finder_flags"]) + bytes(6)
        return struct.pack(">hHII5I", 2, it["flags"], 0, cnid, d, d, d, d, 0) + self._bsd(it) + finfo + \
            bytes(16) + struct.pack(">II", 0, 0) + it["fork"] + it["rsrc"]

    def _units(self, name):
        return hfs_units(name)

    def _order(self, parent, units):
        return (parent, units if self.binary else uc.casecmp_key(units))

    def catalog_records(self):
        recs = []
        for cnid, it in self.items.items():
            units = [] if cnid == ROOT and False else self._units(it["name"])
            key = cat_key(it["parent"], units)
            recs.append((self._order(it["parent"], units), key, self._record(cnid, it)))
            thread = struct.pack(">hHI", 3 if it["kind"] == "d" else 4, 0, it["parent"]) + hfs_string(units)
            recs.append((self._order(cnid, []), cat_key(cnid, []), thread))
        recs.sort(key=lambda r: r[0])
        return [(k, d) for _, k, d in recs]

    def extent_records(self):
        recs = []
        for cnid, ftype, start, runs in self.overflow:
            key = struct.pack(">HBBII", 10, ftype, 0, cnid, start)
            recs.append(((cnid, ftype, start), key, b"".join(struct.pack(">II", s, c) for s, c in runs).ljust(64, b"\0")))
        recs.sort(key=lambda r: r[0])
        return [(k, d) for _, k, d in recs]

    # ---- B-trees ----
    @staticmethod
    def _pack(node_size, node, number_of):
        body = bytearray(node_size)
        struct.pack_into(">IIbBHH", body, 0, number_of(node, "next"), number_of(node, "prev"), node.kind, node.height,
                         len(node.records), 0)
        off = 14
        offs = []
        for r in node.records:
            offs.append(off)
            body[off:off + len(r)] = r
            off += len(r)
        offs.append(off)
        for i, o in enumerate(offs):
            struct.pack_into(">H", body, node_size - 2 * (i + 1), o)
        return bytes(body)

    @staticmethod
    def _fill(node_size, records, kind, height):
        nodes = [Node(kind, height)]
        used = 14
        for r in records:
            if used + len(r) + 2 * (len(nodes[-1].records) + 2) > node_size:
                nodes.append(Node(kind, height))
                used = 14
            nodes[-1].records.append(r)
            used += len(r)
        return nodes

    def build_tree(self, records, node_size, max_key, attrs, compare, cnid_clump):
        """The tree file's bytes for (key, data) records in order."""
        levels = []
        if records:
            leaves = self._fill(node_size, [k + d for k, d in records], -1, 1)
            firsts = [None] * len(leaves)
            i = 0
            for n, leaf in enumerate(leaves):
                firsts[n] = records[i][0]
                i += len(leaf.records)
            levels.append((leaves, firsts))
            height = 1
            while len(levels[-1][0]) > 1:
                height += 1
                below, keys = levels[-1]
                recs = []
                for n, key in enumerate(keys):
                    if not attrs & 4:  # fixed-size index keys
                        key = struct.pack(">H", max_key) + key[2:].ljust(max_key, b"\0")
                    recs.append((key, n))
                nodes = self._fill(node_size, [k + b"\0\0\0\0" for k, _ in recs], 0, height)
                firsts = []
                i = 0
                for node in nodes:
                    firsts.append(keys[i])
                    i += len(node.records)
                levels.append((nodes, firsts))
        # Node numbers: 0 is the header; the levels follow, leaves first.
        number = {}
        k = 1
        for nodes, _ in levels:
            for n in nodes:
                number[id(n)] = k
                k += 1
        total = max(k, 2)
        # Index records name their children.
        for li in range(1, len(levels)):
            below = levels[li - 1][0]
            idx = 0
            for n in levels[li][0]:
                for r in range(len(n.records)):
                    n.records[r] = n.records[r][:-4] + struct.pack(">I", number[id(below[idx])])
                    idx += 1
        size_nodes = max(total, (cnid_clump + node_size - 1) // node_size)
        out = bytearray(size_nodes * node_size)

        def link(node, which):
            for nodes, _ in levels:
                if node in nodes:
                    i = nodes.index(node)
                    j = i + (1 if which == "next" else -1)
                    return number[id(nodes[j])] if 0 <= j < len(nodes) else 0
            return 0

        for nodes, _ in levels:
            for n in nodes:
                out[number[id(n)] * node_size:(number[id(n)] + 1) * node_size] = self._pack(node_size, n, link)
        leaves = levels[0][0] if levels else []
        root = number[id(levels[-1][0][0])] if levels else 0
        header = struct.pack(">HIIIIHHII", len(levels), root, len(records),
                             number[id(leaves[0])] if leaves else 0, number[id(leaves[-1])] if leaves else 0,
                             node_size, max_key, size_nodes, size_nodes - total)
        header += struct.pack(">HIBBI", 0, cnid_clump, 0, compare, attrs) + bytes(64)
        bitmap = bytearray(node_size - 256)
        for b in range(total):
            bitmap[b // 8] |= 0x80 >> (b % 8)
        hn = Node(1, 0)
        hn.records = [header, bytes(128), bytes(bitmap)]
        out[0:node_size] = self._pack(node_size, hn, lambda n, w: 0)
        return bytes(out)

    # ---- the volume ----
    def write(self, path, partition_map=False):
        cat = self.build_tree(self.catalog_records(), self.cat_node, 516, 6, 0xBC if self.binary else 0xCF,
                              4 * self.cat_node)
        ext = self.build_tree(self.extent_records(), self.ext_node, 10, 2, 0, 4 * self.ext_node)
        bitmap_bytes = (self.total + 7) // 8
        alloc_blocks = (bitmap_bytes + self.bs - 1) // self.bs
        forks = {}
        for cnid, data in ((EXTENTS, ext), (CATALOG, cat)):
            n = len(data) // self.bs
            start = self.alloc(n)
            self.put(start, data)
            forks[cnid] = struct.pack(">QII", len(data), len(data), n) + struct.pack(">II", start, n).ljust(64, b"\0")
        a = self.alloc(alloc_blocks)
        bits = bytearray(alloc_blocks * self.bs)
        for b in range(self.total):
            if self.used[b]:
                bits[b // 8] |= 0x80 >> (b % 8)
        self.put(a, bits)
        forks[ALLOCATION] = struct.pack(">QII", len(bits), self.bs, alloc_blocks) + \
            struct.pack(">II", a, alloc_blocks).ljust(64, b"\0")
        empty_fork = bytes(80)
        free = self.total - sum(self.used)
        attrs = (0x100 if self.clean else 0) | (0x2000 if self.journaled else 0) | (0x8000 if self.locked else 0)
        vh = struct.pack(">2sHI4sI", b"HX" if self.hfsx else b"H+", 5 if self.hfsx else 4, attrs, b"10.0", 0)
        vh += struct.pack(">IIII", self.date, self.date, 0, self.date)
        vh += struct.pack(">IIIIIIIII", self.file_count, self.folder_count, self.bs, self.total, free, 0,
                          self.bs, self.bs, self.next_cnid)
        vh += struct.pack(">IQ", 1, 1) + bytes(32)
        vh += forks[ALLOCATION] + forks[EXTENTS] + forks[CATALOG] + empty_fork + empty_fork
        assert len(vh) == 512
        self.image[1024:1536] = vh
        size = len(self.image)
        self.image[size - 1024:size - 512] = vh
        body = bytes(self.image)
        if partition_map:
            body = apple_partition_map(len(body) // 512) + body
        with open(path, "wb") as f:
            f.write(body)


def apple_partition_map(volume_sectors, lead=64):
    """A driver-descriptor sector and a map of three entries (the map, a
    driver partition and the volume at sector `lead`), `lead` sectors long."""
    out = bytearray(lead * 512)
    struct.pack_into(">2sHI", out, 0, b"ER", 512, lead + volume_sectors)
    entries = [(1, 3, b"Apple", b"Apple_partition_map"), (4, 8, b"Driver", b"Apple_Driver43"),
               (lead, volume_sectors, b"Volume", b"Apple_HFS")]
    for i, (start, size, name, kind) in enumerate(entries):
        struct.pack_into(">2sHIII32s32s", out, 512 * (i + 1), b"PM", 0, len(entries), start, size, name, kind)
    return bytes(out)
