#!/usr/bin/python3
"""Writes the three benchmark models (Debian's python3 with python3-onnx)."""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "models")
F = TensorProto.FLOAT


def save(name, nodes, x_shape, y_shape, inits=()):
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("x", F, x_shape)],
        [helper.make_tensor_value_info("y", F, y_shape)],
        initializer=list(inits))
    model = helper.make_model(graph,
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(OUT, name + ".onnx"))


save("tiny", [helper.make_node("Transpose", ["x"], ["y"], perm=[2, 0, 1])],
     [2, 3, 4], [4, 2, 3])
save("elementwise", [helper.make_node("Relu", ["x"], ["y"])],
     [1000, 1000], [1000, 1000])
rng = np.random.default_rng(1)
w = rng.standard_normal((512, 512)).astype(np.float32)
save("matmul", [helper.make_node("MatMul", ["x", "w"], ["y"])],
     [256, 512], [256, 512], [numpy_helper.from_array(w, "w")])
