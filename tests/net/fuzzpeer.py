"""What the replaying fuzz peers of the network file systems share
(fs/nfs/tests/nfs-fuzz-peer.py, fs/cifs/tests/smb-fuzz-peer.py): the
listening sockets, a seed file of recorded calls and replies, and the
choice of the recorded call most like a new one."""
import base64
import hashlib
import json
import os
import random
import signal
import socket
import threading

HOST = os.environ.get("NETBED_HOST", "192.0.2.1")


def rng(seed, index):
    """The random choices for the index-th reply of a run of seed."""
    return random.Random("%s:%d" % (seed, index))


def listen(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((HOST, port))
    s.listen(8)
    return s


def accept_loop(s, handler, *args):
    while True:
        c, _ = s.accept()
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=handler, args=(c,) + args, daemon=True).start()


def serve_ports(ports, handler, *args):
    for port in ports:
        threading.Thread(target=accept_loop, args=(listen(port), handler) + args, daemon=True).start()


def shut(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def pump(sock, read, each):
    """each(message) for every message read(sock, buf) -> (message, rest)
    takes from sock, until it ends or breaks."""
    buf = b""
    try:
        while True:
            m, buf = read(sock, buf)
            if m is None:
                return
            each(m)
    except OSError:
        pass


def exact_key(kind, call, seen=0):
    """The key of a call of that kind with these very bytes, made for the
    seen+1-th time on its connection (a directory listing's next call can
    repeat its last one byte for byte and still get another answer)."""
    key = "%s#%s" % (kind, hashlib.sha1(call).hexdigest()[:16])
    return key if not seen else "%s@%d" % (key, seen)


def likeness(a, b):
    """How many bytes two calls share at their start and their end."""
    n = min(len(a), len(b))
    head = next((i for i in range(n) if a[i] != b[i]), n)
    tail = next((i for i in range(n - head) if a[-1 - i] != b[-1 - i]), n - head)
    return head + tail


def count(seen, kind, call):
    """How often this call was made before on the connection whose counts
    seen (a dict) holds; counts it."""
    k = exact_key(kind, call)
    n = seen.get(k, 0)
    seen[k] = n + 1
    return n


class SeedRecorder:
    """The first reply to each distinct call (and to its next few
    repetitions on a connection), saved as one JSON record a line (key,
    call, reply) every few seconds and at the end."""

    def __init__(self, path, max_reply):
        self.path, self.max_reply = path, max_reply
        self.lock, self.seeds = threading.Lock(), {}

    def keep(self, kind, call, reply, seen=0):
        if len(reply) > self.max_reply or seen > 3:
            return
        with self.lock:
            self.seeds.setdefault(exact_key(kind, call, seen), (call, reply))

    def save(self):
        with self.lock, open(self.path + ".new", "w") as f:
            for key in sorted(self.seeds):
                call, reply = self.seeds[key]
                f.write(json.dumps({"key": key, "call": base64.b64encode(call).decode(),
                                    "reply": base64.b64encode(reply).decode()}) + "\n")
        os.replace(self.path + ".new", self.path)


class SeedBook:
    """Recorded replies by the exact call, and by its kind alone."""

    def __init__(self, path):
        self.exact, self.kinds = {}, {}
        with open(path) as f:
            for line in f:
                d = json.loads(line)
                call, reply = base64.b64decode(d["call"]), base64.b64decode(d["reply"])
                self.exact[d["key"]] = reply
                if "@" not in d["key"]:
                    self.kinds.setdefault(d["key"].split("#")[0], []).append((call, reply))

    def find(self, kind, call, seen=0):
        """The reply to this call made for the seen+1-th time (or for the
        last time recorded), else to the call of its kind most like it
        (owners, challenges and sequence numbers differ between runs),
        else None."""
        for n in range(seen, -1, -1):
            hit = self.exact.get(exact_key(kind, call, n))
            if hit is not None:
                return hit
        if kind not in self.kinds:
            return None
        return max(self.kinds[kind], key=lambda s: likeness(s[0], call))[1]


def on_stop(say):
    """At SIGTERM or SIGINT (the bed ending), say() and end."""
    def stop(*_):
        say()
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)


def record_seeds(path, max_reply, ports, handler):
    """Serves ports with handler(connection, recorder), saving the seeds
    every 5 s and at the end."""
    rec = SeedRecorder(path, max_reply)
    on_stop(rec.save)
    serve_ports(ports, handler, rec)
    while True:
        threading.Event().wait(5)
        rec.save()


class Replayer:
    """Answers from the seeds, a rate share of them changed from seed."""

    def __init__(self, path, seed, rate):
        self.book = SeedBook(path)
        self.seed, self.rate = seed, rate
        self.lock = threading.Lock()
        self.answers = self.mutated = 0

    def next_rng(self):
        """The random choices for the next answer, and its number."""
        with self.lock:
            n = self.answers
            self.answers += 1
        return rng(self.seed, n), n

    def run(self, name, mutating_ports, plain_ports):
        on_stop(lambda: print("%s: %d answers, %d mutated" % (name, self.answers, self.mutated), flush=True))
        serve_ports(mutating_ports, self.serve, True)
        serve_ports(plain_ports, self.serve, False)
        threading.Event().wait()
