#!/usr/bin/env python3
"""qmp_events.py SOCKET OUTFILE [WAIT_SECS]

Connects to the emulator's QMP socket (a listening unix socket that holds
the machine until a client comes), enters command mode and writes every
event the emulator sends to OUTFILE as one line: "EVENT key=value ...",
with the event's data flattened (SHUTDOWN guest=True reason=guest-reset).
Ends when the emulator closes the socket. Exit status 1 when the socket
never appeared within WAIT_SECS (default 30)."""
import json
import os
import socket
import sys
import time


def main():
    path, out = sys.argv[1], sys.argv[2]
    wait = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
    end = time.monotonic() + wait
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    while True:
        try:
            sock.connect(path)
            break
        except (FileNotFoundError, ConnectionRefusedError):
            if time.monotonic() > end:
                print(f"qmp_events: no QMP socket at {path}", file=sys.stderr)
                return 1
            time.sleep(0.05)
    stream = sock.makefile("rwb", buffering=0)
    with open(out, "w", buffering=1) as log:
        greeted = False
        for raw in stream:
            try:
                msg = json.loads(raw)
            except ValueError:
                log.write(f"UNPARSED {raw.decode(errors='replace').strip()}\n")
                continue
            if "QMP" in msg and not greeted:
                greeted = True
                stream.write(b'{"execute": "qmp_capabilities"}\n')
            elif "event" in msg:
                data = msg.get("data", {})
                fields = " ".join(f"{k}={v}" for k, v in sorted(data.items()))
                log.write(f"{msg['event']} {fields}".rstrip() + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
