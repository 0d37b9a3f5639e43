# ONNX models written as protobuf bytes from R, for tests that need a model
# the fixtures do not have (a name in another script, a model made to fail
# in a given way). dev/reliability/models.R uses the same writer.

# A whole number of up to 2^53 in magnitude as a varint; a negative one in
# two's complement over 64 bits, kept exact as two 32-bit halves.
pb_write_varint <- function(n) {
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
  if (is.numeric(value)) return(c(pb_write_varint(number * 8), pb_write_varint(value)))
  if (is.character(value)) value <- charToRaw(value)
  c(pb_write_varint(number * 8 + 2), pb_write_varint(length(value)), value)
}

pb_cat <- function(...) c(raw(), ...)

# The same field once for each element of `values`.
pb_repeated <- function(number, values) {
  do.call(pb_cat, lapply(values, function(v) pb_field(number, v)))
}

# Element types as onnx.proto numbers them.
onnx_type <- c(float = 1, int8 = 3, int64 = 7, string = 8, double = 11)

# TypeProto messages. A dim is a size or, as a string, a symbol; `NA` is a
# free dim without a name. `denotations` gives each dim a denotation, such
# as "DATA_BATCH" (NA for none).
tensor_type <- function(elem, dims = NULL, denotations = NULL) {
  shape <- if (!is.null(dims)) {
    pb_field(2, pb_repeated(1, lapply(seq_along(dims), function(i) {
      d <- dims[[i]]
      denotation <- if (!is.null(denotations) && !is.na(denotations[i])) {
        pb_field(3, denotations[i])
      }
      pb_cat(if (is.character(d)) pb_field(2, d) else if (!is.na(d)) pb_field(1, d),
             denotation)
    })))
  }
  pb_field(1, pb_cat(pb_field(1, onnx_type[[elem]]), shape))
}
sequence_type <- function(elem) pb_field(4, pb_field(1, elem))
map_type <- function(key, value) {
  pb_field(5, pb_cat(pb_field(1, onnx_type[[key]]), pb_field(2, value)))
}
optional_type <- function(elem) pb_field(9, pb_field(1, elem))

value_info <- function(name, type) {
  pb_cat(pb_field(1, name), pb_field(2, type))
}

# TensorProto messages. `texts` is a list of raw vectors, so that a text
# can hold any byte, NUL included.
string_tensor <- function(texts) {
  pb_cat(pb_field(1, length(texts)), pb_field(2, onnx_type[["string"]]),
            pb_repeated(6, texts))
}
double_tensor <- function(values) {
  pb_cat(pb_field(1, length(values)), pb_field(2, onnx_type[["double"]]),
            pb_field(10, writeBin(values, raw(), endian = "little")))
}

# AttributeProto messages: a tensor (type 4), a type (13), ints (7).
attr_tensor <- function(name, t) {
  pb_cat(pb_field(1, name), pb_field(5, t), pb_field(20, 4))
}
attr_type <- function(name, t) {
  pb_cat(pb_field(1, name), pb_field(14, t), pb_field(20, 13))
}
attr_ints <- function(name, v) {
  pb_cat(pb_field(1, name), pb_repeated(8, as.list(v)), pb_field(20, 7))
}

node <- function(op, inputs, outputs, attrs = list(), domain = NULL,
                 name = NULL) {
  pb_cat(pb_repeated(1, as.list(inputs)), pb_repeated(2, as.list(outputs)),
            if (!is.null(name)) pb_field(3, name),
            pb_field(4, op), pb_repeated(5, attrs),
            if (!is.null(domain)) pb_field(7, domain))
}

# `domains`: the versions of further operator sets the nodes use, such as
# c(tessaly.example = 1) for custom operators.
onnx_model <- function(nodes, inputs, outputs, domains = NULL) {
  graph <- pb_cat(pb_repeated(1, nodes), pb_field(2, "reliability"),
                     pb_repeated(11, inputs), pb_repeated(12, outputs))
  domains <- c(c("ai.onnx.ml" = 3), domains)
  opsets <- pb_cat(
    pb_field(8, pb_cat(pb_field(1, ""), pb_field(2, 17))),
    do.call(pb_cat, lapply(names(domains), function(d) {
      pb_field(8, pb_cat(pb_field(1, d), pb_field(2, domains[[d]])))
    }))
  )
  pb_cat(pb_field(1, 8), pb_field(2, "tessaly-reliability"), opsets,
            pb_field(7, graph))
}

# The classic-ML operators' attributes: a string (type 3), an int (2),
# floats (6, packed) and strings (8).
attr_string <- function(name, s) {
  pb_cat(pb_field(1, name), pb_field(4, s), pb_field(20, 3))
}
attr_int <- function(name, v) {
  pb_cat(pb_field(1, name), pb_field(3, v), pb_field(20, 2))
}
attr_floats <- function(name, v) {
  pb_cat(pb_field(1, name),
         pb_field(7, writeBin(as.double(v), raw(), size = 4,
                              endian = "little")),
         pb_field(20, 6))
}
attr_strings <- function(name, v) {
  pb_cat(pb_field(1, name), pb_repeated(9, as.list(v)), pb_field(20, 8))
}

# A float TensorProto of `dims`, its values in row-major order (raw_data).
float_tensor <- function(values, dims) {
  pb_cat(pb_repeated(1, as.list(dims)), pb_field(2, onnx_type[["float"]]),
         pb_field(9, writeBin(as.double(values), raw(), size = 4,
                              endian = "little")))
}

# A Constant node that makes `output` a float tensor: `values` an R matrix
# (or vector), laid out row-major as the tensor wants.
float_constant <- function(output, values) {
  dims <- if (is.null(dim(values))) length(values) else dim(values)
  rows <- if (is.matrix(values)) t(values) else values
  node("Constant", character(), output,
       list(attr_tensor("value", float_tensor(as.vector(rows), dims))))
}
