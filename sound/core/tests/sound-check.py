#!/usr/bin/env python3
"""Runs a box with the audio block's files and compares, sample by sample,
what the block played with the test pattern the box program sent (and feeds
it the pattern the box program expects to record).

  sound-check.py DIR [--streams alsa] -- COMMAND...   (COMMAND runs the simulator with
  --audio-out DIR/out.wav --audio-in DIR/in.wav)
"""
import os
import struct
import subprocess
import sys

M = 0xFFFFFFFF


def pattern(i, c):
    x = ((i * 2654435761) & M) ^ (((c + 1) * 0x9E3779B9) & M)
    x ^= x >> 15
    x = (x * 0x85EBCA6B) & M
    return x ^ (x >> 13)


def sample(fmt, x):
    """(bytes, signed value, width) of one sample in the format."""
    if fmt == "u8":
        return x >> 24, 1
    if fmt == "s16":
        v = x >> 16
        return v - 0x10000 if v & 0x8000 else v, 2
    if fmt == "s24":
        v = x >> 8
        return v - 0x1000000 if v & 0x800000 else v, 4
    return x - 0x100000000 if x & 0x80000000 else x, 4


def scale(v, gain):
    p = v * gain
    return p // 256 if p >= 0 else -((-p) // 256)


def expected(fmt, channels, frames, gain=256, mute=None):
    out = bytearray()
    for i in range(frames):
        for c in range(channels):
            v, n = sample(fmt, pattern(i, c))
            if mute and c == mute[0] and i >= mute[1]:
                v = 0
            if fmt == "u8":
                v = scale(v - 128, gain) + 128
                out.append(v & 0xFF)
            else:
                out += (scale(v, gain) & ((1 << (8 * n)) - 1)).to_bytes(n, "little")
    return bytes(out)


def read_wav(path):
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    at, fmt = 12, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", data, at + 8)
        elif tag == b"data":
            return fmt, data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    raise AssertionError(path + ": no data")


def write_input(path, frames):
    body = expected("s16", 2, frames)
    hdr = b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 2, 48000, 192000, 4, 16)
    open(path, "wb").write(hdr + b"data" + struct.pack("<I", len(body)) + body)


# What the box scripts play, in order: format, channels, rate, frames,
# gain, and optionally the frames of silence that must follow and a channel
# silent from a frame on; sound-box.sh, and alsa-box.sh (--streams alsa)
# with the non-interleaved ones (the player's, and the program's whose last
# channel is left out after 4800 frames), the paused stream, the one played
# through the OSS device and the one through a mapping of its ring, and
# one silenced behind the hardware after them.
STREAMS = [
    ("s16", 2, 48000, 12000, 256),
    ("u8", 1, 8000, 3000, 256),
    ("s32", 6, 44100, 5000, 256),
    ("s24", 2, 16000, 4000, 256),
    ("s16", 1, 32000, 6000, 128),
    ("s16", 1, 22050, 2000, 0),
]
ALSA_STREAMS = STREAMS + [("s16", 2, 48000, 6000, 256), ("s16", 3, 48000, 7200, 256, 0, 2, 4800),
                          ("s16", 2, 48000, 24000, 256), ("s16", 2, 44100, 12000, 256),
                          ("s16", 2, 22050, 8192, 256), ("s16", 2, 32000, 4096, 256, 4096)]


def main():
    sep = sys.argv.index("--")
    outdir, cmd = sys.argv[1], sys.argv[sep + 1:]
    streams = ALSA_STREAMS if sys.argv[2:sep] == ["--streams", "alsa"] else STREAMS
    os.makedirs(outdir, exist_ok=True)
    for f in os.listdir(outdir):
        os.remove(os.path.join(outdir, f))
    write_input(os.path.join(outdir, "in.wav"), 60000)
    rc = subprocess.call(cmd)
    if rc:
        return rc
    failed = 0
    for k, (fmt, ch, rate, frames, gain, *pad) in enumerate(streams):
        path = os.path.join(outdir, "out.wav" if k == 0 else "out.%d.wav" % k)
        what = "%s %dch %d Hz, gain %d" % (fmt, ch, rate, gain)
        try:
            (tag, wch, wrate, _, _, bits), data = read_wav(path)
        except (OSError, AssertionError) as e:
            print("sound-check: FAILED %s: %s" % (what, e))
            failed += 1
            continue
        silent = pad[0] if pad else 0
        mute = pad[1:3] if len(pad) > 1 else None
        want = expected(fmt, ch, frames, gain, mute) + bytes(silent * len(expected(fmt, ch, 1)))
        if (wch, wrate) != (ch, rate) or data[:len(want)] != want:
            bad = next((i for i in range(min(len(want), len(data))) if want[i] != data[i]), None)
            print("sound-check: FAILED %s: %d channels at %d Hz, %d bytes, first difference at %s"
                  % (what, wch, wrate, len(data), bad))
            failed += 1
        else:
            print("sound-check: ok %s, %d frames" % (what, frames))
    print("sound-check: %d failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
