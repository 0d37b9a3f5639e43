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


# The models below use IR 8 with opset 17, and opset 3 of ai.onnx.ml where
# they need the classic-ML operators.
OPSET17 = helper.make_opsetid("", 17)
ML3 = helper.make_opsetid("ai.onnx.ml", 3)
I64 = TensorProto.INT64
STR = TensorProto.STRING
F16 = TensorProto.FLOAT16
BF16 = TensorProto.BFLOAT16


def build(graph, ml=False, props=None, strict=True, **fields):
    """An IR 8 model of `graph` that has passed the checker.

    Strict shape inference fails where a declared type or shape contradicts
    what the operators produce. The shape inference of onnx 1.12 rejects
    ZipMap's sequence(map(...)) whatever is declared, so ZipMap models
    (strict=False) get the checker's structural test alone.
    """
    fields.setdefault("producer_name", "tessaly-fixtures")
    opsets = [OPSET17, ML3] if ml else [OPSET17]
    model = helper.make_model(graph, opset_imports=opsets, **fields)
    model.ir_version = 8
    if props:
        helper.set_model_props(model, props)
    onnx.checker.check_model(model, full_check=strict)
    if strict:
        onnx.shape_inference.infer_shapes(model, check_type=True,
                                          strict_mode=True)
    return model


def write(graph, folder, name, ml=False, props=None, strict=True, **fields):
    model = build(graph, ml, props, strict, **fields)
    onnx.save(model, os.path.join(folder, name))
    return model


def const(name, values, dtype):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def seq_of_maps(name, key_elem, value_elem):
    """A sequence(map(key, value)) value, as ZipMap returns."""
    kind = onnx.TypeProto()
    kind.map_type.key_type = key_elem
    kind.map_type.value_type.CopyFrom(
        helper.make_tensor_type_proto(value_elem, None))
    return helper.make_value_info(name, helper.make_sequence_type_proto(kind))


# A tokenizer's three int64 inputs. scores = input_ids * attention_mask +
# 1000 * token_type_ids shows which input went where; pooled sums each row's
# unmasked ids as floats. Also shipped as inst/extdata/text.onnx.
ids = ["batch", "sequence"]
graph = helper.make_graph(
    [helper.make_node("Mul", ["input_ids", "attention_mask"], ["kept"]),
     helper.make_node("Mul", ["token_type_ids", "thousand"], ["segment"]),
     helper.make_node("Add", ["kept", "segment"], ["scores"]),
     helper.make_node("Cast", ["kept"], ["kept_float"], to=F),
     helper.make_node("ReduceSum", ["kept_float", "axis1"], ["pooled"],
                      keepdims=0)],
    "text3",
    [tensor("input_ids", I64, ids), tensor("attention_mask", I64, ids),
     tensor("token_type_ids", I64, ids)],
    [tensor("scores", I64, ids), tensor("pooled", F, ["batch"])],
    initializer=[const("thousand", 1000, np.int64),
                 const("axis1", [1], np.int64)])
text = write(graph, FIXTURES, "text3.onnx")
onnx.save(text, os.path.join(EXTDATA, "text.onnx"))


def linear_classifier(x, coefficients, intercepts, labels, probabilities):
    """LinearClassifier over three species, softmax probabilities.

    coefficients has one row per species, one column per feature.
    """
    return helper.make_node(
        "LinearClassifier", [x], [labels, probabilities],
        domain="ai.onnx.ml", post_transform="SOFTMAX",
        classlabels_strings=["setosa", "versicolor", "virginica"],
        coefficients=np.asarray(coefficients, dtype=float).ravel().tolist(),
        intercepts=list(intercepts))


def zipmap(probabilities, output):
    return helper.make_node(
        "ZipMap", [probabilities], [output], domain="ai.onnx.ml",
        classlabels_strings=["setosa", "versicolor", "virginica"])


# Three features, three species. The scores are X %*% t(coef) + intercept,
# so row c(3, 0, 0) is setosa, c(0, 3, 0) versicolor, c(0, 0, 3) virginica
# and c(0, 0, 0) versicolor (by its intercept). coef is not symmetric: a
# transposed reading changes the probabilities, not those labels.
coef = [[2, -1, 0], [0, 2, -1], [-1, 0, 2]]
intercepts = [0, 0.5, -0.5]
species_x = [tensor("X", F, ["N", 3])]
graph = helper.make_graph(
    [linear_classifier("X", coef, intercepts, "label", "probabilities")],
    "classifier", species_x,
    [tensor("label", STR, ["N"]), tensor("probabilities", F, ["N", 3])])
write(graph, FIXTURES, "classifier.onnx", ml=True)

# The same classifier with ZipMap after it, as scikit-learn exporters
# write: probabilities become one map of species to probability per row.
graph = helper.make_graph(
    [linear_classifier("X", coef, intercepts, "label", "scores"),
     zipmap("scores", "probabilities")],
    "classifier_zipmap", species_x,
    [tensor("label", STR, ["N"]),
     seq_of_maps("probabilities", STR, F)])
write(graph, FIXTURES, "classifier_zipmap.onnx", ml=True, strict=False)

# String in, int64 out: cat 1, dog 2, bird 3, anything else -1.
graph = helper.make_graph(
    [helper.make_node("LabelEncoder", ["text"], ["id"], domain="ai.onnx.ml",
                      keys_strings=["cat", "dog", "bird"],
                      values_int64s=[1, 2, 3], default_int64=-1)],
    "label_encoder", [tensor("text", STR, ["N"])], [tensor("id", I64, ["N"])])
write(graph, FIXTURES, "label_encoder.onnx", ml=True)

# float16 both ways: doubled = x * 2 keeps the shape, transposed swaps it.
graph = helper.make_graph(
    [helper.make_node("Mul", ["x", "two"], ["doubled"]),
     helper.make_node("Transpose", ["x"], ["transposed"])],
    "half", [tensor("x", F16, [2, 3])],
    [tensor("doubled", F16, [2, 3]), tensor("transposed", F16, [3, 2])],
    initializer=[const("two", 2, np.float16)])
write(graph, FIXTURES, "half.onnx")

# bfloat16 in: as_float widens it, same hands it back unchanged.
graph = helper.make_graph(
    [helper.make_node("Cast", ["x"], ["as_float"], to=F),
     helper.make_node("Identity", ["x"], ["same"])],
    "bfloat16", [tensor("x", BF16, [2, 3])],
    [tensor("as_float", F, [2, 3]), tensor("same", BF16, [2, 3])])
write(graph, FIXTURES, "bfloat16.onnx")

# bfloat16 out: y is x rounded to bfloat16.
graph = helper.make_graph(
    [helper.make_node("Cast", ["x"], ["y"], to=BF16)],
    "to_bfloat16", [tensor("x", F, [2, 3])], [tensor("y", BF16, [2, 3])])
write(graph, FIXTURES, "to_bfloat16.onnx")

# y = x %*% W with W kept in external.onnx.data beside the model, which
# names it by that relative path. W[i, j] = 10 i + j (1-based):
#   11 12 13 14
#   21 22 23 24
#   31 32 33 34
external_w = np.fromfunction(lambda i, j: 10 * (i + 1) + (j + 1), (3, 4))
graph = helper.make_graph(
    [helper.make_node("MatMul", ["x", "W"], ["y"])],
    "external", [tensor("x", F, ["n", 3])], [tensor("y", F, ["n", 4])],
    initializer=[numpy_helper.from_array(external_w.astype(np.float32), "W")])
model = build(graph)
data_file = os.path.join(FIXTURES, "external.onnx.data")
# onnx appends to an existing data file; start from none.
if os.path.exists(data_file):
    os.remove(data_file)
onnx.save_model(model, os.path.join(FIXTURES, "external.onnx"),
                save_as_external_data=True, all_tensors_to_one_file=True,
                location="external.onnx.data", size_threshold=0)

# Identity that carries every model- and graph-level description field.
graph = helper.make_graph(
    [helper.make_node("Identity", ["x"], ["y"])], "meta_graph",
    [tensor("x", F, ["n"])], [tensor("y", F, ["n"])],
    doc_string="The graph's own description.")
write(graph, FIXTURES, "metadata.onnx",
      props={"author": "tessaly", "license": "MIT"},
      producer_version="1.2.3", domain="org.tessaly.test", model_version=7,
      doc_string="A model that carries metadata.")

# Twelve MatMul + Relu steps of 256 columns, shared by both outputs: total
# and peak come from one run of the trunk. The 256 x 256 weight (all 1/256)
# is made in the graph by ConstantOfShape, so the file stays small. Each
# step sets every column to the row's mean, so with p = max(mean(x), 0)
# per row, peak is p and total is 256 p.
def mean_weight(width):
    """The width x width weight, all 1 / width, made in the graph."""
    return helper.make_node(
        "ConstantOfShape", ["weight_shape"], ["weight"],
        value=helper.make_tensor("value", F, [1], [1 / width]))


width = 256
nodes = [mean_weight(width)]
previous = "x"
for step in range(1, 13):
    nodes += [helper.make_node("MatMul", [previous, "weight"],
                               [f"linear{step}"]),
              helper.make_node("Relu", [f"linear{step}"], [f"relu{step}"])]
    previous = f"relu{step}"
nodes += [helper.make_node("ReduceSum", [previous, "axis1"], ["total"],
                           keepdims=0),
          helper.make_node("ReduceMax", [previous], ["peak"], axes=[1],
                           keepdims=0)]
graph = helper.make_graph(
    nodes, "trunk", [tensor("x", F, ["N", width])],
    [tensor("total", F, ["N"]), tensor("peak", F, ["N"])],
    initializer=[const("weight_shape", [width, width], np.int64),
                 const("axis1", [1], np.int64)])
write(graph, FIXTURES, "trunk.onnx")

# Rank 0 next to rank 1 and 2: y = m * s + v broadcasts a scalar and a
# length-one vector; twice = 2 s is a scalar again.
graph = helper.make_graph(
    [helper.make_node("Mul", ["m", "s"], ["scaled"]),
     helper.make_node("Add", ["scaled", "v"], ["y"]),
     helper.make_node("Mul", ["s", "two"], ["twice"])],
    "scalar",
    [tensor("s", F, []), tensor("v", F, [1]), tensor("m", F, [2, 2])],
    [tensor("y", F, [2, 2]), tensor("twice", F, [])],
    initializer=[const("two", 2, np.float32)])
write(graph, FIXTURES, "scalar.onnx")

# A sequence of tensors out: the rows of x, each a [1, 2] tensor.
graph = helper.make_graph(
    [helper.make_node("SplitToSequence", ["x"], ["parts"], axis=0,
                      keepdims=1)],
    "sequence_out", [tensor("x", F, [3, 2])],
    [helper.make_tensor_sequence_value_info("parts", F, [1, 2])])
write(graph, FIXTURES, "sequence_out.onnx")

# Strings both ways: upper is each word in capitals, same the words as
# given. ONNX Runtime's StringNormalizer fails when its locale is not
# installed, and its default, en_US.UTF-8, is missing from many Linux
# machines; glibc always has C.UTF-8.
graph = helper.make_graph(
    [helper.make_node("StringNormalizer", ["words"], ["upper"],
                      case_change_action="UPPER", locale="C.UTF-8"),
     helper.make_node("Identity", ["words"], ["same"])],
    "string_in_out", [tensor("words", STR, ["n"])],
    [tensor("upper", STR, ["n"]), tensor("same", STR, ["n"])])
write(graph, FIXTURES, "string_in_out.onnx")

# What skl2onnx writes for a LogisticRegression on iris: an unnamed batch
# dimension, LinearClassifier, then ZipMap. The coefficients come from a
# multinomial logistic regression (L2 penalty 0.01) fitted to R's iris,
# rounded to two decimals; they label 146 of its 150 rows right, rows 1, 51
# and 101 among them as setosa, versicolor and virginica. Columns: sepal
# length, sepal width, petal length, petal width.
iris_coef = [[-0.39, 0.84, -2.24, -0.95],
             [0.43, -0.35, -0.15, -0.78],
             [-0.04, -0.49, 2.39, 1.73]]
iris_intercepts = [8.86, 2.22, -11.07]
graph = helper.make_graph(
    [linear_classifier("float_input", iris_coef, iris_intercepts,
                       "output_label", "scores"),
     zipmap("scores", "output_probability")],
    "iris", [tensor("float_input", F, [None, 4])],
    [tensor("output_label", STR, [None]),
     seq_of_maps("output_probability", STR, F)])
write(graph, EXTDATA, "iris.onnx", ml=True, strict=False,
      props={"classes": "setosa,versicolor,virginica"},
      doc_string="Logistic regression on Fisher's iris data.")

# An image batch: channel_mean is each channel's average over the 8 x 8
# pixels, brightest the index (0-based) of the channel with the largest.
graph = helper.make_graph(
    [helper.make_node("GlobalAveragePool", ["image"], ["pooled"]),
     helper.make_node("Flatten", ["pooled"], ["channel_mean"], axis=1),
     helper.make_node("ArgMax", ["channel_mean"], ["brightest"], axis=1,
                      keepdims=0)],
    "image", [tensor("image", F, ["N", 3, 8, 8])],
    [tensor("channel_mean", F, ["N", 3]), tensor("brightest", I64, ["N"])])
write(graph, EXTDATA, "image.onnx")

# A streaming model and a second one that reads its state, for a loop that
# keeps the state in the runtime: stream takes one frame of 4 features and
# the state of 8 it gave last, state_out = tanh(frame W + state U + b);
# readout scores a state, score = sigmoid(state v + c). Seeded weights,
# rounded to two decimals.
rng = np.random.default_rng(7)


def weights(*shape, scale=1.0):
    return np.round(rng.normal(size=shape) * scale, 2)


graph = helper.make_graph(
    [helper.make_node("MatMul", ["frame", "W"], ["from_frame"]),
     helper.make_node("MatMul", ["state", "U"], ["from_state"]),
     helper.make_node("Add", ["from_frame", "from_state"], ["summed"]),
     helper.make_node("Add", ["summed", "b"], ["pre"]),
     helper.make_node("Tanh", ["pre"], ["state_out"])],
    "stream", [tensor("frame", F, [1, 4]), tensor("state", F, [1, 8])],
    [tensor("state_out", F, [1, 8])],
    initializer=[const("W", weights(4, 8), np.float32),
                 const("U", weights(8, 8, scale=0.5), np.float32),
                 const("b", weights(8, scale=0.1), np.float32)])
write(graph, EXTDATA, "stream.onnx")
graph = helper.make_graph(
    [helper.make_node("MatMul", ["state", "v"], ["weighted"]),
     helper.make_node("Add", ["weighted", "c"], ["logit"]),
     helper.make_node("Sigmoid", ["logit"], ["score"])],
    "readout", [tensor("state", F, [1, 8])], [tensor("score", F, [1, 1])],
    initializer=[const("v", weights(8, 1), np.float32),
                 const("c", [0.1], np.float32)])
write(graph, EXTDATA, "readout.onnx")

# A long run for interrupt tests: 400 chained MatMuls of 512 columns, each
# by the all-1/512 weight made in the graph (so each step sets every column
# to the row's mean). A [512, 512] input takes tens of seconds on one thread.
width = 512
nodes = [mean_weight(width)]
previous = "x"
for step in range(1, 401):
    output = "y" if step == 400 else f"step{step}"
    nodes.append(helper.make_node("MatMul", [previous, "weight"], [output]))
    previous = output
graph = helper.make_graph(
    nodes, "chain", [tensor("x", F, ["N", width])], [tensor("y", F, ["N", width])],
    initializer=[const("weight_shape", [width, width], np.int64)])
write(graph, FIXTURES, "chain.onnx")
