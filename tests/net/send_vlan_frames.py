#!/usr/bin/env python3
"""Plays a host on VLAN 5 of the TAP's trunk: this machine's kernel has no
802.1Q support, so tagged frames are written from a raw socket.

Usage: send_vlan_frames.py TAP SYSTEM_MAC
Sends a tagged ARP request for 198.51.100.2 and then tagged echo requests,
the last one full-size (a 1500-byte datagram, 1518 bytes on the wire),
answering the system's ARP requests for 198.51.100.1 on the way; the
system's answers are checked in the capture.
"""
import socket
import struct
import sys
import time

OUR_MAC = bytes.fromhex("020000000005")
OUR_IP = socket.inet_aton("198.51.100.1")
SYSTEM_IP = socket.inet_aton("198.51.100.2")
TAG = 5


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def tagged(dest, ethertype, payload):
    return dest + OUR_MAC + struct.pack("!HHH", 0x8100, TAG, ethertype) + payload


def answer_arp(s, system_mac, seconds):
    """Answers who-has 198.51.100.1 from the system, tagged or with the tag
    already taken off by the kernel, for the given time."""
    end = time.time() + seconds
    while time.time() < end:
        s.settimeout(max(0.01, end - time.time()))
        try:
            frame = s.recv(2048)
        except socket.timeout:
            return
        ethertype, offset = struct.unpack("!H", frame[12:14])[0], 14
        if ethertype == 0x8100:
            ethertype, offset = struct.unpack("!H", frame[16:18])[0], 18
        arp = frame[offset:offset + 28]
        if ethertype != 0x0806 or len(arp) < 28 or frame[6:12] != system_mac:
            continue
        if struct.unpack("!H", arp[6:8])[0] == 1 and arp[24:28] == OUR_IP:
            reply = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + OUR_MAC + OUR_IP + arp[8:14] + arp[14:18]
            s.send(tagged(system_mac, 0x0806, reply))


def main():
    tap, system_mac = sys.argv[1], bytes.fromhex(sys.argv[2].replace(":", ""))
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.bind((tap, 0x0003))
    request = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + OUR_MAC + OUR_IP + bytes(6) + SYSTEM_IP
    s.send(tagged(b"\xff" * 6, 0x0806, request))
    answer_arp(s, system_mac, 0.3)
    for sequence in range(1, 5):
        data = b"tagged-ping" if sequence < 4 else bytes(i & 0xFF for i in range(1500 - 20 - 8))
        message = struct.pack("!BBHHH", 8, 0, 0, 0x55, sequence) + data
        message = message[:2] + struct.pack("!H", checksum(message)) + message[4:]
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(message), sequence, 0, 64, 1, 0,
                             OUR_IP, SYSTEM_IP)
        header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
        s.send(tagged(system_mac, 0x0800, header + message))
        answer_arp(s, system_mac, 0.3)


if __name__ == "__main__":
    main()
