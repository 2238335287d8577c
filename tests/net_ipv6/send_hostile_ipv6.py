#!/usr/bin/env python3
"""A hostile neighbour for the system on a TAP.

While the system waits for a router: an advertisement of 800 prefixes in
21 fragments, then one of 44 prefixes in a single frame (some of them of
kinds no host address may have); the system must answer an echo request
after the first about as soon as after the second.  DHCPv6 then offers
leases no host may have before a good one.  Once configured: solicitations
with 178 source addresses, with 7,000 in fragments, from a group, from the
system's own address and from addresses no host has, and advertisements
that must not replace the router's cached address.

Usage: send_hostile_ipv6.py TAP SYSTEM_MAC
Prints the timings and one line per phase; exits non-zero, saying why,
when the system misbehaves.
"""
import os
import random
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ipv6_wire import (ALL_NODES, ALL_NODES_MAC, ROUTER, Link, addr, eui64_link_local,  # noqa: E402
                       fragments, ia_na, iaaddr, icmpv6, ipv6, option, prefix_option, ra, ra_message,
                       solicit_options, udp)

LEASE = addr("2001:db8:1::100")
SERVER_DUID = bytes([0, 3, 0, 1, 2, 0, 0, 0, 0, 1])
BAD_LEASES = [addr(a) for a in ("ff02::1", "::1", "::ffff:c000:263", "fe80::bad")]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)


def icmp_type(ip):
    return ip[40] if len(ip) > 40 and ip[6] == 58 else None


def wait_for(link, match, timeout):
    end = time.time() + timeout
    while True:
        ip = link.receive(end)
        if ip is None or match(ip):
            return ip


def ping(link, our, timeout=90):
    """Seconds until the system answers an echo request from the router."""
    ident = random.randrange(1 << 16)
    start = time.time()
    body = struct.pack("!HH", ident, 1) + bytes(16)
    link.send(ipv6(ROUTER, our, 58, icmpv6(ROUTER, our, 128, 0, body)))
    reply = wait_for(link, lambda ip: icmp_type(ip) == 129 and ip[44:46] == body[:2], timeout)
    return None if reply is None else time.time() - start


def solicitation(src, target, options):
    return struct.pack("!I", 0) + target + options


def main():
    link = Link(sys.argv[1], sys.argv[2])
    our = eui64_link_local(link.system)
    sll = bytes([1, 1]) + link.mac

    # Phase 1: the advertisements, while the configurator waits.
    if wait_for(link, lambda ip: icmp_type(ip) == 133, 30) is None:
        sys.exit("no router solicitation")
    many = b"".join(prefix_option(addr("2001:db8:100:%x::" % i), 64, 0xc0) for i in range(800))
    message = ra_message(0x80, sll + many)
    pieces = fragments(ROUTER, ALL_NODES, 58, message, 1232, 0x5a5a)
    check(len(pieces) == 21, "the advertisement is in %d fragments" % len(pieces))
    for piece in pieces:
        link.send(piece, ALL_NODES_MAC)
    t_fragmented = ping(link, our)

    wrong = [(addr("ff02::"), 64, 0xc0), (addr("::"), 64, 0xc0), (addr("::1"), 128, 0x80),
             (addr("::ffff:c000:200"), 120, 0x80), (addr("fe80::"), 64, 0xc0)]
    good = [(addr("2001:db8:1::"), 64, 0xc0)] + [(addr("2001:db8:200:%x::" % i), 64, 0xc0) for i in range(38)]
    options = b"".join(prefix_option(*p) for p in wrong + good)
    link.send(ra(0x80, sll + options), ALL_NODES_MAC)
    t_single = ping(link, our)
    shown = ["%.3f s" % t if t is not None else "never" for t in (t_fragmented, t_single)]
    print("answered %s after 800 prefixes in fragments, %s after 44 in one frame" % tuple(shown), flush=True)
    check(t_fragmented is not None and t_single is not None, "an echo request went unanswered")
    if t_fragmented is not None and t_single is not None:
        check(t_fragmented <= 4 * t_single + 1.0, "the fragmented advertisement cost far more")

    # Phase 2: DHCPv6, leases no host may have before the good one.
    src, solicit = link.wait_udp(547)
    xid = solicit[1:4]
    got = solicit_options(solicit)
    client, server, iaid = option(1, got[1]), option(2, SERVER_DUID), got[3][:4]

    def dhcp(mtype, lease):
        m = bytes([mtype]) + xid + client + server + ia_na(iaid, iaaddr(lease))
        link.send(ipv6(ROUTER, src, 17, udp(ROUTER, src, 547, 546, m)))

    for lease in BAD_LEASES + [LEASE]:
        dhcp(2, lease)
    src, request = link.wait_udp(547)
    check(request[0] == 3, "expected a Request, got type %d" % request[0])
    check(iaaddr(LEASE, b"")[4:20] in request, "the Request asks for another address")
    for lease in BAD_LEASES + [LEASE]:
        dhcp(7, lease)
    print("leases sent", flush=True)

    # Phase 3: solicitations and advertisements against the configured system.
    time.sleep(0.5)
    probes = {name: addr(a) for name, a in
              (("many", "fe80::77"), ("fragmented", "fe80::78"), ("nobody", "fe80::79"))}
    many = sll + b"".join(bytes([1, 1, 2, 0, 0, 0, 1, i & 0xff]) for i in range(177))
    link.send(ipv6(probes["many"], our, 58,
                   icmpv6(probes["many"], our, 135, 0, solicitation(probes["many"], our, many))))
    thousands = sll * 7000
    message = icmpv6(probes["fragmented"], our, 135, 0, solicitation(probes["fragmented"], our, thousands))
    for piece in fragments(probes["fragmented"], our, 58, message, 1232, 0x7a7a):
        link.send(piece)
    for ll in (b"\xff" * 6, bytes(6)):
        link.send(ipv6(probes["nobody"], our, 58, icmpv6(probes["nobody"], our, 135, 0,
                                                         solicitation(probes["nobody"], our, bytes([1, 1]) + ll))))
    # From a group and from the system itself (the echo request first: an
    # answer to it would have the system solicit its own address).
    for src_addr in (ALL_NODES, our):
        link.send(ipv6(src_addr, our, 58, icmpv6(src_addr, our, 128, 0, struct.pack("!HH", 7, 7) + bytes(8))))
        link.send(ipv6(src_addr, our, 58, icmpv6(src_addr, our, 135, 0, solicitation(src_addr, our, sll))))
    # The router's address, cached from its advertisement, stays.
    for flags, ll in ((0, bytes([2, 0, 0, 0, 0, 0x66])), (0x40, bytes([2, 0, 0, 0, 0, 0x67])),
                      (0x20, bytes(6)), (0x20, b"\xff" * 6)):
        na = struct.pack("!B3x", flags) + ROUTER + bytes([2, 1]) + ll
        link.send(ipv6(ROUTER, our, 58, icmpv6(ROUTER, our, 136, 0, na)))

    answers = {}
    solicited_self = 0
    end = time.time() + 2
    while True:
        ip = link.receive(end)
        if ip is None:
            break
        kind = icmp_type(ip)
        if kind in (129, 136):
            answers.setdefault(ip[24:40], []).append(kind)
        if kind == 135 and ip[48:64] == our:
            solicited_self += 1
    check(answers.get(probes["many"]) == [136], "178 source addresses: %s" % answers.get(probes["many"]))
    check(probes["fragmented"] not in answers, "a fragmented solicitation was answered")
    check(probes["nobody"] not in answers, "a solicitation from an address no host has was answered")
    check(ALL_NODES not in answers, "a group was answered")
    check(our not in answers, "the system answered itself")
    check(solicited_self == 0, "the system solicited its own address")
    for source in sorted(link.sources):
        check(source not in BAD_LEASES, "a refused address was used as a source")
    print("probes sent", flush=True)
    if failures:
        sys.exit("%d failures" % len(failures))


if __name__ == "__main__":
    main()
