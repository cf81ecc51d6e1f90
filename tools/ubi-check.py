#!/usr/bin/env python3
"""Checks a UBI image as it lies on flash: every erase-counter and
volume-identifier header (magic, version, CRC, fields), the volume table
(both copies, every record), every LEB's copies and the data CRCs of static
volumes and copies, and the erase counters.

The image is a data-only dump (as ubinize writes it, or a flash partition
read without spare areas) or, with --oob, a raw dump with the given number of
spare bytes after each page. --offset skips to the UBI partition.

Exit status 0 when everything is sound, 1 when a problem was found (each is
printed), 2 on a usage error."""
import argparse
import mmap
import os
import struct
import sys
import zlib

EC_MAGIC = 0x55424923
VID_MAGIC = 0x55424921
EC_LIMIT = 0x7FFFFFFF
LAYOUT_VOL = 0x7FFFEFFF
FM_SB_VOL = 0x7FFFF000
FM_DATA_VOL = 0x7FFFF001
VTBL_REC = 172
WL_THRESHOLD = 4096


def ubi_crc(data):
    """crc32_le seeded with all ones and not inverted at the end."""
    return zlib.crc32(data, 0) ^ 0xFFFFFFFF


class Checker:
    def __init__(self, peb_size, page_size, vid_offset, data_offset):
        self.peb_size = peb_size
        self.page = page_size
        self.vid_offset = vid_offset if vid_offset else page_size
        self.data_offset = data_offset if data_offset else self.vid_offset + page_size
        self.problems = []
        self.warnings = []

    def problem(self, text):
        self.problems.append(text)

    def check_ec(self, pnum, b):
        hdr = bytes(b[:64])
        if hdr == b"\xff" * 64:
            return None
        magic, version, ec, vid_off, data_off, image_seq = struct.unpack(">IB3xQIII", hdr[:28])
        crc = struct.unpack(">I", hdr[60:64])[0]
        if magic != EC_MAGIC:
            self.problem(f"PEB {pnum}: bad EC header magic {magic:#x}")
            return None
        if ubi_crc(hdr[:60]) != crc:
            self.problem(f"PEB {pnum}: bad EC header CRC")
            return None
        if version != 1:
            self.problem(f"PEB {pnum}: EC header version {version}")
        if ec > EC_LIMIT:
            self.problem(f"PEB {pnum}: erase counter {ec} above the limit")
        if vid_off != self.vid_offset or data_off != self.data_offset:
            self.problem(f"PEB {pnum}: VID/data offsets {vid_off}/{data_off}, expected "
                         f"{self.vid_offset}/{self.data_offset}")
        return ec, image_seq

    def check_vid(self, pnum, b):
        hdr = bytes(b[self.vid_offset:self.vid_offset + 64])
        if hdr == b"\xff" * 64:
            return None
        (magic, version, vol_type, copy_flag, compat, vol_id, lnum, data_size, used_ebs, data_pad,
         data_crc, sqnum) = struct.unpack(">IBBBBII4xIIII4xQ", hdr[:48])
        crc = struct.unpack(">I", hdr[60:64])[0]
        if magic != VID_MAGIC:
            self.problem(f"PEB {pnum}: bad VID header magic {magic:#x}")
            return None
        if ubi_crc(hdr[:60]) != crc:
            self.problem(f"PEB {pnum}: bad VID header CRC")
            return None
        leb_size = self.peb_size - self.data_offset
        bad = []
        if version != 1:
            bad.append("version")
        if vol_type not in (1, 2):
            bad.append("vol_type")
        if copy_flag not in (0, 1):
            bad.append("copy_flag")
        if vol_id >= 128 and vol_id < LAYOUT_VOL:
            bad.append("vol_id")
        if (vol_id < LAYOUT_VOL and compat != 0) or (vol_id >= LAYOUT_VOL and compat not in (1, 2, 4, 5)):
            bad.append("compat")
        if data_pad >= leb_size // 2 or data_size > leb_size - data_pad:
            bad.append("data_pad/data_size")
        if vol_type == 1 and not copy_flag and (data_size or data_crc):
            bad.append("data_size of a dynamic LEB")
        if vol_type == 2 and (used_ebs == 0 or lnum >= used_ebs or data_size == 0):
            bad.append("static LEB fields")
        if bad:
            self.problem(f"PEB {pnum}: invalid VID header ({', '.join(bad)})")
            return None
        if (vol_type == 2 or copy_flag) and data_size:
            data_ok = ubi_crc(bytes(b[self.data_offset:self.data_offset + data_size])) == data_crc
        else:
            data_ok = True
        return dict(pnum=pnum, vol_id=vol_id, lnum=lnum, sqnum=sqnum, copy=copy_flag, data_ok=data_ok,
                    vol_type=vol_type, used_ebs=used_ebs, data_size=data_size)

    def check_vtbl(self, b, name):
        leb = bytes(b[self.data_offset:])
        slots = min((self.peb_size - self.data_offset) // VTBL_REC, 128)
        records = {}
        names = {}
        for i in range(slots):
            rec = leb[i * VTBL_REC:(i + 1) * VTBL_REC]
            (reserved, alignment, data_pad, vol_type, upd_marker, name_len) = struct.unpack(">IIIBBH", rec[:16])
            crc = struct.unpack(">I", rec[168:172])[0]
            if ubi_crc(rec[:168]) != crc:
                self.problem(f"volume table {name}: bad CRC of record {i}")
                return None
            if reserved == 0:
                if rec[:168] != b"\0" * 168:
                    self.problem(f"volume table {name}: empty record {i} is not all zero")
                continue
            vname = rec[16:16 + name_len]
            if (vol_type not in (1, 2) or upd_marker > 1 or not 0 < name_len <= 127 or b"\0" in vname
                    or alignment == 0 or data_pad != (self.peb_size - self.data_offset) % alignment):
                self.problem(f"volume table {name}: inconsistent record {i}")
                continue
            if vname in names:
                self.problem(f"volume table {name}: records {names[vname]} and {i} are both named {vname!r}")
            names[vname] = i
            records[i] = dict(reserved=reserved, vol_type=vol_type, name=vname.decode(errors="replace"),
                              upd_marker=upd_marker, flags=rec[144])
        return records

    def run(self, image, max_spread):
        peb_count = len(image) // self.peb_size
        ecs = []
        seqs = set()
        lebs = {}
        vtbl_copies = {}
        for pnum in range(peb_count):
            b = image[pnum * self.peb_size:(pnum + 1) * self.peb_size]
            ec = self.check_ec(pnum, b)
            if ec is None:
                if b[:64] == b"\xff" * 64 and b[self.vid_offset:self.vid_offset + 64] != b"\xff" * 64:
                    self.problem(f"PEB {pnum}: VID header without an EC header")
                continue
            ecs.append(ec[0])
            if ec[1]:
                seqs.add(ec[1])
            vid = self.check_vid(pnum, b)
            if vid is None:
                continue
            if vid["vol_id"] == LAYOUT_VOL:
                if vid["lnum"] > 1:
                    self.problem(f"PEB {pnum}: layout volume LEB {vid['lnum']}")
                    continue
                vtbl_copies.setdefault(vid["lnum"], []).append((vid["sqnum"], b))
            lebs.setdefault((vid["vol_id"], vid["lnum"]), []).append(vid)
        if len(seqs) > 1:
            self.problem(f"image sequence numbers differ: {sorted(seqs)}")

        # One current copy per LEB: the newest, unless it is a copy whose data
        # CRC fails (then the older one stands, as attaching decides).
        sqnums = {}
        current = {}
        for key, copies in lebs.items():
            for c in copies:
                if c["sqnum"] in sqnums and c["sqnum"] != 0:
                    self.problem(f"PEBs {sqnums[c['sqnum']]} and {c['pnum']} have sequence number {c['sqnum']}")
                sqnums[c["sqnum"]] = c["pnum"]
            copies.sort(key=lambda c: c["sqnum"], reverse=True)
            winner = copies[0]
            if winner["copy"] and not winner["data_ok"] and len(copies) > 1:
                winner = copies[1]
            if not winner["data_ok"]:
                self.problem(f"LEB {key[0]}:{key[1]} at PEB {winner['pnum']}: data CRC mismatch")
            current[key] = winner

        tables = {}
        for lnum, copies in sorted(vtbl_copies.items()):
            copies.sort(key=lambda c: c[0], reverse=True)
            tables[lnum] = self.check_vtbl(copies[0][1], f"copy {lnum}")
        if not tables:
            if current:
                self.problem("no volume table")
            volumes = {}
        else:
            t0, t1 = tables.get(0), tables.get(1)
            if t0 is not None and t1 is not None and t0 != t1:
                self.warnings.append("the two volume-table copies differ (attaching repairs copy 1)")
            volumes = t0 if t0 is not None else (t1 or {})
        for (vol_id, lnum), c in current.items():
            if vol_id in (LAYOUT_VOL, FM_SB_VOL, FM_DATA_VOL):
                continue
            if vol_id not in volumes:
                self.warnings.append(f"LEB {vol_id}:{lnum} of a volume the table does not list")
                continue
            if lnum >= volumes[vol_id]["reserved"]:
                self.warnings.append(f"LEB {vol_id}:{lnum} beyond the volume's size")
        for vol_id, v in volumes.items():
            if v["vol_type"] == 2 and not v["upd_marker"]:
                found = [c for (vid, _), c in current.items() if vid == vol_id]
                if found and len(found) != found[0]["used_ebs"]:
                    self.problem(f"static volume {vol_id} has {len(found)} of {found[0]['used_ebs']} LEBs")
        if ecs:
            spread = max(ecs) - min(ecs)
            if max_spread is not None and spread > max_spread:
                self.problem(f"erase counters spread {spread} (min {min(ecs)}, max {max(ecs)}), "
                             f"more than {max_spread}")
        return dict(pebs=peb_count, ubi_pebs=len(ecs), volumes=volumes, lebs=len(current),
                    min_ec=min(ecs) if ecs else 0, max_ec=max(ecs) if ecs else 0)


class RawDump:
    """The data bytes of a raw dump (each page followed by its spare bytes),
    from byte `start` for `size` bytes. A slice is a view of the same kind;
    a slice of a view gathers the pages it reaches. The checks read a page
    or two of most blocks: gathering the whole chip cost seconds."""

    def __init__(self, raw, page, oob, start=0, size=None):
        self.raw, self.page, self.step, self.start = raw, page, page + oob, start
        full = len(raw) // self.step * page
        self.size = max(0, min(full - start, full if size is None else size))

    def __len__(self):
        return self.size

    def __getitem__(self, s):
        first, stop, _ = s.indices(self.size)
        stop = max(first, stop)
        return RawDump(self.raw, self.page, self.step - self.page, self.start + first, stop - first)

    def __bytes__(self):
        a, b = self.start, self.start + self.size
        pages = range(a // self.page, (b + self.page - 1) // self.page)
        data = b"".join(self.raw[p * self.step:p * self.step + self.page] for p in pages)
        skip = a - pages.start * self.page
        return data[skip:skip + self.size]

    def __eq__(self, other):
        return bytes(self) == other


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("--peb-size", type=int, default=128 * 1024)
    ap.add_argument("--page-size", type=int, default=2048)
    ap.add_argument("--vid-offset", type=int, default=0, help="VID header offset (default: one page)")
    ap.add_argument("--oob", type=int, default=0, help="spare bytes after each page in a raw dump")
    ap.add_argument("--offset", type=int, default=0, help="byte offset of the UBI partition (data bytes)")
    ap.add_argument("--size", type=int, default=0, help="bytes of the partition (default: to the end)")
    ap.add_argument("--max-ec-spread", type=int, default=None,
                    help=f"fail when max - min erase counter exceeds this (the device's threshold is {WL_THRESHOLD})")
    ap.add_argument("-q", "--quiet", action="store_true")
    args = ap.parse_args(argv)
    # Mapped, and looked at through views: the headers are a page or two of
    # each 128 KiB block, and copying a 256 MiB chip three times over cost
    # more than the checks.
    with open(args.image, "rb") as f:
        raw = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if os.fstat(f.fileno()).st_size else b""
    whole = RawDump(raw, args.page_size, args.oob) if args.oob else memoryview(raw)
    image = whole[args.offset:args.offset + args.size if args.size else None]
    c = Checker(args.peb_size, args.page_size, args.vid_offset, 0)
    summary = c.run(image, args.max_ec_spread)
    for w in c.warnings:
        print("warning:", w)
    for p in c.problems:
        print("problem:", p)
    if not args.quiet:
        vols = ", ".join(f"{i}:{v['name']}({'dynamic' if v['vol_type'] == 1 else 'static'},{v['reserved']})"
                         for i, v in sorted(summary["volumes"].items()))
        print(f"{summary['pebs']} PEBs, {summary['ubi_pebs']} with EC headers, erase counters "
              f"{summary['min_ec']}..{summary['max_ec']}, {summary['lebs']} LEBs mapped; volumes: {vols}")
    return 1 if c.problems else 0


if __name__ == "__main__":
    sys.exit(main())
