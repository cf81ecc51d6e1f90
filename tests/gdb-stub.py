#!/usr/bin/env python3
"""The simulator's debug stub as gdb and a dropped debugger see it.

usage: gdb-stub.py --sim ulvek-box --gdb gdb-multiarch IMAGE

1. For each way the CPU runs guest code (reference, fast, jit): gdb in batch
   mode sets a hardware write watchpoint on jiffies, continues until the
   timer tick changes it, then a read watchpoint, and detaches; the box
   then runs its program to the end.
2. Over the remote protocol itself: an interrupt (0x03) while the box runs
   is reported as SIGINT; then the debugger's connection drops while the box
   runs, and the box goes on without it (a message, its program's output,
   its own exit status) instead of ending at once.
"""
import argparse
import re
import socket
import subprocess
import sys
import time

PROGRAM = 'noflash rdinit=/bin/busybox -- sh -c "sleep 2; echo after-gdb; poweroff -f"'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(sim, image, cpu, *extra):
    port = free_port()
    p = subprocess.Popen([sim, "--cpu", cpu, "--timeout", "60", "--wall-timeout", "120", "--gdb", str(port),
                          *extra, "--append", PROGRAM, image],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         errors="replace")
    line = p.stdout.readline()
    if "waiting for gdb" not in line:
        p.kill()
        sys.exit(f"simulator did not wait for gdb: {line.strip()}")
    return p, port


def finish(p):
    try:
        out, _ = p.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
    return out.replace("\r", ""), p.returncode


def watchpoints(a, cpu, problems):
    p, port = start(a.sim, a.image, cpu)
    g = subprocess.run([a.gdb, "-batch", "-nx", "-ex", "set pagination off", "-ex", f"target remote :{port}",
                        "-ex", "watch jiffies", "-ex", "continue", "-ex", "delete",
                        "-ex", "rwatch jiffies", "-ex", "continue", "-ex", "delete", a.image],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    out = g.stdout + g.stderr
    console, status = finish(p)
    print(f"--- {cpu}: gdb\n{out}--- {cpu}: box (status {status})\n{console[-400:]}")
    expect = [r"^Hardware watchpoint 1: jiffies$",
              r"hit Hardware watchpoint 1: jiffies\n\nOld value = (\d+)\nNew value = (\d+)",
              r"^Hardware read watchpoint 2: jiffies$",
              r"hit Hardware read watchpoint 2: jiffies\n\nValue = \d+"]
    for rx in expect:
        if not re.search(rx, out, re.M):
            problems.append(f"{cpu}: gdb output lacks {rx!r}")
    m = re.search(r"Old value = (\d+)\nNew value = (\d+)", out)
    if m and int(m.group(2)) != int(m.group(1)) + 1:
        problems.append(f"{cpu}: the write watchpoint stopped on a change other than one tick: {m.group(0)!r}")
    if "Could not insert" in out or "Couldn't write" in out:
        problems.append(f"{cpu}: the stub refused a watchpoint")
    if status != 0 or "after-gdb" not in console:
        problems.append(f"{cpu}: the box did not run on to its end after gdb detached (status {status})")


def packet(body):
    return b"$" + body + b"#%02x" % (sum(body) & 0xFF)


def read_reply(s):
    """The body of the next packet (acknowledgements skipped; each reply acknowledged)."""
    buf = b""
    while True:
        m = re.search(rb"\$([^#]*)#[0-9a-fA-F]{2}", buf)
        if m:
            s.sendall(b"+")
            return m.group(1).decode()
        chunk = s.recv(4096)
        if not chunk:
            return None
        buf += chunk


def interrupt_and_drop(a, problems):
    # Paced to the wall clock, so that the box is still running its
    # program when the interrupt and the drop come.
    p, port = start(a.sim, a.image, "jit", "--realtime")
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.settimeout(30)
        s.sendall(packet(b"?"))
        first = read_reply(s)
        s.sendall(packet(b"c"))
        time.sleep(0.5)
        s.sendall(b"\x03")
        stop = read_reply(s)
        if not stop or not re.match(r"^[ST]02", stop):
            problems.append(f"an interrupt was reported as {stop!r}, not as SIGINT (T02); first stop {first!r}")
        s.sendall(packet(b"c"))
        time.sleep(0.2)
    console, status = finish(p)
    print(f"--- dropped debugger: box (status {status})\n{console[-600:]}")
    if "gdb connection lost" not in console:
        problems.append("no message when the debugger's connection dropped")
    if "after-gdb" not in console or status != 0:
        problems.append(f"the box did not run on after the connection dropped (status {status})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--gdb", required=True)
    ap.add_argument("image")
    a = ap.parse_args()
    problems = []
    for cpu in ("reference", "fast", "jit"):
        watchpoints(a, cpu, problems)
    interrupt_and_drop(a, problems)
    for pr in problems:
        print("FAIL:", pr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
