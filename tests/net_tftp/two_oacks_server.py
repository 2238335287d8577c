#!/usr/bin/env python3
"""A TFTP server on 192.0.2.1:69 that acknowledges the options twice: first
a block size of 1432 and a size of 14320 bytes, then a block size of 8 and
a size of 88, and then sends the 88 bytes in eleven 8-byte blocks, each
after the client's acknowledgement of the one before (or after 0.3 s).

Usage: two_oacks_server.py
Prints "acked N" at the end: how many of the data blocks the client
acknowledged.
"""
import socket
import struct


def oack(*pairs):
    return b"\0\6" + b"".join(p.encode() + b"\0" for p in pairs)


def main():
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.bind(("192.0.2.1", 69))
    listen.settimeout(30)
    request, client = listen.recvfrom(2048)
    assert request[:2] == b"\0\1", request
    tid = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tid.bind(("192.0.2.1", 0))
    tid.settimeout(0.3)
    tid.sendto(oack("blksize", "1432", "tsize", "14320"), client)
    tid.sendto(oack("blksize", "8", "tsize", "88"), client)
    acked = 0
    for block in range(1, 12):
        tid.sendto(struct.pack("!HH", 3, block) + bytes([block]) * 8, client)
        try:
            while True:
                reply, _ = tid.recvfrom(2048)
                if reply[:2] == b"\0\4" and struct.unpack("!H", reply[2:4])[0] == block:
                    acked += 1
                    break
        except socket.timeout:
            pass
    print("acked", acked, flush=True)


if __name__ == "__main__":
    main()
