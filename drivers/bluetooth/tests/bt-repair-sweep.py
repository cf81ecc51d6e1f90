#!/usr/bin/env python3
"""The re-pair boot (ctest bt.repair) at many random interleavings of the
two thread processors: make bt-repair-sweep.

  bt-repair-sweep.py BUILD-DIR FIRST-SEED COUNT JOBS

Takes the boot's command, checks and environment from CTest's own record
of bt.repair.random-1, so the sweep checks what make check checks, and
runs it at seeds FIRST-SEED .. FIRST-SEED + COUNT - 1, JOBS at a time.
Each failing seed is named with the console's last lines; the run
fails if any did. A seed replays its boot: the simulator is deterministic
but for the emulator's wall-clock answers."""
import concurrent.futures
import json
import os
import subprocess
import sys


def main():
    build, first, count, jobs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    listing = subprocess.run(["ctest", "-R", r"^bt\.repair\.random-1$", "--show-only=json-v1"], cwd=build,
                             check=True, capture_output=True, text=True).stdout
    tests = json.loads(listing)["tests"]
    if not tests:
        sys.exit("bt-repair-sweep: no bt.repair.random-1 in " + build)
    test = tests[0]
    env = dict(os.environ)
    cwd = build
    for prop in test.get("properties", []):
        if prop["name"] == "ENVIRONMENT":
            env.update(v.split("=", 1) for v in prop["value"])
        elif prop["name"] == "WORKING_DIRECTORY":
            cwd = prop["value"]
    command = test["command"]
    at = command.index("--seed") + 1

    def run(seed):
        cmd = list(command)
        cmd[at] = str(seed)
        p = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, errors="replace")
        return seed, p.returncode, (p.stdout + p.stderr).splitlines()[-15:]

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for seed, rc, tail in pool.map(run, range(first, first + count)):
            if rc == 77:
                sys.exit("bt-repair-sweep: the Bluetooth bed is not available here (skip)")
            if rc:
                failed.append(seed)
                print(f"seed {seed}: failed (status {rc})")
                print("\n".join("  " + line for line in tail))
    print(f"bt-repair-sweep: {count} seeds from {first}, {len(failed)} failed" +
          (": " + " ".join(map(str, failed)) if failed else ""))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
