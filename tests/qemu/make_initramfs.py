#!/usr/bin/env python3
"""Writes a busybox initramfs as a "newc" archive directly (no root tools,
and /dev/console as a device node, which the kernel opens for /init).

  make_initramfs.py OUT BUSYBOX INIT [FILE | SRC:DEST]...

Each further FILE goes into the archive's root under its own name; each
SRC:DEST puts the file SRC at DEST (a path under the root, its folders
made as needed).
"""
import os
import sys

out, busybox, init, *extra = sys.argv[1:]
entries = [("dev", 0o40755, b"", 0), ("dev/console", 0o20600, b"", (5 << 8) | 1), ("proc", 0o40755, b"", 0),
           ("sys", 0o40755, b"", 0), ("bin", 0o40755, b"", 0),
           ("bin/busybox", 0o100755, open(busybox, "rb").read(), 0), ("init", 0o100755, open(init, "rb").read(), 0)]
folders = {e[0] for e in entries}
for arg in extra:
    src, _, dest = arg.partition(":")
    parts = (dest or os.path.basename(src)).strip("/").split("/")
    for i in range(1, len(parts)):
        folder = "/".join(parts[:i])
        if folder not in folders:
            folders.add(folder)
            entries.append((folder, 0o40755, b"", 0))
    entries.append(("/".join(parts), 0o100644, open(src, "rb").read(), 0))


def pad(b):
    return b + b"\0" * (-len(b) % 4)


data = b""
for ino, (name, mode, body, rdev) in enumerate(entries + [("TRAILER!!!", 0, b"", 0)], 1):
    fields = (ino, mode, 0, 0, 1, 0, len(body), 0, 0, rdev >> 8, rdev & 0xff, len(name) + 1, 0)
    data += pad(b"070701" + b"".join(b"%08x" % f for f in fields) + name.encode() + b"\0") + pad(body)
open(out, "wb").write(data)
