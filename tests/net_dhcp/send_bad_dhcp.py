#!/usr/bin/env python3
"""Answers the system's DHCP discovery with malformed replies to port 68:
packets cut short, and options whose lengths run past the end of the
packet or of an overloaded field.

Usage: send_bad_dhcp.py TAP
Prints "sent N" after N replies (for the first discovery seen, in 3 rounds).
"""
import socket
import struct
import sys
import time


def main():
    tap = sys.argv[1]
    sniff = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
    sniff.bind((tap, 0))
    sniff.settimeout(20)
    while True:
        frame = sniff.recv(2048)
        ip = frame[14:]
        ihl = (ip[0] & 15) * 4
        if ip[9] != 17:
            continue
        sport, dport = struct.unpack("!HH", ip[ihl:ihl + 4])
        bootp = ip[ihl + 8:]
        if dport == 67 and len(bootp) >= 240 and bootp[0] == 1:
            break
    xid = bootp[4:8]
    chaddr = bootp[28:44]
    header = (bytes([2, 1, 6, 0]) + xid + bytes(8) + socket.inet_aton("192.0.2.123") +
              socket.inet_aton("192.0.2.1") + bytes(4) + chaddr)
    sname = bytes(64)
    file = bytes(128)
    cookie = b"\x63\x82\x53\x63"
    full = header + sname + file
    offer = bytes([53, 1, 2])
    replies = [
        b"\x02",
        header[:10],
        full[:235],
        full,
        full + cookie[:3],
        # An option's length past the end, with and without a message type.
        full + cookie + offer + bytes([54, 200, 192, 0, 2, 1]),
        full + cookie + bytes([53, 5, 2]),
        full + cookie + offer + bytes([54]),
        full + cookie + offer + bytes([54, 4, 192, 0, 2, 1, 51, 4, 0, 0]),
        # Overloaded file and sname fields whose options run past their ends.
        header + bytes([1, 100]) + bytes(62) + bytes([3, 200]) + bytes(126) + cookie + offer +
        bytes([52, 1, 3, 54, 4, 192, 0, 2, 1, 255]),
        header + sname + bytes([6, 127]) + bytes(126) + cookie + offer +
        bytes([52, 1, 1, 54, 4, 192, 0, 2, 1, 255]),
        # Only pads up to a length byte at the very end.
        full + cookie + bytes(40) + bytes([12]),
    ]
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    out.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, tap.encode())
    out.bind(("0.0.0.0", 67))
    sent = 0
    for _ in range(3):
        for reply in replies:
            out.sendto(reply, ("255.255.255.255", 68))
            sent += 1
        time.sleep(0.3)
    print("sent", sent, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
