#!/usr/bin/python3
"""Lay out the demo data from scikit-image's sample photos.

Usage: make_demo.py SKIMAGE_DATA_DIR GALLERY_DIR QUERY_IMAGE CLASS_LIST

Writes GALLERY_DIR/... (copied byte for byte), QUERY_IMAGE (a shrunk,
recompressed JPEG copy of one gallery photo) and CLASS_LIST (one name per
component of the demo descriptor).
Files that already hold the right bytes are left untouched.
"""
import os
import sys

import cv2

# Gallery path under GALLERY_DIR -> sample file name.  Subdirectories and
# both PNG and JPEG are there on purpose, to exercise the gallery scanner.
GALLERY = {
    "astronaut.jpg": "astronaut.png",
    "coffee.png": "coffee.png",
    "motorcycle.png": "motorcycle_left.png",
    "camera.png": "camera.png",
    "coins.png": "coins.png",
    "animals/chelsea.jpg": "chelsea.png",
    "space/rocket.jpg": "rocket.jpg",
    "space/hubble_deep_field.jpg": "hubble_deep_field.jpg",
    "medical/retina.jpg": "retina.jpg",
    "medical/ihc.png": "ihc.png",
}
# astronaut.png and chelsea.png carry an sRGB profile that libpng warns about on every read,
# so the gallery holds them as JPEGs; the query is made from the gallery's astronaut.
QUERY_SOURCE = "astronaut.jpg"
QUERY_SCALE = 0.65
QUERY_JPEG_QUALITY = 80

# Same order as the demo network's output: channel-major, 3x3 cells row by row.
CHANNELS = ["red", "green", "blue", "edge_h", "edge_v"]
NAMES = [f"{c}_cell{i}" for c in CHANNELS for i in range(1, 10)]


def write(path, data):
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def as_jpeg(src):
    ok, buf = cv2.imencode(".jpg", cv2.imread(src, cv2.IMREAD_COLOR), [cv2.IMWRITE_JPEG_QUALITY, 95])
    if not ok:
        sys.exit(f"cannot convert {src}")
    return buf.tobytes()


def query_jpeg(src):
    img = cv2.imread(src, cv2.IMREAD_COLOR)
    if img is None:
        sys.exit(f"cannot read {src}")
    h, w = img.shape[:2]
    small = cv2.resize(img, (round(w * QUERY_SCALE), round(h * QUERY_SCALE)),
                       interpolation=cv2.INTER_AREA)
    ok, buf = cv2.imencode(".jpg", small, [cv2.IMWRITE_JPEG_QUALITY, QUERY_JPEG_QUALITY])
    if not ok:
        sys.exit("JPEG encoding failed")
    return buf.tobytes()


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip())
    data_dir, gallery, query, class_list = sys.argv[1:]
    for dest, name in GALLERY.items():
        src = os.path.join(data_dir, name)
        same_format = os.path.splitext(dest)[1] == os.path.splitext(name)[1]
        write(os.path.join(gallery, dest), read(src) if same_format else as_jpeg(src))
    write(query, query_jpeg(os.path.join(gallery, QUERY_SOURCE)))
    write(class_list, "".join(n + "\n" for n in NAMES).encode())


if __name__ == "__main__":
    main()
