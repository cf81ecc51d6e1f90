#!/usr/bin/env python3
"""Runs an image on the board simulator twice, with the fast interpreter (or
the translator: --cpu jit) and with the plain reference one (--cpu
reference), and checks that the two runs are the same run: the same console
bytes, the same exit status, and the same instructions retired by each
thread in the same virtual time.

usage: sim-differential.py --sim ulvek-box [--cpu fast|jit] [--reference-cache DIR] [--unchecked-reference]
                           -- SIM-ARGS... IMAGE

With --reference-cache, the reference run's result is kept in DIR under a
digest of the simulator, the arguments and every file they name: the
comparisons of the fast interpreter and of the translator against the same
run then run the slow reference interpreter once between them (a run is a
function of those inputs). One that starts while the other runs the
reference waits for its result.

With --unchecked-reference, the reference run leaves out the cache
checker's options: the checker only watches, so a run it finds nothing in
is the same run without it, and the translator under the checker is held
to the reference run the unchecked comparisons share (a hazard it reports
ends its run with another status).
"""
import argparse
import base64
import fcntl
import hashlib
import json
import os
import re
import sys

import sim_run

STATS = re.compile(r"^ulvek-box: (\d+) instructions \(tp0 (\d+), tp1 (\d+); (\d+) in skipped loops\), "
                   r"([0-9.]+) s virtual", re.M)


def run(cmd, timeout):
    """Limited to timeout s of host CPU time (the wall clock to four times
    that): a loaded machine slows a run down without its hanging."""
    rc, out, err = sim_run.run(cmd, timeout, 4 * timeout)
    err = err.decode("utf-8", "replace")
    if isinstance(rc, str):
        err += f"\n{rc}"
        rc = 124
    m = STATS.search(err)
    return rc, out, m.groups() if m else None, err


def digest(cmd):
    """Of the command line and the contents of every file it names (also as
    FILE,OPTIONS, the media options' form)."""
    h = hashlib.sha256()
    for arg in cmd:
        h.update(f"{len(arg)}:{arg}".encode())
        path = arg.split(",")[0]
        if os.path.isfile(path):
            with open(path, "rb") as f:
                h.update(hashlib.file_digest(f, "sha256").digest())
    return h.hexdigest()


def cached_run(cmd, timeout, folder):
    if not folder:
        return run(cmd, timeout)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, digest(cmd))
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(path + ".json"):
            with open(path + ".json") as f:
                r = json.load(f)
            return (r["status"], base64.b64decode(r["stdout"]),
                    tuple(r["stats"]) if r["stats"] else None, r["stderr"])
        rc, out, stats, err = run(cmd, timeout)
        with open(path + ".tmp", "w") as f:
            json.dump({"status": rc, "stdout": base64.b64encode(out).decode(), "stats": stats,
                       "stderr": err[-3000:]}, f)
        os.replace(path + ".tmp", path + ".json")
        return rc, out, stats, err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--cpu", default="fast", choices=["fast", "jit"])
    ap.add_argument("--reference-cache")
    ap.add_argument("--unchecked-reference", action="store_true")
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    args = a.rest[1:] if a.rest and a.rest[0] == "--" else a.rest
    fast = [a.sim, "--stats", "--cpu", a.cpu] + args
    ref = [a.sim, "--stats", "--cpu", "reference"] + args
    if a.unchecked_reference:
        ref = [x for x in ref if x not in ("--cache-check", "--cache-check-stop", "--alias-check")]
    f_rc, f_out, f_stats, f_err = run(fast, a.timeout)
    r_rc, r_out, r_stats, r_err = cached_run(ref, a.timeout, a.reference_cache)
    problems = []
    if f_stats is None or r_stats is None:
        problems.append("a run printed no statistics")
    elif f_stats != r_stats:
        problems.append(f"instructions/time differ: {a.cpu} {f_stats}, reference {r_stats}")
    if f_rc != r_rc:
        problems.append(f"exit status: {a.cpu} {f_rc}, reference {r_rc}")
    if f_out != r_out:
        problems.append(f"console output differs ({len(f_out)} and {len(r_out)} bytes)")
    if problems:
        print(" ".join(fast))
        print("\n".join(problems))
        print(f"--- {a.cpu} stderr ---\n" + f_err[-3000:] + "\n--- reference stderr ---\n" + r_err[-3000:])
        print("FAIL")
        return 1
    print(f"PASS: {f_stats[0]} instructions, {len(f_out)} console bytes, status {f_rc}, identical")
    return 0


if __name__ == "__main__":
    sys.exit(main())
