# Small ONNX models written as protobuf bytes from R, for the reliability
# scripts: models whose outputs or inputs the fixtures do not have (a string
# holding a NUL byte, an optional output that holds nothing, maps with
# integer keys, a sequence input, a model with no inputs). Each is the
# model's bytes, ready for ort_session().

source("tests/testthat/helper-onnx-writer.R")

# `x` (float [1]) is an input the graph leaves unused where the output
# depends on none.
reliability_models <- function() {
  x <- value_info("x", tensor_type("float", 1))
  list(
    # same = v; y = c("a\0b", "ok"), a text R cannot hold.
    nul_string = onnx_model(
      list(node("Identity", "v", "same"),
           node("Constant", character(), "y", list(attr_tensor(
             "value", string_tensor(list(as.raw(c(0x61, 0, 0x62)),
                                         charToRaw("ok"))))))),
      list(value_info("v", tensor_type("float", list("N")))),
      list(value_info("same", tensor_type("float", list("N"))),
           value_info("y", tensor_type("string", 2)))),
    # y: an optional float tensor that holds nothing.
    optional_none = onnx_model(
      list(node("Optional", character(), "y",
                list(attr_type("type", tensor_type("float"))))),
      list(x), list(value_info("y", optional_type(tensor_type("float"))))),
    # ZipMap with int64 class labels: a sequence of maps keyed by integers.
    int_keys = onnx_model(
      list(node("ZipMap", "p", "y", domain = "ai.onnx.ml",
                list(attr_ints("classlabels_int64s", c(-7, 2^40))))),
      list(value_info("p", tensor_type("float", list("N", 2)))),
      list(value_info("y", sequence_type(
        map_type("int64", tensor_type("float")))))),
    # A sequence of float tensors in, its length out.
    sequence_in = onnx_model(
      list(node("SequenceLength", "s", "n")),
      list(value_info("s", sequence_type(tensor_type("float")))),
      list(value_info("n", tensor_type("int64", list())))),
    # No inputs: y = 1.5.
    no_inputs = onnx_model(
      list(node("Constant", character(), "y",
                list(attr_tensor("value", double_tensor(1.5))))),
      list(), list(value_info("y", tensor_type("double", 1))))
  )
}
