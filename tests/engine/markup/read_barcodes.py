"""Reads the barcodes of a grey PGM page (pdftoppm -gray) with zxing-cpp,
looking only for the kinds named after the file (MaxiCode, PDF417, ...).

Prints one line per symbol: its kind, its symbology identifier, the angle it
was read at (degrees) and its text, separated by colons.  Exits 2 when zxing-cpp is not installed.
"""
import sys

try:
    import numpy
    import zxingcpp
except ImportError:
    sys.exit(2)


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    if fields[0] != b"P5":
        raise SystemExit("not a grey PGM")
    width, height = int(fields[1]), int(fields[2])
    return numpy.frombuffer(data, numpy.uint8, width * height, at).reshape(height, width)


formats = zxingcpp.BarcodeFormats(getattr(zxingcpp.BarcodeFormat, sys.argv[2]))
for name in sys.argv[3:]:
    formats |= getattr(zxingcpp.BarcodeFormat, name)
for result in zxingcpp.read_barcodes(read_pgm(sys.argv[1]), formats=formats):
    print(f"{result.format.name}:{result.symbology_identifier}:{result.orientation}:{result.text}")
