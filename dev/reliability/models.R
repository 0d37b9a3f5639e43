# Small ONNX models written as protobuf bytes from R, for the reliability
# scripts: models whose outputs or inputs the fixtures do not have (a string
# holding a NUL byte, an optional output that holds nothing, maps with
# integer keys, a sequence input, a model with no inputs). Each is the
# model's bytes, ready for ort_session().

# A whole number of up to 2^53 in magnitude as a varint; a negative one in
# two's complement over 64 bits, kept exact as two 32-bit halves.
pb_varint <- function(n) {
  hi <- n %/% 2^32
  lo <- n - hi * 2^32
  if (hi < 0) hi <- hi + 2^32
  out <- raw()
  repeat {
    byte <- lo %% 128
    lo <- lo %/% 128 + (hi %% 128) * 2^25
    hi <- hi %/% 128
    more <- hi > 0 || lo > 0
    out <- c(out, as.raw(if (more) byte + 128 else byte))
    if (!more) return(out)
  }
}

# One field: a number (wire type 0), or bytes, a string or a message (2).
pb_field <- function(number, value) {
  if (is.numeric(value)) return(c(pb_varint(number * 8), pb_varint(value)))
  if (is.character(value)) value <- charToRaw(value)
  c(pb_varint(number * 8 + 2), pb_varint(length(value)), value)
}

pb_fields <- function(...) c(raw(), ...)

# The same field once for each element of `values`.
pb_repeated <- function(number, values) {
  do.call(pb_fields, lapply(values, function(v) pb_field(number, v)))
}

# Element types as onnx.proto numbers them.
onnx_type <- c(float = 1, int64 = 7, string = 8, double = 11)

# TypeProto messages. A dim is a size or, as a string, a symbol.
tensor_type <- function(elem, dims = NULL) {
  shape <- if (!is.null(dims)) {
    pb_field(2, pb_repeated(1, lapply(dims, function(d) {
      if (is.character(d)) pb_field(2, d) else pb_field(1, d)
    })))
  }
  pb_field(1, pb_fields(pb_field(1, onnx_type[[elem]]), shape))
}
sequence_type <- function(elem) pb_field(4, pb_field(1, elem))
map_type <- function(key, value) {
  pb_field(5, pb_fields(pb_field(1, onnx_type[[key]]), pb_field(2, value)))
}
optional_type <- function(elem) pb_field(9, pb_field(1, elem))

value_info <- function(name, type) {
  pb_fields(pb_field(1, name), pb_field(2, type))
}

# TensorProto messages. `texts` is a list of raw vectors, so that a text
# can hold any byte, NUL included.
string_tensor <- function(texts) {
  pb_fields(pb_field(1, length(texts)), pb_field(2, onnx_type[["string"]]),
            pb_repeated(6, texts))
}
double_tensor <- function(values) {
  pb_fields(pb_field(1, length(values)), pb_field(2, onnx_type[["double"]]),
            pb_field(10, writeBin(values, raw(), endian = "little")))
}

# AttributeProto messages: a tensor (type 4), a type (13), ints (7).
attr_tensor <- function(name, t) {
  pb_fields(pb_field(1, name), pb_field(5, t), pb_field(20, 4))
}
attr_type <- function(name, t) {
  pb_fields(pb_field(1, name), pb_field(14, t), pb_field(20, 13))
}
attr_ints <- function(name, v) {
  pb_fields(pb_field(1, name), pb_repeated(8, as.list(v)), pb_field(20, 7))
}

node <- function(op, inputs, outputs, attrs = list(), domain = NULL) {
  pb_fields(pb_repeated(1, as.list(inputs)), pb_repeated(2, as.list(outputs)),
            pb_field(4, op), pb_repeated(5, attrs),
            if (!is.null(domain)) pb_field(7, domain))
}

onnx_model <- function(nodes, inputs, outputs) {
  graph <- pb_fields(pb_repeated(1, nodes), pb_field(2, "reliability"),
                     pb_repeated(11, inputs), pb_repeated(12, outputs))
  opsets <- pb_fields(
    pb_field(8, pb_fields(pb_field(1, ""), pb_field(2, 17))),
    pb_field(8, pb_fields(pb_field(1, "ai.onnx.ml"), pb_field(2, 3)))
  )
  pb_fields(pb_field(1, 8), pb_field(2, "tessaly-reliability"), opsets,
            pb_field(7, graph))
}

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
