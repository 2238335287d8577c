#!/usr/bin/env python3
"""Writes the decoder's test corpus: deterministic inputs and their streams.

    make_corpus.py OUTDIR             inputs, gzip -1..-9 and Python zlib
                                      streams into OUTDIR, plus a manifest
    make_corpus.py --fixtures         rebuilds the committed pigz -11 and
                                      zopfli streams in fixtures/ (needs the
                                      Debian packages pigz and zopfli)

Manifest lines: STREAM FORMAT INPUT, FORMAT being raw or zlib; paths are
relative to OUTDIR, fixtures are given as absolute paths.
"""
import os
import random
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")


def make_inputs():
    rng = random.Random(1951)
    syllables = [a + b for a in "bdfgklmnprstvz" for b in ("a", "e", "i", "o", "u", "ei")]
    words = ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))) for _ in range(3000)]
    weights = [1.0 / (i + 1) for i in range(len(words))]
    text = bytearray()
    while len(text) < 160 * 1024:
        line = " ".join(rng.choices(words, weights, k=rng.randint(3, 12)))
        text += line.capitalize().encode() + b".\n"
    text = bytes(text[:160 * 1024])
    noise = bytes(rng.getrandbits(8) for _ in range(64 * 1024))
    # Records of small counters and flags: the shape of tables and machine data.
    binary = bytearray()
    for i in range(12000):
        binary += (i * 40503 & 0xffff).to_bytes(2, "little") + bytes([i & 7, 0, 0, 0x80 >> (i % 8)])
        binary += (rng.getrandbits(12)).to_bytes(4, "little") + b"\0" * (i % 5)
    binary = bytes(binary)
    big = bytearray()
    while len(big) < 10 * 1024 * 1024:
        big += text[rng.randrange(len(text) - 70000):][:rng.randint(1000, 60000)]
        big += b"\0" * rng.randint(0, 70000)
        big += noise[:rng.randint(0, 20000)]
        big += binary[:rng.randint(0, 30000)]
    return {
        "empty": b"",
        "one": b"A",
        "text": text,
        "random": noise,
        "zeros": b"\0" * (256 * 1024),
        "binary": binary,
        "big": bytes(big[:10 * 1024 * 1024]),
    }


def fixture_inputs(inputs):
    """Smaller inputs for the committed streams."""
    return {"text64k": inputs["text"][:65536], "binary24k": inputs["binary"][:24576],
            "one": inputs["one"]}


def strip_gzip(gz):
    """The DEFLATE data of a gzip member."""
    assert gz[:2] == b"\x1f\x8b", "not gzip"
    flags, pos = gz[3], 10
    if flags & 4:
        pos += 2 + int.from_bytes(gz[10:12], "little")
    for bit in (8, 16):
        if flags & bit:
            pos = gz.index(b"\0", pos) + 1
    if flags & 2:
        pos += 2
    return gz[pos:-8]


STRATEGIES = {
    "default": zlib.Z_DEFAULT_STRATEGY,
    "filtered": zlib.Z_FILTERED,
    "huffman": zlib.Z_HUFFMAN_ONLY,
    "rle": zlib.Z_RLE,
    "fixed": zlib.Z_FIXED,
}


def corpus(outdir):
    os.makedirs(outdir, exist_ok=True)
    inputs = make_inputs()
    manifest = []

    def put(name, data, fmt, input_name):
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)
        manifest.append(f"{name} {fmt} {input_name}")

    for name, data in {**inputs, **fixture_inputs(inputs)}.items():
        with open(os.path.join(outdir, name + ".in"), "wb") as f:
            f.write(data)
    for name, data in inputs.items():
        levels = [6] if name == "big" else range(1, 10)
        for level in levels:
            gz = subprocess.run(["gzip", f"-{level}", "-n", "-c"], input=data,
                                stdout=subprocess.PIPE, check=True).stdout
            put(f"{name}.gzip{level}.raw", strip_gzip(gz), "raw", name)
        if name == "big":
            continue
        for level in range(10):
            for sname, strategy in STRATEGIES.items():
                for fmt, wbits in (("raw", -15), ("zlib", 15)):
                    c = zlib.compressobj(level, zlib.DEFLATED, wbits, 8, strategy)
                    put(f"{name}.py{level}.{sname}.{fmt}", c.compress(data) + c.flush(), fmt, name)
    # Streams made once by pigz -11 and zopfli, whose trees zlib never builds.
    for fixture in sorted(os.listdir(FIXTURES)):
        input_name, _, fmt = fixture.split(".")
        manifest.append(f"{os.path.join(FIXTURES, fixture)} {fmt} {input_name}")
    with open(os.path.join(outdir, "manifest"), "w") as f:
        f.write("\n".join(manifest) + "\n")


def fixtures():
    os.makedirs(FIXTURES, exist_ok=True)
    for old in os.listdir(FIXTURES):
        os.remove(os.path.join(FIXTURES, old))
    for name, data in fixture_inputs(make_inputs()).items():
        gz = subprocess.run(["pigz", "-11", "-n", "-c"], input=data, stdout=subprocess.PIPE,
                            check=True).stdout
        with open(os.path.join(FIXTURES, f"{name}.pigz11.raw"), "wb") as f:
            f.write(strip_gzip(gz))
        src = os.path.join(FIXTURES, "input.tmp")
        with open(src, "wb") as f:
            f.write(data)
        for fmt, flag in (("raw", "--deflate"), ("zlib", "--zlib")):
            out = subprocess.run(["zopfli", flag, "-c", src], stdout=subprocess.PIPE,
                                 check=True).stdout
            with open(os.path.join(FIXTURES, f"{name}.zopfli.{fmt}"), "wb") as f:
                f.write(out)
        os.remove(src)


if __name__ == "__main__":
    if sys.argv[1:] == ["--fixtures"]:
        fixtures()
    elif len(sys.argv) == 2:
        corpus(sys.argv[1])
    else:
        sys.exit(__doc__)
