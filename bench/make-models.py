#!/usr/bin/python3
"""Writes the benchmark models (Debian's python3 with python3-onnx and
python3-numpy). Weights come from a seeded generator, so the files are the
same on every run."""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "models")
F = TensorProto.FLOAT


def save(name, nodes, x_shape, y_shape, inits=(), opset=13, ir=7):
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("x", F, x_shape)],
        [helper.make_tensor_value_info("y", F, y_shape)],
        initializer=list(inits))
    model = helper.make_model(graph,
                              opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = ir
    onnx.checker.check_model(model, full_check=True)
    onnx.save(model, os.path.join(OUT, name + ".onnx"))


def weights(rng, name, shape, fan_in):
    w = rng.standard_normal(shape) / np.sqrt(fan_in)
    return numpy_helper.from_array(w.astype(np.float32), name)


def ints(name, values):
    return numpy_helper.from_array(np.array(values, dtype=np.int64), name)


save("tiny", [helper.make_node("Transpose", ["x"], ["y"], perm=[2, 0, 1])],
     [2, 3, 4], [4, 2, 3])
save("elementwise", [helper.make_node("Relu", ["x"], ["y"])],
     [1000, 1000], [1000, 1000])
rng = np.random.default_rng(1)
w = rng.standard_normal((512, 512)).astype(np.float32)
save("matmul", [helper.make_node("MatMul", ["x", "w"], ["y"])],
     [256, 512], [256, 512], [numpy_helper.from_array(w, "w")])

# A one-row MLP: 4 features through 16 hidden units with Relu to 3 outputs.
rng = np.random.default_rng(4)
save("mlp", [
    helper.make_node("MatMul", ["x", "w1"], ["h0"]),
    helper.make_node("Add", ["h0", "b1"], ["h1"]),
    helper.make_node("Relu", ["h1"], ["h2"]),
    helper.make_node("MatMul", ["h2", "w2"], ["y0"]),
    helper.make_node("Add", ["y0", "b2"], ["y"]),
], [1, 4], [1, 3], [
    weights(rng, "w1", (4, 16), 4), weights(rng, "b1", (16,), 4),
    weights(rng, "w2", (16, 3), 16), weights(rng, "b2", (3,), 16),
])

# A small image classifier: 32 RGB images of 64 x 64 to 10 classes.
rng = np.random.default_rng(2)
save("cnn", [
    helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], kernel_shape=[3, 3],
                     pads=[1, 1, 1, 1]),
    helper.make_node("Relu", ["c1"], ["r1"]),
    helper.make_node("MaxPool", ["r1"], ["p1"], kernel_shape=[2, 2],
                     strides=[2, 2]),
    helper.make_node("Conv", ["p1", "w2", "b2"], ["c2"], kernel_shape=[3, 3],
                     pads=[1, 1, 1, 1]),
    helper.make_node("Relu", ["c2"], ["r2"]),
    helper.make_node("GlobalAveragePool", ["r2"], ["g"]),
    helper.make_node("Flatten", ["g"], ["f"], axis=1),
    helper.make_node("Gemm", ["f", "w3", "b3"], ["y"]),
], [32, 3, 64, 64], [32, 10], [
    weights(rng, "w1", (16, 3, 3, 3), 27), weights(rng, "b1", (16,), 27),
    weights(rng, "w2", (32, 16, 3, 3), 144), weights(rng, "b2", (32,), 144),
    weights(rng, "w3", (32, 10), 32), weights(rng, "b3", (10,), 32),
])

# One transformer encoder block on 128 tokens of width 256: self-attention
# with 4 heads of 64, output projection and residual, layer norm, an MLP of
# 256 -> 1024 -> 256 with Relu, residual, layer norm.
rng = np.random.default_rng(3)
T, D, H, FF = 128, 256, 4, 1024
E = D // H
n = helper.make_node
block = []
for p in "qkv":
    block += [
        n("MatMul", ["x", "w" + p], [p + "0"]),
        n("Add", [p + "0", "b" + p], [p + "1"]),
        n("Reshape", [p + "1", "heads"], [p + "2"]),
    ]
block += [
    n("Transpose", ["q2"], ["q"], perm=[0, 2, 1, 3]),      # [1, H, T, E]
    n("Transpose", ["k2"], ["kt"], perm=[0, 2, 3, 1]),     # [1, H, E, T]
    n("Transpose", ["v2"], ["v"], perm=[0, 2, 1, 3]),      # [1, H, T, E]
    n("MatMul", ["q", "kt"], ["s0"]),
    n("Mul", ["s0", "scale"], ["s1"]),
    n("Softmax", ["s1"], ["a"], axis=-1),
    n("MatMul", ["a", "v"], ["o0"]),                       # [1, H, T, E]
    n("Transpose", ["o0"], ["o1"], perm=[0, 2, 1, 3]),
    n("Reshape", ["o1", "tokens"], ["o2"]),                # [1, T, D]
    n("MatMul", ["o2", "wo"], ["o3"]),
    n("Add", ["o3", "bo"], ["o4"]),
    n("Add", ["x", "o4"], ["h0"]),
    n("LayerNormalization", ["h0", "g1", "n1"], ["h1"], axis=-1,
      epsilon=1e-5),
    n("MatMul", ["h1", "wf1"], ["m0"]),
    n("Add", ["m0", "bf1"], ["m1"]),
    n("Relu", ["m1"], ["m2"]),
    n("MatMul", ["m2", "wf2"], ["m3"]),
    n("Add", ["m3", "bf2"], ["m4"]),
    n("Add", ["h1", "m4"], ["h2"]),
    n("LayerNormalization", ["h2", "g2", "n2"], ["y"], axis=-1,
      epsilon=1e-5),
]
inits = [ints("heads", [1, T, H, E]), ints("tokens", [1, T, D]),
         numpy_helper.from_array(np.array(1 / np.sqrt(E), np.float32),
                                 "scale")]
for p in "qkvo":
    inits += [weights(rng, "w" + p, (D, D), D),
              weights(rng, "b" + p, (D,), D)]
inits += [weights(rng, "wf1", (D, FF), D), weights(rng, "bf1", (FF,), D),
          weights(rng, "wf2", (FF, D), FF), weights(rng, "bf2", (D,), FF)]
for i in "12":
    inits += [numpy_helper.from_array(np.ones(D, np.float32), "g" + i),
              numpy_helper.from_array(np.zeros(D, np.float32), "n" + i)]
save("transformer", block, [1, T, D], [1, T, D], inits, opset=17, ir=8)
