#pragma once

// The program's memory policy. Every image passes through a few megabytes of large blocks (the
// decoded picture, the input blob, the network's scratch space) that are freed before the
// next image. A heap that hands such blocks back to the system faults fresh pages in for
// every image; the program keeps them for the next image instead.

// Keeps the freed large blocks for the next image: by the C library's own setting where it
// has one (glibc's: blocks under 32 MiB from its heap, which keeps up to 64 MiB free on top),
// otherwise by the matrices' kept blocks (keepMatrixBlocks). Call once, first thing in main. A
// Windows program also links an operator new that keeps its own blocks, for the scratch space
// that OpenCV's layers take outside matrices (the CMake target program_memory brings both).
void keepBlocks();

// The matrices' own kept blocks, whatever the heap does: for the rest of the process every
// matrix is allocated through them. Each cache of kept blocks holds 64 MiB at most.
void keepMatrixBlocks();
