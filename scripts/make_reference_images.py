#!/usr/bin/python3
"""Write the images on which the networks' outputs are checked, and their input tensors.

Usage: make_reference_images.py SKIMAGE_DATA_DIR OUTDIR

Writes OUTDIR/images/NAME (photos from scikit-image's samples, resized to the
network's 320x320 and stored losslessly) and OUTDIR/inputs/STEM.f32: the
1x3x320x320 float32 tensor (little-endian, NCHW, RGB, value / 255) that the
program's blob holds for that image. At the network's own size the blob is
the pixels themselves, so another runtime can be given the same input
without the program's preprocessing. Files that already hold the right bytes
are left untouched.
"""
import os
import sys

import cv2
import numpy as np

from make_demo import write  # leaves a file that already holds the bytes untouched

SIZE = 320
# Image name -> sample file. Both lossless formats the program reads.
IMAGES = {
    "coffee.png": "coffee.png",
    "motorcycle.png": "motorcycle_left.png",
    "retina.png": "retina.jpg",
    "rocket.bmp": "rocket.jpg",
}


def main():
    samples, outdir = sys.argv[1:3]
    for name, sample in IMAGES.items():
        photo = cv2.imread(os.path.join(samples, sample), cv2.IMREAD_COLOR)
        if photo is None:
            sys.exit(f"cannot read {sample}")
        bgr = cv2.resize(photo, (SIZE, SIZE), interpolation=cv2.INTER_AREA)
        ok, encoded = cv2.imencode(os.path.splitext(name)[1], bgr)
        if not ok:
            sys.exit(f"cannot encode {name}")
        write(os.path.join(outdir, "images", name), encoded.tobytes())
        # From the pixels written, not from any decoder or blob function.
        rgb = bgr[:, :, ::-1].transpose(2, 0, 1)[None]
        tensor = (rgb.astype(np.float64) / 255.0).astype("<f4")
        stem = os.path.splitext(name)[0]
        write(os.path.join(outdir, "inputs", stem + ".f32"), tensor.tobytes())


if __name__ == "__main__":
    main()
