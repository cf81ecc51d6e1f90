"""The box's console as lines, with the kernel's messages apart from what
user programs print.

The kernel writes its messages to the serial port directly, between the
bytes a program's terminal output is still sending, so a message can land
inside a program's line: "ulvek-tests: 3 pasrandom: ... initialized" and
"sed, 0 failed" on the next line. Booted with "printk.time=1" (KERNEL_MARKS)
every kernel line starts with its time stamp, "[   12.345678] "; lines()
takes each stamped message out of the line it cut, joins the line's pieces
again and gives the message as a line of its own without the stamp, so
that both read as they would have on a quiet console.

A test whose box program reads the log's raw records (syslog's "<N>"
prefix) would see the stamps there too: such boots go without the marks.

As a command (console_lines.py SIM ARGS...) it runs the simulator so, for
shell scripts that read the console.
"""
import re
import subprocess
import sys

# Kernel command-line words that stamp every console line of the kernel's.
KERNEL_MARKS = "printk.time=1"

_STAMP = re.compile(r"\[ *[0-9]+\.[0-9]{6}\] ")


def lines(text):
    """Console text (CR removed or not) as a list of lines: user lines whole
    again, each kernel message a line of its own without its stamp, in the
    order in which they were completed."""
    out = []
    # The start of a user line that a kernel message cut; it goes on in the
    # next line that is not a kernel message.
    held = ""
    # The kernel prints its first lines before it reads "printk.time" and
    # runs no program before then: text ahead of the first stamp is its own.
    stamped = False
    for raw in text.replace("\r", "").split("\n"):
        pieces = _STAMP.split(raw)
        if len(pieces) == 1:
            out.append(held + raw)
            held = ""
            continue
        if stamped:
            held += pieces[0]
        elif pieces[0]:
            out.append(pieces[0])
        stamped = True
        # A record cut short at the log's line limit has lost its newline,
        # and the next message follows it on the same line.
        out.extend(pieces[1:])
    if held:
        out.append(held)
    return out


def main(argv):
    """console_lines.py SIM ARGS...: runs the simulator with the kernel's
    lines stamped and prints the console as lines() gives it, for shell
    scripts that read the console; the simulator's status is its own."""
    # First on the command line: what follows a "--" there is init's.
    p = subprocess.run([argv[0], "--append", KERNEL_MARKS] + argv[1:], stdout=subprocess.PIPE)
    sys.stdout.write("\n".join(lines(p.stdout.decode("utf-8", "replace"))))
    return p.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
