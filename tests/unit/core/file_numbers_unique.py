#!/usr/bin/env python3
"""Every source file's number is unique within its class: two files sharing
one would make their error numbers, and the error texts keyed by them,
ambiguous."""
import re
import sys

seen = {}
bad = []
for line in open(sys.argv[1]):
    m = re.search(r'(FILENO_\w+)\s*=\s*file_number\((ERRCLASS_\w+),\s*(0x[0-9a-fA-F]+|\d+)\)', line)
    if not m:
        continue
    name, cls, number = m.group(1), m.group(2), int(m.group(3), 0)
    if (cls, number) in seen:
        bad.append(f"{name} and {seen[(cls, number)]} are both {cls} {number:#04x}")
    seen[(cls, number)] = name
for b in bad:
    print(b)
print(f"{len(seen)} file numbers, {len(bad)} shared")
sys.exit(1 if bad or not seen else 0)
