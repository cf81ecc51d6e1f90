#!/usr/bin/env python3
"""A sink for data the box sends: each connection brings a 10-digit byte
count and that many bytes; the sink answers with their MD5 (hex, one
line) and closes, so that the sender knows the host has them all and
whether they arrived intact. A connection that ends early is answered
with "short N" (the bytes it got).

usage: md5-sink.py ADDRESS PORT
"""
import hashlib
import socket
import sys
import threading


def take(c):
    with c:
        head = b""
        while len(head) < 10:
            b = c.recv(10 - len(head))
            if not b:
                break
            head += b
        try:
            left = int(head)
        except ValueError:
            c.sendall(b"bad count\n")
            return
        h, got = hashlib.md5(), 0
        while got < left:
            b = c.recv(min(left - got, 65536))
            if not b:
                break
            h.update(b)
            got += len(b)
        c.sendall(f"short {got}\n".encode() if got < left else (h.hexdigest() + "\n").encode())


def main():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[1], int(sys.argv[2])))
    s.listen(4)
    while True:
        threading.Thread(target=take, args=(s.accept()[0],), daemon=True).start()


if __name__ == "__main__":
    main()
