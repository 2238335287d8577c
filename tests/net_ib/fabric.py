#!/usr/bin/env python3
"""A scripted InfiniBand fabric for nimb-host's software adapter.

One switch with three nodes: the subnet manager (LID 1), the adapter under
test (given LID 2) and an IP-over-InfiniBand gateway (LID 3) whose other
side is a TAP device.  Packets travel as Unix datagrams: the fabric's
socket is SOCKET, the adapter's SOCKET.hca.

The subnet manager sets the port's LID and brings it to Armed, then Active,
with PortInfo Sets, repeating each until the agent answers.  Subnet
administration answers MCMemberRecord joins and leaves and PathRecord
queries.  The gateway is a member of the broadcast group; it turns IPoIB
datagrams into Ethernet frames on the TAP and back, rewriting ARP between
20- and 6-byte hardware addresses.  The adapter stands on the Ethernet side
as 02:QPN:LID.

With --srp-disk, a fourth node (LID 4) is an SRP target over that image:
its communication manager answers a ConnectRequest for SRP_SERVICE with a
ConnectReply carrying the SRP login response and waits for ReadyToUse, or
with a consumer's ConnectReject carrying a login reject when the login is
for another target port; then SRP commands arrive as
reliable-connection SENDs, data goes to the initiator's buffers by RDMA
WRITE and each response follows as a SEND.

Every packet to or from the adapter is written to PCAP (link type 247).
Ends on SIGTERM.
"""
import argparse
import fcntl
import os
import select
import signal
import socket
import struct
import sys
import time

SM_LID, HCA_LID, GW_LID = 1, 2, 3
PREFIX = bytes.fromhex("fe80000000000000")
GW_GUID = bytes.fromhex("024e49fffe000003")
GW_GID = PREFIX + GW_GUID
GW_QPN = 0x50
GROUP_QKEY = 0x0000000B
GROUP_MLID = 0xC001
GSI_QKEY = 0x80010000
UD_SEND = 0x64
SRP_LID = 4
SRP_GUID = bytes.fromhex("024e49fffe000004")
SRP_GID = PREFIX + SRP_GUID
SRP_QPN = 0x60
SRP_SERVICE = bytes.fromhex("0002c90200402bd4")
SRP_PORT_ID = bytes(8) + SRP_GUID
CM_ID = 0x5A5A0001
RC_SEND_ONLY, RC_WRITE_ONLY = 0x04, 0x0A
RC_MTU = 2048
BROADCAST_QPN = 0xFFFFFF
ETH_BROADCAST = b"\xff" * 6


def be16(b, at):
    return struct.unpack_from(">H", b, at)[0]


def be32(b, at):
    return struct.unpack_from(">I", b, at)[0]


def be24(b, at):
    return int.from_bytes(b[at:at + 3], "big")


class Packet:
    pass


def parse(raw):
    """The fields of a UD SEND, or None."""
    if len(raw) < 8:
        return None
    p = Packet()
    p.sl = raw[1] >> 4
    lnh = raw[1] & 3
    p.dlid, p.slid = be16(raw, 2), be16(raw, 6)
    words = be16(raw, 4) & 0x7FF
    off = 8
    p.sgid = p.dgid = None
    if lnh == 3:
        if len(raw) < off + 40:
            return None
        p.sgid, p.dgid = raw[off + 8:off + 24], raw[off + 24:off + 40]
        off += 40
    elif lnh != 2:
        return None
    if len(raw) < off + 20 or raw[off] != UD_SEND:
        return None
    pad = (raw[off + 1] >> 4) & 3
    p.pkey = be16(raw, off + 2)
    p.dqp = be24(raw, off + 5)
    p.qkey = be32(raw, off + 12)
    p.sqp = be24(raw, off + 17)
    start = off + 20
    end = words * 4 - 4 - pad
    if end < start or end > len(raw):
        return None
    p.payload = raw[start:end]
    return p


def build(slid, dlid, dqp, sqp, qkey, payload, sgid=None, dgid=None, vl15=False, psn=[0]):
    pad = -len(payload) % 4
    transport = 12 + 8 + len(payload) + pad + 4
    grh = b""
    if dgid is not None:
        grh = struct.pack(">IHBB", 0x60000000, transport, 0x1B, 1) + sgid + dgid
    length = (8 + len(grh) + transport) // 4
    lrh = struct.pack(">BBHHH", 0xF0 if vl15 else 0x00, (3 if grh else 2), dlid, length, slid)
    psn[0] = (psn[0] + 1) & 0xFFFFFF
    bth = struct.pack(">BBHI I", UD_SEND, pad << 4, 0xFFFF, dqp & 0xFFFFFF, psn[0])
    deth = struct.pack(">II", qkey, sqp & 0xFFFFFF)
    return lrh + grh + bth + deth + payload + b"\0" * pad + b"\0" * 6


def parse_rc(raw):
    """The fields of a reliable-connection SEND Only, or None."""
    if len(raw) < 8 or raw[1] & 3 not in (2, 3):
        return None
    off = 8 + (40 if raw[1] & 3 == 3 else 0)
    if len(raw) < off + 12 or raw[off] != RC_SEND_ONLY:
        return None
    p = Packet()
    p.dlid, p.slid = be16(raw, 2), be16(raw, 6)
    p.dqp = be24(raw, off + 5)
    p.psn = be24(raw, off + 9)
    pad = (raw[off + 1] >> 4) & 3
    end = (be16(raw, 4) & 0x7FF) * 4 - 4 - pad
    if end < off + 12 or end > len(raw):
        return None
    p.payload = raw[off + 12:end]
    return p


def build_rc(slid, dlid, dqp, psn, opcode, payload, reth=b""):
    pad = -len(payload) % 4
    transport = 12 + len(reth) + len(payload) + pad + 4
    lrh = struct.pack(">BBHHH", 0, 2, dlid, (8 + transport) // 4, slid)
    bth = struct.pack(">BBHII", opcode, pad << 4, 0xFFFF, dqp & 0xFFFFFF, psn & 0xFFFFFF)
    return lrh + bth + reth + payload + b"\0" * pad + b"\0" * 6


class SrpTarget:
    """An SRP target over a disk image of 512-byte blocks, its RDMA sent
    through `send`."""

    def __init__(self, path, send, note):
        self.disk = open(path, "rb")
        self.blocks = os.fstat(self.disk.fileno()).st_size // 512
        self.send, self.note = send, note
        self.host_qpn = None
        self.host_cm_id = None
        self.send_psn = self.recv_psn = 0
        self.ready = False

    def login(self, req):
        """The login response for a login request, or (None, reject)."""
        tag = req[8:16]
        if req[0] != 0x00 or req[48:64] != SRP_PORT_ID:
            self.note("srp: login for another target port")
            return None, struct.pack(">B3xI", 0xC2, 0x00010002) + tag + bytes(16)
        self.note("srp: login from %s" % req[32:48].hex())
        return struct.pack(">B3xI", 0xC0, 16) + tag + struct.pack(">IIHBB", 80, 80, 0x0606, 0, 0) + bytes(24), None

    def on_cm_req(self, msg):
        self.host_cm_id = be32(msg, 0)
        self.host_qpn = be32(msg, 32) >> 8
        self.send_psn = be32(msg, 44) >> 8
        self.recv_psn = 0x123456
        self.ready = False
        return self.login(bytes(msg[140:232]))

    def rsp(self, tag, status, sense=b"", residual=0):
        flags = (0x02 if sense else 0) | (0x20 if residual > 0 else 0)
        iu = struct.pack(">B3xI", 0xC1, 1) + tag + struct.pack(">2xBBIIII", flags, status, 0, max(residual, 0),
                                                               len(sense), 0) + sense
        self.rc_send(RC_SEND_ONLY, iu)

    def rc_send(self, opcode, payload, reth=b""):
        self.send(build_rc(SRP_LID, HCA_LID, self.host_qpn, self.send_psn, opcode, payload, reth))
        self.send_psn = (self.send_psn + 1) & 0xFFFFFF

    def data_in(self, cmd, data):
        """Writes data to the command's data-in buffer; the residual."""
        if not cmd[5] & 0x01:
            return len(data)
        at = 48 + (16 if cmd[5] & 0xF0 else 0)
        va, key, length = struct.unpack_from(">QII", cmd, at)
        data = data[:length]
        for off in range(0, len(data), RC_MTU):
            piece = data[off:off + RC_MTU]
            self.rc_send(RC_WRITE_ONLY, piece, struct.pack(">QII", va + off, key, len(piece)))
        return length - len(data)

    def on_send(self, p):
        if p.psn != self.recv_psn or not self.ready:
            self.note("srp: a SEND out of order")
            return
        self.recv_psn = (self.recv_psn + 1) & 0xFFFFFF
        cmd = p.payload
        if len(cmd) < 48 or cmd[0] != 0x02:
            self.note("srp: not a command")
            return
        tag, cdb = cmd[8:16], cmd[32:48]
        op = cdb[0]
        self.note("srp: command %02x" % op)
        if op == 0x00:
            self.rsp(tag, 0)
        elif op == 0x12:
            data = bytes([0, 0, 5, 2, 31, 0, 0, 0]) + b"Nimb    " + b"fabric disk     " + b"1   "
            self.rsp(tag, 0, residual=self.data_in(cmd, data[:be16(cdb, 3)]))
        elif op == 0x25:
            self.rsp(tag, 0, residual=self.data_in(cmd, struct.pack(">II", min(self.blocks - 1, 0xFFFFFFFF), 512)))
        elif op == 0x9E and cdb[1] & 0x1F == 0x10:
            data = struct.pack(">QI", self.blocks - 1, 512) + bytes(20)
            self.rsp(tag, 0, residual=self.data_in(cmd, data[:be32(cdb, 10)]))
        elif op in (0x28, 0x88):
            lba, count = (be32(cdb, 2), be16(cdb, 7)) if op == 0x28 else (struct.unpack_from(">Q", cdb, 2)[0],
                                                                         be32(cdb, 10))
            if lba + count > self.blocks:
                self.rsp(tag, 2, sense=bytes([0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x21, 0, 0, 0, 0, 0]))
                return
            self.disk.seek(lba * 512)
            self.rsp(tag, 0, residual=self.data_in(cmd, self.disk.read(count * 512)))
        else:
            # Illegal request, invalid command operation code.
            self.rsp(tag, 2, sense=bytes([0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0]))


class Pcap:
    def __init__(self, path):
        self.f = open(path, "wb") if path else None
        if self.f:
            self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 247))
            self.f.flush()

    def write(self, raw):
        if not self.f:
            return
        t = time.time()
        self.f.write(struct.pack("<IIII", int(t), int((t % 1) * 1e6), len(raw), len(raw)) + raw)
        self.f.flush()


def tap_open(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    ifr = struct.pack("16sH", name.encode(), 0x0002 | 0x1000)  # IFF_TAP | IFF_NO_PI
    fcntl.ioctl(fd, 0x400454CA, ifr)  # TUNSETIFF
    return fd


class Fabric:
    def __init__(self, args):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if os.path.exists(args.socket):
            os.unlink(args.socket)
        self.sock.bind(args.socket)
        self.peer = args.socket + ".hca"
        self.tap = tap_open(args.tap)
        self.pcap = Pcap(args.pcap)
        self.log = open(args.log, "a") if args.log else sys.stderr
        self.sm_step = 0          # 0: arm, 1: activate, 2: done
        self.sm_sent = 0.0
        self.tid = 0
        self.mgid = None
        self.host_qpn = None
        self.host_gid = None
        self.tap_mac = None
        self.srp = SrpTarget(args.srp_disk, self.send, self.note) if args.srp_disk else None

    def note(self, text):
        print(text, file=self.log, flush=True)

    def send(self, raw):
        self.pcap.write(raw)
        try:
            self.sock.sendto(raw, self.peer)
        except OSError:
            pass

    # ---- subnet manager

    def port_info_set(self, method=0x02):
        self.tid += 1
        mad = bytearray(256)
        mad[0:4] = bytes([1, 0x01, 1, method])
        struct.pack_into(">Q", mad, 8, 0x534D000000000000 | self.tid)
        struct.pack_into(">HHI", mad, 16, 0x0015, 0, 1)
        data = 64
        mad[data + 8:data + 16] = PREFIX
        struct.pack_into(">HH", mad, data + 16, HCA_LID, SM_LID)
        mad[data + 32] = 3 if self.sm_step == 0 else 4
        self.send(build(SM_LID, 0xFFFF, 0, 0, 0, bytes(mad), vl15=True))
        self.sm_sent = time.monotonic()

    def on_smp(self, p):
        mad = p.payload
        if len(mad) != 256 or mad[1] != 0x01 or mad[3] != 0x81 or be16(mad, 16) != 0x0015:
            return
        state = mad[64 + 32] & 0x0F
        if self.sm_step == 0 and state == 3:
            self.note("sm: port armed")
            self.sm_step = 1
            self.port_info_set()
        elif self.sm_step == 1 and state == 4:
            self.note("sm: port active")
            self.sm_step = 2
        elif self.sm_step == 2 and state != 4:
            # The sweep found the port down again: bring it up anew.
            self.note("sm: port state %d" % state)
            self.sm_step = 0
            self.port_info_set()

    # ---- subnet administration

    def sa_reply(self, p, mad, status=0):
        mad[3] = 0x81 if mad[3] in (0x01, 0x02) else mad[3] | 0x80
        struct.pack_into(">H", mad, 4, status)
        self.send(build(SM_LID, p.slid, p.sqp, 1, GSI_QKEY, bytes(mad)))

    def on_sa(self, p):
        mad = bytearray(p.payload)
        if len(mad) != 256 or mad[1] != 0x03 or mad[3] & 0x80:
            return
        attr, data = be16(mad, 16), 56
        if attr == 0x0038 and mad[3] == 0x02:
            self.mgid = bytes(mad[data:data + 16])
            self.host_gid = bytes(mad[data + 16:data + 32])
            struct.pack_into(">IH", mad, data + 32, GROUP_QKEY, GROUP_MLID)
            mad[data + 38] = 0x84
            mad[data + 42] = 3
            struct.pack_into(">I", mad, data + 44, 0)
            self.note("sa: join %s" % self.mgid.hex())
            self.sa_reply(p, mad)
        elif attr == 0x0038 and mad[3] == 0x15:
            self.note("sa: leave")
            self.sa_reply(p, mad)
        elif attr == 0x0035 and mad[3] == 0x01:
            dgid = bytes(mad[data + 8:data + 24])
            lid = GW_LID if dgid == GW_GID else HCA_LID if dgid == self.host_gid else None
            if self.srp and dgid == SRP_GID:
                lid = SRP_LID
            self.note("sa: path to %s" % dgid.hex())
            if lid is None:
                self.sa_reply(p, mad, 0x0400)
                return
            struct.pack_into(">HH", mad, data + 40, lid, HCA_LID)
            mad[data + 53] = 0
            mad[data + 54] = 0x84
            mad[data + 55] = 3
            self.sa_reply(p, mad)

    # ---- the SRP target's communication manager

    def on_cm(self, p):
        mad = p.payload
        if len(mad) != 256 or mad[1] != 0x07 or mad[2] != 2 or mad[3] != 0x03:
            return
        attr, msg = be16(mad, 16), mad[24:]
        if attr == 0x0010:
            if msg[8:16] != SRP_SERVICE:
                self.note("cm: request for service %s" % msg[8:16].hex())
                return
            private, reject = self.srp.on_cm_req(msg)
            self.note("cm: request from qp %x" % self.srp.host_qpn)
            rep = bytearray(256)
            rep[0:4] = bytes([1, 0x07, 2, 0x03])
            rep[8:16] = mad[8:16]
            m = 24
            struct.pack_into(">II", rep, m, CM_ID, self.srp.host_cm_id)
            if reject:
                # Rejected by the consumer (28), for the request (0).
                struct.pack_into(">H", rep, 16, 0x0012)
                struct.pack_into(">H", rep, m + 10, 28)
                rep[m + 84:m + 84 + len(reject)] = reject
                self.send(build(SRP_LID, p.slid, 1, 1, GSI_QKEY, bytes(rep)))
                return
            struct.pack_into(">H", rep, 16, 0x0013)
            struct.pack_into(">I", rep, m + 12, SRP_QPN << 8)
            struct.pack_into(">I", rep, m + 20, self.srp.recv_psn << 8)
            # Responder resources, initiator depth, target ACK delay 15,
            # failover not supported, end-to-end flow control, RNR retry 7.
            rep[m + 24], rep[m + 25], rep[m + 26], rep[m + 27] = 1, 1, 15 << 3 | 3 << 1 | 1, 7 << 5
            rep[m + 28:m + 36] = SRP_GUID
            rep[m + 36:m + 36 + len(private)] = private
            self.send(build(SRP_LID, p.slid, 1, 1, GSI_QKEY, bytes(rep)))
        elif attr == 0x0014:
            if be32(msg, 0) == self.srp.host_cm_id and be32(msg, 4) == CM_ID:
                self.note("cm: ready to use")
                self.srp.ready = True

    # ---- the gateway

    def host_mac(self):
        return b"\x02" + self.host_qpn.to_bytes(3, "big") + HCA_LID.to_bytes(2, "big")

    def on_ipoib(self, p, multicast):
        if p.qkey != GROUP_QKEY or len(p.payload) < 4:
            return
        self.host_qpn = p.sqp
        etype, body = be16(p.payload, 0), p.payload[4:]
        dest = ETH_BROADCAST if multicast or not self.tap_mac else self.tap_mac
        if etype == 0x0806:
            if len(body) < 56 or body[4] != 20 or body[5] != 4:
                return
            op = be16(body, 6)
            self.host_gid = bytes(body[12:28])
            spa, tpa = body[28:32], body[52:56]
            tha = self.tap_mac if op == 2 and self.tap_mac else b"\0" * 6
            body = struct.pack(">HHBBH", 1, 0x0800, 6, 4, op) + self.host_mac() + spa + tha + tpa
        elif etype != 0x0800:
            return
        os.write(self.tap, dest + self.host_mac() + struct.pack(">H", etype) + body)

    def to_host(self, etype, body, broadcast):
        payload = struct.pack(">HH", etype, 0) + body
        if broadcast:
            if self.mgid is None:
                return
            self.send(build(GW_LID, GROUP_MLID, BROADCAST_QPN, GW_QPN, GROUP_QKEY, payload, GW_GID, self.mgid))
        elif self.host_qpn is not None:
            self.send(build(GW_LID, HCA_LID, self.host_qpn, GW_QPN, GROUP_QKEY, payload))

    def on_tap(self, frame):
        if len(frame) < 14:
            return
        dst, src, etype = frame[0:6], frame[6:12], be16(frame, 12)
        self.tap_mac = src
        body = frame[14:]
        broadcast = bool(dst[0] & 1)
        if not broadcast and (self.host_qpn is None or dst != self.host_mac()):
            return
        if etype == 0x0806:
            if len(body) < 28 or body[4] != 6 or body[5] != 4:
                return
            op = be16(body, 6)
            spa, tpa = body[14:18], body[24:28]
            own = GW_QPN.to_bytes(4, "big") + GW_GID
            if op == 2 and self.host_gid is not None:
                tha = self.host_qpn.to_bytes(4, "big") + self.host_gid
            else:
                tha = b"\0" * 20
            body = struct.pack(">HHBBH", 32, 0x0800, 20, 4, op) + own + spa + tha + tpa
        elif etype != 0x0800:
            return
        self.to_host(etype, body, broadcast)

    # ---- the switch

    def on_packet(self, raw):
        self.pcap.write(raw)
        if self.srp:
            rc = parse_rc(raw)
            if rc is not None:
                if rc.dlid == SRP_LID and rc.dqp == SRP_QPN:
                    self.srp.on_send(rc)
                return
        p = parse(raw)
        if p is None:
            self.note("fabric: a packet that does not parse")
            return
        if p.dqp == 0:
            self.on_smp(p)
        elif p.dqp == 1 and p.dlid == SM_LID:
            self.on_sa(p)
        elif p.dqp == 1 and p.dlid == SRP_LID and self.srp:
            self.on_cm(p)
        elif p.dlid == GROUP_MLID and p.dgid == self.mgid and p.dqp == BROADCAST_QPN:
            self.on_ipoib(p, True)
        elif p.dlid == GW_LID and p.dqp == GW_QPN:
            self.on_ipoib(p, False)

    def run(self):
        stop = []
        signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
        self.note("fabric: ready")
        while not stop:
            if self.sm_step < 2 and time.monotonic() - self.sm_sent > 0.2:
                self.port_info_set()
            elif self.sm_step == 2 and time.monotonic() - self.sm_sent > 1.0:
                self.port_info_set(0x01)
            try:
                ready, _, _ = select.select([self.sock, self.tap], [], [], 0.05)
            except InterruptedError:
                continue
            if self.sock in ready:
                self.on_packet(self.sock.recv(4096))
            if self.tap in ready:
                try:
                    self.on_tap(os.read(self.tap, 4096))
                except BlockingIOError:
                    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True)
    ap.add_argument("--tap", required=True)
    ap.add_argument("--pcap")
    ap.add_argument("--log")
    ap.add_argument("--srp-disk")
    Fabric(ap.parse_args()).run()


if __name__ == "__main__":
    main()
