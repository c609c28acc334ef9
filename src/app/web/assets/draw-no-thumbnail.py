#!/usr/bin/env python3
"""Draws no-thumbnail.png, the picture the server sends when an image cannot have a thumbnail.

A light-grey square with a white picture frame (a sun above two mountains) and the caption
NO THUMBNAIL. Only the standard library: shapes are rendered at 4x4 samples per pixel for smooth
edges and written as an 8-bit indexed PNG with a small palette of greys. The output is the same
on every run, so the committed picture can always be checked against this script.

Usage: draw-no-thumbnail.py [OUTPUT]   (default: no-thumbnail.png beside this script)
"""
import os
import struct
import sys
import zlib

SIZE = 205
SUB = 4                      # samples per pixel along each axis
LEVELS = 8                   # coverage steps between background and white
BACKGROUND = 204
WHITE = 255

# 5 x 7 capitals, one string per row, "#" for ink.
FONT = {
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "H": ["#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "U": ["#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "M": ["#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"],
    "B": ["####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "I": [".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
}
CAPTION = "NO THUMBNAIL"
SCALE = 2                    # font pixels per glyph cell
ADVANCE = 6                  # glyph cells per letter, one of them spacing
SPACE = 4                    # glyph cells for a blank


class Canvas:
    """Ink coverage on a grid of SIZE*SUB samples per side."""

    def __init__(self):
        self.n = SIZE * SUB
        self.ink = bytearray(self.n * self.n)

    def fill(self, inside, box):
        """Inks every sample whose centre (in pixel units) satisfies inside(x, y) within box."""
        x0, y0, x1, y1 = (max(0, int(v * SUB)) for v in box)
        x1, y1 = min(self.n, x1 + SUB), min(self.n, y1 + SUB)
        for sy in range(y0, y1):
            y = (sy + 0.5) / SUB
            row = sy * self.n
            for sx in range(x0, x1):
                if inside((sx + 0.5) / SUB, y):
                    self.ink[row + sx] = 1

    def rect(self, left, top, right, bottom):
        self.fill(lambda x, y: left <= x < right and top <= y < bottom, (left, top, right, bottom))

    def outline(self, left, top, right, bottom, width):
        self.rect(left, top, right, top + width)
        self.rect(left, bottom - width, right, bottom)
        self.rect(left, top, left + width, bottom)
        self.rect(right - width, top, right, bottom)

    def disc(self, cx, cy, r):
        self.fill(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r,
                  (cx - r, cy - r, cx + r, cy + r))

    def triangle(self, a, b, c):
        def side(p, q, x, y):
            return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

        def inside(x, y):
            s1, s2, s3 = side(a, b, x, y), side(b, c, x, y), side(c, a, x, y)
            return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)

        xs, ys = (a[0], b[0], c[0]), (a[1], b[1], c[1])
        self.fill(inside, (min(xs), min(ys), max(xs), max(ys)))

    def text(self, line, top):
        cells = sum(SPACE if ch == " " else ADVANCE for ch in line) - 1
        left = (SIZE - cells * SCALE) // 2
        for ch in line:
            if ch == " ":
                left += SPACE * SCALE
                continue
            for row, bits in enumerate(FONT[ch]):
                for col, bit in enumerate(bits):
                    if bit == "#":
                        x, y = left + col * SCALE, top + row * SCALE
                        self.rect(x, y, x + SCALE, y + SCALE)
            left += ADVANCE * SCALE

    def levels(self):
        """One coverage level (0..LEVELS) per pixel, row by row."""
        out = bytearray(SIZE * SIZE)
        for py in range(SIZE):
            for px in range(SIZE):
                covered = 0
                for sy in range(py * SUB, py * SUB + SUB):
                    start = sy * self.n + px * SUB
                    covered += sum(self.ink[start:start + SUB])
                out[py * SIZE + px] = (covered * LEVELS + SUB * SUB // 2) // (SUB * SUB)
        return out


def draw():
    canvas = Canvas()
    # The frame and its landscape fill the upper half; the caption sits below it.
    left, top, right, bottom = 56, 22, 149, 96
    canvas.outline(left, top, right, bottom, 4)
    canvas.disc(82, 43, 8.5)
    floor = bottom - 4
    canvas.triangle((66, floor), (93, 58), (120, floor))
    canvas.triangle((96, floor), (120, 50), (145, floor))
    canvas.text(CAPTION, 124)
    return canvas.levels()


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(levels):
    palette = b"".join(
        bytes([BACKGROUND + (WHITE - BACKGROUND) * i // LEVELS] * 3) for i in range(LEVELS + 1))
    rows = b"".join(b"\x00" + bytes(levels[y * SIZE:(y + 1) * SIZE]) for y in range(SIZE))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 3, 0, 0, 0))
            + chunk(b"gAMA", struct.pack(">I", 45455))
            + chunk(b"sRGB", b"\x00")
            + chunk(b"PLTE", palette)
            + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "no-thumbnail.png")
    with open(target, "wb") as f:
        f.write(png(draw()))


if __name__ == "__main__":
    main()
