#!/usr/bin/python3
"""Write the Windows program's icon: a photo (sky, sun, a hill) under a magnifying glass.

Usage: make_icon.py ICO_FILE

An .ico of 16x16, 32x32 and 48x48 images, each a 32-bit BGRA bitmap with its
AND mask, drawn here point by point so that the build needs no image library.
"""
import math
import struct
import sys

SIZES = (16, 32, 48)
FRAME = (250, 250, 250, 255)
SKY = (235, 160, 70, 255)  # BGRA
SUN = (60, 200, 250, 255)
HILL = (70, 160, 60, 255)
RIM = (60, 60, 60, 255)
GLASS = (250, 235, 220, 150)
HANDLE = (40, 70, 120, 255)
CLEAR = (0, 0, 0, 0)


def colour(x, y):
    """The colour at (x, y) of the unit square, y downwards."""
    # The magnifying glass, over the photo's lower right.
    cx, cy, r = 0.62, 0.60, 0.24
    d = math.hypot(x - cx, y - cy)
    if r - 0.06 <= d <= r:
        return RIM
    along = ((x - cx) + (y - cy)) / math.sqrt(2)
    across = abs((x - cx) - (y - cy)) / math.sqrt(2)
    if r < along <= r + 0.22 and across <= 0.06:
        return HANDLE
    inside_glass = d < r - 0.06
    # The photo: a frame round a scene.
    if 0.04 <= x <= 0.80 and 0.10 <= y <= 0.78:
        if not (0.10 <= x <= 0.74 and 0.16 <= y <= 0.72):
            pixel = FRAME
        elif math.hypot(x - 0.28, y - 0.32) < 0.08:
            pixel = SUN
        elif y > 0.72 - 0.30 * math.exp(-((x - 0.5) / 0.18) ** 2):
            pixel = HILL
        else:
            pixel = SKY
        if inside_glass:  # brighter under the glass
            pixel = tuple(min(255, c + 30) for c in pixel[:3]) + (255,)
        return pixel
    return GLASS if inside_glass else CLEAR


def image(size):
    """One icon image: BITMAPINFOHEADER, the BGRA rows bottom up, the AND mask."""
    samples = 4  # per pixel and axis, for smooth edges
    rows = []
    for row in range(size - 1, -1, -1):
        line = b""
        for column in range(size):
            total = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    pixel = colour((column + (sx + 0.5) / samples) / size,
                                   (row + (sy + 0.5) / samples) / size)
                    for i in range(3):
                        total[i] += pixel[i] * pixel[3]
                    total[3] += pixel[3]
            alpha = total[3] / samples ** 2
            bgr = [round(t / total[3]) if total[3] else 0 for t in total[:3]]
            line += bytes(bgr + [round(alpha)])
        rows.append(line)
    mask_row = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         size * size * 4 + mask_row * size, 0, 0, 0, 0)
    return header + b"".join(rows) + bytes(mask_row * size)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    images = [image(size) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
