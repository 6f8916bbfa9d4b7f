#!/usr/bin/python3
"""diff.py WANT_RAW GOT_RAW OUT_PNG: the two frames side by side with the
differing pixels in magenta between them; prints the count of differences."""
import sys

from PIL import Image

W, H = 160, 128
want, got = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
im = Image.new("RGB", (3 * W, H))
bad = 0
for x in range(W):
    for y in range(H):
        o = (x * H + y) * 3
        a, b = tuple(want[o:o + 3]), tuple(got[o:o + 3])
        im.putpixel((x, y), a)
        im.putpixel((2 * W + x, y), b)
        if a != b:
            bad += 1
            im.putpixel((W + x, y), (255, 0, 255))
im.save(sys.argv[3])
print(bad)
