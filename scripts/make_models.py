#!/usr/bin/python3
"""Write small ONNX test networks with fixed weights.

Usage: make_models.py OUTDIR [--dims 10,8192,8193]

All networks read one NCHW float32 RGB image in 0..1 (1x3x320x320 unless
noted).  The graphs only use layers that OpenCV 4.6's ONNX importer handles,
and every Conv/AveragePool carries an explicit kernel_shape, which it needs.
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11
GRAY = np.array([0.299, 0.587, 0.114], np.float32)
EDGE_SCALE = 4.0  # mean |gradient| is small next to colour means; lift it
DESC_SCALE = 0.5  # brings distances between unrelated photos to about 0.3..1.5


class Graph:
    """Collects nodes and constant tensors; names are generated in order so
    the serialized bytes are the same on every run."""

    def __init__(self, size):
        self.nodes, self.inits, self.n = [], [], 0
        self.size = size

    def const(self, array):
        name = f"c{len(self.inits)}"
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def op(self, op_type, inputs, out=None, **attrs):
        if out is None:
            self.n += 1
            out = f"t{self.n}"
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def model(self, outputs):
        """outputs: list of (name, shape)."""
        inp = helper.make_tensor_value_info(
            "input", TensorProto.FLOAT, [1, 3, self.size, self.size])
        outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, s)
                for n, s in outputs]
        graph = helper.make_graph(self.nodes, "net", [inp], outs, self.inits)
        m = helper.make_model(graph, producer_name="make_models",
                              opset_imports=[helper.make_opsetid("", OPSET)])
        m.ir_version = 7  # the IR version that goes with opset 11
        onnx.checker.check_model(m)
        return m

    def avgpool(self, x, k, s):
        return self.op("AveragePool", [x], kernel_shape=[k, k], strides=[s, s])

    def mean(self, x):
        """[1,3,H,W] -> [1,3] channel means."""
        return self.op("Flatten", [self.op("GlobalAveragePool", [x])], axis=1)

    def zeros_like_input(self, x, n):
        """[1,n] of exact zeros that still depends on the input, so OpenCV
        cannot fold what follows into a constant and drop it."""
        return self.op("MatMul", [self.mean(x), self.const(np.zeros((3, n), np.float32))])


def descriptor(g, out="descriptor"):
    """45 values: R, G, B means and mean |d/dx|, |d/dy| of gray, each over a
    3x3 grid, channel-major (9 red cells first, ..., 9 vertical-edge cells),
    all times DESC_SCALE (edges also times EDGE_SCALE)."""
    s = g.size
    x = "input"
    # Colour: 3 cells per axis; kernel k, stride k-1 keeps the grid inside s.
    k = s // 3 + 1
    colour = g.avgpool(x, k, k - 1)
    # Gradients of gray in one 3x3 Conv (gray weights folded in), no padding so
    # the image border does not look like an edge.
    kx = np.array([[0, 0, 0], [-0.5, 0, 0.5], [0, 0, 0]], np.float32)
    w = np.stack([np.outer(GRAY, kx.ravel()).reshape(3, 3, 3),
                  np.outer(GRAY, kx.T.ravel()).reshape(3, 3, 3)]) * EDGE_SCALE
    grad = g.op("Conv", [x, g.const(w.astype(np.float32))], kernel_shape=[3, 3])
    e = s - 2
    edges = g.avgpool(g.op("Abs", [grad]), e // 3, -(-e // 3))
    cat = g.op("Concat", [colour, edges], axis=1)
    cat = g.op("Mul", [cat, g.const(np.float32(DESC_SCALE))])
    # Fixed-shape Reshape (not Flatten): a wrong input size then fails loudly.
    return g.op("Reshape", [cat, g.const(np.array([1, 45], np.int64))], out=out)


def demo(size=320):
    g = Graph(size)
    return g.model([(descriptor(g), [1, 45])])


def two_outputs():
    g = Graph(320)
    # OpenCV 4.6 lists unconnected outputs sorted by name, so "first" < "second"
    # comes out first whatever the node order.
    g.op("Flatten", [g.op("GlobalAveragePool", ["input"])], out="first", axis=1)
    zero = g.zeros_like_input("input", 4)
    g.op("Add", [zero, g.const(np.array([[1, 2, 3, 4]], np.float32))], out="second")
    return g.model([("first", [1, 3]), ("second", [1, 4])])


def dim_n(n):
    g = Graph(320)
    # 2x2 grid x 3 channels = 12 features, projected by a seeded random matrix.
    feat = g.op("Flatten", [g.avgpool("input", 160, 160)], axis=1)
    w = np.random.RandomState(n).standard_normal((12, n)) / np.sqrt(12)
    g.op("MatMul", [feat, g.const(w.astype(np.float32))], out="output")
    return g.model([("output", [1, n])])


def nan_output():
    g = Graph(320)
    desc = descriptor(g, out=None)
    # desc + a / (0 + b): b=1,a=0 keeps desc; b=0 with a=1, -1, 0 gives
    # +inf, -inf, NaN.  Both a and b pass through the input so nothing folds.
    kind = np.arange(45) % 5  # 0 -> +inf, 1 -> -inf, 2 -> NaN, else finite
    a = np.select([kind == 0, kind == 1], [1.0, -1.0], 0.0).astype(np.float32)
    b = (kind > 2).astype(np.float32)
    zero = g.zeros_like_input("input", 45)
    num = g.op("Add", [zero, g.const(a[None])])
    den = g.op("Add", [zero, g.const(b[None])])
    g.op("Add", [desc, g.op("Div", [num, den])], out="output")
    return g.model([("output", [1, 45])])


def write(path, model):
    data = model.SerializeToString()
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return  # unchanged: leave the mtime alone so builds stay no-ops
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("outdir")
    ap.add_argument("--dims", default="10,8192,8193",
                    help="comma-separated sizes N for dim_N.onnx")
    args = ap.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    models = {
        "demo.onnx": demo(),
        "two_outputs.onnx": two_outputs(),
        "input_64.onnx": demo(64),
        "nan_output.onnx": nan_output(),
    }
    for n in (int(d) for d in args.dims.split(",") if d.strip()):
        models[f"dim_{n}.onnx"] = dim_n(n)
    for name, model in models.items():
        write(os.path.join(args.outdir, name), model)


if __name__ == "__main__":
    main()
