#!/usr/bin/env python3
"""Asks the host's own lock manager (NLM version 4, found through the
host's port mapper) whether a file of its export is locked: mounts the
export, looks the file up and sends TEST for bytes 0-99 as an owner of
its own. Prints "held" (another owner holds the range), "free" or
"grace" (the server is in its grace period).

  nlm-check.py EXPORT NAME
"""
import importlib.util
import os
import struct
import sys

spec = importlib.util.spec_from_file_location("peer", os.path.join(os.path.dirname(__file__), "nfsd-peer.py"))
peer = importlib.util.module_from_spec(spec)
spec.loader.exec_module(peer)
peer.BOX = os.environ.get("NETBED_HOST", "192.0.2.1")
NLM = 100021


def main():
    export, name = sys.argv[1], sys.argv[2].encode()
    try:
        root = peer.mount3(export)
    except AssertionError as e:  # a server still starting
        print(f"no mount ({e})")
        return 1
    fh, err = peer.lookup3(peer.Rpc(2049), root, name)
    if fh is None:
        print(f"no such file ({err})")
        return 1
    n = peer.Rpc(peer.getport(NLM, 4))
    lock = peer.opaque(b"host") + peer.opaque(fh) + peer.opaque(b"host-check") + peer.u32(4242)
    lock += peer.u64(0) + peer.u64(100)
    acc, body = n.call(NLM, 4, 1, peer.opaque(b"t") + peer.u32(1) + lock)
    if acc != 0 or len(body) < 12:
        print(f"no answer ({acc})")
        return 1
    stat = struct.unpack(">I", body[8:12])[0]
    print({0: "free", 1: "held", 4: "grace"}.get(stat, f"status {stat}"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
