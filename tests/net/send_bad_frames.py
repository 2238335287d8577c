#!/usr/bin/env python3
"""Sends malformed frames to the system from the namespace's side of the TAP.

Usage: send_bad_frames.py TAP SYSTEM_MAC
Prints the number of frames of each kind it sent, one "kind count" a line.
"""
import socket
import struct
import sys

OUR_IP = socket.inet_aton("192.0.2.1")
SYSTEM_IP = socket.inet_aton("192.0.2.2")


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4(payload, proto=1, ident=0x4242, frags=0, total=None, ihl=5, fix=True):
    header = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total if total is not None else 20 + len(payload),
                         ident, frags, 64, proto, 0, OUR_IP, SYSTEM_IP)
    if fix:
        header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + payload


def echo(payload=b"abcdefgh", good=True):
    message = struct.pack("!BBHHH", 8, 0, 0, 0x77, 1) + payload
    csum = checksum(message) ^ (0 if good else 0x5555)
    return message[:2] + struct.pack("!H", csum) + message[4:]


def arp(hln=6, pln=4):
    return struct.pack("!HHBBH", 1, 0x0800, hln, pln, 1) + bytes(6) + OUR_IP + bytes(6) + SYSTEM_IP


def main():
    tap, system_mac = sys.argv[1], bytes.fromhex(sys.argv[2].replace(":", ""))
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    sock.bind((tap, 0))
    ours = sock.getsockname()[4]

    def frame(ethertype, payload):
        data = system_mac + ours + struct.pack("!H", ethertype) + payload
        return data + bytes(max(0, 60 - len(data)))

    good_ip = ipv4(echo())
    bad_ip = {
        "ip_truncated_header": frame(0x0800, good_ip[:12])[:14 + 12],
        "ip_bad_checksum": frame(0x0800, good_ip[:10] + b"\x12\x34" + good_ip[12:]),
        "ip_total_beyond_frame": frame(0x0800, ipv4(echo(), total=1000)),
        "ip_header_beyond_frame": frame(0x0800, ipv4(echo(), ihl=15)),
        "ip_total_below_header": frame(0x0800, ipv4(echo(), total=12)),
        "ip_bad_version": frame(0x0800, bytes([0x65]) + good_ip[1:]),
    }
    sent = {}
    for kind, data in bad_ip.items():
        sock.send(data)
        sent[kind] = 1
    sock.send(frame(0x0800, ipv4(echo(good=False))))
    sent["icmp_bad_checksum"] = 1
    sock.send(frame(0x0800, ipv4(b"\x08\x00")))
    sent["icmp_truncated"] = 1
    for kind, data in {"arp_lengths_beyond_frame": arp(hln=200), "arp_protocol_length_beyond_frame": arp(pln=20),
                       "arp_wrong_hln": arp(hln=4)}.items():
        sock.send(frame(0x0806, data))
        sent[kind] = 1
    # A flood of first fragments, each of a datagram of its own.
    for ident in range(400):
        sock.send(frame(0x0800, ipv4(bytes(1024), proto=17, ident=ident, frags=0x2000)))
    sent["fragment_flood"] = 400
    for kind, count in sent.items():
        print(kind, count)


if __name__ == "__main__":
    main()
