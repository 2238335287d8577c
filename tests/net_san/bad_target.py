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


def serve(conn):
    with conn:
        request, text = recv_pdu(conn)
        if request is None:
            return
        name = ""
        for item in text.split(b"\0"):
            if item.startswith(b"TargetName="):
                name = item.decode().rsplit(":", 1)[-1]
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
