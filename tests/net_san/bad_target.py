#!/usr/bin/env python3
"""A scripted iSCSI target sending broken login responses.  The scenario is
the last part of the TargetName the initiator asks for (iqn.bad:NAME):

  oversize   a data segment length of 16 MiB
  truncated  half a header, then the connection closes
  endless    a text of 8 KiB without a terminator
  nokey      a string without "="
  longkey    a key of 4 KiB
  stray      a response to another task tag (class 2 detail 3), then the
             real one (class 2 detail 1): only the real one counts
  manylogin  answers every request without letting it move on

The scenarios below log in and serve a disk of 1 MiB (byte i is
(7i + 3) mod 251) correctly, except a READ of block 100:

  half       half the data and a good status without residual
  overlay    two Data-In PDUs both at offset 0
  bare       a good SCSI Response without any data
  early      the good status first, then the data
  ping       first a NOP-In with a target transfer tag; only a correct
             NOP-Out (RFC 7143) lets the read go on, else the connection
             is dropped
"""
import socket
import struct
import sys
import threading


def recv_pdu(conn):
    header = b""
    while len(header) < 48:
        chunk = conn.recv(48 - len(header))
        if not chunk:
            return None, None
        header += chunk
    length = int.from_bytes(header[5:8], "big")
    padded = (length + 3) & ~3
    data = b""
    while len(data) < padded:
        chunk = conn.recv(padded - len(data))
        if not chunk:
            return None, None
        data += chunk
    return header, data[:length]


def response(request, data, itt=None, status=(0, 0), flags=0x00, length=None):
    h = bytearray(48)
    h[0] = 0x23
    h[1] = flags | (request[1] & 0x0c)
    n = len(data) if length is None else length
    h[5:8] = n.to_bytes(3, "big")
    h[8:14] = request[8:14]
    h[16:20] = request[16:20] if itt is None else struct.pack(">I", itt)
    h[36], h[37] = status
    return bytes(h) + data + bytes((4 - len(data) % 4) % 4)


DISK = bytes((i * 7 + 3) % 251 for i in range(1048576))
SCSI_SCENARIOS = ("half", "overlay", "bare", "early", "ping")


def pdu(opcode, flags, itt, data=b"", lun=bytes(8), words=()):
    """A target PDU; words are (byte offset, 32-bit value) pairs."""
    h = bytearray(48)
    h[0], h[1] = opcode, flags
    h[5:8] = len(data).to_bytes(3, "big")
    h[8:16] = lun
    h[16:20] = struct.pack(">I", itt)
    for at, value in words:
        h[at:at + 4] = struct.pack(">I", value & 0xffffffff)
    return bytes(h) + data + bytes((4 - len(data) % 4) % 4)


class Session:
    def __init__(self, conn, name):
        self.conn, self.name = conn, name
        self.statsn, self.expcmdsn = 0x100, 0

    def numbers(self, status=True):
        """StatSN (used up when status is sent), ExpCmdSN, MaxCmdSN."""
        words = [(24, self.statsn), (28, self.expcmdsn), (32, self.expcmdsn + 8)]
        if status:
            self.statsn += 1
        return words

    def send_response(self, itt, status=0, flags=0x80, residual=0):
        h = bytearray(pdu(0x21, flags, itt, words=self.numbers() + [(44, residual)]))
        h[3] = status
        self.conn.sendall(bytes(h))

    def data_in(self, itt, lun, data, offset, datasn, final=True, status=True):
        flags = (0x80 if final else 0) | (0x01 if final and status else 0)
        words = self.numbers(status=final and status) + [(20, 0xffffffff), (36, datasn), (40, offset)]
        self.conn.sendall(pdu(0x25, flags, itt, data, lun, words))

    def data(self, itt, lun, data, status=True):
        """The data in PDUs of at most 8192 bytes, the last with status."""
        pieces = [data[at:at + 8192] for at in range(0, len(data), 8192)] or [b""]
        for n, piece in enumerate(pieces):
            self.data_in(itt, lun, piece, n * 8192, n, final=n == len(pieces) - 1, status=status)

    def ping(self, lun, cmdsn):
        """A NOP-In asking for a NOP-Out; whether the answer was right."""
        ttt = 0x5eed0001
        statsn = self.statsn
        self.conn.sendall(pdu(0x20, 0x80, 0xffffffff, lun=lun, words=self.numbers(status=False) + [(20, ttt)]))
        self.conn.settimeout(5)
        try:
            request, _ = recv_pdu(self.conn)
        except OSError:
            request = None
        self.conn.settimeout(None)
        if request is None:
            print("ping: no NOP-Out", flush=True)
            return False
        itt, got_ttt, got_cmdsn, expstatsn = struct.unpack(">IIII", request[16:32])
        wrong = [what for what, ok in (
            ("opcode", request[0] == 0x40), ("final", request[1] == 0x80), ("LUN", request[8:16] == lun),
            ("task tag", itt == 0xffffffff), ("transfer tag", got_ttt == ttt), ("CmdSN", got_cmdsn == cmdsn),
            ("ExpStatSN", expstatsn == statsn), ("data", request[5:8] == bytes(3))) if not ok]
        if wrong:
            print("ping: wrong NOP-Out " + " ".join(wrong), flush=True)
            return False
        print("ping answered", flush=True)
        return True

    def command(self, request):
        itt, length, cmdsn = struct.unpack(">III", request[16:28])
        lun, cdb = request[8:16], request[32:48]
        if cmdsn == self.expcmdsn and not request[0] & 0x40:
            self.expcmdsn += 1
        if cdb[0] == 0x00:
            self.send_response(itt)
        elif cdb[0] == 0x25:
            self.data(itt, lun, struct.pack(">II", len(DISK) // 512 - 1, 512))
        elif cdb[0] == 0x28:
            lba, count = struct.unpack(">I", cdb[2:6])[0], struct.unpack(">H", cdb[7:9])[0]
            data = DISK[lba * 512:(lba + count) * 512]
            if lba != 100:
                self.data(itt, lun, data)
            elif self.name == "half":
                self.data(itt, lun, data[:len(data) // 2])
            elif self.name == "overlay":
                self.data_in(itt, lun, data[:512], 0, 0, final=False)
                self.data_in(itt, lun, data[:512], 0, 1)
            elif self.name == "bare":
                self.send_response(itt)
            elif self.name == "early":
                self.send_response(itt)
                self.data(itt, lun, data, status=False)
            elif self.name == "ping":
                if not self.ping(lun, self.expcmdsn):
                    return False
                self.data(itt, lun, data)
        else:
            self.send_response(itt, status=2)
        return True

    def run(self, request):
        # Security, then operational negotiation, then full feature.
        self.expcmdsn = struct.unpack(">I", request[24:28])[0]
        while request is not None and request[0] & 0x3f == 0x03:
            nsg = request[1] & 0x03
            words = self.numbers()
            h = bytearray(response(request, b"", flags=0x80 | nsg))
            for at, value in words:
                h[at:at + 4] = struct.pack(">I", value)
            h[14:16] = b"\x00\x01" if nsg == 3 else b"\x00\x00"
            self.conn.sendall(bytes(h))
            request, _ = recv_pdu(self.conn)
        while request is not None:
            if request[0] & 0x3f == 0x01 and not self.command(request):
                return
            request, _ = recv_pdu(self.conn)


def serve(conn):
    with conn:
        request, text = recv_pdu(conn)
        if request is None:
            return
        name = ""
        for item in text.split(b"\0"):
            if item.startswith(b"TargetName="):
                name = item.decode().rsplit(":", 1)[-1]
        if name in SCSI_SCENARIOS:
            Session(conn, name).run(request)
            return
        if name == "oversize":
            conn.sendall(response(request, b"", length=0xffffff))
        elif name == "truncated":
            conn.sendall(response(request, b"")[:20])
            return
        elif name == "endless":
            conn.sendall(response(request, b"A" * 8192))
        elif name == "nokey":
            conn.sendall(response(request, b"TargetAlias\0"))
        elif name == "longkey":
            conn.sendall(response(request, b"K" * 4096 + b"=1\0"))
        elif name == "stray":
            itt = struct.unpack(">I", request[16:20])[0]
            conn.sendall(response(request, b"", itt=itt ^ 0x5555, status=(2, 3)))
            conn.sendall(response(request, b"", status=(2, 1)))
        elif name == "manylogin":
            while request is not None:
                conn.sendall(response(request, b""))
                request, text = recv_pdu(conn)
        # Wait for the initiator to close.
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[1], int(sys.argv[2])))
    s.listen(8)
    print("listening", flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
