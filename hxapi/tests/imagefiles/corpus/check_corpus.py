#!/usr/bin/env python3
"""Decodes every file that write_corpus listed, independently of the library, and compares it
byte for byte with the raw pixels written beside it: PIL for PNG, PGM and PPM, numpy for the
16-bit "P9" form after its three header lines."""
import os
import sys

try:
    import numpy as np
    from PIL import Image
except ImportError as error:
    print(f"skipped: {error} (install python3-pil and python3-numpy)")
    sys.exit(77)


def p9_samples(data):
    # "P9\n<w> <h>\n<maxval>\n" then samples least significant byte first.
    lines = data.split(b"\n", 3)
    if len(lines) != 4 or lines[0] != b"P9":
        raise ValueError("not a P9 file")
    width, height = (int(v) for v in lines[1].split())
    samples = np.frombuffer(lines[3], dtype="<u2")
    if samples.size != width * height:
        raise ValueError(f"{samples.size} samples for {width}x{height}")
    return width, height, samples.tobytes()


def decode(kind, path):
    if kind == "p9":
        with open(path, "rb") as f:
            return p9_samples(f.read())
    with Image.open(path) as image:
        image.load()
        array = np.asarray(image)
        if kind == "png16":
            array = array.astype("<u2")
        return image.width, image.height, array.tobytes()


def main(folder):
    failures = 0
    count = 0
    with open(os.path.join(folder, "manifest.txt")) as manifest:
        for line in manifest:
            kind, name, raw, width, height = line.split()
            with open(os.path.join(folder, raw), "rb") as f:
                expected = f.read()
            w, h, pixels = decode(kind, os.path.join(folder, name))
            count += 1
            if (w, h) != (int(width), int(height)) or pixels != expected:
                failures += 1
                print(f"{name}: decoded {w}x{h}, {len(pixels)} bytes; expected {width}x{height}, "
                      f"{len(expected)} bytes; equal={pixels == expected}")
    print(f"{count} files decoded, {failures} differ")
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
