"""The receiving half of a TCP connection played by hand in the bed's
scapy peers: what arrived in order, and what arrived beyond a hole until
the hole is filled."""


def after(a, b):
    """Sequence number a is after b."""
    return 0 < ((a - b) & 0xFFFFFFFF) < 1 << 31


class Stream:
    def __init__(self, rcv_nxt):
        self.rcv_nxt = rcv_nxt
        self.data = bytearray()
        self.held = {}  # out of order: sequence -> payload

    def take(self, seq, payload):
        """In-order data and whatever held data they bring into order."""
        if seq != self.rcv_nxt:
            if after(seq, self.rcv_nxt) and payload:
                self.held[seq] = payload
            return
        self.data += payload
        self.rcv_nxt = (self.rcv_nxt + len(payload)) & 0xFFFFFFFF
        while self.rcv_nxt in self.held:
            more = self.held.pop(self.rcv_nxt)
            self.data += more
            self.rcv_nxt = (self.rcv_nxt + len(more)) & 0xFFFFFFFF
        for s in [s for s in self.held if not after(s, self.rcv_nxt)]:
            del self.held[s]
