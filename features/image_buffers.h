#pragma once

// Keeps the large buffers that one image passes through (the decoded picture, the input blob,
// the network's scratch space), freed before the next image, for the next one, where the
// heap would return them to the system and fault fresh pages in for every image: by the C
// library's own setting where it has one, otherwise here. Call once, first thing in main.
// Freed buffers kept at any time: a few dozen MiB at most.
void keepImageBuffers();

// The matrices' own kept blocks, whatever the heap does; keepImageBuffers takes them where the
// heap has no such setting. For the rest of the process every matrix is allocated through it.
void reuseImageBuffers();
