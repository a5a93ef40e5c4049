#!/usr/bin/python3
"""Write small ONNX test networks with fixed weights.

Usage: make_models.py OUTDIR [--dims 10,8192,8193] [--large] [--tiny-fields]

All networks read one NCHW float32 RGB image in 0..1 (1x3x320x320 unless
noted) and use opset 11 unless noted.  Every Conv/AveragePool/MaxPool
carries an explicit kernel_shape, which OpenCV's importer needs.  Some are
written as current exporters write them: Split sizes as an input (opset 13
on), LayerNormalization (17), Split by num_outputs and reductions with their
axes as inputs (18).  OpenCV 4.6 reads none of those but an equal Split, and
computes the attention block wrongly where it reads it (opset 12).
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

    def __init__(self, size, opset=OPSET):
        self.nodes, self.inits, self.n, self.n_consts = [], [], 0, 0
        self.size, self.opset = size, opset

    def const(self, array, name=None):
        if name is None:
            name = f"c{self.n_consts}"
            self.n_consts += 1
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def op(self, op_type, inputs, out=None, **attrs):
        return self.ops(op_type, inputs, 1, [out] if out else None, **attrs)[0]

    def ops(self, op_type, inputs, count, outs=None, **attrs):
        """A node with `count` outputs."""
        if outs is None:
            outs = [f"t{self.n + 1 + i}" for i in range(count)]
            self.n += count
        self.nodes.append(helper.make_node(op_type, inputs, outs, **attrs))
        return outs

    def model(self, outputs):
        """outputs: list of (name, shape)."""
        inp = helper.make_tensor_value_info(
            "input", TensorProto.FLOAT, [1, 3, self.size, self.size])
        outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, s)
                for n, s in outputs]
        graph = helper.make_graph(self.nodes, "net", [inp], outs, self.inits)
        m = helper.make_model(graph, producer_name="make_models",
                              opset_imports=[helper.make_opsetid("", self.opset)])
        # IR 7 goes with opsets 11 to 13; opsets 17 and 18 need IR 8.
        m.ir_version = 7 if self.opset <= 13 else 8
        # This onnx (1.12) knows opsets up to 17 only; opset-18 nodes are written by hand.
        if self.opset <= onnx.defs.onnx_opset_version():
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


# A YOLO-style classifier, the kind of network users plug in: the layout of a
# small YOLOv8 classification network (Conv + SiLU, C2f blocks with residual
# bottlenecks, SPPF, a 1x1 head, global pooling, a linear layer and softmax)
# with batch norm folded into the Conv biases; 1.66 M parameters.
YOLO_CLASSES = 45
YOLO_SEED = 2026
YOLO_CALIBRATION_IMAGES = 2
YOLO_SPREAD = 2.5  # std of every Conv's output over the calibration images
YOLO_BIAS = 0.25  # std of the channels' mean Conv outputs, around 0
YOLO_LOGIT_SPREAD = 1.0  # std of the logits over the calibration images


def calibration_images(rng, count, size=320):
    """Stand-ins for photos, [count,3,size,size] in 0..1: noise with the 1/f
    amplitude spectrum of natural images, a grey field that the channels
    share plus a weaker one of each channel's own."""
    f = np.fft.fftfreq(size)
    radius = np.hypot(f[:, None], f[None, :])
    radius[0, 0] = 1.0

    def field():
        x = np.fft.ifft2(np.fft.fft2(rng.standard_normal((size, size))) / radius).real
        return (x - x.mean()) / x.std()

    images = []
    for _ in range(count):
        grey = field()
        rgb = np.stack([grey + 0.5 * field() for _ in range(3)])
        images.append(1.0 / (1.0 + np.exp(-1.5 * rgb)))
    return np.stack(images)


def conv2d(x, w, pad, stride):
    """What Conv without bias computes: x [N,C,H,W], w [O,C,k,k]."""
    k = w.shape[-1]
    x = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    win = np.lib.stride_tricks.sliding_window_view(x, (k, k), axis=(2, 3))
    win = win[:, :, ::stride, ::stride]
    n, c, h, wd = win.shape[:4]
    cols = win.transpose(0, 2, 3, 1, 4, 5).reshape(n * h * wd, c * k * k)
    y = cols @ w.reshape(w.shape[0], -1).T
    return y.reshape(n, h, wd, -1).transpose(0, 3, 1, 2)


def silu(x):
    return x / (1.0 + np.exp(-x))


# Another BLAS build may give the calibration's float64 sums other last bits.
# The scales and shifts taken from them are rounded to grids some 1e11 times
# coarser, so that the stored weights stay the same unless a value falls
# right at a grid's midpoint.
def rounded_scale(x):
    return 2.0 ** (np.round(np.log2(x) * 64) / 64)


def rounded_shift(x):
    return np.round(np.asarray(x) * 4096) / 4096


class Yolo:
    """Builds the classifier into one Graph per opset, with the same tensor
    names and weights in each, and runs the calibration images through it in
    numpy on the way.  The weights are drawn from one seeded generator in a
    fixed order; each Conv is then scaled to a fixed output spread and its
    channels shifted to fixed means over the calibration images, as batch
    norm's folded statistics do in a trained network.  (Scaled by fan-in
    alone, SiLU layers make the activations vanish or explode over 30 layers,
    depending on the seed.)"""

    def __init__(self, opsets, seed=YOLO_SEED):
        self.graphs = [Graph(320, opset) for opset in opsets]
        self.rng = np.random.RandomState(seed)
        self.values = {"input": calibration_images(
            self.rng, YOLO_CALIBRATION_IMAGES)}

    def op(self, op_type, inputs, value=None, out=None, **attrs):
        (name,) = {g.op(op_type, inputs, out, **attrs) for g in self.graphs}
        self.values[name] = value
        return name

    def const(self, array):
        (name,) = {g.const(np.asarray(array, np.float32)) for g in self.graphs}
        return name

    def conv(self, x, c_in, c_out, k=1, s=1):
        """Conv (padded to keep the size at stride 1) + SiLU, written as
        x * sigmoid(x)."""
        y = self.linear_conv(x, c_in, c_out, k, s)
        return self.op("Mul", [y, self.op("Sigmoid", [y])], silu(self.values[y]))

    def linear_conv(self, x, c_in, c_out, k=1, s=1, groups=1, spread=YOLO_SPREAD):
        """Conv alone, padded to keep the size at stride 1; with `groups`
        equal to the channels, depthwise."""
        w = self.rng.standard_normal((c_out, c_in // groups, k, k))
        if x != "input":
            # Filters that sum to zero: the level of a window, which every
            # SiLU output carries, does not then pile up from layer to layer.
            # Without this, real photos give logits ten times wider than the
            # calibration images do, and one-hot outputs.
            w -= w.mean(axis=(1, 2, 3), keepdims=True)
        if groups == 1:
            z = conv2d(self.values[x], w, k // 2, s)
        else:
            per = c_in // groups
            z = np.concatenate(
                [conv2d(self.values[x][:, i * per:(i + 1) * per],
                        w[i * (c_out // groups):(i + 1) * (c_out // groups)],
                        k // 2, s) for i in range(groups)], axis=1)
        scale = rounded_scale(spread / z.std())
        shift = rounded_shift(z.mean(axis=(0, 2, 3)) * scale)
        b = YOLO_BIAS * self.rng.standard_normal(c_out) - shift
        z = z * scale + b[:, None, None]
        attrs = {"group": groups} if groups != 1 else {}
        return self.op("Conv", [x, self.const(w * scale), self.const(b)], z,
                       kernel_shape=[k, k], strides=[s, s], pads=[k // 2] * 4,
                       **attrs)

    def add(self, a, b):
        return self.op("Add", [a, b], self.values[a] + self.values[b])

    def concat(self, parts):
        value = np.concatenate([self.values[p] for p in parts], axis=1)
        return self.op("Concat", parts, value, axis=1)

    def split(self, x, sizes, axis=1):
        """Split along `axis` (the channels unless told): the sizes are an
        attribute before opset 13 and an input from it on."""
        names = set()
        for g in self.graphs:
            if g.opset < 13:
                outs = g.ops("Split", [x], len(sizes), axis=axis, split=sizes)
            else:
                # Named apart, so the other constants keep their names.
                given = g.const(np.array(sizes, np.int64), f"split{g.n}")
                outs = g.ops("Split", [x, given], len(sizes), axis=axis)
            names.add(tuple(outs))
        (parts,) = names
        values = np.split(self.values[x], np.cumsum(sizes)[:-1], axis=axis)
        self.values.update(zip(parts, values))
        return list(parts)

    def maxpool(self, x, k):
        p = k // 2
        v = np.pad(self.values[x], ((0, 0), (0, 0), (p, p), (p, p)),
                   constant_values=-np.inf)
        v = np.lib.stride_tricks.sliding_window_view(v, (k, k), axis=(2, 3))
        return self.op("MaxPool", [x], v.max(axis=(4, 5)), kernel_shape=[k, k],
                       strides=[1, 1], pads=[p] * 4)

    def c2f(self, x, c_in, c_out, n):
        """A 1x1 conv split in halves; n residual bottlenecks chained on the
        second half; every part concatenated and mixed by a 1x1 conv."""
        c = c_out // 2
        parts = self.split(self.conv(x, c_in, 2 * c), [c, c])
        for _ in range(n):
            y = self.conv(self.conv(parts[-1], c, c, 3), c, c, 3)
            parts.append(self.add(parts[-1], y))
        return self.conv(self.concat(parts), (2 + n) * c, c_out)

    def sppf(self, x, c_in, c_out):
        """Three chained 5x5 max pools, concatenated with their input."""
        parts = [self.conv(x, c_in, c_in // 2)]
        for _ in range(3):
            parts.append(self.maxpool(parts[-1], 5))
        return self.conv(self.concat(parts), 2 * c_in, c_out)

    def backbone(self):
        x = self.conv("input", 3, 16, 3, 2)  # 160x160
        x = self.conv(x, 16, 32, 3, 2)  # 80x80
        x = self.c2f(x, 32, 32, 1)
        x = self.conv(x, 32, 64, 3, 2)  # 40x40
        x = self.c2f(x, 64, 64, 2)
        x = self.conv(x, 64, 128, 3, 2)  # 20x20
        x = self.c2f(x, 128, 128, 2)
        x = self.conv(x, 128, 256, 3, 2)  # 10x10
        x = self.c2f(x, 256, 256, 1)
        return self.sppf(x, 256, 256)

    def head(self, x):
        """A 1x1 conv to 1280 channels, global pooling, a linear layer and
        softmax over the classes."""
        x = self.conv(x, 256, 1280)
        pooled = self.values[x].mean(axis=(2, 3))
        x = self.op("Flatten", [self.op("GlobalAveragePool", [x])], pooled,
                    axis=1)
        w = self.rng.standard_normal((YOLO_CLASSES, 1280))
        logits = pooled @ w.T
        scale = rounded_scale(YOLO_LOGIT_SPREAD / logits.std())
        b = -rounded_shift(logits.mean(axis=0) * scale)
        x = self.op("Gemm", [x, self.const(w * scale), self.const(b)],
                    transB=1)
        self.op("Softmax", [x], out="output", axis=1)
        return [g.model([("output", [1, YOLO_CLASSES])]) for g in self.graphs]

    def models(self):
        return self.head(self.backbone())


# The same classifier with the attention block of current YOLO classifiers
# (C2PSA) after SPPF: query, key and value from one 1x1 conv, split unequally
# per head, softmax(q^T k / sqrt(key_dim)) applied to v, a depthwise 3x3
# positional conv on v, a projection, a feed-forward part and residuals.
ATTENTION_SEED = 2027
ATTENTION_HEADS = 4
ATTENTION_QK_SPREAD = 1.0  # keeps the softmax over 100 positions from one-hot


class AttentionYolo(Yolo):
    def __init__(self, opsets):
        super().__init__(opsets, ATTENTION_SEED)

    def reshape(self, x, shape):
        """Reshape to a fixed shape of batch 1 (as exporters write it); the
        calibration batch keeps its own first dimension."""
        v = self.values[x]
        value = v.reshape((v.shape[0],) + tuple(shape[1:]))
        return self.op("Reshape", [x, self.const_int(shape)], value)

    def const_int(self, array):
        (name,) = {g.const(np.asarray(array, np.int64)) for g in self.graphs}
        return name

    def transpose_last(self, x):
        value = np.swapaxes(self.values[x], -1, -2)
        return self.op("Transpose", [x], value, perm=[0, 1, 3, 2])

    def matmul(self, a, b):
        return self.op("MatMul", [a, b], self.values[a] @ self.values[b])

    def attention(self, x, c, size):
        heads = ATTENTION_HEADS
        head_dim = c // heads
        key_dim = head_dim // 2
        n = size * size
        qkv = self.linear_conv(x, c, c + 2 * key_dim * heads,
                               spread=ATTENTION_QK_SPREAD)
        qkv = self.reshape(qkv, [1, heads, 2 * key_dim + head_dim, n])
        q, k, v = self.split(qkv, [key_dim, key_dim, head_dim], axis=2)
        logits = self.matmul(self.transpose_last(q), k)
        scale = np.float32(key_dim ** -0.5)
        logits = self.op("Mul", [logits, self.const(scale)],
                         self.values[logits] * scale)
        z = self.values[logits]
        e = np.exp(z - z.max(axis=-1, keepdims=True))
        weights = self.op("Softmax", [logits], e / e.sum(axis=-1, keepdims=True),
                          axis=-1)
        mixed = self.matmul(v, self.transpose_last(weights))
        mixed = self.reshape(mixed, [1, c, size, size])
        position = self.linear_conv(self.reshape(v, [1, c, size, size]), c, c, 3,
                                    groups=c)
        return self.linear_conv(self.add(mixed, position), c, c)

    def c2psa(self, x, c_in, size):
        c = c_in // 2
        a, b = self.split(self.conv(x, c_in, 2 * c), [c, c])
        b = self.add(b, self.attention(b, c, size))
        b = self.add(b, self.linear_conv(self.conv(b, c, 2 * c), 2 * c, c))
        return self.conv(self.concat([a, b]), 2 * c, c_in)

    def models(self):
        x = self.backbone()
        return self.head(self.c2psa(x, 256, 320 // 32))  # 10x10


# A vision-transformer stem: 16x16 patches embedded in 32 channels, each
# patch's vector layer-normalised, mixed by a linear layer with ReLU, and
# averaged over the patches.
LAYER_NORM_SEED = 2028
PATCH = 16
EMBED = 32


def layer_norm():
    g = Graph(320, 17)
    rng = np.random.RandomState(LAYER_NORM_SEED)
    w = rng.standard_normal((EMBED, 3, PATCH, PATCH))
    w -= w.mean(axis=(1, 2, 3), keepdims=True)  # the patch's level alone says little
    w /= np.sqrt(3 * PATCH * PATCH) * 0.25
    patches = g.op("Conv", ["input", g.const(w.astype(np.float32))],
                   kernel_shape=[PATCH, PATCH], strides=[PATCH, PATCH])
    n = (320 // PATCH) ** 2
    tokens = g.op("Transpose", [g.op("Reshape", [patches, g.const(
        np.array([1, EMBED, n], np.int64))])], perm=[0, 2, 1])
    gamma = (1 + 0.1 * rng.standard_normal(EMBED)).astype(np.float32)
    beta = (0.1 * rng.standard_normal(EMBED)).astype(np.float32)
    normed = g.op("LayerNormalization", [tokens, g.const(gamma), g.const(beta)],
                  axis=-1, epsilon=1e-5)
    # Small enough that photos lie some 0.2 to 1 apart.
    mix = (rng.standard_normal((EMBED, EMBED)) * 0.3 / np.sqrt(EMBED)).astype(np.float32)
    hidden = g.op("Relu", [g.op("Add", [
        g.op("MatMul", [normed, g.const(mix)]),
        g.const((0.03 * rng.standard_normal(EMBED)).astype(np.float32))])])
    g.op("ReduceMean", [hidden], out="output", axes=[1], keepdims=0)
    return g.model([("output", [1, EMBED])])


# An 8x8-patch conv whose 24 channels are split in three by `num_outputs`, and
# three reductions, with their axes as inputs: the channel means of the
# first part, the row maxima of the second and the column sums of the third.
SPLIT_REDUCE_SEED = 2029
SPLIT_PATCH = 8


def split_reduce():
    g = Graph(320, 18)
    rng = np.random.RandomState(SPLIT_REDUCE_SEED)
    w = rng.standard_normal((24, 3, SPLIT_PATCH, SPLIT_PATCH))
    w -= w.mean(axis=(1, 2, 3), keepdims=True)
    # Small enough that photos lie some 0.5 to 1.5 apart over the 648 values.
    w /= np.sqrt(3 * SPLIT_PATCH ** 2) * 8
    b = 0.02 * rng.standard_normal(24)
    x = g.op("Conv", ["input", g.const(w.astype(np.float32)),
                      g.const(b.astype(np.float32))],
             kernel_shape=[SPLIT_PATCH] * 2, strides=[SPLIT_PATCH] * 2)
    parts = g.ops("Split", [x], 3, axis=1, num_outputs=3)
    side = 320 // SPLIT_PATCH
    # Column sums of 40 values are 40 times larger than the means.
    sums = g.op("ReduceSum", [parts[2], g.const(np.array([2], np.int64))], keepdims=0)
    reduced = [
        g.op("ReduceMean", [parts[0], g.const(np.array([2, 3], np.int64))], keepdims=0),
        g.op("ReduceMax", [parts[1], g.const(np.array([3], np.int64))], keepdims=0),
        g.op("Mul", [sums, g.const(np.float32(1.0 / side))]),
    ]
    flat = [g.op("Flatten", [r], axis=1) for r in reduced]
    g.op("Concat", flat, out="output", axis=1)
    return g.model([("output", [1, 8 + 2 * 8 * side])])


# Networks for 256x256 input whose graph still runs at 320x320 until one
# layer's shapes do not fit: a linear layer over the flattened 8x8 grid, and
# a position embedding added to the 16x16 patches.
def linear_for_256():
    g = Graph(256)
    feat = g.op("Flatten", [g.avgpool("input", 32, 32)], axis=1)
    w = np.random.RandomState(256).standard_normal((3 * 8 * 8, 10)) / 8
    g.op("MatMul", [feat, g.const(w.astype(np.float32))], out="output")
    return g.model([("output", [1, 10])])


def position_embedding_for_256():
    g = Graph(256)
    patches = g.avgpool("input", 16, 16)  # [1,3,16,16]
    embedding = np.random.RandomState(257).standard_normal((1, 3, 16, 16)) * 0.1
    x = g.op("Add", [patches, g.const(embedding.astype(np.float32))])
    g.op("Flatten", [g.op("GlobalAveragePool", [x])], out="output", axis=1)
    return g.model([("output", [1, 3])])


# --- Networks that meet faults of OpenCV 4.10's ONNX importer, written as current exporters
# write them; the project's patches (scripts/deps/patches/opencv/) mend them.

def patch_conv(g, rng, c_out, patch, stride=None, spread=0.25):
    """A patch-embedding Conv of the input with bias, its filters summing to zero."""
    w = rng.standard_normal((c_out, 3, patch, patch))
    w -= w.mean(axis=(1, 2, 3), keepdims=True)
    w /= np.sqrt(3 * patch * patch) * spread
    b = 0.1 * rng.standard_normal(c_out)
    stride = stride or patch
    return g.op("Conv", ["input", g.const(w.astype(np.float32)),
                         g.const(b.astype(np.float32))],
                kernel_shape=[patch] * 2, strides=[stride] * 2)


def pointwise_conv(g, rng, x, c_in, c_out, scale=1.0):
    w = rng.standard_normal((c_out, c_in, 1, 1)) * scale / np.sqrt(c_in)
    b = 0.1 * rng.standard_normal(c_out)
    return g.op("Conv", [x, g.const(w.astype(np.float32)), g.const(b.astype(np.float32))],
                kernel_shape=[1, 1])


def grid(g, x, cell):
    """The means of cell x cell windows, flattened."""
    return g.op("Flatten", [g.avgpool(x, cell, cell)], axis=1)


# MobileNetV3's squeeze-excitation as PyTorch writes it, x * HardSigmoid(s) of the excitation
# branch s, after a HardSwish written x * HardSigmoid(x) (as before opset 14). The simplifier
# fused the first into HardSwish too, of one of the two tensors.
def squeeze_excitation():
    g = Graph(320, 13)
    rng = np.random.RandomState(2030)
    x = patch_conv(g, rng, 16, 8)  # [1,16,40,40]
    x = g.op("Mul", [x, g.op("HardSigmoid", [x], alpha=1.0 / 6, beta=0.5)])
    s = g.op("GlobalAveragePool", [x])
    s = g.op("Relu", [pointwise_conv(g, rng, s, 16, 8)])
    s = g.op("HardSigmoid", [pointwise_conv(g, rng, s, 8, 16, 3.0)], alpha=1.0 / 6, beta=0.5)
    g.op("Mul", [grid(g, g.op("Mul", [x, s]), 10), g.const(np.float32(0.5))], out="output")
    return g.model([("output", [1, 16 * 4 * 4])])


# Split by num_outputs where the axis does not divide evenly (opset 18): ONNX makes the last
# part smaller (10 channels in 3, 3, 3, 1; 40 rows in 14, 14, 12).
def split_uneven():
    g = Graph(320, 18)
    rng = np.random.RandomState(2031)
    x = patch_conv(g, rng, 10, 8)  # [1,10,40,40]
    channels = g.ops("Split", [x], 4, axis=1, num_outputs=4)
    rows = g.ops("Split", [x], 3, axis=2, num_outputs=3)
    parts = [grid(g, p, 20) for p in channels]
    parts += [g.op("Flatten", [g.op("GlobalAveragePool", [p])], axis=1) for p in rows]
    g.op("Concat", parts, out="output", axis=1)
    return g.model([("output", [1, 10 * 4 + 3 * 10])])


# GroupNormalization in its opset-18 form: scale and bias per group.
def group_norm_18():
    g = Graph(320, 18)
    rng = np.random.RandomState(2032)
    x = patch_conv(g, rng, 16, 8)  # [1,16,40,40]
    scale = (1 + 0.3 * rng.standard_normal(4)).astype(np.float32)
    bias = (0.3 * rng.standard_normal(4)).astype(np.float32)
    y = g.op("GroupNormalization", [x, g.const(scale), g.const(bias)], num_groups=4,
             epsilon=1e-5)
    g.op("Mul", [grid(g, y, 10), g.const(np.float32(0.25))], out="output")
    return g.model([("output", [1, 16 * 4 * 4])])


# Gelu of opset 20, with approximate="tanh" and without.
def gelu_tanh():
    g = Graph(320, 20)
    rng = np.random.RandomState(2033)
    x = patch_conv(g, rng, 16, 8, spread=0.1)  # [1,16,40,40], values of some -3..3
    tanh = grid(g, g.op("Gelu", [x], approximate="tanh"), 10)
    exact = grid(g, g.op("Gelu", [x]), 10)
    g.op("Concat", [tanh, exact], out="output", axis=1)
    m = g.model([("output", [1, 2 * 16 * 4 * 4])])
    m.ir_version = 9  # opset 20 goes with IR 9
    return m


# GELU's vector kernel at odd and tiny sizes: each form (Gelu, Gelu approximate="tanh", and
# GELU written with Erf as PyTorch exports it, which OpenCV fuses into Gelu) over slices of
# the input whose planes hold 1 to a few vector widths of values (8 and 16 floats) and tails
# below one; values of -8..8 reach erf's polynomial, its exp part and its saturation at 1.
GELU_SLICES = [(1, 1, 1), (3, 1, 7), (2, 3, 3), (1, 2, 4), (1, 3, 5), (1, 4, 4), (1, 1, 17),
               (3, 5, 7), (1, 1, 33), (1, 7, 7), (2, 1, 65)]


def gelu_sizes():
    g = Graph(320, 20)
    x = g.op("Sub", [g.op("Mul", ["input", g.const(np.float32(16))]), g.const(np.float32(8))])
    flat = []
    for i, (c, h, w) in enumerate(GELU_SLICES):
        part = g.op("Slice", [x, g.const(np.array([0, 11 * i, 7 * i], np.int64)),
                              g.const(np.array([c, 11 * i + h, 7 * i + w], np.int64)),
                              g.const(np.array([1, 2, 3], np.int64))])
        erf = g.op("Erf", [g.op("Div", [part, g.const(np.float32(np.sqrt(2)))])])
        by_erf = g.op("Mul", [g.op("Mul", [part, g.op("Add", [erf, g.const(np.float32(1))])]),
                              g.const(np.float32(0.5))])  # as PyTorch exports it
        for y in (g.op("Gelu", [part]), g.op("Gelu", [part], approximate="tanh"), by_erf):
            flat.append(g.op("Flatten", [y], axis=1))
    g.op("Concat", flat, out="output", axis=1)
    m = g.model([("output", [1, 3 * sum(c * h * w for c, h, w in GELU_SLICES)])])
    m.ir_version = 9  # opset 20 goes with IR 9
    return m


# AveragePool with padding, with count_include_pad 0 and 1, and ResNet-D's shortcut
# (2x2, stride 2, ceil_mode, count_include_pad=0), on a map of odd size. The same graph is
# written under two producer names: 4.10 took the padding's part from the name.
def avgpool_padding(producer):
    g = Graph(320, 11)
    rng = np.random.RandomState(2034)
    x = patch_conv(g, rng, 4, 16, stride=15)  # [1,4,21,21]
    pools = [g.op("AveragePool", [x], kernel_shape=[3, 3], strides=[2, 2], pads=[1] * 4,
                  count_include_pad=include) for include in (0, 1)]
    pools.append(g.op("AveragePool", [x], kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1,
                      count_include_pad=0))
    flat = [g.op("Flatten", [p], axis=1) for p in pools]
    g.op("Mul", [g.op("Concat", flat, axis=1), g.const(np.float32(0.1))], out="output")
    m = g.model([("output", [1, 3 * 4 * 11 * 11])])
    m.producer_name = producer
    return m


# Attention written with Einsum as exporters write it: the projections (bnc,dc->bnd), the
# logits as Q.K^T in two layouts (bhnd,bhmd->bhnm and bnhd,bmhd->bhnm) and the weights applied
# to V in two (bhnm,bmhd->bnhd and bhnm,bhmd->bhnd), over 10x10 tokens of 24 channels.
def einsum_attention():
    g = Graph(320, 13)
    rng = np.random.RandomState(2035)
    x = patch_conv(g, rng, 24, 32)  # [1,24,10,10]
    tokens = g.op("Transpose", [g.op("Reshape", [x, g.const(
        np.array([1, 24, 100], np.int64))])], perm=[0, 2, 1])  # [1,100,24]
    heads, dim = 2, 8

    def project():
        w = (rng.standard_normal((heads * dim, 24)) / np.sqrt(24)).astype(np.float32)
        y = g.op("Einsum", [tokens, g.const(w)], equation="bnc,dc->bnd")
        return g.op("Reshape", [y, g.const(np.array([1, 100, heads, dim], np.int64))])

    q, k, v = project(), project(), project()  # [1,100,2,8]: b n h d
    qh, kh, vh = (g.op("Transpose", [t], perm=[0, 2, 1, 3]) for t in (q, k, v))
    scale = g.const(np.float32(dim ** -0.5))
    logits = [g.op("Einsum", [qh, kh], equation="bhnd,bhmd->bhnm"),
              g.op("Einsum", [q, k], equation="bnhd,bmhd->bhnm")]
    weights = [g.op("Softmax", [g.op("Mul", [t, scale])], axis=-1) for t in logits]
    mixed = [g.op("Einsum", [weights[0], v], equation="bhnm,bmhd->bnhd"),
             g.op("Einsum", [weights[1], vh], equation="bhnm,bhmd->bhnd")]
    flat = [g.op("Flatten", [t], axis=1) for t in mixed]
    g.op("Concat", flat, out="output", axis=1)
    return g.model([("output", [1, 2 * 100 * heads * dim])])


def tokens_of(g, x, channels, count):
    """[1,C,h,w] -> [1,h*w,C] tokens, as a ViT's patch embedding is laid out."""
    flat = g.op("Reshape", [x, g.const(np.array([1, channels, count], np.int64))])
    return g.op("Transpose", [flat], perm=[0, 2, 1])


def flat_concat(g, parts, scale=1.0, channels=None, features=None, unmixed=()):
    """The parts flattened one after the other, into the output. The program stores at most
    8192 values: with `channels`, each [1,C,h,w] part is first mixed into one plane by a
    fixed random 1x1 Conv; with `features`, each [1,n,F] part into [1,n,1] by a fixed random
    MatMul (a fault in any channel still shows). The `unmixed` parts follow as they are."""
    rng = np.random.RandomState(2049)
    if channels:
        w = g.const(rng.uniform(0.5, 1.5, (1, channels, 1, 1)).astype(np.float32))
        parts = [g.op("Conv", [p, w], kernel_shape=[1, 1]) for p in parts]
    if features:
        w = g.const(rng.uniform(0.5, 1.5, (features, 1)).astype(np.float32))
        parts = [g.op("MatMul", [p, w]) for p in parts]
    flat = [g.op("Flatten", [p], axis=1) for p in list(parts) + list(unmixed)]
    out = g.op("Concat", flat, axis=1)
    if scale == 1.0:
        return g.op("Identity", [out], out="output")
    return g.op("Mul", [out, g.const(np.float32(scale))], out="output")


# The patterns the graph simplifier fuses, each over an axis other than the one it assumed:
# tokens normalised over their channels (x / x.norm(dim=-1, keepdim=True), and F.normalize's
# form with its clamp and expand), a softmax and a log-softmax written by hand over the tokens'
# channels whose ReduceSum runs over the tokens instead, and the same softmax with both
# reductions over the channels. 100 tokens of 64 channels.
def fused_axes_13():
    g = Graph(320, 13)
    rng = np.random.RandomState(2040)
    t = tokens_of(g, patch_conv(g, rng, 64, 32), 64, 100)  # [1,100,64]
    norm = g.op("ReduceL2", [t], axes=[-1], keepdims=1)
    plain = g.op("Div", [t, norm])
    clipped = g.op("Clip", [g.op("ReduceL2", [t], axes=[-1], keepdims=1),
                            g.const(np.float32(1e-12)), g.const(np.float32(3.4e38))])
    functional = g.op("Div", [t, g.op("Expand", [clipped, g.op("Shape", [t])])])

    def by_hand(sum_axis, log=False):
        shifted = g.op("Sub", [t, g.op("ReduceMax", [t], axes=[-1], keepdims=1)])
        e = g.op("Exp", [shifted])
        total = g.op("ReduceSum", [e, g.const(np.array([sum_axis], np.int64))], keepdims=1)
        if log:
            return g.op("Sub", [shifted, g.op("Log", [total])])
        return g.op("Div", [e, total])

    # The log-softmax's channels add up to some -450: brought to the others' scale.
    log_scaled = g.op("Mul", [by_hand(1, log=True), g.const(np.float32(0.01))])
    parts = [plain, functional, by_hand(1), log_scaled, by_hand(-1)]
    flat_concat(g, parts, features=64)
    return g.model([("output", [1, 5 * 100])])


# The same fusions at opset 11, where ReduceSum takes its axes as an attribute: the
# normalisation written with Pow, ReduceSum and Sqrt, and a softmax without its max over the
# tokens' channels (fused) and over the tokens (not: ReduceSum's axis then differs from the
# last). 100 tokens of 64 channels.
def fused_axes_11():
    g = Graph(320, 11)
    rng = np.random.RandomState(2041)
    t = tokens_of(g, patch_conv(g, rng, 64, 32), 64, 100)

    def constant(value):  # scalars as PyTorch writes them, in Constant nodes
        return g.op("Constant", [], value=numpy_helper.from_array(np.float32(value)))

    squares = g.op("Pow", [t, constant(2.0)])
    root = g.op("Sqrt", [g.op("ReduceSum", [squares], axes=[2], keepdims=1)])
    normalised = g.op("Div", [t, g.op("Add", [root, constant(1e-12)])])
    e = g.op("Exp", [t])
    channels = g.op("Div", [e, g.op("ReduceSum", [e], axes=[-1], keepdims=1)])
    tokens = g.op("Div", [e, g.op("ReduceSum", [e], axes=[1], keepdims=1)])
    flat_concat(g, [normalised, channels, tokens], features=64)
    return g.model([("output", [1, 3 * 100])])


# Softmax and LogSoftmax before opset 13: over the axes from `axis` on, flattened (from 1
# unless set), on a [1,8,10,10] map; the last with axis=-1 is the one case that was right.
def softmax_12():
    g = Graph(320, 12)
    rng = np.random.RandomState(2042)
    x = patch_conv(g, rng, 8, 32)  # [1,8,10,10]
    parts = [g.op("Softmax", [x]), g.op("Softmax", [x], axis=2),
             g.op("LogSoftmax", [x], axis=1), g.op("Softmax", [x], axis=-1)]
    flat_concat(g, parts)
    return g.model([("output", [1, 4 * 800])])


def resize(g, x, scales=None, sizes=None, **attrs):
    """Resize-11 and later with its scales or its sizes as a constant input."""
    roi = g.const(np.zeros(0, np.float32))
    if sizes is not None:
        return g.op("Resize", [x, roi, "", g.const(np.array(sizes, np.int64))], **attrs)
    return g.op("Resize", [x, roi, g.const(np.array(scales, np.float32))], **attrs)


# Resize nearest in each nearest_mode and coordinate transformation, on a [1,4,21,21] map
# (odd, so that the mappings meet ties): asymmetric/round_prefer_ceil at x2,
# half_pixel/floor at x1.5, the default attributes (half_pixel, round_prefer_floor) at /3,
# align_corners at ties (21 to 41), pytorch_half_pixel/ceil at x0.5 and tf_half_pixel_for_nn
# to 30.
def resize_nearest_13():
    g = Graph(320, 13)
    rng = np.random.RandomState(2043)
    x = patch_conv(g, rng, 4, 16, stride=15)  # [1,4,21,21]
    parts = [
        resize(g, x, scales=[1, 1, 2, 2], mode="nearest",
               coordinate_transformation_mode="asymmetric", nearest_mode="round_prefer_ceil"),
        resize(g, x, scales=[1, 1, 1.5, 1.5], mode="nearest",
               coordinate_transformation_mode="half_pixel", nearest_mode="floor"),
        resize(g, x, sizes=[1, 4, 7, 7], mode="nearest"),
        resize(g, x, sizes=[1, 4, 41, 41], mode="nearest",
               coordinate_transformation_mode="align_corners"),
        resize(g, x, scales=[1, 1, 0.5, 0.5], mode="nearest",
               coordinate_transformation_mode="pytorch_half_pixel", nearest_mode="ceil"),
        resize(g, x, sizes=[1, 4, 30, 30], mode="nearest",
               coordinate_transformation_mode="tf_half_pixel_for_nn"),
    ]
    flat_concat(g, parts, 0.1, channels=4)
    sizes = (42, 31, 7, 41, 10, 30)
    return g.model([("output", [1, sum(n * n for n in sizes)])])


# Resize linear with fractional scales (mapped by 1/scale, not by the sizes' ratio) and in
# each coordinate transformation: half_pixel at x1.5 and at /3 (the default mode), asymmetric
# at x1.7, align_corners to 30, pytorch_half_pixel at x0.6, on a [1,4,21,21] map.
def resize_linear_13():
    g = Graph(320, 13)
    rng = np.random.RandomState(2044)
    x = patch_conv(g, rng, 4, 16, stride=15)
    parts = [
        resize(g, x, scales=[1, 1, 1.5, 1.5], mode="linear"),
        resize(g, x, sizes=[1, 4, 7, 7], mode="linear"),
        resize(g, x, scales=[1, 1, 1.7, 1.7], mode="linear",
               coordinate_transformation_mode="asymmetric"),
        resize(g, x, sizes=[1, 4, 30, 30], mode="linear",
               coordinate_transformation_mode="align_corners"),
        resize(g, x, scales=[1, 1, 0.6, 0.6], mode="linear",
               coordinate_transformation_mode="pytorch_half_pixel"),
    ]
    flat_concat(g, parts, 0.1, channels=4)
    sizes = (31, 7, 35, 30, 12)
    return g.model([("output", [1, sum(n * n for n in sizes)])])


# Resize-10 (asymmetric, rounding down, up where it shrinks) at x2, x1.5 and x0.5, and
# Upsample-9, nearest at x2 by x3 and linear at x1.5, on a [1,4,21,21] map. Two graphs: an
# opset-10 one and an opset-9 one.
def resize_10():
    g = Graph(320, 10)
    rng = np.random.RandomState(2045)
    x = patch_conv(g, rng, 4, 16, stride=15)
    parts = [g.op("Resize", [x, g.const(np.array(s, np.float32))], mode=m)
             for s, m in (([1, 1, 2, 2], "nearest"), ([1, 1, 1.5, 1.5], "nearest"),
                          ([1, 1, 0.5, 0.5], "nearest"), ([1, 1, 1.5, 1.5], "linear"))]
    flat_concat(g, parts, 0.1, channels=4)
    m = g.model([("output", [1, 42 * 42 + 31 * 31 + 10 * 10 + 31 * 31])])
    m.ir_version = 5
    return m


def upsample_9():
    g = Graph(320, 9)
    rng = np.random.RandomState(2046)
    x = patch_conv(g, rng, 4, 16, stride=15)
    parts = [g.op("Upsample", [x, g.const(np.array([1, 1, 2, 3], np.float32))], mode="nearest"),
             g.op("Upsample", [x, g.const(np.array([1, 1, 1.5, 1.5], np.float32))],
                  mode="linear")]
    flat_concat(g, parts, 0.1, channels=4)
    m = g.model([("output", [1, 42 * 63 + 31 * 31])])
    m.ir_version = 4
    return m


# Resize of opset 19: linear with antialias at /3, at x0.45 and at x1.5, and
# half_pixel_symmetric, nearest and linear, on a [1,4,21,21] map.
def resize_antialias_19():
    g = Graph(320, 19)
    rng = np.random.RandomState(2048)
    x = patch_conv(g, rng, 4, 16, stride=15)
    parts = [
        resize(g, x, sizes=[1, 4, 7, 7], mode="linear", antialias=1),
        resize(g, x, scales=[1, 1, 0.45, 0.45], mode="linear", antialias=1),
        resize(g, x, scales=[1, 1, 1.5, 1.5], mode="linear", antialias=1),
        resize(g, x, scales=[1, 1, 0.6, 0.6], mode="nearest",
               coordinate_transformation_mode="half_pixel_symmetric"),
        resize(g, x, scales=[1, 1, 1.3, 1.3], mode="linear",
               coordinate_transformation_mode="half_pixel_symmetric"),
    ]
    flat_concat(g, parts, 0.1, channels=4)
    sizes = (7, 9, 31, 12, 27)
    m = g.model([("output", [1, sum(n * n for n in sizes)])])
    m.ir_version = 9  # opset 19 goes with IR 9
    return m


# MaxPool and AveragePool with auto_pad SAME_LOWER and SAME_UPPER on a [1,4,21,21] map:
# kernel 2 stride 1, kernel 3 stride 2, kernel 2 stride 4, and the average counting the
# padding and not; MaxPool with dilations (3x3 dilated 2 padded 2, 2x2 dilated 3 stride 2 in
# ceil_mode), and the 3x3 dilated 2 padded 2 over the whole input (320x320 out, not 322x322)
# then averaged.
def pool_same_padding():
    g = Graph(320, 11)
    rng = np.random.RandomState(2047)
    x = patch_conv(g, rng, 4, 16, stride=15)
    parts = [
        g.op("MaxPool", [x], kernel_shape=[3, 3], dilations=[2, 2], pads=[2] * 4),
        g.op("MaxPool", [x], kernel_shape=[2, 2], dilations=[3, 3], strides=[2, 2],
             ceil_mode=1),
    ]
    whole = g.op("GlobalAveragePool", [g.op("MaxPool", ["input"], kernel_shape=[3, 3],
                                            dilations=[2, 2], pads=[2] * 4)])
    sizes = [21, 10]
    for pad in ("SAME_LOWER", "SAME_UPPER"):
        for k, s in ((2, 1), (3, 2), (2, 4)):
            parts.append(g.op("MaxPool", [x], kernel_shape=[k, k], strides=[s, s], auto_pad=pad))
            for include in (0, 1):
                parts.append(g.op("AveragePool", [x], kernel_shape=[k, k], strides=[s, s],
                                  auto_pad=pad, count_include_pad=include))
            sizes += [-(-21 // s)] * 3
    flat_concat(g, parts, 0.1, channels=4, unmixed=[whole])
    return g.model([("output", [1, sum(n * n for n in sizes) + 3])])


# Forms of Resize and the poolings that OpenCV's layers do not compute, each in a small graph
# of its own: the importer refuses them, naming the node, the operator and what it lacks.
def refused_form(op, opset=13, outputs=1, channels=3, roi=(), **attrs):
    g = Graph(320, opset)
    x = g.avgpool("input", 16, 16)  # [1,3,20,20]
    inputs = [x]
    if op == "Resize":
        inputs = [x, g.const(np.array(roi, np.float32))]
        if "sizes" in attrs:
            inputs += ["", g.const(np.array(attrs.pop("sizes"), np.int64))]
        else:
            inputs.append(g.const(np.array(attrs.pop("scales"), np.float32)))
    y = g.ops(op, inputs, outputs, **attrs)[0]
    g.op("Flatten", [g.op("GlobalAveragePool", [y])], out="output", axis=1)
    m = g.model([("output", [1, channels])])
    if opset > 17:
        m.ir_version = 9
    return m


def refused_forms():
    return {
        "refused_resize_cubic.onnx": refused_form("Resize", scales=[1, 1, 2, 2], mode="cubic"),
        "refused_resize_crop.onnx": refused_form(
            "Resize", scales=[1, 1, 2, 2], roi=[0, 0, 0.1, 0.1, 1, 1, 0.9, 0.9],
            coordinate_transformation_mode="tf_crop_and_resize"),
        "refused_resize_channels.onnx": refused_form("Resize", scales=[1, 2, 2, 2], channels=6),
        "refused_resize_aspect.onnx": refused_form(
            "Resize", opset=18, sizes=[1, 3, 30, 40], keep_aspect_ratio_policy="not_larger"),
        "refused_maxpool_indices.onnx": refused_form("MaxPool", outputs=2, kernel_shape=[2, 2]),
        "refused_maxpool_dilated_same.onnx": refused_form(
            "MaxPool", kernel_shape=[3, 3], dilations=[2, 2], auto_pad="SAME_UPPER"),
        "refused_avgpool_dilated.onnx": refused_form(
            "AveragePool", opset=19, kernel_shape=[3, 3], dilations=[2, 2]),
    }


EXTERNAL_DATA_FILE = "external_data.onnx.data"


def external_data():
    """The demo network with its Conv's weights in a file beside the model, as exporters write
    large networks. Returns the model and the file's bytes."""
    m = demo()
    conv = next(n for n in m.graph.node if n.op_type == "Conv")
    tensor = next(t for t in m.graph.initializer if t.name == conv.input[1])
    data = tensor.raw_data
    onnx.external_data_helper.set_external_data(tensor, EXTERNAL_DATA_FILE, 0, len(data))
    tensor.data_location = TensorProto.EXTERNAL
    tensor.ClearField("raw_data")
    return m, data


# TopK, which 4.10 has no layer for: the largest 8 of the channel means' projection.
def top_k():
    g = Graph(320, 11)
    feat = g.op("Flatten", [g.avgpool("input", 160, 160)], axis=1)
    w = np.random.RandomState(2036).standard_normal((12, 32)) / np.sqrt(12)
    y = g.op("MatMul", [feat, g.const(w.astype(np.float32))])
    g.ops("TopK", [y, g.const(np.array([8], np.int64))], 2, ["output", "indices"], axis=1)
    return g.model([("output", [1, 8])])


# A ViT-style graph exported with a dynamic batch, height and width, which takes Shape of its
# tensors for its reshapes, as exporters write attention. 4.10 cannot fold Shape of a tensor
# whose size it does not know; the program gives the network its 1x3x320x320 input first.
def dynamic_size():
    g = Graph(320, 17)
    rng = np.random.RandomState(2037)
    x = patch_conv(g, rng, EMBED, PATCH)  # [N,32,h,w]
    first_two = g.op("Slice", [g.op("Shape", [x]), g.const(np.array([0], np.int64)),
                               g.const(np.array([2], np.int64))])
    flat = g.op("Reshape", [x, g.op("Concat", [first_two, g.const(np.array([-1], np.int64))],
                                    axis=0)])
    tokens = g.op("Transpose", [flat], perm=[0, 2, 1])  # [N,h*w,32]
    gamma = (1 + 0.1 * rng.standard_normal(EMBED)).astype(np.float32)
    beta = (0.1 * rng.standard_normal(EMBED)).astype(np.float32)
    normed = g.op("LayerNormalization", [tokens, g.const(gamma), g.const(beta)], axis=-1,
                  epsilon=1e-5)
    mix = (rng.standard_normal((EMBED, EMBED)) * 0.3 / np.sqrt(EMBED)).astype(np.float32)
    hidden = g.op("Relu", [g.op("MatMul", [normed, g.const(mix)])])
    token_count = g.op("Slice", [g.op("Shape", [hidden]), g.const(np.array([0], np.int64)),
                                 g.const(np.array([2], np.int64))])
    heads = g.op("Reshape", [hidden, g.op("Concat", [token_count, g.const(
        np.array([4, EMBED // 4], np.int64))], axis=0)])  # [N,h*w,4,8]
    pooled = g.op("ReduceMean", [heads], axes=[1], keepdims=0)
    g.op("Flatten", [pooled], out="output", axis=1)
    m = g.model([("output", [1, EMBED])])
    dims = m.graph.input[0].type.tensor_type.shape.dim
    for i, name in ((0, "batch"), (2, "height"), (3, "width")):
        dims[i].dim_param = name
    m.graph.output[0].type.tensor_type.shape.dim[0].dim_param = "batch"
    return m


# A layer norm over C, H and W written out, as in GroupNorm(1) exports: ReduceMean over axes
# 1, 2 and 3 of a [1,8,40,40] map. OpenCV lost the outer axes' offsets once the reduced
# offsets wrapped twice.
def reduce_three_axes():
    g = Graph(320, 13)
    rng = np.random.RandomState(2040)
    x = patch_conv(g, rng, 8, 8)  # [1,8,40,40]
    centred = g.op("Sub", [x, g.op("ReduceMean", [x], axes=[1, 2, 3], keepdims=1)])
    var = g.op("ReduceMean", [g.op("Mul", [centred, centred])], axes=[1, 2, 3], keepdims=1)
    normed = g.op("Div", [centred, g.op("Sqrt", [g.op("Add", [var, g.const(np.float32(1e-5))])])])
    g.op("Mul", [grid(g, normed, 10), g.const(np.float32(0.5))], out="output")
    return g.model([("output", [1, 8 * 4 * 4])])


# CoordConv: the input concatenated with two coordinate planes before the first convolution.
# OpenCV's Concat fusion pointed the input layer into the Concat's buffer, where it never
# copied the image: those channels were uninitialised memory.
def coord_concat():
    g = Graph(320, 13)
    rng = np.random.RandomState(2041)
    ramp = np.linspace(-1, 1, 320, dtype=np.float32)
    planes = np.stack([np.tile(ramp, (320, 1)), np.tile(ramp[:, None], (1, 320))])[None]
    x = g.op("Concat", ["input", g.const(planes)], axis=1)  # [1,5,320,320]
    w = (rng.standard_normal((8, 5, 8, 8)) / (np.sqrt(5 * 64) * 0.25)).astype(np.float32)
    y = g.op("Conv", [x, g.const(w), g.const((0.1 * rng.standard_normal(8)).astype(np.float32))],
             kernel_shape=[8, 8], strides=[8, 8])  # [1,8,40,40]
    g.op("Mul", [grid(g, y, 10), g.const(np.float32(0.5))], out="output")
    return g.model([("output", [1, 8 * 4 * 4])])


# An embedding head that squeezes the batch before it normalises: Squeeze to [N], then the
# sum over axis -1 and a Div. OpenCV holds a computed [N] as N x 1 and took axis -1 for the 1.
def squeeze_sum_div():
    g = Graph(320, 13)
    rng = np.random.RandomState(2042)
    x = g.op("Relu", [patch_conv(g, rng, 8, 8)])  # [1,8,40,40]
    flat = g.op("Squeeze", [grid(g, x, 10), g.const(np.array([0], np.int64))])  # [128]
    total = g.op("ReduceSum", [flat, g.const(np.array([-1], np.int64))], keepdims=1)
    g.op("Div", [flat, total], out="output")
    return g.model([("output", [8 * 4 * 4])])


# Refused forms: the same head with the [N] embedding centred by a [N] constant, which OpenCV
# broadcast N x 1 against 1 x N (a constant of one value as well); and a Gemm whose C the network computes and that must be
# broadcast, which it read past its end.
def squeeze_sub_constant():
    g = Graph(320, 13)
    rng = np.random.RandomState(2043)
    flat = g.op("Squeeze", [grid(g, patch_conv(g, rng, 8, 8), 10),
                            g.const(np.array([0], np.int64))])  # [128]
    g.op("Sub", [flat, g.const((0.1 * rng.standard_normal(128)).astype(np.float32))],
         out="output")
    return g.model([("output", [8 * 4 * 4])])


def gemm_computed_bias():
    g = Graph(320, 13)
    rng = np.random.RandomState(2044)
    cells = g.op("Transpose", [g.avgpool("input", 160, 160)], perm=[0, 2, 3, 1])  # [1,2,2,3]
    feat = g.op("Reshape", [cells, g.const(np.array([4, 3], np.int64))])  # [4,3]
    bias = g.op("ReduceMean", [feat], axes=[0], keepdims=1)  # [1,3], computed
    w = (rng.standard_normal((3, 3)) / np.sqrt(3)).astype(np.float32)
    g.op("Gemm", [feat, g.const(w), bias], out="output")
    return g.model([("output", [4, 3])])


# Valid networks, as onnx.checker and onnxruntime take them, that ended the process in 4.10's
# importer: each one on a [1,16,40,40] map, reduced to 16 * 4 * 4 cell means.
def valid_fault_graph(opset, seed):
    g = Graph(320, opset)
    rng = np.random.RandomState(seed)
    return g, patch_conv(g, rng, 16, 8)


# CELU written Mul(alpha, Elu(Div(x, alpha))) with alpha as an initializer, as a tool that moves
# Constant nodes into initializers writes it: the fusion read an attribute of the initializer.
def celu_alpha_initializer():
    g, x = valid_fault_graph(11, 2040)
    alpha = np.float32(1.5)
    y = g.op("Mul", [g.const(alpha), g.op("Elu", [g.op("Div", [x, g.const(alpha)])])])
    g.op("Mul", [grid(g, y, 10), g.const(np.float32(0.5))], out="output")
    return g.model([("output", [1, 16 * 4 * 4])])


# Gelu's erf chain whose divisor is computed (Sqrt of 2): the fusion read an attribute of the
# Sqrt node.
def gelu_computed_factor():
    g, x = valid_fault_graph(13, 2041)
    root2 = g.op("Sqrt", [g.const(np.array([2.0], np.float32))])
    erf = g.op("Erf", [g.op("Div", [x, root2])])
    half = g.op("Mul", [g.op("Mul", [x, g.op("Add", [erf, g.const(np.float32(1.0))])]),
                        g.const(np.float32(0.5))])
    g.op("Mul", [grid(g, half, 10), g.const(np.float32(0.5))], out="output")
    return g.model([("output", [1, 16 * 4 * 4])])


# Gelu's erf chain with a divisor per channel, the first of which is sqrt(2): the fusion
# compared the first value only and computed Gelu.
def gelu_divisor_per_channel():
    g, x = valid_fault_graph(13, 2045)
    divisor = np.linspace(np.sqrt(2), 3, 16).astype(np.float32).reshape(16, 1, 1)
    erf = g.op("Erf", [g.op("Div", [x, g.const(divisor)])])
    half = g.op("Mul", [g.op("Mul", [x, g.op("Add", [erf, g.const(np.float32(1.0))])]),
                        g.const(np.float32(0.5))])
    g.op("Mul", [grid(g, half, 10), g.const(np.float32(0.5))], out="output")
    return g.model([("output", [1, 16 * 4 * 4])])


# A shape put together by Concat from Shape's first dim, a piece of no elements (Gather with
# empty indices, as exporters write a dynamic dim's list that is empty here) and [16, -1].
def empty_shape_pieces():
    g, x = valid_fault_graph(13, 2042)
    shape = g.op("Shape", [x])
    batch = g.op("Slice", [shape, g.const(np.array([0], np.int64)),
                           g.const(np.array([1], np.int64))])
    none = g.op("Gather", [shape, g.const(np.zeros([0], np.int64))], axis=0)
    empty = g.const(np.zeros([0], np.int64))
    target = g.op("Concat", [batch, none, empty, g.const(np.array([16, -1], np.int64))], axis=0)
    flat = g.op("Reshape", [x, target])  # [1,16,1600]
    pooled = g.op("ReduceMean", [flat], axes=[2], keepdims=0)
    g.op("Mul", [pooled, g.const(np.float32(0.5))], out="output")
    return g.model([("output", [1, 16])])


# Split-13 with its optional sizes left out by an empty name: an even split.
def split_sizes_unnamed():
    g, x = valid_fault_graph(13, 2043)
    halves = g.ops("Split", [x, ""], 2, axis=1)
    g.op("Concat", [grid(g, h, 10) for h in halves], out="output", axis=1)
    return g.model([("output", [1, 16 * 4 * 4])])


# Slice with a step beyond int32 (2^40) along the rows: the first row only.
def slice_huge_step():
    g, x = valid_fault_graph(13, 2044)
    row = g.op("Slice", [x, g.const(np.array([0], np.int64)),
                         g.const(np.array([np.iinfo(np.int64).max], np.int64)),
                         g.const(np.array([2], np.int64)), g.const(np.array([2 ** 40], np.int64))])
    g.op("Flatten", [g.op("AveragePool", [row], kernel_shape=[1, 10], strides=[1, 10])],
         out="output", axis=1)
    return g.model([("output", [1, 16 * 4])])


def valid_fault_models():
    return {
        "celu_alpha_initializer.onnx": celu_alpha_initializer(),
        "gelu_computed_factor.onnx": gelu_computed_factor(),
        "gelu_divisor_per_channel.onnx": gelu_divisor_per_channel(),
        "empty_shape_pieces.onnx": empty_shape_pieces(),
        "split_sizes_unnamed.onnx": split_sizes_unnamed(),
        "slice_huge_step.onnx": slice_huge_step(),
    }


# The forms torch's dynamo exporter writes at opset 18: Constant nodes of value_ints (a
# Reshape's shape, Pad's pads and axes), value_floats (a scale of the last axis), value_float
# (a bias, a pad value) and value_int (a Gather's index), and Pad-18 with an axes input, of
# the last two axes by positive and by negative numbers, with a pad value and without one.
def dynamo_forms():
    g = Graph(320, 18)
    rng = np.random.RandomState(2038)

    def constant(**value):
        return g.op("Constant", [], **value)

    x = patch_conv(g, rng, 4, 8, stride=32)  # [1,4,10,10]
    padded = g.op("Pad", [x, constant(value_ints=[2, 3, 1, 0]), constant(value_float=0.5),
                          constant(value_ints=[2, 3])])  # [1,4,13,13]
    zero_padded = g.op("Pad", [x, constant(value_ints=[1, 0, 2, 1]), "",
                             constant(value_ints=[-1, -2])])  # [1,4,11,13]
    tokens = g.op("Transpose", [g.op("Reshape", [x, constant(value_ints=[1, 4, -1])])],
                  perm=[0, 2, 1])  # [1,100,4]
    scale = (1 + 0.5 * rng.standard_normal(4)).astype(np.float32)
    scaled = g.op("Add", [g.op("Mul", [tokens, constant(value_floats=scale.tolist())]),
                          constant(value_float=-0.25)])
    picked = g.op("Gather", [scaled, constant(value_int=37)], axis=1)  # [1,4]
    flat = [g.op("Flatten", [t], axis=1) for t in (padded, zero_padded, scaled)]
    g.op("Concat", flat + [picked], out="output", axis=1)
    return g.model([("output", [1, 4 * 13 * 13 + 4 * 11 * 13 + 100 * 4 + 4])])


# LpNormalization (p = 2 and 1, over the channels, the last axis and axis 0) of pooled
# features, of a vector of exact zeros (onnxruntime gives zeros) and of the features times
# 1e-6 (an epsilon of 1e-10 added to the sum would show); and Unsqueeze of several axes of a
# computed tensor (axes 2, 3 and -1, 1), each into a 1x1 Conv that needs the shape.
def lp_norm_unsqueeze():
    g = Graph(320, 13)
    rng = np.random.RandomState(2039)
    x = patch_conv(g, rng, 8, 8, stride=32)  # [1,8,10,10]
    y = g.avgpool(x, 5, 5)  # [1,8,2,2]
    norms = [g.op("LpNormalization", [y], p=2, axis=1),
             g.op("LpNormalization", [y], p=1, axis=-1),
             g.op("LpNormalization", [y], p=2, axis=0)]
    zeros = g.zeros_like_input("input", 6)  # [1,6]
    tiny = g.op("Mul", [g.op("Flatten", [y], axis=1), g.const(np.float32(1e-6))])  # [1,32]
    norms += [g.op("LpNormalization", [t], p=p, axis=1) for t in (zeros, tiny) for p in (2, 1)]
    d = g.op("Flatten", [g.op("GlobalAveragePool", [x])], axis=1)  # [1,8]
    column = g.op("Unsqueeze", [d, g.const(np.array([2, 3], np.int64))])  # [1,8,1,1]
    # A constant unsqueezed at negative axes, of the output's rank: a bias a channel [8,1,1].
    bias = g.op("Unsqueeze", [g.const((0.1 * rng.standard_normal(8)).astype(np.float32)),
                              g.const(np.array([-1, -2], np.int64))])
    column = g.op("Add", [column, bias])
    row = g.op("Unsqueeze", [d, g.const(np.array([-1, 1], np.int64))])  # [1,1,8,1]
    row = g.op("Transpose", [row], perm=[0, 2, 1, 3])
    mixed = [pointwise_conv(g, rng, t, 8, 4) for t in (column, row)]
    flat = [g.op("Flatten", [t], axis=1) for t in norms + mixed]
    g.op("Concat", flat, out="output", axis=1)
    return g.model([("output", [1, 3 * 32 + 2 * 6 + 2 * 32 + 2 * 4])])


# A Constant of strings (value_string, value_strings), which no layer takes: the demo network
# with one such Constant beside it (an output of nothing), which the importer refuses.
def constant_strings(attribute):
    m = demo()
    value = b"retrieval" if attribute == "value_string" else [b"a", b"b"]
    m.graph.node.insert(0, helper.make_node("Constant", [], ["labels"], name="labels_node",
                                            **{attribute: value}))
    del m.opset_import[:]
    m.opset_import.append(helper.make_opsetid("", 13))
    onnx.checker.check_model(m)
    return m


def importer_fault_models(outdir):
    """The networks above, by file name; the external weights are written beside them."""
    external, data = external_data()
    path = os.path.join(outdir, EXTERNAL_DATA_FILE)
    if not (os.path.exists(path) and open(path, "rb").read() == data):
        with open(path, "wb") as f:
            f.write(data)
    return {
        "squeeze_excitation_opset13.onnx": squeeze_excitation(),
        "split_uneven_opset18.onnx": split_uneven(),
        "group_norm_opset18.onnx": group_norm_18(),
        "gelu_tanh_opset20.onnx": gelu_tanh(),
        "gelu_sizes_opset20.onnx": gelu_sizes(),
        "avgpool_padding_pytorch.onnx": avgpool_padding("pytorch"),
        "avgpool_padding_other.onnx": avgpool_padding("tf2onnx"),
        "einsum_attention_opset13.onnx": einsum_attention(),
        "dynamic_size_opset17.onnx": dynamic_size(),
        "fused_axes_opset13.onnx": fused_axes_13(),
        "fused_axes_opset11.onnx": fused_axes_11(),
        "softmax_opset12.onnx": softmax_12(),
        "resize_nearest_opset13.onnx": resize_nearest_13(),
        "resize_linear_opset13.onnx": resize_linear_13(),
        "resize_opset10.onnx": resize_10(),
        "upsample_opset9.onnx": upsample_9(),
        "resize_antialias_opset19.onnx": resize_antialias_19(),
        "pool_same_padding.onnx": pool_same_padding(),
        "reduce_three_axes_opset13.onnx": reduce_three_axes(),
        "coord_concat_opset13.onnx": coord_concat(),
        "squeeze_sum_div_opset13.onnx": squeeze_sum_div(),
        "squeeze_sub_constant.onnx": squeeze_sub_constant(),
        "gemm_computed_bias.onnx": gemm_computed_bias(),
        "dynamo_forms_opset18.onnx": dynamo_forms(),
        "lp_norm_unsqueeze_opset13.onnx": lp_norm_unsqueeze(),
        "constant_string.onnx": constant_strings("value_string"),
        "constant_strings.onnx": constant_strings("value_strings"),
        "external_data.onnx": external,
        "top_k.onnx": top_k(),
        **valid_fault_models(),
    }


# ---- A MobileNetV3-small-style classifier (opset 14) ----
# Inverted residuals with 3x3 and 5x5 depthwise convolutions, squeeze-and-excitation
# (global pooling, two 1x1 convs, HardSigmoid, a channel-wise Mul), ReLU in the early blocks
# and HardSwish in the later ones, as PyTorch exports them. It is calibrated like the YOLO-style
# classifier, on the same stand-in images.
MOBILENET_SEED = 2035
MOBILENET_OPSET = 14  # HardSwish's first opset
# (kernel, expanded channels, output channels, squeeze-and-excitation, HardSwish, stride)
MOBILENET_BLOCKS = [
    (3, 16, 16, True, False, 2),  # 80x80
    (3, 72, 24, False, False, 2),  # 40x40
    (3, 88, 24, False, False, 1),
    (5, 96, 40, True, True, 2),  # 20x20
    (5, 240, 40, True, True, 1),
    (5, 240, 40, True, True, 1),
    (5, 120, 48, True, True, 1),
    (5, 144, 48, True, True, 1),
    (5, 288, 96, True, True, 2),  # 10x10
    (5, 576, 96, True, True, 1),
    (5, 576, 96, True, True, 1),
]


def hard_swish(x):
    return x * np.clip(x + 3.0, 0.0, 6.0) / 6.0


def hard_sigmoid(x):
    return np.clip(x / 6.0 + 0.5, 0.0, 1.0)


class MobileNetV3(Yolo):
    def __init__(self):
        super().__init__((MOBILENET_OPSET,), MOBILENET_SEED)

    def activation(self, x, hswish):
        if hswish:
            return self.op("HardSwish", [x], hard_swish(self.values[x]))
        return self.op("Relu", [x], np.maximum(self.values[x], 0.0))

    def squeeze_excite(self, x, c):
        pooled = self.op("GlobalAveragePool", [x],
                         self.values[x].mean(axis=(2, 3), keepdims=True))
        squeezed = self.activation(self.linear_conv(pooled, c, c // 4), False)
        gate = self.linear_conv(squeezed, c // 4, c)
        gate = self.op("HardSigmoid", [gate], hard_sigmoid(self.values[gate]),
                       alpha=1.0 / 6.0)
        return self.op("Mul", [x, gate], self.values[x] * self.values[gate])

    def block(self, x, c_in, k, c_exp, c_out, se, hswish, s):
        y = x
        if c_exp != c_in:
            y = self.activation(self.linear_conv(y, c_in, c_exp), hswish)
        y = self.activation(self.linear_conv(y, c_exp, c_exp, k, s, groups=c_exp), hswish)
        if se:
            y = self.squeeze_excite(y, c_exp)
        y = self.linear_conv(y, c_exp, c_out)
        return self.add(x, y) if s == 1 and c_in == c_out else y

    def models(self):
        x = self.activation(self.linear_conv("input", 3, 16, 3, 2), True)  # 160x160
        c = 16
        for k, c_exp, c_out, se, hswish, s in MOBILENET_BLOCKS:
            x = self.block(x, c, k, c_exp, c_out, se, hswish, s)
            c = c_out
        x = self.activation(self.linear_conv(x, c, 576), True)
        pooled = self.values[x].mean(axis=(2, 3))
        x = self.op("Flatten", [self.op("GlobalAveragePool", [x])], pooled, axis=1)
        x = self.gemm(x, pooled, 1024, YOLO_SPREAD)
        x = self.activation(x, True)
        x = self.gemm(x, self.values[x], YOLO_CLASSES, YOLO_LOGIT_SPREAD)
        self.op("Softmax", [x], out="output", axis=1)
        return self.graphs[0].model([("output", [1, YOLO_CLASSES])])

    def gemm(self, x, value, n, spread):
        w = self.rng.standard_normal((n, value.shape[1]))
        z = value @ w.T
        scale = rounded_scale(spread / z.std())
        b = YOLO_BIAS * self.rng.standard_normal(n) - rounded_shift(z.mean(axis=0) * scale)
        return self.op("Gemm", [x, self.const(w * scale), self.const(b)],
                       z * scale + b, transB=1)


def mobilenet_v3():
    return MobileNetV3().models()
# ---- end of the MobileNetV3-style classifier ----


# ---- Files for measuring the memory a network costs, by hand; no test needs them ----
VIT_B_EMBED, VIT_B_HEADS, VIT_B_BLOCKS, VIT_B_MLP = 768, 12, 12, 3072


def vit_b(dynamic):
    """A ViT-B/16-sized network (86 million weights, some 340 MB), exported as current exporters
    write one: the tokens' shapes taken from Shape of the tensors, GELU by Erf, and with
    `dynamic` a symbolic batch, height and width."""
    g = Graph(320, 17)
    rng = np.random.RandomState(2038)
    c = VIT_B_EMBED
    head = c // VIT_B_HEADS

    def weights(*shape):
        return g.const((rng.standard_normal(shape) / np.sqrt(shape[0])).astype(np.float32))

    def lead(x):  # the batch and the token count of x, from its shape
        return g.op("Slice", [g.op("Shape", [x]), g.const(np.array([0], np.int64)),
                              g.const(np.array([2], np.int64))])

    def reshaped(x, shape_of, tail):
        return g.op("Reshape", [x, g.op("Concat", [lead(shape_of), g.const(
            np.array(tail, np.int64))], axis=0)])

    def norm(x):
        return g.op("LayerNormalization", [x, g.const(np.ones(c, np.float32)),
                                           g.const(np.zeros(c, np.float32))], axis=-1,
                    epsilon=1e-6)

    def linear(x, c_in, c_out):
        return g.op("Add", [g.op("MatMul", [x, weights(c_in, c_out)]),
                            g.const(np.zeros(c_out, np.float32))])

    x = patch_conv(g, rng, c, PATCH)  # [N,768,h,w]
    first_two = g.op("Slice", [g.op("Shape", [x]), g.const(np.array([0], np.int64)),
                               g.const(np.array([2], np.int64))])
    flat = g.op("Reshape", [x, g.op("Concat", [first_two, g.const(np.array([-1], np.int64))],
                                    axis=0)])
    x = g.op("Transpose", [flat], perm=[0, 2, 1])  # [N,T,768]
    for _ in range(VIT_B_BLOCKS):
        y = norm(x)
        q, k, v = (reshaped(linear(y, c, c), y, [VIT_B_HEADS, head]) for _ in range(3))
        q = g.op("Transpose", [q], perm=[0, 2, 1, 3])
        k = g.op("Transpose", [k], perm=[0, 2, 3, 1])
        v = g.op("Transpose", [v], perm=[0, 2, 1, 3])
        scores = g.op("Mul", [g.op("MatMul", [q, k]),
                              g.const(np.array(1 / np.sqrt(head), np.float32))])
        mixed = g.op("MatMul", [g.op("Softmax", [scores], axis=-1), v])
        mixed = reshaped(g.op("Transpose", [mixed], perm=[0, 2, 1, 3]), y, [c])
        x = g.op("Add", [x, linear(mixed, c, c)])
        h = linear(norm(x), c, VIT_B_MLP)
        erf = g.op("Erf", [g.op("Div", [h, g.const(np.array(np.sqrt(2), np.float32))])])
        h = g.op("Mul", [g.op("Mul", [h, g.op("Add", [erf, g.const(np.array(1, np.float32))])]),
                         g.const(np.array(0.5, np.float32))])
        x = g.op("Add", [x, linear(h, VIT_B_MLP, c)])
    g.op("ReduceMean", [norm(x)], out="output", axes=[1], keepdims=0)
    m = g.model([("output", [1, c])])
    if dynamic:
        dims = m.graph.input[0].type.tensor_type.shape.dim
        for i, name in ((0, "batch"), (2, "height"), (3, "width")):
            dims[i].dim_param = name
        m.graph.output[0].type.tensor_type.shape.dim[0].dim_param = "batch"
    return m


TINY_FIELDS_BYTES = 64 * 1024 * 1024


def graph_input(dims, extra_shape_fields=b""):
    """A graph input of `dims`, serialized; `extra_shape_fields` go in its shape."""
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, dims)
    shape = inp.type.tensor_type.shape.SerializeToString() + extra_shape_fields
    tensor_type = b"\x08\x01" + field(2, shape)
    value_info = field(1, b"input") + field(2, field(1, tensor_type))
    return field(11, value_info)


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def tiny_fields_models():
    """Files of 64 MiB of two-byte protobuf fields around a symbolic input: at the top level
    (ir_version again and again), in the graph (empty nodes), in the input's shape (a field
    that TensorShapeProto does not have). Each is read to its end before the input is
    rewritten. The same with a fixed input (_fixed), which is not rewritten and which OpenCV
    reads by itself, show what OpenCV takes for them."""
    count = TINY_FIELDS_BYTES // 2
    opset = field(8, b"\x10\x11")
    models = {}
    for suffix, dims in (("", [1, 3, "height", "width"]), ("_fixed", [1, 3, 320, 320])):
        models.update({
            f"tiny_fields_top_level{suffix}.onnx":
                b"\x08\x08" * count + field(7, graph_input(dims)) + opset,
            f"tiny_fields_graph{suffix}.onnx":
                field(7, b"\x0a\x00" * count + graph_input(dims)) + opset,
            f"tiny_fields_input{suffix}.onnx":
                field(7, graph_input(dims, b"\x48\x01" * count)) + opset,
        })
    return models


def write_bytes(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def write(path, model):
    write_bytes(path, model.SerializeToString())


def write_bytes(path, data):
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return  # unchanged: leave the mtime alone so builds stay no-ops
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


# The depthwise kernels at the edges of their maps: for each input size, one network whose
# outputs are depthwise Convs of every kernel size, stride, dilation and padding that gives an
# output, read from the same input; its input tensor is written beside it (random values, the
# convolutions' sums then use every tap). The list, one line per network and one per output,
# is depthwise/manifest.txt:
#   model NAME C H W
#   output NAME K STRIDE DILATION PAD_TOP PAD_LEFT PAD_BOTTOM PAD_RIGHT OUT_H OUT_W
DEPTHWISE_CHANNELS = 3
# One-row and one-column maps, widths below, at and past a vector (4 and 8 lanes, the K×K
# kernel's four-vector blocks of 32), and a few in between; odd sizes mostly.
DEPTHWISE_SIDES = (1, 2, 3, 4, 5, 7, 8, 9, 11, 13, 16, 17, 18, 19, 23, 33, 37)
DEPTHWISE_SIZES = sorted(
    {(h, w) for h in (1, 2, 3, 5) for w in DEPTHWISE_SIDES}
    | {(h, w) for w in (1, 2, 3, 5) for h in DEPTHWISE_SIDES}
    | {(7, 9), (9, 17), (13, 19), (17, 17), (20, 20), (23, 37)})


def depthwise_pads(k):
    """(top, left, bottom, right): none, 1, 2, past the kernel, and three uneven ones (the
    first as SAME_LOWER pads a stride of 2)."""
    return [(0, 0, 0, 0), (1, 1, 1, 1), (2, 2, 2, 2), (k + 1, k + 1, k + 1, k + 1),
            (1, 1, 0, 0), (1, 0, 0, 2), (0, 2, 1, 0)]


def depthwise_model(h, w, rng, convs, opset=OPSET):
    """A network with input [1, C, h, w] and one depthwise Conv output per entry of `convs`
    ((k, stride, dilation, pads)); returns it and its manifest lines."""
    c = DEPTHWISE_CHANNELS
    g = Graph(0, opset)
    outputs, lines = [], []
    for k, s, d, pads in convs:
        pt, pl, pb, pr = pads
        oh = (h + pt + pb - d * (k - 1) - 1) // s + 1
        ow = (w + pl + pr - d * (k - 1) - 1) // s + 1
        if oh < 1 or ow < 1:
            continue
        weight = rng.uniform(-1, 1, (c, 1, k, k)).astype(np.float32)
        bias = rng.uniform(-1, 1, c).astype(np.float32)
        name = f"o{len(outputs)}"
        g.op("Conv", ["input", g.const(weight), g.const(bias)], out=name, group=c,
             kernel_shape=[k, k], strides=[s, s], dilations=[d, d], pads=[pt, pl, pb, pr])
        outputs.append((name, [1, c, oh, ow]))
        lines.append(f"output {name} {k} {s} {d} {pt} {pl} {pb} {pr} {oh} {ow}")
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, c, h, w])
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, sh) for n, sh in outputs]
    graph = helper.make_graph(g.nodes, "net", [inp], outs, g.inits)
    m = helper.make_model(graph, producer_name="make_models",
                          opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 7
    onnx.checker.check_model(m)
    return m, lines


def write_depthwise_models(outdir):
    os.makedirs(outdir, exist_ok=True)
    rng = np.random.default_rng(30)
    manifest = []

    def add(name, h, w, convs):
        model, lines = depthwise_model(h, w, rng, convs)
        x = rng.uniform(-1, 1, (1, DEPTHWISE_CHANNELS, h, w)).astype(np.float32)
        write(os.path.join(outdir, name + ".onnx"), model)
        write_bytes(os.path.join(outdir, name + ".input.f32"), x.tobytes())
        manifest.append(f"model {name} {DEPTHWISE_CHANNELS} {h} {w}")
        manifest.extend(lines)

    convs = [(k, s, d, pads) for k in (1, 3, 5, 7) for s in (1, 2, 3) for d in (1, 2)
             for pads in depthwise_pads(k) if k > 1 or d == 1]
    for h, w in DEPTHWISE_SIZES:
        add(f"depthwise_{h}x{w}", h, w, convs)
    # A map whose padded rows take more than one band of the KxK kernel's buffer, with rows
    # and columns in place and, with a stride beyond the kernel, kept only under it.
    add("depthwise_bands", 260, 300,
        [(3, 1, 1, (2,) * 4), (5, 2, 2, (3, 1, 2, 4)), (7, 3, 1, (8,) * 4), (1, 3, 1, (2,) * 4),
         (7, 20, 3, (5,) * 4)])
    # A padding far beyond the kernel with a stride that leaves a 2x2 output of a 320x320
    # input (three of its values are the bias alone), and a dilation as far beyond it (the
    # largest window the importer takes).
    d = 65535
    add("depthwise_far_padding", 320, 320,
        [(k, 46399, 1, (46080,) * 4) for k in (1, 3)] + [(3, 1, d, (d,) * 4)])
    write_bytes(os.path.join(outdir, "manifest.txt"), ("\n".join(manifest) + "\n").encode())



def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("outdir")
    ap.add_argument("--dims", default="10,8192,8193",
                    help="comma-separated sizes N for dim_N.onnx")
    ap.add_argument("--large", action="store_true",
                    help="write only the ViT-B-sized vit_b_dynamic.onnx and vit_b_fixed.onnx")
    ap.add_argument("--tiny-fields", action="store_true",
                    help="write only the 64 MiB files of tiny fields, tiny_fields_*.onnx")
    args = ap.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    if args.large or args.tiny_fields:
        if args.large:
            for name, dynamic in (("vit_b_dynamic.onnx", True), ("vit_b_fixed.onnx", False)):
                write(os.path.join(args.outdir, name), vit_b(dynamic))
        if args.tiny_fields:
            for name, data in tiny_fields_models().items():
                write_bytes(os.path.join(args.outdir, name), data)
        return
    models = {
        "demo.onnx": demo(),
        "two_outputs.onnx": two_outputs(),
        "input_64.onnx": demo(64),
        "nan_output.onnx": nan_output(),
    }
    yolo = Yolo((12, 13)).models()
    models["yolo_cls_opset12.onnx"], models["yolo_cls_opset13.onnx"] = yolo
    for opset, model in zip((12, 13, 17), AttentionYolo((12, 13, 17)).models()):
        models[f"yolo_attention_opset{opset}.onnx"] = model
    models["layer_norm_opset17.onnx"] = layer_norm()
    models["split_reduce_opset18.onnx"] = split_reduce()
    models["linear_for_256.onnx"] = linear_for_256()
    models["position_embedding_for_256.onnx"] = position_embedding_for_256()
    for n in (int(d) for d in args.dims.split(",") if d.strip()):
        models[f"dim_{n}.onnx"] = dim_n(n)
    models.update(importer_fault_models(args.outdir))
    models.update(refused_forms())
    models["mobilenet_v3_opset14.onnx"] = mobilenet_v3()
    for name, model in models.items():
        write(os.path.join(args.outdir, name), model)
    write_depthwise_models(os.path.join(args.outdir, "depthwise"))


if __name__ == "__main__":
    main()
