#!/usr/bin/env python3
"""Seeds for fuzz_pcl: PCL5 streams that download fonts (bitmap headers of
formats 0 and 20, characters of classes 1 and 2 in four orientations, a
TrueType face in format 15 and 16 segments) and print in them, selected by
id and by attributes, with the font-control commands between.  The first
byte of each seed is the fuzz target's piece size.
  tests/fuzz/seed_pcl_fonts.py seeds/
  build-fuzz/tests/fuzz/fuzz_pcl -max_total_time=300 work/ seeds/
"""
import os
import struct
import sys

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def header(fmt, spacing=1, height=200, pitch=0, extra=b""):
    size = 68 if fmt == 20 else (72 if fmt in (15, 16) else 64)
    h = bytearray(size)
    struct.pack_into(">H", h, 0, size)
    h[2] = fmt
    h[13] = spacing
    struct.pack_into(">HHH", h, 14, 8 * 32 + ord("U") - 64, pitch, height)
    h[25], h[26] = 4101 & 0xFF, 4101 >> 8
    if fmt == 20:
        struct.pack_into(">HH", h, 64, 600, 600)
    if fmt in (15, 16):
        struct.pack_into(">H", h, 64, 2048)
        h[70] = 1
    return bytes(h) + extra


def bitmap_char(klass, rows, orientation=0):
    width, height = len(rows[0]), len(rows)
    c = bytearray(16)
    c[0], c[2], c[3], c[4] = 4, 14, klass, orientation
    struct.pack_into(">hhHHh", c, 6, 1, height, width, height, 4 * (width + 2))
    for row in rows:
        if klass == 1:
            bits = int(row.replace("#", "1").replace(".", "0").ljust((width + 7) // 8 * 8, "0"), 2)
            c += bits.to_bytes((width + 7) // 8, "big")
        else:
            c.append(0)
            want, x = ".", 0
            while x < width:
                n = 0
                while x < width and row[x] == want:
                    x, n = x + 1, n + 1
                c.append(n)
                want = "#" if want == "." else "."
    return bytes(c)


def font_escape(fid, block):
    return b"\x1b*c%dD\x1b)s%dW" % (fid, len(block)) + block


def char_escape(code, block):
    return b"\x1b*c%dE\x1b(s%dW" % (code, len(block)) + block


def tables(path):
    data = open(path, "rb").read()
    count = struct.unpack_from(">H", data, 4)[0]
    out = {}
    for i in range(count):
        tag, _, off, length = struct.unpack_from(">4sIII", data, 12 + 16 * i)
        out[tag.decode("latin-1")] = data[off:off + length]
    return out


def gt_segment(t, tags):
    directory = struct.pack(">IHHHH", 0x10000, len(tags), 0, 0, 0)
    body, offset = b"", 12 + 16 * len(tags)
    for tag in tags:
        directory += struct.pack(">4sIII", tag.encode(), 0, offset + len(body), len(t[tag]))
        body += t[tag] + b"\0" * (-len(t[tag]) % 4)
    return directory + body


def truetype_stream(fmt):
    t = tables(DEJAVU)
    head, loca, glyf = t["head"], t["loca"], t["glyf"]
    long_loca = struct.unpack_from(">H", head, 50)[0] != 0

    def glyph(i):
        if long_loca:
            a, b = struct.unpack_from(">II", loca, 4 * i)
        else:
            a, b = (x * 2 for x in struct.unpack_from(">HH", loca, 2 * i))
        return glyf[a:b]

    # A, B and C of DejaVu Sans are glyphs 36 to 38.
    t = dict(t)
    t["hmtx"] = t["hmtx"][:4 * 40]
    hhea = bytearray(t["hhea"])
    struct.pack_into(">H", hhea, 34, 40)
    t["hhea"] = bytes(hhea)
    gt = gt_segment(t, ["head", "hhea", "hmtx", "maxp"])
    if fmt == 16:
        segs = b"GT" + struct.pack(">I", len(gt)) + gt + b"\xff\xff" + b"\0" * 4
    else:
        segs = b"GT" + struct.pack(">H", len(gt)) + gt + b"\xff\xff\0\0"
    s = b"\x1bE" + font_escape(3, header(fmt, extra=segs))
    for code, gid in ((65, 36), (66, 37), (67, 38)):
        outline = glyph(gid)
        c = bytearray(8)
        c[0], c[2], c[3] = 15, 2, 15
        struct.pack_into(">HH", c, 4, len(outline) + 4, gid)
        s += char_escape(code, bytes(c) + outline)
    return s + b"\x1b(3XABCAB\r\n\x1b*c3d2FABC\f"


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    a = ["..##..", ".#..#.", "######", "#....#", "#....#"]
    seeds = []
    for klass in (1, 2):
        for orientation in range(4):
            seeds.append(b"\x1bE" + font_escape(1, header(0)) + char_escape(65, bitmap_char(klass, a, orientation))
                         + b"\x1b(1XAAA\x1b(8UA\x1b(0NA\f")
    seeds.append(b"\x1bE" + font_escape(2, header(20, height=400)) + char_escape(66, bitmap_char(2, a))
                 + b"\x1b(8U\x1b(s1p12v0s0b4101TBB\x1b*c2d5F\x1bEBB\x1b*c1F\x1b*c0F\x1b(2XB")
    seeds.append(b"\x1bE\x1b*c7d6F\x1b(7XAB\x1b(s3B\x1b*c7d6F\x1b(7X\x1b&t38PA\xa1\xb2")
    seeds.append(truetype_stream(16))
    seeds.append(truetype_stream(15))
    # A character continued in a second block (after a lone continuation),
    # and both kinds of font in turned print directions.
    whole = bitmap_char(2, a)
    cut = 16 + 5
    seeds.append(b"\x1bE" + font_escape(1, header(0)) + b"\x1b(s3W\x04\x01\xff" + char_escape(65, whole[:cut])
                 + b"\x1b(s%dW\x04\x01" % (len(whole) - cut + 2) + whole[cut:] + b"\x1b(1X\x1b&a90PAA\r\nA\fA")
    seeds.append(truetype_stream(16) + b"\x1b&a180PABC\r\nAB\x1b&a270PCA\f")
    n = 0
    for seed in seeds:
        for piece in (0x3F, 0x06):
            n += 1
            with open(os.path.join(out, "font%02d" % n), "wb") as f:
                f.write(bytes([piece]) + seed)
    print("%d seeds in %s" % (n, out))


main()
