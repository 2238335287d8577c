#!/usr/bin/env python3
"""A scripted AoE target on an interface, answering CONFIG queries for any
shelf and then each ATA command wrongly, by shelf:

  1  a response cut to 16 bytes
  2  the response from another shelf (with the request's tag)
  3  the error flag
  4  first a response with a tag never sent, then IDENTIFY of 0 sectors

and, by shelf, disks whose sector n holds n (8 bytes, little-endian)
64 times:

  5  IDENTIFY claims 2^48 + 200 sectors with 48-bit addressing
  6  IDENTIFY gives 4096 sectors; every read is first answered with zeroes
     from another MAC address (with the request's tag), then by the target
"""
import socket
import struct
import sys

ETH_P_AOE = 0x88A2
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_AOE))
s.bind((sys.argv[1], ETH_P_AOE))
mac = s.getsockname()[4]
print("listening", flush=True)


def send(dest, aoe):
    s.send(dest + mac + struct.pack(">H", ETH_P_AOE) + aoe)


while True:
    frame = s.recv(2048)
    src, aoe = frame[6:12], frame[14:]
    if len(aoe) < 10 or aoe[0] & 0x08:
        continue
    shelf, slot, command = struct.unpack(">HBB", aoe[2:6])
    header = bytes([0x18]) + aoe[1:10]
    if command == 1:
        send(src, header + bytes(8))
        continue
    if shelf in (5, 6):
        ata = aoe[10:22]
        status = bytes([0, 0, 0, 0x40]) + bytes(8)
        if ata[3] == 0xEC:
            words = bytearray(512)
            words[83 * 2 + 1] = 0x04
            sectors = (1 << 48) + 200 if shelf == 5 else 4096
            words[200:208] = sectors.to_bytes(8, "little")
            send(src, header + status + bytes(words))
            continue
        lba = int.from_bytes(ata[4:10], "little")
        data = b"".join(n.to_bytes(8, "little") * 64 for n in range(lba, lba + ata[2]))
        if shelf == 6:
            other = mac[:5] + bytes([mac[5] ^ 0x01])
            s.send(src + other + struct.pack(">H", ETH_P_AOE) + header + status + bytes(len(data)))
        send(src, header + status + data)
        continue
    body = bytes([0, 0, 0, 0x40]) + bytes(8) + bytes(512)
    if shelf == 1:
        send(src, (header + body)[:16])
    elif shelf == 2:
        send(src, header[:2] + struct.pack(">H", shelf + 1) + header[4:] + body)
    elif shelf == 3:
        send(src, bytes([0x1C]) + header[1:] + body)
    elif shelf == 4:
        send(src, header[:6] + bytes(a ^ 0xFF for a in header[6:10]) + body)
        send(src, header + body)
