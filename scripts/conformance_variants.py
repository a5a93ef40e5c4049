#!/usr/bin/python3
"""Write the second form of ONNX's conformance tests that pass parameters as graph inputs.

Usage: conformance_variants.py DATA OUTDIR

Many of ONNX's node tests feed every input of the operator (a Gemm's C, a Clip's bounds, a
PRelu's slope, a convolution's weights) as a graph input, where exporters store the
parameters as initializers. For each test of DATA's node, pytorch-converted, pytorch-operator
and simple folders with more than one graph input, OUTDIR/initializers/FOLDER/TEST holds the
same test with every graph input but the first stored as an initializer of the value of its
first data set, and that data set's first input and outputs. Written afresh every run; what
is written depends only on DATA.
"""
import os
import shutil
import sys

import onnx
from onnx import numpy_helper

FOLDERS = ("node", "pytorch-converted", "pytorch-operator", "simple")


def numbered(directory, stem):
    files = []
    while os.path.exists(os.path.join(directory, f"{stem}_{len(files)}.pb")):
        files.append(os.path.join(directory, f"{stem}_{len(files)}.pb"))
    return files


def variant(test, out):
    """Writes the variant of the test at `test` into `out`; False where it has none."""
    model = onnx.load(os.path.join(test, "model.onnx"))
    graph = model.graph
    stored = {t.name for t in graph.initializer}
    inputs = [i for i in graph.input if i.name not in stored]
    data_set = os.path.join(test, "test_data_set_0")
    feeds = numbered(data_set, "input")
    # Only tensors can be stored: a test fed sequences or optionals has no such form.
    if len(inputs) < 2 or len(feeds) != len(inputs) or any(
            not i.type.HasField("tensor_type") for i in inputs):
        return False
    for value_info, feed in zip(inputs[1:], feeds[1:]):
        tensor = onnx.TensorProto()
        with open(feed, "rb") as f:
            tensor.ParseFromString(f.read())
        tensor.name = value_info.name
        graph.initializer.append(tensor)
        # IR versions before 4 list every initializer among the graph's inputs as well.
        if model.ir_version >= 4:
            graph.input.remove(value_info)
    os.makedirs(os.path.join(out, "test_data_set_0"))
    onnx.save(model, os.path.join(out, "model.onnx"))
    shutil.copy(feeds[0], os.path.join(out, "test_data_set_0", "input_0.pb"))
    for output in numbered(data_set, "output"):
        shutil.copy(output, os.path.join(out, "test_data_set_0", os.path.basename(output)))
    return True


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    data, outdir = sys.argv[1:]
    root = os.path.join(outdir, "initializers")
    shutil.rmtree(root, ignore_errors=True)
    written = 0
    for folder in FOLDERS:
        for name in sorted(os.listdir(os.path.join(data, folder))):
            test = os.path.join(data, folder, name)
            if os.path.isdir(test) and variant(test, os.path.join(root, folder, name)):
                written += 1
    print(f"{written} tests with their parameters stored as initializers")


if __name__ == "__main__":
    main()
