# What a session tells about its model, how it is loaded, and its options.

test_that("the signature gives names, types and shapes with symbolic dims", {
  skip_if_no_runtime()
  sig <- ort_signature(fixture_session("text3"))
  expect_identical(sig$io, rep(c("input", "output"), c(3L, 2L)))
  expect_identical(sig$name, c("input_ids", "attention_mask", "token_type_ids",
                               "scores", "pooled"))
  expect_identical(sig$type, c(rep("int64", 4), "float"))
  expect_identical(sig$shape[[1]], c(NA_integer_, NA_integer_))
  expect_identical(sig$symbols[[1]], c("batch", "sequence"))
  expect_identical(sig$symbols[[5]], "batch")
  zip <- ort_signature(fixture_session("classifier_zipmap"))
  expect_identical(zip$type, c("float", "string", "sequence<map<string, float>>"))
  expect_identical(zip$shape[[1]], c(NA, 3L))
  expect_identical(zip$symbols[[1]], c("N", NA))
  expect_null(zip$shape[[3]])
  scalar <- ort_signature(fixture_session("scalar"))
  expect_identical(scalar$shape[[1]], integer())
  expect_output(print(fixture_session("text3")), paste0(
    "  inputs \\(3\\):\n    input_ids       int64  \\[batch, sequence\\]\n",
    "    attention_mask  int64  \\[batch, sequence\\]\n"))
  expect_output(print(fixture_session("scalar")), "s      float  \\[\\]")
})

test_that("the signature prints its shapes by name and stays a data frame", {
  skip_if_no_runtime()
  zip <- ort_signature(fixture_session("classifier_zipmap"))
  expect_s3_class(zip, c("ort_signature", "data.frame"), exact = TRUE)
  expect_identical(format(zip)$shape, c("[N, 3]", "[N]", "any shape"))
  expect_identical(capture.output(print(zip))[1:2], c(
    "  io     name          type                         shape    ",
    "1 input  X             float                        [N, 3]   "))
  expect_identical(format(ort_signature(fixture_session("text3")))$shape[c(1, 5)],
                   c("[batch, sequence]", "[batch]"))
  expect_identical(format(ort_signature(fixture_session("scalar")))$shape[1], "[]")
  # Columns taken away still print, as a data frame would.
  expect_output(print(zip[, c("io", "name")]), "1 input  X")
  expect_identical(zip[zip$io == "input", "shape"], list(c(NA, 3L)))
})

test_that("metadata comes from one function", {
  skip_if_no_runtime()
  meta <- ort_metadata(fixture_session("metadata"))
  expect_identical(meta[c("producer_name", "producer_version", "graph_name",
                          "domain", "description", "graph_description",
                          "version")],
                   list(producer_name = "tessaly-fixtures",
                        producer_version = "1.2.3", graph_name = "meta_graph",
                        domain = "org.tessaly.test",
                        description = "A model that carries metadata.",
                        graph_description = "The graph's own description.",
                        version = 7))
  expect_identical(meta$custom[order(names(meta$custom))],
                   c(author = "tessaly", license = "MIT"))
  bare <- ort_metadata(fixture_session("matmul"))
  expect_identical(bare$producer_version, "")
  expect_identical(bare$version, NA_real_)
  expect_identical(bare$custom, setNames(character(), character()))
})

test_that("a model loads from its bytes as from its path", {
  skip_if_no_runtime()
  path <- fixture("metadata")
  bytes <- readBin(path, "raw", file.size(path))
  from_bytes <- ort_session(bytes)
  expect_identical(ort_metadata(from_bytes), ort_metadata(ort_session(path)))
  expect_output(print(from_bytes), sprintf("<model of %d bytes>", length(bytes)))
  x <- diag(3)
  ext <- fixture("external")
  expect_identical(ort_run(ort_session(ext), x),
                   matrix(c(11:14, 21:24, 31:34), 3, byrow = TRUE) + 0)
  # External data is found beside the model's file, so bytes alone fail.
  expect_error(ort_session(readBin(ext, "raw", file.size(ext))),
               "Cannot load the model '<model of", class = "tessaly_model_error")
  expect_error(ort_session(raw()), "empty raw vector", class = "tessaly_bad_argument")
  expect_error(ort_session(as.raw(1:10)), class = "tessaly_model_error")
})

test_that("session options reach the runtime", {
  skip_if_no_runtime()
  dir <- withr::local_tempdir()
  optimized <- file.path(dir, "optimized.onnx")
  s <- fixture_session("matmul", optimized_model = optimized)
  expect_true(file.exists(optimized))
  expect_identical(ort_run(ort_session(optimized), diag(3)),
                   ort_run(s, diag(3)))
  fixed <- fixture_session("matmul", free_dims = c(n = 2))
  expect_identical(dim(ort_run(fixed, matrix(1, 2, 3))), c(2L, 4L))
  expect_identical(ort_signature(fixed)$shape[[1]], c(2L, 3L))
  expect_error(ort_run(fixed, matrix(1, 3, 3)), "takes shape [2, 3]",
               fixed = TRUE, class = "tessaly_input_error")
  expect_error(fixture_session("matmul", free_dims = c(2)),
               "`free_dims` must be a named vector", class = "tessaly_bad_argument")
  expect_error(fixture_session("matmul", log_level = "loud"),
               "`log_level` must be one of", class = "tessaly_bad_argument")
  expect_true("CPUExecutionProvider" %in% ort_providers())
})

test_that("the runtime stays quiet by default and logs when asked", {
  skip_if_no_runtime()
  code <- c(
    "library(tessaly)",
    sprintf("s <- ort_session('%s', log_level = Sys.getenv('LEVEL'))",
            normalizePath(fixture("index_grid"))),
    "r <- tryCatch(ort_run(s, array(0, c(2, 3, 4)), shape = c(4, 3, 2)), error = function(e) e)",
    "stopifnot(inherits(r, 'tessaly_error'))"
  )
  quiet <- run_r(code, "LEVEL=fatal")
  expect_identical(quiet$status, 0L)
  expect_identical(quiet$stderr, character())
  loud <- run_r(code, "LEVEL=verbose")
  expect_identical(loud$status, 0L)
  expect_true(length(loud$stderr) > 0)
})

test_that("telemetry is off: nothing is written under HOME", {
  skip_if_no_runtime()
  home <- withr::local_tempdir()
  code <- c(
    session_code("matmul"),
    "invisible(ort_run(s, diag(3)))",
    "stopifnot(Sys.getenv('ORT_DISABLE_TELEMETRY') == '1')"
  )
  result <- run_r(code, c(sprintf("HOME=%s", home), "XDG_CACHE_HOME="))
  expect_identical(result$status, 0L)
  expect_identical(list.files(home, recursive = TRUE, all.files = TRUE), character())
})
