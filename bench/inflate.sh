#!/bin/bash
# Builds the decoder benchmark, makes a 32 MiB corpus (text, machine code,
# already-compressed data), compresses it with gzip -6 and decodes it with the
# system's decoder and the machine's zlib.
#   bench/inflate.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/bench

tools/install-deps.sh
cmake -S "$root" -B "$build" -DNIMB_BUILD=host -DNIMB_BENCH=ON -DBUILD_TESTING=OFF \
	-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --target inflate_bench -j8 >/dev/null

corpus=$build/inflate-corpus
if [ ! -f "$corpus.gz" ]; then
	python3 - "$corpus" <<'PY'
import os, random, sys, zlib

MIB = 1024 * 1024
rng = random.Random(20261221)

# Text: words of a made-up language, Zipf-like frequencies, ragged lines.
syllables = [a + b for a in "bcdfghklmnprstvwz" for b in ("a", "e", "i", "o", "u", "ai", "ou")]
words = ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))) for _ in range(6000)]
weights = [1.0 / (i + 1) for i in range(len(words))]
text = bytearray()
while len(text) < 14 * MIB:
	line = " ".join(rng.choices(words, weights, k=rng.randint(4, 14)))
	text += line.capitalize().encode() + (b".\n" if rng.random() < 0.3 else b",\n")
text = bytes(text[:14 * MIB])

# Machine code and data: the machine's own executables and libraries.
binary = bytearray()
for d in ("/usr/bin", "/usr/lib/x86_64-linux-gnu"):
	for name in sorted(os.listdir(d)):
		p = os.path.join(d, name)
		if len(binary) >= 12 * MIB:
			break
		if os.path.isfile(p) and not os.path.islink(p):
			with open(p, "rb") as f:
				head = f.read(4)
				if head == b"\x7fELF":
					binary += head + f.read(2 * MIB)
binary = bytes(binary[:12 * MIB])

# Already-compressed data: zlib streams of the pieces above.
packed = bytearray()
i = 0
while len(packed) < 6 * MIB:
	piece = (text if i % 2 else binary)[(i * 977 * 1024) % (10 * MIB):][:512 * 1024]
	packed += zlib.compress(piece + bytes(rng.getrandbits(8) for _ in range(4096)), 9)
	i += 1
packed = bytes(packed[:6 * MIB])

with open(sys.argv[1], "wb") as f:
	f.write(text + binary + packed)
PY
	gzip -6 -n -c "$corpus" > "$corpus.gz"
	rm -f "$corpus"
fi
"$build/bench/inflate/inflate_bench" "$corpus.gz" "${1:-10}"
