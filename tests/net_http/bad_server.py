#!/usr/bin/python3
"""A web server that answers each path with a broken response (or, for
/good, a correct one), sent in small pieces, then closes the connection;
/wrongrange and /norangeheader are disks answering one range wrongly.
Usage: bad_server.py ADDRESS PORT"""
import socket
import sys
import threading

CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
RESPONSES = {
    "/good": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
    "/longline": b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 40000 + b"\r\n\r\n",
    "/manylines": b"HTTP/1.1 200 OK\r\n" + b"X-A: b\r\n" * 5000 + b"\r\n",
    "/nocolon": b"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",
    "/nul": b"HTTP/1.1 200 OK\r\nContent-Length: 3\x00X: y\r\n\r\nabc",
    "/status": b"HTTP/1.1 99999999999 OK\r\nContent-Length: 0\r\n\r\n",
    "/negative": b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc",
    "/huge": b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc",
    "/max": b"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nabc",
    "/short": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
    "/cut": b"HTTP/1.1 200 OK\r\nContent-Le",
    "/badchunk": CHUNKED + b"zz\r\nhello\r\n0\r\n\r\n",
    "/chunkext": CHUNKED + b"5;x=y\r\nhello\r\n0\r\n\r\n",
    "/chunkneg": CHUNKED + b"-5\r\nhello\r\n0\r\n\r\n",
    "/chunkhuge": CHUNKED + b"ffffffffffffffff\r\nhello",
    "/chunkwrap": CHUNKED + b"5\r\nhello\r\nfffffffffffffffe\r\nabc",
    "/chunklong": CHUNKED + b"0" * 5000 + b"5\r\nhello\r\n0\r\n\r\n",
    "/chunkcut": CHUNKED + b"a\r\nhello",
    "/garbage": bytes((i * 131 + 7) % 256 for i in range(3000)),
    "/twolengths": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello\r\n",
    "/chunknoend": CHUNKED + b"5\r\nhello5\r\nworld\r\n0\r\n\r\n",
    "/notfoundmoved": b"HTTP/1.1 404 Not Found\r\nLocation: /good\r\nContent-Length: 0\r\n\r\n",
    # No body follows a 204: what comes after its headers is not one.
    "/nocontent": b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\nnot a body",
}


# Disks of 1 MiB that answer each range correctly but blocks 100-101
# (bytes 51200-52223): /wrongrange sends bytes 0-1023 and says so in its
# Content-Range, /norangeheader sends the right bytes without one.
DISK = bytes((i * 7 + 3) % 251 for i in range(1048576))


def disk_response(path, request):
    if request.startswith(b"HEAD "):
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(DISK)
    first = last = None
    for line in request.split(b"\r\n"):
        if line.lower().startswith(b"range: bytes="):
            first, last = (int(n) for n in line[13:].split(b"-"))
    if first is None:
        return b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n"
    header = b"Content-Range: bytes %d-%d/%d\r\n" % (first, last, len(DISK))
    if first == 51200 and path == "/wrongrange":
        first, last = 0, 1023
        header = b"Content-Range: bytes 0-1023/%d\r\n" % len(DISK)
    elif first == 51200:
        header = b""
    body = DISK[first:last + 1]
    return b"HTTP/1.1 206 Partial Content\r\n" + header + b"Content-Length: %d\r\n\r\n" % len(body) + body


def serve(conn):
    request = b""
    while b"\r\n\r\n" not in request and len(request) < 65536:
        data = conn.recv(4096)
        if not data:
            return
        request += data
    path = request.split(b" ")[1].decode("latin-1") if request.count(b" ") >= 2 else ""
    if path in ("/wrongrange", "/norangeheader"):
        response = disk_response(path, request)
    else:
        response = RESPONSES.get(path, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    # Uneven pieces, so every parser meets its input split.
    at, n = 0, 1
    while at < len(response):
        conn.sendall(response[at:at + n])
        at += n
        n = n * 3 % 1499 + 1


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((sys.argv[1], int(sys.argv[2])))
    listener.listen(8)
    print("listening", flush=True)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # A SAN disk holds a connection open without a request on it.
        threading.Thread(target=serve_and_close, args=(conn,), daemon=True).start()


def serve_and_close(conn):
    try:
        serve(conn)
    except OSError:
        pass
    finally:
        conn.close()


main()
