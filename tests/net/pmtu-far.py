#!/usr/bin/python3
"""The far host of the path-MTU test, behind the test bed's router: a TCP
sink on port 9000 that answers each connection, once the box has sent
everything and shut its side, with the SHA-256 of what arrived and its
length; a UDP echo on port 9001 of each of its addresses, answering from
the address it was sent to."""
import hashlib
import selectors
import socket
import sys
import threading


def sink(conn):
    with conn:
        digest, count = hashlib.sha256(), 0
        while data := conn.recv(65536):
            digest.update(data)
            count += len(data)
        conn.sendall(f"{digest.hexdigest()} {count}\n".encode())


def tcp():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", 9000))
    srv.listen(4)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=sink, args=(conn,), daemon=True).start()


threading.Thread(target=tcp, daemon=True).start()
echoes = selectors.DefaultSelector()
for addr in sys.argv[1:]:
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((addr, 9001))
    echoes.register(udp, selectors.EVENT_READ)
while True:
    for key, _ in echoes.select():
        data, peer = key.fileobj.recvfrom(65536)
        key.fileobj.sendto(data, peer)
