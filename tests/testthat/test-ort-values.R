# Values kept in the runtime: outputs kept as ort_value objects, values made
# from R data, fed back to runs as they are, refused where they do not live.

# state_out = state %*% w + x on a [2, 3] float state, and y = the sum of
# each row of state_out: a non-symmetric w shows a layout mistake.
stateful_model <- function() {
  w <- matrix(c(1, 0.5, 0, -1, 2, 0.25, 0, 1, -0.5), 3, byrow = TRUE)
  ort_session(onnx_model(
    list(float_constant("w", w),
         node("MatMul", c("state", "w"), "moved"),
         node("Add", c("moved", "x"), "state_out"),
         float_constant("ones", matrix(1, 3, 1)),
         node("MatMul", c("state_out", "ones"), "y")),
    list(value_info("x", tensor_type("float", c(2, 3))),
         value_info("state", tensor_type("float", c(2, 3)))),
    list(value_info("state_out", tensor_type("float", c(2, 3))),
         value_info("y", tensor_type("float", c(2, 1))))))
}

test_that("every kind of output kept as a value converts as ort_run() gives it", {
  skip_if_no_runtime()
  grid <- function(dims) array(seq_len(prod(dims)) - 3, dims)
  tensors <- expand.grid(type = c("float", "double", "int32", "int64", "bool"),
                         rank = 0:3, stringsAsFactors = FALSE)
  cases <- lapply(seq_len(nrow(tensors)), function(i) {
    dims <- list(integer(), 5L, c(2L, 3L), c(2L, 3L, 4L))[[tensors$rank[i] + 1]]
    x <- grid(if (length(dims)) dims else 1L)
    if (tensors$type[i] == "bool") x <- x %% 2 == 0
    list(model = paste0("identity_", tensors$type[i]), x = list(x = x),
         shape = list(x = dims), dims = list(y = dims))
  })
  cases <- c(cases, list(
    list(model = "string_in_out", x = list(words = c("d\u00e9j\u00e0", "", "b")),
         dims = list(upper = 3L, same = 3L)),
    list(model = "sequence_out", x = list(x = matrix(as.numeric(1:6), 3)),
         dims = list(parts = NULL)),
    list(model = "classifier_zipmap",
         x = list(X = rbind(c(3, 0, 0), c(0, 0, 3))),
         dims = list(label = 2L, probabilities = NULL))
  ))
  for (case in cases) {
    s <- fixture_session(case$model)
    expected <- ort_run(s, case$x, shape = case$shape)
    kept <- ort_run(s, case$x, shape = case$shape, as = "value")
    expect_identical(names(kept), names(expected), info = case$model)
    for (out in names(expected)) {
      v <- kept[[out]]
      info <- paste(case$model, out, length(case$dims[[out]]))
      expect_s3_class(v, "ort_value")
      expect_identical(as.array(v), expected[[out]], info = info)
      expect_identical(as.vector(v), as.vector(expected[[out]]), info = info)
      expect_identical(dim(v), case$dims[[out]], info = info)
    }
  }
  seq <- ort_run(fixture_session("sequence_out"), matrix(1, 3, 2), as = "value")
  expect_identical(format(seq), "<ort_value> sequence<float>")
  zipped <- ort_run(fixture_session("classifier_zipmap"), list(X = diag(3)),
                    output = "probabilities", as = "value")$probabilities
  expect_identical(format(zipped), "<ort_value> sequence<map<string, float>>")
})

test_that("ort_value() makes values from R data, converted as inputs are", {
  skip_if_no_runtime()
  m <- matrix(c(1.5, -2, 0.25, 4, 5, 6), 2)
  cases <- list(
    list(x = m, type = NULL, back = m, format = "<ort_value> double [2, 3]"),
    list(x = m, type = "float", back = m, format = "<ort_value> float [2, 3]"),
    list(x = array(1:24, 2:4), type = NULL, back = array(as.numeric(1:24), 2:4),
         format = "<ort_value> int32 [2, 3, 4]"),
    list(x = c(TRUE, FALSE), type = NULL, back = c(TRUE, FALSE),
         format = "<ort_value> bool [2]"),
    list(x = factor(c("b", "a", "b")), type = NULL, back = c("b", "a", "b"),
         format = "<ort_value> string [3]"),
    list(x = c(1, 255), type = "uint8", back = c(1, 255),
         format = "<ort_value> uint8 [2]"),
    list(x = c(0.5, 65504), type = "float16", back = c(0.5, 65504),
         format = "<ort_value> float16 [2]"),
    list(x = 7, type = "float", shape = integer(), back = 7,
         format = "<ort_value> float []"),
    list(x = 1:6, type = "double", shape = c(3, 2),
         back = matrix(as.numeric(1:6), 3),
         format = "<ort_value> double [3, 2]")
  )
  for (case in cases) {
    v <- ort_value(case$x, type = case$type, shape = case$shape)
    expect_identical(as.array(v), case$back, info = case$format)
    expect_identical(format(v), case$format)
    dims <- if (is.null(case$shape)) dim(case$x) else case$shape
    if (is.null(dims)) dims <- length(case$x)
    expect_identical(dim(v), as.integer(dims), info = case$format)
  }
  expect_identical(ort_value(v), v)
  expect_output(print(v), "<ort_value> double [3, 2]", fixed = TRUE)
  expect_output(str(list(state = v)),
                "$ state: <ort_value> double [3, 2] 1 2 3 4 5 ...", fixed = TRUE)
  expect_output(str(ort_value(c("a", "b"))), '<ort_value> string [2] "a" "b"',
                fixed = TRUE)
  skip_if_not_installed("bit64")
  big <- bit64::as.integer64(c("9007199254740993", "-3"))
  b <- ort_value(big)
  expect_identical(format(b), "<ort_value> int64 [2]")
  expect_identical(as.character(as.array(b, int64 = "integer64")),
                   as.character(big))
  expect_error(as.array(b), "holds 9007199254740993 at element 1",
               class = "tessaly_output_error")
})

test_that("all.equal() compares values by their contents", {
  skip_if_no_runtime()
  x <- matrix(c(1, 2.5, -3, 4, 0, 6), 2)
  a <- ort_value(x, type = "float")
  expect_true(all.equal(a, ort_value(x, type = "float")))
  expect_true(all.equal(a, ort_value(x + 1e-9, type = "float")))
  expect_true(all.equal(a, ort_value(x + 0.01, type = "float"),
                        tolerance = 0.1))
  cases <- list(
    list(ort_value(replace(x, 3, 3), type = "float"),
         "Contents: Mean relative difference: 2"),
    list(ort_value(x), "Types differ: float, double"),
    list(ort_value(t(x), type = "float"), "Dims differ: [2, 3], [3, 2]"),
    list(ort_run(fixture_session("sequence_out"), matrix(1, 3, 2),
                 as = "value"),
         c("Kinds differ: tensor, sequence", "Types differ: float, sequence<float>")),
    list(x, "target is an ort_value, current is matrix")
  )
  for (case in cases) {
    result <- all.equal(a, case[[1]])
    expect_identical(substr(result, 1, nchar(case[[2]])), case[[2]])
  }
  expect_true(all.equal(ort_value(c("a", "b")), ort_value(c("a", "b"))))
  expect_identical(all.equal(ort_value(c("a", "b")), ort_value(c("a", "c"))),
                   "Contents: 1 string mismatch")
})

test_that("a dim larger than R's integers hold is printed as such", {
  skip_if_no_runtime()
  # ConstantOfShape [3e9, 0]: no elements, so no memory
  s <- ort_session(onnx_model(
    list(node("Constant", character(), "shape",
              list(attr_ints("value_ints", c(3e9, 0)))),
         node("ConstantOfShape", "shape", "big"),
         node("Identity", "x", "y")),
    list(value_info("x", tensor_type("float", list(1)))),
    list(value_info("y", tensor_type("float", list(1))),
         value_info("big", tensor_type("float", list(NA, NA))))))
  big <- ort_run(s, 1, output = "big", as = "value")
  expect_identical(format(big), "<ort_value> float [>2147483647, 0]")
  expect_identical(dim(big), c(NA, 0L))
  expect_error(as.array(big), "has a dim of 3000000000, more than an R array",
               class = "tessaly_output_error")
})

test_that("ort_value() refuses what it cannot make, and says why", {
  skip_if_no_runtime()
  v <- ort_value(1:3)
  cases <- list(
    list(quote(ort_value(2.5, "int32")), "tessaly_input_error",
         'Input "x" has element type int32, which cannot hold x[1] = 2.5. Nothing is cast silently'),
    list(quote(ort_value(1, "int33")), "tessaly_bad_argument",
         '`type` must be one of "float", "double", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "bool", "float16", "bfloat16", "string".'),
    list(quote(ort_value("a", "float")), "tessaly_input_error",
         "takes numbers (a numeric or logical vector or array), not a character vector."),
    list(quote(ort_value(1:6, shape = c(2, 2))), "tessaly_bad_argument",
         "length(x) is 6 but prod(shape) is 4 for shape c(2, 2)"),
    list(quote(ort_value(list(1))), "tessaly_bad_argument",
         "`x` must be a numeric, logical, character or factor vector or array, not an object of class <list> and length 1."),
    list(quote(ort_value(v, type = "float")), "tessaly_bad_argument",
         "`x` is already an ort_value (int32 [3]), and a value is never converted"),
    list(quote(ort_run(fixture_session("identity_float"), 1, as = "values")),
         "tessaly_bad_argument", '`as` must be "r" or "value", not `"values"`.')
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[3]], fixed = TRUE, class = case[[2]])
  }
})

test_that("a stateful loop feeds its state back as a value, never changing it", {
  skip_if_no_runtime()
  s <- stateful_model()
  chunks <- lapply(1:4, function(i) matrix((1:6) * i / 4, 2))
  state <- matrix(0, 2, 3)
  kept <- ort_value(state, type = "float")
  first <- kept
  for (chunk in chunks) {
    out <- ort_run(s, list(x = chunk, state = state))
    held <- ort_run(s, list(state = kept, x = chunk), as = "value")
    expect_identical(as.array(held$y), out$y)
    state <- out$state_out
    kept <- held$state_out
  }
  expect_identical(as.array(kept), state)
  expect_identical(as.array(first), matrix(0, 2, 3))
  # A value feeds a plain run as well, and a model of one input as `x` itself.
  expect_identical(ort_run(s, list(x = chunks[[1]], state = kept))$y,
                   ort_run(s, list(x = chunks[[1]], state = state))$y)
  ident <- fixture_session("identity_float")
  expect_identical(ort_run(ident, kept), state)
  expect_identical(as.array(ort_run(ident, kept, as = "value")), state)
})

test_that("a sequence kept as a value feeds a model that takes one", {
  skip_if_no_runtime()
  joined <- ort_session(onnx_model(
    list(node("ConcatFromSequence", "parts", "whole", list(attr_int("axis", 0)))),
    list(value_info("parts", sequence_type(tensor_type("float")))),
    list(value_info("whole", tensor_type("float")))))
  x <- matrix(as.numeric(1:6), 3)
  parts <- ort_run(fixture_session("sequence_out"), x, as = "value")
  expect_identical(ort_run(joined, parts), x)
  expect_error(ort_run(joined, ort_value(x, "float")),
               'Input "parts" takes a sequence<float>, but x[["parts"]] is an ort_value of float [3, 2].',
               fixed = TRUE, class = "tessaly_input_error")
})

test_that("a value of another type or shape than its input's is refused, naming it", {
  skip_if_no_runtime()
  s <- stateful_model()
  x <- matrix(1, 2, 3)
  cases <- list(
    list(ort_value(matrix(1L, 2, 3)), "tessaly_input_error",
         'Input "state" takes a tensor of float [2, 3], but x[["state"]] is an ort_value of int32 [2, 3]. A value is fed as it is, never converted: make one with ort_value(..., type = "float").'),
    list(ort_value(matrix(1, 3, 2), "float"), "tessaly_input_error",
         'Input "state" takes shape [2, 3], but x[["state"]] is an ort_value of float [3, 2]. A value is fed as it is: make one of the model\'s shape with ort_value(..., shape = ).'),
    list(ort_value(1:6, "float"), "tessaly_input_error",
         'Input "state" takes shape [2, 3], but x[["state"]] is an ort_value of float [6].'),
    list(ort_run(fixture_session("sequence_out"), matrix(1, 3, 2), as = "value"),
         "tessaly_input_error",
         'Input "state" takes a tensor of float [2, 3], but x[["state"]] is an ort_value of sequence<float>.')
  )
  for (case in cases) {
    expect_error(ort_run(s, list(x = x, state = case[[1]])), case[[3]],
                 fixed = TRUE, class = case[[2]])
  }
  v <- ort_value(x, "float")
  expect_error(ort_run(s, list(x = x, state = v), shape = list(state = c(2, 3))),
               'x[["state"]] is an ort_value, which has its own shape: give no `shape` for it.',
               fixed = TRUE, class = "tessaly_bad_argument")
  expect_error(ort_run(fixture_session("identity_float"), v, shape = 6),
               "`x` is an ort_value, which has its own shape", fixed = TRUE,
               class = "tessaly_bad_argument")
})

test_that("values do not travel: restored from a file or in a forked child they are refused", {
  skip_if_no_runtime()
  s <- stateful_model()
  v <- ort_value(matrix(1, 2, 3), type = "float")
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(list(state = v), path)
  restored <- readRDS(path)$state
  expect_identical(format(restored),
                   "<ort_value> float [2, 3] (from another process: make it again with ort_value())")
  restored_text <- "is an ort_value restored from a file or sent from another R process: its contents stayed in the process that made it. Make it again here with ort_value()"
  expect_error(as.array(restored), paste("`x`", restored_text), fixed = TRUE,
               class = "tessaly_bad_argument")
  expect_error(ort_run(s, list(x = matrix(1, 2, 3), state = restored)),
               paste('x[["state"]]', restored_text), fixed = TRUE,
               class = "tessaly_bad_argument")
  expect_identical(as.array(v), matrix(1, 2, 3))

  skip_on_os("windows")  # no fork()
  child <- parallel::mcparallel({
    refused <- function(expr) {
      tryCatch({expr; "ran"}, tessaly_bad_argument = conditionMessage)
    }
    list(convert = refused(as.array(v)),
         feed = refused(ort_run(s, list(x = matrix(1, 2, 3), state = v))),
         remade = as.array(ort_value(matrix(2, 2, 3), "float")))
  })
  got <- parallel::mccollect(child)[[1]]
  forked <- "is an ort_value of the process this one was forked from: its memory is the parent's copy. Make it again here with ort_value(), or give the child as.array() of it instead."
  expect_identical(got$convert, paste("`x`", forked))
  expect_identical(got$feed, paste('x[["state"]]', forked))
  expect_identical(got$remade, matrix(2, 2, 3))
  expect_identical(as.array(v), matrix(1, 2, 3))
})

test_that("values are freed when R collects them, and outlive their session", {
  skip_if_no_runtime()
  gc()
  before <- tessaly:::value_memory()
  s <- fixture_session("identity_float")
  kept <- ort_run(s, matrix(as.numeric(1:6), 2), as = "value")
  made <- lapply(1:10, function(i) ort_value(rep(i, 1000), "float"))
  expect_identical(tessaly:::value_memory() - before, c(values = 11, bytes = 40024))
  rm(made)
  ort_close(s)
  rm(s)
  gc()
  expect_identical(tessaly:::value_memory() - before, c(values = 1, bytes = 24))
  expect_identical(as.array(kept), matrix(as.numeric(1:6), 2))
  rm(kept)
  gc()
  expect_identical(tessaly:::value_memory(), before)
})

test_that("values made in a loop are collected without R being asked to", {
  skip_if_no_runtime()
  gc()
  before <- tessaly:::value_memory()[["bytes"]]
  x <- matrix(0, 1, 2^20)
  # 4 MB a value, 240 MB in all, none kept: tessaly asks R to collect them
  # once the values made take more than 128 MB.
  for (i in 1:60) v <- ort_value(x, "float")
  expect_lt(tessaly:::value_memory()[["bytes"]] - before, 128 * 2^20 + 3 * 2^22)
})

test_that("without the runtime, ort_value() refuses as every routine does", {
  skip_if_runtime()
  expect_error(ort_value(matrix(0, 1, 8), type = "float"), not_installed,
               fixed = TRUE, class = "C++Error")
})
