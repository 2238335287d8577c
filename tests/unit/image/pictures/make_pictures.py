#!/usr/bin/python3
"""Makes the picture fixtures of the PNG and PNM tests with real tools.

Each PICTURE.png or PICTURE.pnm comes from Pillow, ImageMagick or netpbm;
beside it PICTURE.pixels holds what Pillow decodes it to, as the decoder
under test must give it: width and height (32-bit big-endian), then each
pixel as 0x00RRGGBB (32-bit big-endian), rows top to bottom.  Alpha is
drawn over black with the decoder's own rounding; a palette's transparency
and the colour key of a grey or RGB picture are not applied; 16-bit samples
count by their most significant byte.

Needs python3-pil, imagemagick and netpbm.  Run it from anywhere; it
rewrites the fixtures in its own folder.
"""
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
CONVERT = shutil.which("convert-im6.q16") or "/usr/bin/convert"


def source(width, height, seed):
    """An RGBA picture with gradients, noise and clear, opaque and half-clear pixels."""
    rng = random.Random(seed)
    im = Image.new("RGBA", (width, height))
    for y in range(height):
        for x in range(width):
            r = (x * 255) // max(1, width - 1)
            g = (y * 255) // max(1, height - 1)
            b = rng.randrange(256)
            a = rng.choice([0, 128, 255, rng.randrange(256)])
            im.putpixel((x, y), (r, g, b, a))
    return im


def png_header(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", data[16:29])
    return width, height, depth, colour, interlace


def composite(s, a):
    return (s * a * 0xFF00 // 255 // 255 + 0x80) // 256


def png_expected(data):
    width, height, depth, colour, _ = png_header(data)
    im = Image.open(io.BytesIO(data))
    im.load()
    pixels = []
    if colour & 1:
        rgb = im.convert("RGB")
        pixels = [r << 16 | g << 8 | b for (r, g, b) in rgb.getdata()]
    elif colour & 4:
        for r, g, b, a in im.convert("RGBA").getdata():
            pixels.append(composite(r, a) << 16 | composite(g, a) << 8 | composite(b, a))
    elif colour & 2:
        pixels = [r << 16 | g << 8 | b for (r, g, b) in im.convert("RGB").getdata()]
    else:
        for v in im.getdata():
            if im.mode in ("I", "I;16", "I;16B"):
                v >>= 8
            pixels.append(v * 0x010101)
    assert len(pixels) == width * height
    return width, height, pixels


def pnm_expected(data):
    im = Image.open(io.BytesIO(data))
    im.load()
    width, height = im.size
    maximum = pnm_maximum(data)
    pixels = []
    for p in im.getdata():
        if im.mode == "RGB":
            r, g, b = p
            pixels.append(r << 16 | g << 8 | b)
        elif im.mode == "1":
            pixels.append(0xFFFFFF if p else 0)
        elif im.mode in ("I", "I;16", "I;16B"):
            v = p * 255 // maximum
            pixels.append(v * 0x010101)
        else:
            pixels.append(p * 0x010101)
    return width, height, pixels


def pnm_maximum(data):
    """The header's maximum (1 for bitmaps), comments skipped."""
    words, i = [], 2
    while len(words) < 3 and i < len(data):
        c = data[i:i + 1]
        if c == b"#":
            while i < len(data) and data[i:i + 1] != b"\n":
                i += 1
        elif c.isspace():
            i += 1
        else:
            j = i
            while j < len(data) and not data[j:j + 1].isspace():
                j += 1
            words.append(int(data[i:j]))
            i = j
            if data[1:2] in b"14" and len(words) == 2:
                return 1
    return words[2]


def write(name, data, expected):
    width, height, pixels = expected
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
    stem = os.path.splitext(name)[0]
    with open(os.path.join(HERE, stem + ".pixels"), "wb") as f:
        f.write(struct.pack(">II", width, height))
        f.write(b"".join(struct.pack(">I", p) for p in pixels))


def pillow_png(im, **options):
    out = io.BytesIO()
    im.save(out, "PNG", **options)
    return out.getvalue()


def magick(src, *args, fmt="PNG"):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "src.png")
        src.save(path)
        return subprocess.run([CONVERT, path, *args, fmt + ":-"], check=True, stdout=subprocess.PIPE).stdout


def netpbm(data, *commands):
    for command in commands:
        data = subprocess.run(command, input=data, check=True, stdout=subprocess.PIPE).stdout
    return data


def rechunk(data, size):
    """The same PNG with its image data split into IDAT chunks of size bytes."""
    chunks, i, idat = [], 8, b""
    while i < len(data):
        (length,) = struct.unpack(">I", data[i:i + 4])
        kind = data[i + 4:i + 8]
        body = data[i + 8:i + 8 + length]
        if kind == b"IDAT":
            if not idat:
                chunks.append(None)
            idat += body
        else:
            chunks.append((kind, body))
        i += 12 + length
    out = data[:8]
    for chunk in chunks:
        pieces = [(b"IDAT", idat[j:j + size]) for j in range(0, len(idat), size)] if chunk is None else [chunk]
        for kind, body in pieces:
            out += struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return out


def depth(colour, bits):
    return ("-define", f"png:color-type={colour}", "-define", f"png:bit-depth={bits}")


def main():
    for name in os.listdir(HERE):
        if name.endswith((".png", ".pnm", ".pixels")):
            os.remove(os.path.join(HERE, name))
    src = source(13, 11, 1)
    opaque = src.convert("RGB")
    grey = opaque.convert("L")

    pngs = {
        # Pillow
        "grey1": pillow_png(grey.convert("1")),
        "grey8": pillow_png(grey),
        "grey8_key": pillow_png(grey, transparency=grey.getpixel((0, 0))),
        "grey_alpha8": pillow_png(src.convert("LA")),
        "rgb8": pillow_png(opaque),
        "rgba8": pillow_png(src),
        "palette1": pillow_png(opaque.quantize(2), bits=1),
        "palette2": pillow_png(opaque.quantize(4), bits=2),
        "palette4": pillow_png(opaque.quantize(16), bits=4),
        "palette8": pillow_png(opaque.quantize(200)),
        "palette8_transparent": pillow_png(opaque.quantize(200), transparency=3),
        # ImageMagick, with its ancillary chunks
        "im_grey2": magick(src, "-alpha", "off", "-colorspace", "Gray", *depth(0, 2)),
        "im_grey4": magick(src, "-alpha", "off", "-colorspace", "Gray", *depth(0, 4)),
        "im_grey16": magick(src, "-alpha", "off", "-colorspace", "Gray", *depth(0, 16)),
        "im_grey_alpha16": magick(src, "-colorspace", "Gray", *depth(4, 16)),
        "im_rgb16": magick(src, "-alpha", "off", *depth(2, 16)),
        "im_rgba16": magick(src, *depth(6, 16)),
        "im_rgba8": magick(src, *depth(6, 8)),
        # Adam7, including pictures too small for some passes
        "adam7_rgb8": magick(src, "-alpha", "off", "-interlace", "PNG", *depth(2, 8)),
        "adam7_rgba16": magick(src, "-interlace", "PNG", *depth(6, 16)),
        "adam7_grey1": magick(src, "-alpha", "off", "-colorspace", "Gray", "-interlace", "PNG", *depth(0, 1)),
        "adam7_grey_alpha8": magick(src, "-colorspace", "Gray", "-interlace", "PNG", *depth(4, 8)),
        "adam7_palette8": magick(opaque.quantize(16).convert("RGB"), "-interlace", "PNG", "-colors", "16", *depth(3, 8)),
        "adam7_1x1": magick(source(1, 1, 2), "-interlace", "PNG", *depth(6, 8)),
        "adam7_3x2": magick(source(3, 2, 3), "-alpha", "off", "-interlace", "PNG", *depth(2, 8)),
        "adam7_9x1": magick(source(9, 1, 4), "-alpha", "off", "-interlace", "PNG", *depth(2, 16)),
        # Several IDAT chunks
        "idat_pieces": rechunk(pillow_png(src), 17),
        "wide_noise": rechunk(pillow_png(source(200, 3, 5)), 300),
    }
    for name, data in pngs.items():
        write(name + ".png", data, png_expected(data))
        print(name, "%dx%d depth %d colour %d interlace %d" % png_header(data), len(data), "bytes")

    ppm = magick(opaque, fmt="PPM")
    pnms = {
        "p1_netpbm": netpbm(magick(opaque, "-monochrome", fmt="PBM"), ["pnmtoplainpnm"]),
        "p2_netpbm": netpbm(magick(opaque, "-colorspace", "Gray", fmt="PGM"), ["pnmtoplainpnm"]),
        "p3_netpbm": netpbm(ppm, ["pnmtoplainpnm"]),
        "p3_im": magick(opaque, "-compress", "none", fmt="PPM"),
        "p2_max15": netpbm(magick(opaque, "-colorspace", "Gray", fmt="PGM"), ["pnmdepth", "15"], ["pnmtoplainpnm"]),
        "p4_im": magick(opaque, "-monochrome", fmt="PBM"),
        "p4_width10": magick(source(10, 3, 6).convert("RGB"), "-monochrome", fmt="PBM"),
        "p5_im": magick(opaque, "-colorspace", "Gray", fmt="PGM"),
        "p5_max15": netpbm(magick(opaque, "-colorspace", "Gray", fmt="PGM"), ["pnmdepth", "15"]),
        "p5_16bit": magick(opaque, "-colorspace", "Gray", "-depth", "16", fmt="PGM"),
        "p6_im": ppm,
        "p6_max85": netpbm(ppm, ["pnmdepth", "85"]),
    }
    for name, data in pnms.items():
        write(name + ".pnm", data, pnm_expected(data))
        print(name, data[:2].decode(), "maximum", pnm_maximum(data), len(data), "bytes")


if __name__ == "__main__":
    sys.exit(main())
