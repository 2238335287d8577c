#!/usr/bin/python3
"""A web server on raw sockets, with someone else on the wire.
Usage: hostile_peer.py TAP SCENARIO

It plays 192.0.2.1:80 on the TAP (the kernel's own answers are dropped by
the test) and serves one script.  What else happens depends on SCENARIO:

  inject    someone who knows only the client's port answers its SYN
            first, with a bare SYN of their own, then sends a response
            of their own without ACK; the server's SYN-ACK comes 100 ms
            later.
  rst       a reset in the window, but not at the next byte expected,
            arrives in the middle of the response.
  syn       a bare SYN at exactly the next byte expected arrives in the
            middle of a response that ends with the connection.
  zerowin   the server's window stays shut: it never takes the request.

Prints "ready" once it listens, and what it saw at the end."""
import random
import select
import signal
import socket
import sys
import time

import logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import Ether, IP, TCP, get_if_hwaddr  # noqa: E402

TAP, SCENARIO = sys.argv[1], sys.argv[2]
SERVER, CLIENT, PORT = "192.0.2.1", "192.0.2.2", 80
ETH_P_ALL, PACKET_OUTGOING = 3, 4

GENUINE = b"#!nimb\necho genuine script ran 0123456789\n"
INJECTED = b"#!nimb\necho injected script ran\n"
# Where the syn scenario cuts the body for its SYN.
SYN_CUT = GENUINE.index(b"4")


def seq_ge(a, b):
    return ((a - b) & 0xffffffff) < 0x80000000


def response(body, length=True):
    head = b"HTTP/1.1 200 OK\r\nConnection: close\r\n"
    if length:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + b"\r\n" + body


class Peer:
    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.bind((TAP, 0))
        self.mac = get_if_hwaddr(TAP)
        self.client_mac = None
        self.port = None
        self.iss = None
        # The server's side of the connection.
        self.isn = random.getrandbits(32)
        self.rcv_nxt = None
        self.snd_nxt = self.isn + 1
        self.acked = None
        # Segments of ours not yet acknowledged: (seq, flags, payload).
        self.unacked = []
        self.timers = []
        self.log = []
        self.request_seen = False

    def send(self, flags, seq, ack=0, payload=b"", window=65535):
        seg = TCP(sport=PORT, dport=self.port, seq=seq & 0xffffffff, ack=ack & 0xffffffff, flags=flags,
                  window=window)
        frame = Ether(src=self.mac, dst=self.client_mac) / IP(src=SERVER, dst=CLIENT) / seg
        if payload:
            frame = frame / payload
        self.sock.send(bytes(frame))

    def at(self, delay, action):
        self.timers.append((time.monotonic() + delay, action))

    # The server's part.
    def serve(self, flags, seq, payload):
        """Sends a segment of the response and keeps it until acknowledged."""
        self.send(flags, seq, self.rcv_nxt, payload, window=self.window())
        self.unacked.append((seq, flags, payload))
        self.snd_nxt = seq + len(payload) + (1 if "F" in flags else 0)

    def window(self):
        return 0 if SCENARIO == "zerowin" else 65535

    def syn_ack(self):
        self.send("SA", self.isn, self.iss + 1, window=self.window())

    def answer_request(self):
        nxt = self.isn + 1
        if SCENARIO == "syn":
            text = response(GENUINE, length=False)
            cut = len(text) - len(GENUINE) + SYN_CUT
            self.serve("PA", nxt, text[:cut])
            # Someone's SYN where the next byte belongs.
            self.at(0.05, lambda: self.send("S", nxt + cut))
            self.at(0.1, lambda: self.serve("FPA", nxt + cut, text[cut:]))
        elif SCENARIO == "rst":
            text = response(GENUINE)
            half = len(text) // 2
            self.serve("PA", nxt, text[:half])
            self.at(0.05, lambda: self.send("R", nxt + half + 100))
            self.at(0.1, lambda: self.serve("FPA", nxt + half, text[half:]))
        else:
            self.serve("FPA", nxt, response(GENUINE))

    def retransmit(self):
        for seq, flags, payload in self.unacked:
            end = (seq + len(payload) + (1 if "F" in flags else 0)) & 0xffffffff
            if self.acked is None or not seq_ge(self.acked, end):
                self.send(flags, seq, self.rcv_nxt, payload, window=self.window())
        self.at(0.3, self.retransmit)

    # The other party's part: it knows the port, nothing else.
    def intrude(self):
        forged = random.getrandbits(32)
        self.send("S", forged)
        body = response(INJECTED)
        for i in range(15):
            self.at(0.3 + 0.1 * i, lambda: self.send("P", forged + 1, 0, body))
        self.log.append("forged SYN at %d" % forged)

    def segment(self, tcp):
        flags = str(tcp.flags)
        if "S" in flags and "A" not in flags:
            if self.port != tcp.sport:
                self.port, self.iss = tcp.sport, tcp.seq
                self.rcv_nxt = (tcp.seq + 1) & 0xffffffff
                self.log.append("SYN from port %d" % tcp.sport)
                if SCENARIO == "inject":
                    self.intrude()
                    self.at(0.1, self.syn_ack)
                else:
                    self.syn_ack()
                self.at(0.3, self.retransmit)
            elif tcp.seq == self.iss:
                self.syn_ack()
            return
        if tcp.sport != self.port:
            return
        if "A" in flags:
            self.acked = tcp.ack
        data = bytes(tcp.payload)
        if data and tcp.seq == self.rcv_nxt and SCENARIO != "zerowin":
            self.rcv_nxt = (self.rcv_nxt + len(data)) & 0xffffffff
            self.send("A", self.isn + 1, self.rcv_nxt)
            if not self.request_seen:
                self.request_seen = True
                self.log.append("request: %r" % data.split(b"\r\n")[0])
                self.answer_request()
        elif "F" in flags and tcp.seq == self.rcv_nxt:
            self.rcv_nxt = (self.rcv_nxt + 1) & 0xffffffff
            self.send("A", self.snd_nxt, self.rcv_nxt)
        elif SCENARIO == "zerowin" and data:
            # Every probe answered, the window still shut.
            self.send("A", self.isn + 1, self.rcv_nxt, window=0)
            self.log.append("probe of %d bytes" % len(data))

    def run(self):
        print("ready", flush=True)
        while True:
            now = time.monotonic()
            due = [t for t in self.timers if t[0] <= now]
            self.timers = [t for t in self.timers if t[0] > now]
            for _, action in sorted(due, key=lambda t: t[0]):
                action()
            wait = min([t[0] for t in self.timers], default=now + 0.5) - time.monotonic()
            ready, _, _ = select.select([self.sock], [], [], max(0.0, min(wait, 0.5)))
            if not ready:
                continue
            frame, address = self.sock.recvfrom(65536)
            if address[2] == PACKET_OUTGOING:
                continue
            pkt = Ether(frame)
            if IP not in pkt or TCP not in pkt or pkt[IP].src != CLIENT or pkt[TCP].dport != PORT:
                continue
            self.client_mac = pkt.src
            self.segment(pkt[TCP])


def main():
    peer = Peer()
    try:
        peer.run()
    except KeyboardInterrupt:
        pass
    finally:
        for line in peer.log:
            print(line)
        sys.stdout.flush()


def stop(*_):
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stop)
    main()
