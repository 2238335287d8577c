#!/usr/bin/python3
"""A name server on 192.0.2.1:53 whose replies are crafted with scapy to
look like answers that are none:

  q1.test  A: first a packet with the query bit (QR clear) carrying the
           address 192.0.2.66, then the true response with 192.0.2.1;
  q2.test  A: a server failure (rcode 2) that still carries 192.0.2.66;
  q3.test  A: a response whose address record is of class CH;
  any other question: no such name (rcode 3).

Usage: hostile_dns.py LOG
Writes each question it gets to LOG as "NAME TYPE", one a line.
"""
import socket
import sys

from scapy.all import DNS, DNSQR, DNSRR

WRONG = "192.0.2.66"
RIGHT = "192.0.2.1"


def main():
    log = open(sys.argv[1], "w", buffering=1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("192.0.2.1", 53))
    s.settimeout(60)
    while True:
        try:
            data, client = s.recvfrom(2048)
        except socket.timeout:
            return
        query = DNS(data)
        if query.qr or not query.qd:
            continue
        question = query.qd[0] if hasattr(query.qd, "__getitem__") else query.qd
        name = question.qname.decode().rstrip(".")
        qtype = question.qtype
        log.write("%s %d\n" % (name, qtype))
        asked = DNSQR(qname=question.qname, qtype=qtype, qclass=1)

        def reply(qr=1, rcode=0, address=None, rclass=1):
            answer = DNSRR(rrname=question.qname, type="A", rclass=rclass, ttl=60, rdata=address) if address else None
            return bytes(DNS(id=query.id, qr=qr, rd=1, ra=1, rcode=rcode, qd=asked, an=answer))

        if name == "q1.test" and qtype == 1:
            s.sendto(reply(qr=0, address=WRONG), client)
            s.sendto(reply(address=RIGHT), client)
        elif name == "q2.test" and qtype == 1:
            s.sendto(reply(rcode=2, address=WRONG), client)
        elif name == "q3.test" and qtype == 1:
            s.sendto(reply(address=WRONG, rclass=3), client)
        else:
            s.sendto(reply(rcode=3), client)


if __name__ == "__main__":
    main()
