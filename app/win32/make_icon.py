#!/usr/bin/env python3
"""Draws the program icon (16, 32, 48 and 64 px, 32-bit with alpha) into corvane.ico.

A rounded teal square with a white arrow pointing down into a tray: "download, then play".
Shapes are drawn with 4x4 supersampling so edges are smooth at every size.
"""
import struct
import sys

SIZES = (16, 32, 48, 64)
TEAL = (0x0F, 0x6E, 0x7A)
TEAL_DARK = (0x0A, 0x4F, 0x58)
WHITE = (0xFF, 0xFF, 0xFF)


def inside_rounded(x, y, r):
    # Unit square [0,1]^2 with corner radius r.
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_arrow(x, y):
    # Shaft and head of a downward arrow, and the tray under it.
    if 0.43 <= x <= 0.57 and 0.18 <= y <= 0.52:
        return True
    if 0.50 <= y <= 0.70 and abs(x - 0.5) <= (0.70 - y) * 1.1:
        return True
    if 0.76 <= y <= 0.84 and 0.22 <= x <= 0.78:
        return True
    if 0.64 <= y <= 0.84 and (0.22 <= x <= 0.30 or 0.70 <= x <= 0.78):
        return True
    return False


def render(size):
    ss = 4
    pixels = []
    for py in range(size):
        row = []
        for px in range(size):
            cover = 0
            white = 0
            shade = 0.0
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / size
                    y = (py + (sy + 0.5) / ss) / size
                    if inside_rounded(x, y, 0.2):
                        cover += 1
                        shade += y
                        if inside_arrow(x, y):
                            white += 1
            n = ss * ss
            if cover == 0:
                row.append((0, 0, 0, 0))
                continue
            t = shade / cover
            base = tuple(int(TEAL[i] * (1 - t) + TEAL_DARK[i] * t) for i in range(3))
            w = white / cover
            rgb = tuple(int(base[i] * (1 - w) + WHITE[i] * w) for i in range(3))
            row.append((*rgb, int(255 * cover / n)))
        pixels.append(row)
    return pixels


def dib(size, pixels):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    body = bytearray()
    for row in reversed(pixels):  # bottom-up
        for r, g, b, a in row:
            body += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    body += bytes(mask_stride * size)  # AND mask unused with alpha
    return header + bytes(body)


def main(out):
    images = [dib(s, render(s)) for s in SIZES]
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(SIZES, images):
        data += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    for img in images:
        data += img
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "corvane.ico")
