#!/usr/bin/python3
"""Plays a hostile neighbour of the system on the TAP, with scapy:

  arp    ARP packets from the kernel's address 192.0.2.1 whose sender
         hardware address is the broadcast, a multicast group or all
         zeros (a request for the system's address and a reply each);
  echo   echo requests to the limited broadcast, the subnet's broadcast
         and a multicast group, in frames to the matching link addresses;
  vlan0  an echo request in a frame tagged with VLAN ID 0 and priority 5.

Usage: hostile_link.py TAP SYSTEM_MAC CASE
The system's answers are judged from the test's capture.
"""
import sys

from scapy.all import ARP, Dot1Q, Ether, ICMP, IP, Raw, conf, get_if_hwaddr, sendp

PEER_IP = "192.0.2.1"
SYSTEM_IP = "192.0.2.2"


def main():
    tap, system_mac, case = sys.argv[1], sys.argv[2], sys.argv[3]
    conf.verb = 0
    ours = get_if_hwaddr(tap)
    frames = []
    if case == "arp":
        for claim in ("ff:ff:ff:ff:ff:ff", "01:00:5e:00:00:01", "33:33:00:00:00:01", "00:00:00:00:00:00"):
            frames.append(Ether(src=ours, dst="ff:ff:ff:ff:ff:ff") /
                          ARP(op=1, hwsrc=claim, psrc=PEER_IP, hwdst="00:00:00:00:00:00", pdst=SYSTEM_IP))
            frames.append(Ether(src=ours, dst=system_mac) /
                          ARP(op=2, hwsrc=claim, psrc=PEER_IP, hwdst=system_mac, pdst=SYSTEM_IP))
    elif case == "echo":
        for mac, address in (("ff:ff:ff:ff:ff:ff", "255.255.255.255"), ("ff:ff:ff:ff:ff:ff", "192.0.2.255"),
                             ("01:00:5e:00:00:01", "224.0.0.1")):
            frames.append(Ether(src=ours, dst=mac) / IP(src=PEER_IP, dst=address) /
                          ICMP(type=8, id=0x4242, seq=1) / Raw(b"amplify"))
    elif case == "vlan0":
        frames.append(Ether(src=ours, dst=system_mac) / Dot1Q(vlan=0, prio=5) / IP(src=PEER_IP, dst=SYSTEM_IP) /
                      ICMP(type=8, id=0x4343, seq=1) / Raw(b"priority"))
    else:
        sys.exit("unknown case " + case)
    sendp(frames, iface=tap, inter=0.05)
    print("sent", len(frames), flush=True)


if __name__ == "__main__":
    main()
