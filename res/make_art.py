#!/usr/bin/env python3
"""Draws the application icon (KorvUpdate.ico) and the logo bitmap (Logo.bmp).

Both are 16-colour pictures in the standard palette, drawn from a few rectangles so
the output is the same on every run. Run it from anywhere; it writes beside itself.
"""
import os
import struct

# The standard 16-colour palette, in its usual order, as (red, green, blue).
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0x80, 0x80, 0x80),
    (0xC0, 0xC0, 0xC0), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
BLACK, MAROON, GREEN, OLIVE, NAVY, PURPLE, TEAL, GREY = range(8)
SILVER, RED, LIME, YELLOW, BLUE, FUCHSIA, AQUA, WHITE = range(8, 16)

# A 5 x 7 pixel font for the few letters the logo needs.
GLYPHS = {
    "K": ["X...X", "X..X.", "X.X..", "XX...", "X.X..", "X..X.", "X...X"],
    "O": [".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."],
    "R": ["XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"],
    "V": ["X...X", "X...X", "X...X", "X...X", ".X.X.", ".X.X.", "..X.."],
    "U": ["X...X", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."],
    "P": ["XXXX.", "X...X", "X...X", "XXXX.", "X....", "X....", "X...."],
    "D": ["XXXX.", "X...X", "X...X", "X...X", "X...X", "X...X", "XXXX."],
    "A": [".XXX.", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"],
    "T": ["XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "..X.."],
    "E": ["XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"],
    " ": ["....."] * 7,
}


class Canvas:
    def __init__(self, width, height, colour):
        self.width, self.height = width, height
        self.pixels = [[colour] * width for _ in range(height)]
        self.clear = [[False] * width for _ in range(height)]

    def rect(self, x, y, w, h, colour):
        for row in range(max(y, 0), min(y + h, self.height)):
            for col in range(max(x, 0), min(x + w, self.width)):
                self.pixels[row][col] = colour
                self.clear[row][col] = False

    def transparent(self, x, y, w, h):
        for row in range(max(y, 0), min(y + h, self.height)):
            for col in range(max(x, 0), min(x + w, self.width)):
                self.pixels[row][col] = BLACK
                self.clear[row][col] = True

    def text(self, x, y, word, colour, scale):
        for letter in word:
            for row, line in enumerate(GLYPHS[letter]):
                for col, mark in enumerate(line):
                    if mark == "X":
                        self.rect(x + col * scale, y + row * scale, scale, scale, colour)
            x += 6 * scale

    def dib_rows(self):
        """The 4-bit colour rows, bottom-up, each padded to four bytes."""
        stride = ((self.width * 4 + 31) // 32) * 4
        out = bytearray()
        for row in reversed(self.pixels):
            line = bytearray()
            for col in range(0, self.width, 2):
                high = row[col]
                low = row[col + 1] if col + 1 < self.width else 0
                line.append((high << 4) | low)
            out += line.ljust(stride, b"\0")
        return bytes(out)

    def mask_rows(self):
        """The 1-bit transparency mask rows, bottom-up, each padded to four bytes."""
        stride = ((self.width + 31) // 32) * 4
        out = bytearray()
        for row in reversed(self.clear):
            line = bytearray((self.width + 7) // 8)
            for col, clear in enumerate(row):
                if clear:
                    line[col // 8] |= 0x80 >> (col % 8)
            out += line.ljust(stride, b"\0")
        return bytes(out)


def palette_bytes():
    return b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)


def info_header(width, height, image_size):
    # BITMAPINFOHEADER: 4 bits per pixel, uncompressed, the full 16-colour palette.
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, 4, 0, image_size, 0, 0, 16, 16)


def logo():
    c = Canvas(160, 70, NAVY)
    c.rect(0, 0, 160, 4, BLUE)
    c.rect(0, 66, 160, 4, BLUE)
    # A modem: a box with status lamps and an antenna.
    c.rect(10, 36, 44, 20, SILVER)
    c.rect(10, 52, 44, 4, GREY)
    for i, lamp in enumerate((LIME, LIME, YELLOW, RED)):
        c.rect(15 + i * 9, 42, 5, 4, lamp)
    c.rect(46, 14, 3, 22, SILVER)
    c.rect(44, 12, 7, 3, WHITE)
    # An upward arrow: the new firmware going in.
    c.rect(24, 22, 8, 12, YELLOW)
    for step in range(8):
        c.rect(27 - step, 14 + step, 2 + 2 * step, 1, YELLOW)
    c.text(64, 14, "KORV", WHITE, 3)
    c.text(64, 44, "UPDATE", AQUA, 2)
    pixels = c.dib_rows()
    header = info_header(c.width, c.height, len(pixels))
    offset = 14 + len(header) + 64
    file_header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    return file_header + header + palette_bytes() + pixels


def icon_image(size):
    c = Canvas(size, size, BLACK)
    c.transparent(0, 0, size, size)
    u = size // 16
    c.rect(1 * u, 7 * u, 14 * u, 7 * u, SILVER)
    c.rect(1 * u, 12 * u, 14 * u, 2 * u, GREY)
    c.rect(3 * u, 9 * u, 2 * u, u, LIME)
    c.rect(6 * u, 9 * u, 2 * u, u, YELLOW)
    c.rect(12 * u, 2 * u, u, 5 * u, GREY)
    c.rect(5 * u, 3 * u, 2 * u, 4 * u, BLUE)
    c.rect(4 * u, 2 * u, 4 * u, u, BLUE)
    c.rect(5 * u, 1 * u, 2 * u, u, BLUE)
    pixels, mask = c.dib_rows(), c.mask_rows()
    # An icon image's header counts the colour rows and the mask rows together.
    header = info_header(size, size * 2, len(pixels) + len(mask))
    return header + palette_bytes() + pixels + mask


def icon():
    images = [(32, icon_image(32)), (16, icon_image(16))]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "Logo.bmp"), "wb") as f:
        f.write(logo())
    with open(os.path.join(here, "KorvUpdate.ico"), "wb") as f:
        f.write(icon())


if __name__ == "__main__":
    main()
