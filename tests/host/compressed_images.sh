#!/bin/sh
# nimb-host runs a gzip-compressed script, which unpacks images made by
# gzip and Python's zlib with imgextract, and refuses a damaged one.
# Usage: compressed_images.sh NIMB_HOST
set -eu
host=$(realpath "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

printf '#!nimb\necho outer script ran\nimgextract -k data.txt.gz\nimgextract -n zdata data.z\nimgextract broken.gz || echo refused\necho done\n' > boot.nimb
gzip -n boot.nimb
head -c 65536 /dev/urandom > data.txt
gzip --name data.txt
python3 -c 'import zlib; open("data.z", "wb").write(zlib.compress(b"zlib contents" * 1000, 9))'
python3 -c '
import gzip
d = bytearray(gzip.compress(b"some contents\n" * 100))
d[-8] ^= 0xff
open("broken.gz", "wb").write(d)'

"$host" boot.nimb.gz data.txt.gz data.z broken.gz </dev/null
