#!/usr/bin/python3
"""A DHCP server on the TAP (replies crafted with scapy) that offers and
acknowledges 192.0.2.123/24 with a router option only two bytes long
(192.0): an option shorter than the address it stands for.

Usage: short_router.py TAP
Prints "acked" once it has acknowledged a request.
"""
import socket
import sys

from scapy.all import BOOTP, DHCP


def options(kind):
    raw = bytes([53, 1, kind, 54, 4, 192, 0, 2, 1, 1, 4, 255, 255, 255, 0, 51, 4, 0, 0, 14, 16])
    return raw + bytes([3, 2, 192, 0, 255])


def main():
    tap = sys.argv[1]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, tap.encode())
    s.bind(("0.0.0.0", 67))
    s.settimeout(30)
    while True:
        data, _ = s.recvfrom(2048)
        request = BOOTP(data)
        if request.op != 1 or DHCP not in request:
            continue
        kind = dict(o for o in request[DHCP].options if isinstance(o, tuple)).get("message-type")
        if kind not in (1, 3):
            continue
        reply = BOOTP(op=2, htype=1, hlen=6, xid=request.xid, flags=request.flags, yiaddr="192.0.2.123",
                      siaddr="192.0.2.1", chaddr=request.chaddr)
        # The header with the magic cookie; the options as raw bytes, so
        # that the router option can be cut short.
        s.sendto(bytes(reply)[:236] + b"\x63\x82\x53\x63" + options(2 if kind == 1 else 5), ("255.255.255.255", 68))
        if kind == 3:
            print("acked", flush=True)
            return


if __name__ == "__main__":
    main()
