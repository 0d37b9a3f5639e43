#!/usr/bin/python3
"""Writes the small ONNX models the tests and the README demo use.

Run with Debian's python3 and python3-onnx:
    /usr/bin/python3 dev/make-fixtures.py
The models are committed; rerun only to change them.
"""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "testthat", "fixtures")
EXTDATA = os.path.join(HERE, "..", "inst", "extdata")
OPSET = [helper.make_opsetid("", 13)]


def save(graph, folder, name):
    model = helper.make_model(graph, opset_imports=OPSET,
                              producer_name="tessaly-fixtures")
    model.ir_version = 7
    # The checker insists on a shape; models that take any rank have none.
    if all(v.type.tensor_type.HasField("shape")
           for v in list(graph.input) + list(graph.output)):
        onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, name))


def tensor(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def single(op, name, elem_in, shape_in, elem_out, shape_out, inits=(),
           extra_inputs=(), folder=FIXTURES, **attrs):
    node = helper.make_node(op, ["x", *extra_inputs], ["y"], **attrs)
    graph = helper.make_graph([node], name, [tensor("x", elem_in, shape_in)],
                              [tensor("y", elem_out, shape_out)],
                              initializer=list(inits))
    save(graph, folder, name + ".onnx")


F = TensorProto.FLOAT

# x + grid, where grid[i, j, k] = 100 i + 10 j + k: each output element
# names its own position.
grid = np.fromfunction(lambda i, j, k: 100 * i + 10 * j + k, (2, 3, 4))
single("Add", "index_grid", F, [2, 3, 4], F, [2, 3, 4],
       inits=[numpy_helper.from_array(grid.astype(np.float32), "grid")],
       extra_inputs=["grid"])

single("Transpose", "transpose3", F, [2, 3, 4], F, [4, 2, 3], perm=[2, 0, 1])
single("Transpose", "transpose4", F, [2, 3, 4, 5], F, [5, 3, 2, 4],
       perm=[3, 1, 0, 2])
single("Transpose", "transpose2", F, ["n", "m"], F, ["m", "n"], perm=[1, 0])

weights = (np.arange(12, dtype=np.float32).reshape(3, 4) - 5) / 4
single("MatMul", "matmul", F, ["n", 3], F, ["n", 4],
       inits=[numpy_helper.from_array(weights, "w")], extra_inputs=["w"])

single("Reshape", "reshape", F, [2, 3, 4], F, [4, 6],
       inits=[numpy_helper.from_array(np.array([4, 6], dtype=np.int64),
                                      "target")],
       extra_inputs=["target"])

# Identity of any shape, one model per element type.
types = {
    "float": TensorProto.FLOAT, "double": TensorProto.DOUBLE,
    "int8": TensorProto.INT8, "int16": TensorProto.INT16,
    "int32": TensorProto.INT32, "int64": TensorProto.INT64,
    "uint8": TensorProto.UINT8, "uint16": TensorProto.UINT16,
    "uint32": TensorProto.UINT32, "uint64": TensorProto.UINT64,
    "bool": TensorProto.BOOL,
}
for label, elem in types.items():
    single("Identity", "identity_" + label, elem, None, elem, None)

# Double in, string out: the text of each number.
single("Cast", "to_string", TensorProto.DOUBLE, None, TensorProto.STRING,
       None, to=TensorProto.STRING)

# Two outputs, for choosing one by name.
graph = helper.make_graph(
    [helper.make_node("Neg", ["x"], ["negated"]),
     helper.make_node("Abs", ["x"], ["absolute"])],
    "two_outputs",
    [tensor("x", F, None)],
    [tensor("negated", F, None), tensor("absolute", F, None)])
save(graph, FIXTURES, "two_outputs.onnx")

# The README's demo model: y = x %*% w + b for x with 3 columns.
w = np.array([[1, 0], [0, 1], [1, -1]], dtype=np.float32)
b = np.array([0.5, -0.5], dtype=np.float32)
graph = helper.make_graph(
    [helper.make_node("MatMul", ["x", "w"], ["xw"]),
     helper.make_node("Add", ["xw", "b"], ["y"])],
    "affine",
    [tensor("x", F, ["n", 3])], [tensor("y", F, ["n", 2])],
    initializer=[numpy_helper.from_array(w, "w"),
                 numpy_helper.from_array(b, "b")])
save(graph, EXTDATA, "affine.onnx")

# A model whose weight claims 10^15 floats but carries none.
huge = TensorProto(name="w", data_type=F, dims=[100000, 100000, 100000])
graph = helper.make_graph(
    [helper.make_node("Add", ["x", "w"], ["y"])], "enormous",
    [tensor("x", F, [1])], [tensor("y", F, None)], initializer=[huge])
model = helper.make_model(graph, opset_imports=OPSET)
model.ir_version = 7
onnx.save(model, os.path.join(FIXTURES, "enormous.onnx"))
