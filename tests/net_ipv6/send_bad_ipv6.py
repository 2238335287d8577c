#!/usr/bin/env python3
"""Crafted IPv6 input for the system on a TAP: floods of extension headers
and fragments, solicitations from off the link, malformed router
advertisements and, once the system runs DHCPv6, malformed Advertise and
Reply messages, each followed in the end by a good one, so that the system
configures 2001:db8:1::100 with DNS server 2001:db8:1::53.

Usage: send_bad_ipv6.py TAP SYSTEM_MAC
Prints one line per phase; exits non-zero when the system never asks.
"""
import socket
import struct
import sys
import os
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ipv6_wire import (ROUTER, Link, icmpv6, ipv6, option, ia_na, ra, solicit_options,  # noqa: E402
                       eui64_link_local, udp, iaaddr as lease_option)

PREFIX = socket.inet_pton(socket.AF_INET6, "2001:db8:1::")
LEASE = socket.inet_pton(socket.AF_INET6, "2001:db8:1::100")
DNS = socket.inet_pton(socket.AF_INET6, "2001:db8:1::53")
SERVER_DUID = bytes([0, 3, 0, 1, 2, 0, 0, 0, 0, 1])


def iaaddr(inner=b""):
    return lease_option(LEASE, inner)


def main():
    link = Link(sys.argv[1], sys.argv[2])
    # The system's link-local address: fe80:: and its MAC as EUI-64.
    OUR = eui64_link_local(link.system)
    peer = socket.inet_pton(socket.AF_INET6, "2001:db8:1::9")
    echo = icmpv6(peer, OUR, 128, 0, struct.pack("!HH", 1, 1) + bytes(32))

    # Extension-header floods: long chains, options that must be
    # understood, and first fragments that never complete.
    for n in range(200):
        chain = b"".join(bytes([60, 0, 1, 4, 0, 0, 0, 0]) for _ in range(12))
        chain = chain[:-8] + bytes([58, 0, 1, 4, 0, 0, 0, 0])
        link.send(ipv6(peer, OUR, 60, chain + echo))
        link.send(ipv6(peer, OUR, 60, bytes([58, 0, 0x80, 4, 0, 0, 0, 0]) + echo))
        link.send(ipv6(peer, OUR, 0, bytes([58, 0, 1, 200, 0, 0, 0, 0]) + echo))
        frag = struct.pack("!BBHI", 58, 0, 1, n)
        link.send(ipv6(peer, OUR, 44, frag + echo + bytes(1000)))
    print("floods sent", flush=True)

    # Solicitations that must go unanswered.
    ns = struct.pack("!I", 0) + OUR + bytes([1, 1]) + link.mac
    link.send(ipv6(peer, OUR, 58, icmpv6(peer, OUR, 135, 0, ns), hop_limit=64))
    link.send(ipv6(peer, OUR, 58, icmpv6(peer, OUR, 135, 0, ns + bytes([1, 0, 0, 0, 0, 0, 0, 0]))))
    link.send(ipv6(peer, OUR, 58, icmpv6(peer, OUR, 135, 0, ns + bytes([25, 200]))))

    # Router advertisements: each wrong in one way.
    prefix = struct.pack("!BBBBIII", 3, 4, 64, 0x80, 3600, 1800, 0) + PREFIX
    rdnss = struct.pack("!BBHI", 25, 3, 0, 3600) + DNS
    sll = bytes([1, 1]) + link.mac
    global_src = socket.inet_pton(socket.AF_INET6, "2001:db8:1::1")
    bad = [
        ra(0x80, sll + prefix + bytes([25, 0, 0, 0, 0, 0, 0, 0])),
        ra(0x80, sll + bytes([25, 9, 0, 0, 0, 0, 0, 0]) + prefix),
        ra(0x80, sll + prefix[:16]),
        ra(0x80, sll + prefix + bytes([1])),
        ra(0x80, sll + prefix + rdnss, hop_limit=64),
        ra(0x80, sll + prefix + rdnss, src=global_src),
    ]
    for _ in range(20):
        for packet in bad:
            link.send(packet, b"\x33\x33\x00\x00\x00\x01")
    print("bad advertisements sent", flush=True)
    time.sleep(0.5)
    link.send(ra(0x80, sll + prefix + rdnss), b"\x33\x33\x00\x00\x00\x01")
    print("good advertisement sent", flush=True)

    # DHCPv6: answer the Solicit with broken Advertise messages first.
    src, solicit = link.wait_udp(547)
    xid = solicit[1:4]
    options = solicit_options(solicit)
    client = option(1, options[1])
    iaid = options[3][:4]
    server = option(2, SERVER_DUID)
    nested_past = bytearray(ia_na(iaid, iaaddr()))
    struct.pack_into("!H", nested_past, 4 + 12 + 2, 400)
    overlong = bytearray(option(23, DNS))
    struct.pack_into("!H", overlong, 2, 0xfff0)
    ia_past = bytearray(ia_na(iaid, iaaddr()))
    struct.pack_into("!H", ia_past, 2, 3000)

    def dhcp(mtype, body):
        message = bytes([mtype]) + xid + body
        link.send(ipv6(ROUTER, src, 17, udp(ROUTER, src, 547, 546, message)))

    for body in [
        client + server + bytes(nested_past),
        client + server + bytes(ia_past),
        client + bytes(overlong) + server + ia_na(iaid, iaaddr()),
        client + option(2, b"") + ia_na(iaid, iaaddr()),
        client + option(2, bytes(300)) + ia_na(iaid, iaaddr()),
        client + server + ia_na(iaid, option(5, LEASE)),
        client + server + ia_na(iaid, iaaddr(option(13, b"\x00"))),
        client + server + option(3, iaid),
        option(1, b"\x00\x04" + bytes(16)) + server + ia_na(iaid, iaaddr()),
        b"\x00\x01\xff\xff",
        b"",
    ]:
        dhcp(2, body)
    dhcp(2, client + server + ia_na(iaid, iaaddr()))
    print("advertisements sent", flush=True)

    src, request = link.wait_udp(547)
    if request[0] != 3:
        sys.exit("expected a Request, got type %d" % request[0])
    dhcp(7, client + server + bytes(nested_past))
    dhcp(7, client + option(2, bytes(20)) + ia_na(iaid, iaaddr()))
    dhcp(7, client + server + ia_na(iaid, iaaddr()) + option(23, DNS))
    print("reply sent", flush=True)


if __name__ == "__main__":
    main()
