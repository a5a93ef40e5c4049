#pragma once

// Makes OpenCV keep the large buffers that one image passes through (the decoded picture,
// the input blob), freed before the next image, and hand them out again for the next one,
// where the C library's heap would return them to the system and fault fresh pages in for
// every image. Call once, before the first image; for the rest of the process every matrix
// is allocated through it. Freed buffers kept at any time: a few dozen MiB at most.
void reuseImageBuffers();
