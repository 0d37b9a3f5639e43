# The producer_version of a model, which tessaly reads itself from the
# model's top-level protobuf fields: found past any number of fields it does
# not know, "" wherever the bytes end or make no sense.

producer_version <- tessaly:::producer_version

# Every wire type, with keys of one and two bytes: 21 bytes.
unknown_fields <- c(pb_field(100, 1), pb_write_varint(4 * 8 + 5), raw(4),
                    pb_write_varint(5 * 8 + 1), raw(8), pb_field(6, "ab"))

test_that("the producer version is found past a million unknown fields", {
  graph <- onnx_model(list(node("Identity", "x", "y")),
                      list(value_info("x", tensor_type("float", list("n")))),
                      list(value_info("y", tensor_type("float", list("n")))))
  version <- "7.1.0-\u03b2"
  bytes <- c(graph, rep(unknown_fields, 250000), pb_field(3, version))
  path <- withr::local_tempfile(fileext = ".onnx")
  writeBin(bytes, path)
  expect_identical(producer_version(path), version)
  expect_identical(producer_version(bytes), version)
  skip_if_no_runtime()
  expect_identical(ort_metadata(ort_session(path))$producer_version, version)
})

test_that("fields are read across chunks, and bad bytes give \"\"", {
  version <- pb_field(3, strrep("v", 100))
  big <- pb_field(7, as.raw(rep(1:255, 400)))
  truncated <- c(pb_field(1, 8), pb_write_varint(3 * 8 + 2), as.raw(50),
                 charToRaw("1.0"))
  cases <- list(
    list(c(rep(unknown_fields, 20), version), strrep("v", 100)),
    list(c(big, unknown_fields, big, version), strrep("v", 100)),
    list(c(pb_field(1, 8), pb_field(2, "x")), ""),
    list(raw(), ""),
    list(truncated, ""),
    # a length of 2^62 is never read, nor skipped over
    list(c(pb_write_varint(7 * 8 + 2), pb_write_varint(2^62), version), ""),
    list(c(pb_write_varint(100 * 8), as.raw(rep(255, 12))), ""),
    list(c(pb_write_varint(9 * 8 + 3), version), ""),
    list(as.raw(rep(255, 30)), "")
  )
  path <- withr::local_tempfile(fileext = ".onnx")
  for (i in seq_along(cases)) {
    writeBin(cases[[i]][[1]], path)
    for (chunk in c(64, 1000, 2^20)) {
      info <- sprintf("case %d, chunks of %d", i, chunk)
      expect_identical(producer_version(path, chunk), cases[[i]][[2]],
                       info = info)
      expect_identical(producer_version(cases[[i]][[1]], chunk),
                       cases[[i]][[2]], info = info)
    }
  }
  expect_identical(producer_version(file.path(tempdir(), "absent.onnx")), "")
})
