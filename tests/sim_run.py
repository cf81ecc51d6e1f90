"""Runs the simulator under host limits that follow the machine's load.

A loaded machine gives the simulator a share of a processor: its run takes
longer on the wall clock while its CPU time stays what it was. The limit
that catches a stalled simulator is therefore on its CPU time; the wall
clock is only the backstop for one that waits (the simulator's own
--cpu-timeout ends it first, with its state on the console)."""
import os
import select
import subprocess
import tempfile
import time


def cpu_seconds(pid):
    """User and system CPU time of a running process, from /proc."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Stopped(Exception):
    """Raised (by a caller's signal handler) while a run is waited for: the
    simulator is ended and the output it gave so far is kept here."""

    def __init__(self):
        super().__init__("stopped")
        self.out = b""
        self.err = b""


def run(cmd, cpu_limit, wall_limit, stdin=subprocess.DEVNULL):
    """Runs cmd with its output in files. Gives (status, stdout, stderr),
    status being a text saying which limit it passed when it was stopped."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=stdin)
        start = time.monotonic()
        over = None
        try:
            # The limits are looked at every quarter second, and the run is
            # answered as the simulator ends: its process descriptor becomes
            # readable then. (A plain sleep between looks held each run's
            # job an eighth of a second on average after the end; Popen.wait
            # with a timeout would wake every 50 ms for the whole run.)
            ended = os.pidfd_open(p.pid)
            try:
                while over is None and not select.select([ended], [], [], 0.25)[0]:
                    if cpu_seconds(p.pid) >= cpu_limit:
                        over = f"used {cpu_limit:g} s of host CPU time"
                    elif time.monotonic() - start >= wall_limit:
                        over = f"did not end within {wall_limit:g} s"
            finally:
                os.close(ended)
            if over:
                p.kill()
            p.wait()
        except Stopped as stopped:
            p.kill()
            p.wait()
            out.seek(0)
            err.seek(0)
            stopped.out, stopped.err = out.read(), err.read()
            raise
        out.seek(0)
        err.seek(0)
        return over or p.returncode, out.read(), err.read()
