#!/usr/bin/env python3
"""Plays a switch port running LACP on the TAP, from a raw socket (this
machine's kernel has no bonding driver).

Usage: send_lacpdus.py TAP
Once the system answers an LACPDU whose actor is not yet in sync,
collecting and distributing (long timeout), the answer is checked; the
system's own answer sent back must go unanswered; some seconds later an
LACPDU of a ready partner, and then a marker, are sent and answered.
Prints "ok" and the system's address when every answer was right.
"""
import socket
import struct
import sys
import time

SWITCH_MAC = bytes.fromhex("020000000077")
SLOW_MULTICAST = bytes.fromhex("0180c2000002")
SLOW_TYPE = 0x8809


def info(tlv, system, state):
    return struct.pack("!BBH6sHHHB3s", tlv, 20, 0x8000, system, 0x21, 0x80, 5, state, b"\xaa\xbb\xcc")


def lacpdu(system, state):
    body = struct.pack("!BB", 1, 1) + info(1, system, state) + info(2, b"\0" * 6, 0)
    body += struct.pack("!BBH12s", 3, 16, 50, b"") + b"\x55" * 52
    assert len(body) == 110
    return body


def frame(payload):
    return SLOW_MULTICAST + SWITCH_MAC + struct.pack("!H", SLOW_TYPE) + payload


def receive(s, seconds):
    """The next slow-protocols frame from the system, or None."""
    end = time.time() + seconds
    while time.time() < end:
        s.settimeout(max(0.01, end - time.time()))
        try:
            data = s.recv(2048)
        except socket.timeout:
            return None
        if data[6:12] != SWITCH_MAC and data[12:14] == struct.pack("!H", SLOW_TYPE):
            return data
    return None


def check_answer(answer, sent, state):
    assert answer[0:6] == SLOW_MULTICAST, "answer not to the slow-protocols address"
    body = answer[14:]
    assert len(body) == 110, "answer of %d bytes" % len(body)
    system = answer[6:12]
    assert body[0:2] == b"\x01\x01", "subtype and version %r" % body[0:2]
    expected_actor = struct.pack("!BBH6sHHHB3s", 1, 20, 0xFFFF, system, 1, 255, 1, state, b"\0\0\0")
    assert body[2:22] == expected_actor, "actor %s" % body[2:22].hex()
    expected_partner = b"\x02\x14" + sent[4:19] + b"\0\0\0"
    assert body[22:42] == expected_partner, "partner %s, sent actor %s" % (body[22:42].hex(), sent[2:22].hex())
    assert body[42:58] == b"\x03\x10" + b"\0" * 14, "collector %s" % body[42:58].hex()
    assert body[58:] == b"\0" * 52, "tail not zeroed"
    return system


def main():
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(SLOW_TYPE))
    s.bind((sys.argv[1], SLOW_TYPE))
    # Not yet in sync (aggregation and defaulted only), long timeout.
    waiting = lacpdu(SWITCH_MAC, 0x44)
    answer = None
    for _ in range(50):
        s.send(frame(waiting))
        answer = receive(s, 0.2)
        if answer:
            break
    assert answer, "no answer to an LACPDU"
    system = check_answer(answer, waiting, 0x3C)

    # Our own frame returned: dropped.
    s.send(answer)
    assert receive(s, 1) is None, "the system answered its own LACPDU"

    time.sleep(5.5)
    # A ready partner with a short timeout.
    ready = lacpdu(SWITCH_MAC, 0x3F)
    s.send(frame(ready))
    answer = receive(s, 2)
    assert answer, "no answer to the ready partner"
    check_answer(answer, ready, 0x3E)

    marker = struct.pack("!BBBBH6sI2s", 2, 1, 1, 16, 5, SWITCH_MAC, 0x12345678, b"") + b"\0" * 92
    s.send(frame(marker))
    answer = receive(s, 2)
    assert answer, "no marker response"
    assert answer[14:] == marker[:2] + b"\x02" + marker[3:], "marker response %s" % answer[14:40].hex()
    print("ok", system.hex(":"))


main()
