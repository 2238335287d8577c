#!/usr/bin/env python3
"""A TFTP server on 192.0.2.1:69 that serves one file in 512-byte blocks
and, part-way through, has strangers send data blocks to the client: one
from another host (192.0.2.3) and, once the transfer has its port, one
from another port of the server's host.

Usage: intruding_server.py FILE
Prints "intruders N" once the transfer has ended (N data packets sent by
strangers), and "done" when the last block was acknowledged.
"""
import socket
import struct
import sys

BLOCK = 512


def main():
    data = open(sys.argv[1], "rb").read()
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.bind(("192.0.2.1", 69))
    listen.settimeout(30)
    request, client = listen.recvfrom(2048)
    assert request[:2] == b"\0\1", request
    tid = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tid.bind(("192.0.2.1", 0))
    tid.settimeout(1)
    other_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other_port.bind(("192.0.2.1", 0))
    other_host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other_host.bind(("192.0.2.3", 0))
    blocks = len(data) // BLOCK + 1
    intruders = 0
    block = 1
    while block <= blocks:
        if block in (1, 5, blocks):
            # Strangers get in first with blocks of the wrong contents.
            # Before the first block the server's port is not known yet: any
            # port of its host is the server then.
            bogus = struct.pack("!HH", 3, block & 0xFFFF) + b"\xee" * BLOCK
            if block != 1:
                other_port.sendto(bogus, client)
                intruders += 1
            other_host.sendto(bogus, client)
            intruders += 1
        payload = data[(block - 1) * BLOCK:block * BLOCK]
        packet = struct.pack("!HH", 3, block & 0xFFFF) + payload
        for _ in range(10):
            tid.sendto(packet, client)
            try:
                ack, source = tid.recvfrom(64)
            except socket.timeout:
                continue
            if source == client and ack[:2] == b"\0\4" and struct.unpack("!H", ack[2:4])[0] == block & 0xFFFF:
                break
        else:
            print("timed out at block", block, flush=True)
            return 1
        block += 1
    print("intruders", intruders, flush=True)
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
