"""A SATA disk for a boot test: the box's shell script in the first GPT
partition (the test boots with init=/bin/busybox -- sh /dev/sda1) and one
volume image in the second; the box's run; the volume read back."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
import console_lines  # noqa: E402

SECTOR = 512
SCRIPT_START, SCRIPT_SECTORS = 2048, 2048
VOL_START = 4096


def make(disk, script, vol, vol_sectors, vol_name="vol"):
    """Writes the disk image: the script, then the volume's bytes."""
    with open(disk, "wb") as f:
        f.truncate((VOL_START + vol_sectors + 2048) * SECTOR)
    table = "label: gpt\nstart=%d,size=%d,name=script\nstart=%d,size=%d,name=%s\n" % (
        SCRIPT_START, SCRIPT_SECTORS, VOL_START, vol_sectors, vol_name)
    subprocess.run(["sfdisk", "-q", disk], input=table, text=True, check=True)
    with open(disk, "r+b") as f, open(vol, "rb") as src:
        f.seek(SCRIPT_START * SECTOR)
        f.write(script.encode())
        f.seek(VOL_START * SECTOR)
        f.write(src.read())


def boot(sim, image, flash, disk, tag, timeout=120, sim_args=()):
    """Runs the box under the cache checker (stopping at the first report)
    with the flash as a snapshot; gives the status, the console lines (the
    kernel's messages apart from the script's lines) and
    the lines the script printed after "TAG: " (without it), and stderr."""
    cmd = [sim, *sim_args, "--timeout", str(timeout), "--cpu-timeout", "600", "--wall-timeout", "2400", "--cache-check-stop",
           "--nand", flash + ",snapshot", "--disk", disk,
           "--append", console_lines.KERNEL_MARKS, "--append", "init=/bin/busybox -- sh /dev/sda1", image]
    p = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    # A kernel message printed inside one of the script's lines is taken out.
    console = console_lines.lines(p.stdout)
    said = [l[len(tag) + 2:] for l in console if l.startswith(tag + ": ")]
    return p.returncode, console, said, p.stderr


def read_back(disk, vol, vol_sectors):
    """Copies the volume's part of the disk over the volume image."""
    with open(disk, "rb") as f:
        f.seek(VOL_START * SECTOR)
        data = f.read(vol_sectors * SECTOR)
    with open(vol, "wb") as f:
        f.write(data)


def warned(line):
    """Whether a console line is a kernel warning no test of a sound volume expects."""
    return "Oops" in line or "WARNING" in line or "BUG" in line or "blocked for more" in line


def boot_and_check(sim, image, flash, work, script, vol, vol_sectors, want, failures, what="", bad=warned,
                   timeout=200, sim_args=(), loose=()):
    """Boots the box on a disk of SCRIPT and the volume image VOL, whose
    lines after "t: " must be WANT (in any order) with no console line BAD;
    then reads the volume back and has the host's e2fsck -fn check it.
    What went wrong goes to failures, each led by WHAT. Lines starting with
    one of LOOSE are the caller's to judge: they are returned."""
    disk = os.path.join(work, "disk.img")
    make(disk, script, vol, vol_sectors)
    status, console, said, stderr = boot(sim, image, flash, disk, "t", timeout=timeout, sim_args=sim_args)
    odd = [l for l in console if bad(l)]
    kept = [l for l in said if l.startswith(tuple(loose))] if loose else []
    said = [l for l in said if l not in kept]
    if status or sorted(said) != sorted(want) or odd:
        failures.append("%sthe box's run (status %d): %s\n%s\n%s" % (
            what, status, said, "\n".join(console[-40:]), stderr[:1500]))
    read_back(disk, vol, vol_sectors)
    r = subprocess.run(["e2fsck", "-fn", vol], capture_output=True, text=True)
    if r.returncode:
        failures.append("%se2fsck -fn:\n%s" % (what, r.stdout[-2000:]))
    return kept


def sync_race(sim, image, flash, disk, vol, vol_sectors, rounds, failures, sim_args=()):
    """Runs a sync race's script, whose lines after "race: " say each
    "round N", "syncer stopped" and, last, "unmounted"; reads the volume
    back and has the host's e2fsck -fn check it. What went wrong goes to
    failures."""
    status, console, said, stderr = boot(sim, image, flash, disk, "race", timeout=300, sim_args=sim_args)
    want = ["round %d" % r for r in range(rounds)]
    if status or [s for s in said if s.startswith("round")] != want or \
            "syncer stopped" not in said or said[-1:] != ["unmounted"]:
        failures.append("the box's run (status %d): %s\n%s\n%s" % (
            status, said, "\n".join(console[-30:]), stderr[:1500]))
    read_back(disk, vol, vol_sectors)
    r = subprocess.run(["e2fsck", "-fn", vol], capture_output=True, text=True)
    if r.returncode:
        failures.append("e2fsck -fn:\n" + r.stdout[-2000:])


def race_script(prelude, rounds, body):
    """A sync race's box script: the volume mounted at /tmp/v, PRELUDE run,
    then ROUNDS rounds of BODY ($r the round) on CPU 0 while CPU 1 syncs
    until they are done; it says "race: round N" after each round, then
    "race: syncer stopped" and "race: unmounted" (what sync_race reads)."""
    return """\
mount -t proc proc /proc
mount -t tmpfs tmp /tmp
mkdir /tmp/v
mount -t ext4 /dev/sda2 /tmp/v || echo "race: mount failed"
%(prelude)staskset 2 sh -c 'while [ ! -e /tmp/stop ]; do sync; done; echo "race: syncer stopped"' &
taskset 1 sh -c '
r=0
while [ $r -lt %(rounds)d ]; do
%(body)s	echo "race: round $r"
	r=$((r + 1))
done'
touch /tmp/stop
wait
umount /tmp/v && echo "race: unmounted"
poweroff -f
""" % {"prelude": prelude, "rounds": rounds, "body": body}


def drop(work):
    """Removes the work folder, or keeps it and says where when KEEP is set."""
    if os.environ.get("KEEP"):
        print("work folder:", work)
    else:
        shutil.rmtree(work, ignore_errors=True)


def verdict(name, failures):
    """Prints each failure, or NAME's pass; the script's exit status."""
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("%s: pass" % name)
    return 0
