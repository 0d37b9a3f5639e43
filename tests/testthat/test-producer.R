# The producer_version of a model, which the runtime does not report:
# tessaly reads it from the model's top-level protobuf fields, from the
# file without reading the tensors' data, or from the bytes given.

# Every wire type, with keys of one and two bytes: 21 bytes.
unknown_fields <- c(pb_field(100, 1), pb_write_varint(4 * 8 + 5), raw(4),
                    pb_write_varint(5 * 8 + 1), raw(8), pb_field(6, "ab"))

identity_graph <- function(nodes = list(node("Identity", "x", "y"))) {
  onnx_model(nodes,
             list(value_info("x", tensor_type("float", list("n")))),
             list(value_info("y", tensor_type("float", list("n")))))
}

test_that("the producer version is found past unknown fields and large tensors, by path and from bytes", {
  skip_if_no_runtime()
  version <- "7.1.0-\u03b2"
  # A constant of 1 MB: the file is read through a window much smaller
  # than it, and its data is stepped over.
  big <- node("Constant", character(), "unused",
              list(attr_tensor("value", float_tensor(seq_len(2^18), 2^18))))
  cases <- list(
    c(identity_graph(), rep(unknown_fields, 250000), pb_field(3, version)),
    c(identity_graph(list(big, node("Identity", "x", "y"))),
      pb_field(3, version)),
    c(pb_field(3, version), identity_graph())
  )
  path <- withr::local_tempfile(fileext = ".onnx")
  for (i in seq_along(cases)) {
    writeBin(cases[[i]], path)
    expect_identical(ort_metadata(ort_session(path))$producer_version, version,
                     info = i)
    expect_identical(ort_metadata(ort_session(cases[[i]]))$producer_version,
                     version, info = i)
  }
  # A text R cannot hold, with a NUL in it, is none.
  nul <- c(identity_graph(), pb_write_varint(3 * 8 + 2), as.raw(3),
           charToRaw("1"), as.raw(0), charToRaw("0"))
  expect_identical(ort_metadata(ort_session(nul))$producer_version, "")
})
