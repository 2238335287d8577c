"""Crafted IPv6 on a TAP for the hostile-peer tests: checksummed IPv6,
ICMPv6 and UDP packets, fragments, router advertisements and DHCPv6
options, sent and received on a raw socket bound to the TAP."""
import socket
import struct
import sys
import time

ROUTER = socket.inet_pton(socket.AF_INET6, "fe80::1")
ALL_NODES = socket.inet_pton(socket.AF_INET6, "ff02::1")
ALL_NODES_MAC = b"\x33\x33\x00\x00\x00\x01"


def addr(text):
    return socket.inet_pton(socket.AF_INET6, text)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return (~total) & 0xffff


def ipv6(src, dest, next_header, payload, hop_limit=255):
    return struct.pack("!IHBB", 0x60000000, len(payload), next_header, hop_limit) + src + dest + payload


def transport(src, dest, proto, message, csum_at):
    pseudo = src + dest + struct.pack("!I3xB", len(message), proto)
    c = checksum(pseudo + message)
    return message[:csum_at] + struct.pack("!H", c) + message[csum_at + 2:]


def icmpv6(src, dest, mtype, code, body):
    return transport(src, dest, 58, bytes([mtype, code, 0, 0]) + body, 2)


def udp(src, dest, sport, dport, payload):
    return transport(src, dest, 17, struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload, 6)


def fragments(src, dest, next_header, message, size, ident):
    """The message in fragments of `size` bytes (a multiple of 8)."""
    out = []
    for offset in range(0, len(message), size):
        more = offset + size < len(message)
        header = struct.pack("!BBHI", next_header, 0, offset | more, ident)
        out.append(ipv6(src, dest, 44, header + message[offset:offset + size]))
    return out


def eui64_link_local(mac):
    """fe80:: with the interface identifier of MAC, universal/local bit inverted."""
    m = bytearray(mac)
    m[0] ^= 2
    return bytes([0xfe, 0x80]) + bytes(6) + bytes(m[:3]) + b"\xff\xfe" + bytes(m[3:])


class Link:
    def __init__(self, tap, system_mac):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
        self.sock.bind((tap, 0))
        self.mac = self.sock.getsockname()[4][:6]
        self.system = bytes.fromhex(system_mac.replace(":", ""))
        # Every source address the system has sent from.
        self.sources = set()

    def send(self, packet, dest_mac=None):
        self.sock.send((dest_mac or self.system) + self.mac + b"\x86\xdd" + packet)

    def receive(self, until):
        """The next IPv6 packet the system sends, or None once `until` has passed."""
        while True:
            left = until - time.time()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                frame = self.sock.recv(65536)
            except socket.timeout:
                return None
            if frame[6:12] == self.system and len(frame) >= 54:
                self.sources.add(frame[22:38])
                return frame[14:]

    def wait_udp(self, dport, timeout=30):
        end = time.time() + timeout
        while True:
            ip = self.receive(end)
            if ip is None:
                sys.exit("no DHCPv6 message to port %d" % dport)
            if len(ip) >= 48 and ip[6] == 17 and struct.unpack("!H", ip[42:44])[0] == dport:
                return ip[8:24], ip[48:]


def option(code, data):
    return struct.pack("!HH", code, len(data)) + data


def ia_na(iaid, inner):
    return option(3, iaid + bytes(8) + inner)


def iaaddr(lease, inner=b""):
    return option(5, lease + struct.pack("!II", 3600, 7200) + inner)


def prefix_option(prefix, length, flags):
    return struct.pack("!BBBBIII", 3, 4, length, flags, 3600, 1800, 0) + prefix


def ra_message(flags, options, src=ROUTER):
    body = struct.pack("!BBHII", 64, flags, 1800, 0, 0) + options
    return icmpv6(src, ALL_NODES, 134, 0, body)


def ra(flags, options, src=ROUTER, hop_limit=255):
    return ipv6(src, ALL_NODES, 58, ra_message(flags, options, src), hop_limit)


def solicit_options(solicit):
    """The options of a DHCPv6 client message by code."""
    options = {}
    i = 4
    while i + 4 <= len(solicit):
        code, length = struct.unpack("!HH", solicit[i:i + 4])
        options[code] = solicit[i + 4:i + 4 + length]
        i += 4 + length
    return options
