#!/usr/bin/python3
"""Write small hostile ONNX networks: valid networks of make_models.py, each with one fault.

Usage: make_hostile_networks.py OUTDIR

Each network is a mutant of the kind a damaged or crafted file holds (wiring, tensor data,
attributes, fused patterns, sizes) that ended OpenCV 4.10's importer or one of its layers by a
signal, or took minutes or gigabytes; every one must now be refused with a message. The names
are the cases of tests/hostile_networks_test.cpp.
"""
import argparse
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_models import Graph, demo, grid, patch_conv, write  # noqa: E402


def base(opset=13, seed=2050):
    """A Conv to [1,16,40,40]: the map every case works on."""
    g = Graph(320, opset)
    return g, patch_conv(g, np.random.RandomState(seed), 16, 8)


def finish(g, x, cell=10, channels=16):
    """16 * 4 * 4 cell means of x as the output; the mutants are not checked by onnx."""
    g.op("Flatten", [g.avgpool(x, cell, cell)], out="output", axis=1)
    return model_of(g, [("output", [1, channels * (40 // cell) ** 2])])


def model_of(g, outputs):
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, g.size, g.size])
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in outputs]
    graph = helper.make_graph(g.nodes, "net", [inp], outs, g.inits)
    m = helper.make_model(graph, producer_name="make_hostile_networks",
                          opset_imports=[helper.make_opsetid("", g.opset)])
    m.ir_version = 7 if g.opset <= 13 else 8
    return m


def initializer(m, name):
    return next(t for t in m.graph.initializer if t.name == name)


def node_of(m, op_type):
    return next(n for n in m.graph.node if n.op_type == op_type)


# ---- wiring: inputs that name nothing given before ----

def misspelt_weight():
    """One flipped bit in the demo network's Conv weight name."""
    m = demo()
    conv = node_of(m, "Conv")
    conv.input[1] = chr(ord(conv.input[1][0]) ^ 1) + conv.input[1][1:]
    return m


def unnamed_matmul_input():
    g, x = base()
    flat = g.op("Flatten", [g.avgpool(x, 10, 10)], axis=1)
    g.op("MatMul", ["", g.const(np.ones((256, 8), np.float32))], out="output")
    del flat
    return model_of(g, [("output", [1, 8])])


def input_produced_later():
    g, x = base()
    m = finish(g, x)
    nodes = list(m.graph.node)
    del m.graph.node[:]
    m.graph.node.extend(nodes[1:] + nodes[:1])  # the Conv comes last
    return m


def cycle():
    g, x = base()
    a = g.op("Relu", ["t3"])
    g.op("Add", [x, a])  # t3, read before by the Relu
    return finish(g, a)


def output_given_twice():
    g, x = base()
    g.op("Relu", [x], out="twice")
    g.op("Sigmoid", [x], out="twice")
    gn = g.op("InstanceNormalization", ["twice", g.const(np.ones(16, np.float32)),
                                        g.const(np.zeros(16, np.float32))])
    return finish(g, gn)


def reduce_of_a_constant():
    """A ReduceMean of a constant, which the importer does not fold: its layer got no input
    (the network fuzzer's find was one of a shape computed from constants)."""
    g, x = base()
    mean = g.op("ReduceMean", [g.const(np.ones((16, 4), np.float32))], axes=[1], keepdims=1)
    scaled = g.op("Mul", [x, g.op("Reshape", [mean, g.const(np.array([1, 16, 1, 1], np.int64))])])
    return finish(g, scaled)


# ---- tensor data against its dims ----

def weight_dims_beyond_data():
    m = demo()
    weight = initializer(m, node_of(m, "Conv").input[1])
    weight.dims[0] *= 1000  # far past the data
    return m


def weight_dims_slightly_beyond_data():
    m = demo()
    weight = initializer(m, node_of(m, "Conv").input[1])
    weight.dims[0] += 1
    return m


def dims_overflow():
    m = demo()
    weight = initializer(m, node_of(m, "Conv").input[1])
    del weight.dims[:]
    weight.dims.extend([2 ** 31, 2 ** 31, 2 ** 31, 2 ** 31])
    return m


def shape_without_data():
    m = demo()
    shape = initializer(m, node_of(m, "Reshape").input[1])
    shape.ClearField("raw_data")
    shape.ClearField("int64_data")
    return m


# ---- constants of no elements, read by their first ----

def empty(dtype=np.float32):
    return np.zeros([0], dtype)


def clip_min_empty():
    g, x = base()
    return finish(g, g.op("Clip", [x, g.const(empty())]))


def split_sizes_empty():
    g, x = base()
    halves = g.ops("Split", [x, g.const(empty(np.int64))], 2, axis=1)
    g.op("Concat", [grid(g, h, 10) for h in halves], out="output", axis=1)
    return model_of(g, [("output", [1, 256])])


def range_empty():
    g, x = base()
    r = g.op("Range", [g.const(empty()), g.const(np.float32(4)), g.const(np.float32(1))])
    return finish(g, g.op("Add", [x, g.op("Reshape", [r, g.const(np.array([1, 1, 1, -1], np.int64))])]))


def prelu_slope_empty():
    g, x = base()
    return finish(g, g.op("PRelu", [x, g.const(empty())]))


def batchnorm_bias_short():
    g, x = base()
    ones, zeros = np.ones(16, np.float32), np.zeros(16, np.float32)
    y = g.op("BatchNormalization", [x, g.const(ones), g.const(np.zeros(1, np.float32)),
                                    g.const(zeros), g.const(ones)])
    return finish(g, y)


def conv_weight_zero_dim():
    g, x = base()
    y = g.op("Conv", [x, g.const(np.zeros((16, 16, 0, 1), np.float32))], kernel_shape=[1, 1])
    return finish(g, y)


def constant_of_shape_value_empty():
    g, x = base()
    fill = g.op("ConstantOfShape", [g.const(np.array([1, 16, 40, 40], np.int64))],
                value=numpy_helper.from_array(empty()))
    return finish(g, g.op("Add", [x, fill]))


def expand_shape_empty():
    g, x = base()
    return finish(g, g.op("Expand", [x, g.const(empty(np.int64))]))


def gather_no_indices_of_a_map():
    g, x = base()
    y = g.op("Gather", [x, g.const(empty(np.int64))], axis=1)
    return finish(g, y)


# ---- fused patterns whose constants are not where the pattern reads them ----

def gelu_divisor_empty():
    g, x = base()
    erf = g.op("Erf", [g.op("Div", [x, g.const(empty())])])
    y = g.op("Mul", [g.op("Mul", [x, g.op("Add", [erf, g.const(np.float32(1))])]),
                     g.const(np.float32(0.5))])
    return finish(g, y)


# ---- attributes out of range ----

def conv_group_zero():
    g, x = base()
    w = g.const(np.ones((16, 16, 1, 1), np.float32) / 16)
    return finish(g, g.op("Conv", [x, w], kernel_shape=[1, 1], group=0))


def conv_transpose_group_zero():
    g, x = base()
    w = g.const(np.ones((16, 4, 2, 2), np.float32) / 16)
    y = g.op("ConvTranspose", [x, w], kernel_shape=[2, 2], strides=[2, 2], group=0)
    return finish(g, y, cell=20, channels=4)


def conv_strides_beyond_kernel():
    g, x = base()
    w = g.const(np.ones((16, 16, 1, 1), np.float32) / 16)
    return finish(g, g.op("Conv", [x, w], kernel_shape=[1, 1], strides=[1, 1, 1]))


def depthwise_dilation_huge():
    g, x = base()
    w = g.const(np.ones((16, 1, 3, 3), np.float32) / 9)
    return finish(g, g.op("Conv", [x, w], kernel_shape=[3, 3], group=16,
                          dilations=[2 ** 32, 2 ** 32], pads=[1, 1, 1, 1]))


def conv_input_of_rank_five():
    g, x = base()
    m = finish(g, x)
    dims = m.graph.input[0].type.tensor_type.shape.dim
    dims.add().dim_value = 1
    return m


def conv_kernel_beyond_weight():
    """kernel_shape one larger than the demo network's Conv weight: its packing read past the
    weight (the network fuzzer's find)."""
    m = demo()
    for attribute in node_of(m, "Conv").attribute:
        if attribute.name == "kernel_shape":
            attribute.ints[:] = [k + 1 for k in attribute.ints]
    return m


def tile_repeats_beyond_rank():
    g, x = base()
    return finish(g, g.op("Tile", [x, g.const(np.array([1, 1, 1, 1, 1, 1, 1, 1], np.int64))]))


def argmax_axis_out_of_range():
    g, x = base()
    y = g.op("Cast", [g.op("ArgMax", [x], axis=9, keepdims=1)], to=TensorProto.FLOAT)
    return finish(g, y, channels=1)


def group_norm_groups_above_channels():
    g, x = base(18)
    y = g.op("GroupNormalization", [x, g.const(np.ones(64, np.float32)),
                                    g.const(np.zeros(64, np.float32))], num_groups=64)
    return finish(g, y)


def matmul_third_input():
    g, x = base()
    flat = g.op("Flatten", [g.avgpool(x, 10, 10)], axis=1)
    g.op("MatMul", [flat, g.const(np.ones((256, 8), np.float32)), flat], out="output")
    return model_of(g, [("output", [1, 8])])


def mod_by_zero():
    """The integer Mod by a constant 0 (SIGFPE)."""
    g, x = base()
    m = g.op("Mod", [g.op("Cast", [x], to=TensorProto.INT32), g.const(np.zeros([1], np.int32))])
    return finish(g, g.op("Cast", [m], to=TensorProto.FLOAT))


# ---- sizes beyond any machine's ----

def range_of_a_billion():
    g, x = base()
    r = g.op("Range", [g.const(np.float32(0)), g.const(np.float32(1e9)), g.const(np.float32(1))])
    s = g.op("ReduceSum", [r], keepdims=1)
    return finish(g, g.op("Add", [x, s]))


def constant_of_shape_huge():
    g, x = base()
    fill = g.op("ConstantOfShape", [g.const(np.array([40000, 40000], np.int64))],
                value=numpy_helper.from_array(np.zeros([1], np.float32)))
    s = g.op("ReduceSum", [fill], keepdims=0)
    return finish(g, g.op("Add", [x, s]))


def resize_huge_then_pool():
    g, x = base()
    big = g.op("Resize", [x, "", g.const(np.array([1, 1, 200, 200], np.float32))], mode="nearest")
    pooled = g.op("MaxPool", [big], kernel_shape=[3, 3])
    return finish(g, g.op("GlobalAveragePool", [pooled]), cell=1)


def average_pool_kernel_1000():
    """A 1000x1000 window, padded by half, over a map resized to 1000x1000: 1001^2 x 16
    outputs of 10^6 values each."""
    g, x = base()
    big = g.op("Resize", [x, "", g.const(np.array([1, 1, 25, 25], np.float32))], mode="nearest")
    y = g.op("AveragePool", [big], kernel_shape=[1000, 1000], pads=[500] * 4)
    return finish(g, g.op("GlobalAveragePool", [y]), cell=1)


CASES = [
    misspelt_weight, unnamed_matmul_input, input_produced_later, cycle, output_given_twice,
    reduce_of_a_constant,
    weight_dims_beyond_data, weight_dims_slightly_beyond_data, dims_overflow, shape_without_data,
    clip_min_empty, split_sizes_empty, range_empty, prelu_slope_empty, batchnorm_bias_short,
    conv_weight_zero_dim, constant_of_shape_value_empty, expand_shape_empty,
    gather_no_indices_of_a_map, gelu_divisor_empty, conv_group_zero, conv_transpose_group_zero,
    conv_strides_beyond_kernel, depthwise_dilation_huge, conv_input_of_rank_five,
    conv_kernel_beyond_weight,
    tile_repeats_beyond_rank, argmax_axis_out_of_range, group_norm_groups_above_channels,
    matmul_third_input, mod_by_zero, range_of_a_billion, constant_of_shape_huge, resize_huge_then_pool,
    average_pool_kernel_1000,
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("outdir")
    args = ap.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    for case in CASES:
        write(os.path.join(args.outdir, case.__name__ + ".onnx"), case())


if __name__ == "__main__":
    main()
