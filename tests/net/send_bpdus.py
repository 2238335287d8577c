#!/usr/bin/env python3
"""Plays a rapid spanning-tree bridge on the TAP: RST BPDUs that hold the
port discarding, one each second for the given time, and then one whose
flags say forwarding.  A command given after "--" runs just before the
forwarding BPDU (the test opens its stand-in for the port there).

Usage: send_bpdus.py TAP SECONDS HELLO_SECONDS [-- COMMAND...]
"""
import socket
import struct
import subprocess
import sys
import time

BRIDGE_MAC = bytes.fromhex("020000000042")
STP_MULTICAST = bytes.fromhex("0180c2000000")


def bpdu(flags, hello):
    # LLC, protocol 0, version 2 (RSTP), type 2 (RST), flags, root id,
    # root path cost, bridge id, port id, then message age, max age,
    # hello time and forward delay in 1/256 s, and the version-1 length.
    bridge_id = b"\x80\x00" + BRIDGE_MAC
    body = struct.pack("!BBBHBBB8sI8sHHHHHB", 0x42, 0x42, 0x03, 0, 2, 2, flags, bridge_id, 0, bridge_id,
                       0x8001, 0, 20 * 256, hello * 256, 15 * 256, 0)
    frame = STP_MULTICAST + BRIDGE_MAC + struct.pack("!H", len(body)) + body
    return frame + b"\0" * max(0, 60 - len(frame))


def main():
    tap, seconds, hello = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    command = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((tap, 0))
    # Port role designated (0x0c), state discarding: no learning (0x10)
    # nor forwarding (0x20) bit.
    for _ in range(seconds):
        s.send(bpdu(0x0c, hello))
        print("discarding %.3f" % time.time(), flush=True)
        time.sleep(1)
    if command:
        subprocess.run(command, check=True)
    s.send(bpdu(0x3c, hello))
    print("forwarding %.3f" % time.time(), flush=True)


main()
