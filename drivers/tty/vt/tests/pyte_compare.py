#!/usr/bin/python3
"""The box's terminal emulator against pyte, an independent one.

Runs the box's vt test program in the test image; for every case it prints
the bytes it wrote to /dev/tty2 and the screen it read back from
/dev/vcsa2. The same bytes go through pyte here, and both screens must
agree: characters (the box's glyphs through code page 437, U+FFFD as the
font's glyph 0xfe the box shows for it), colours, bold and reverse as
the box's attribute byte, and the cursor.

  pyte_compare.py SIMULATOR TEST-IMAGE
"""
import subprocess
import sys

import pyte

ROWS, COLS = 25, 80
COLOR_TABLE = [0, 4, 2, 6, 1, 5, 3, 7]
PYTE_COLOURS = {"black": 0, "red": 1, "green": 2, "brown": 3, "blue": 4, "magenta": 5, "cyan": 6, "white": 7}


def box_attr(ch):
    """The attribute byte the box builds for pyte's cell rendition."""
    fg = 7 if ch.fg == "default" else COLOR_TABLE[PYTE_COLOURS[ch.fg]]
    bg = 0 if ch.bg == "default" else COLOR_TABLE[PYTE_COLOURS[ch.bg]]
    a = (bg << 4) | fg
    if ch.reverse:
        a = (a & 0x88) | ((((a >> 4) | (a << 4))) & 0x77)
    if ch.bold:
        a ^= 0x08
    return a & 0xff


def glyph_char(glyph):
    if glyph == 0:
        return "\0"
    return bytes([glyph]).decode("cp437")


def expected_cell(ch):
    if ch.data == "\ufffd":
        return "\u25a0", box_attr(ch)  # the font's glyph 0xfe stands for it
    return ch.data, box_attr(ch)


def main():
    sim, image = sys.argv[1], sys.argv[2]
    run = subprocess.run([sim, "--timeout", "60", "--cpu-timeout", "300", "--wall-timeout", "2400", "--no-nand", "--append",
                          "ktest=drivers-tty-vt", image], capture_output=True, text=True, errors="replace")
    cases, screens, rows = {}, {}, {}
    count = None
    for line in run.stdout.splitlines():
        parts = line.split()
        if line.startswith("vt-case "):
            cases[parts[1]] = bytes.fromhex(parts[2]) if len(parts) > 2 else b""
        elif line.startswith("vt-screen "):
            screens[parts[1]] = tuple(int(v) for v in parts[2:6])
        elif line.startswith("vt-row "):
            rows.setdefault(parts[1], {})[int(parts[2])] = bytes.fromhex(parts[3])
        elif line.startswith("vt-cases "):
            count = int(parts[1])
    if count is None or len(cases) != count or run.returncode != 0:
        print(run.stdout[-3000:])
        print(f"FAILED: the box ran {len(cases)} of {count} cases, status {run.returncode}")
        return 1
    failed = 0
    for name, data in cases.items():
        screen = pyte.Screen(COLS, ROWS)
        stream = pyte.ByteStream(screen)
        stream.feed(data)
        n_rows, n_cols, x, y = screens[name]
        problems = []
        if (n_rows, n_cols) != (ROWS, COLS):
            problems.append(f"size {n_cols}x{n_rows}")
        want_x = min(screen.cursor.x, COLS - 1)
        if (x, y) != (want_x, screen.cursor.y):
            problems.append(f"cursor ({x},{y}), pyte ({want_x},{screen.cursor.y})")
        for r in range(ROWS):
            got = rows.get(name, {}).get(r, bytes([0x20, 0x07]) * COLS)
            for c in range(COLS):
                glyph, attr = got[2 * c], got[2 * c + 1]
                want_ch, want_attr = expected_cell(screen.buffer[r][c])
                if glyph_char(glyph) != want_ch or attr != want_attr:
                    problems.append(f"row {r} col {c}: box {glyph_char(glyph)!r}/{attr:#04x}, "
                                    f"pyte {want_ch!r}/{want_attr:#04x}")
        if problems:
            failed += 1
            print(f"FAILED {name}: " + "; ".join(problems[:6]))
        else:
            print(f"ok {name}")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
