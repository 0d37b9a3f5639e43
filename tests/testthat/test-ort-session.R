test_that("a session reports its inputs and outputs and prints them", {
  skip_if_no_runtime()
  s <- fixture_session("two_outputs")
  expect_identical(ort_inputs(s), "x")
  expect_identical(ort_outputs(s), c("negated", "absolute"))
  h <- s$handle
  expect_identical(.Call(routine("_tessaly_ort_session_input_count"), h), 1L)
  expect_identical(.Call(routine("_tessaly_ort_session_output_count"), h), 2L)
  expect_output(print(s), paste0(
    "<ort_session> two_outputs.onnx\n  inputs \\(1\\):\n    x         float  any shape\n",
    "  outputs \\(2\\):\n    negated   float  any shape\n    absolute  float  any shape"))
  x <- c(-1, 2)
  expect_identical(ort_run(s, x), c(1, -2))
  expect_identical(ort_run(s, x, output = "absolute"), c(1, 2))
  expect_identical(ort_run(s, x, input = "x", output = "negated"), c(1, -2))
})

test_that("session options are accepted or refused with what is accepted", {
  skip_if_no_runtime()
  for (opt in c("disable", "basic", "extended", "all")) {
    for (mode in c("sequential", "parallel")) {
      s <- fixture_session("matmul", optimization = opt, execution_mode = mode,
                           intra_threads = 1, inter_threads = 2)
      expect_equal(ort_run(s, matrix(1, 1, 3)), matrix(c(-0.75, 0, 0.75, 1.5), 1))
    }
  }
  expect_error(fixture_session("matmul", optimization = "fast"),
               '`optimization` must be one of "all", "extended", "basic", "disable"',
               class = "tessaly_bad_argument")
  expect_error(fixture_session("matmul", intra_threads = -1),
               "`intra_threads` must be a whole number of 0 or more",
               class = "tessaly_bad_argument")
  expect_error(fixture_session("matmul", allow_spinning = NA),
               "`allow_spinning` must be TRUE or FALSE, not `NA`.", fixed = TRUE,
               class = "tessaly_bad_argument")
  # Spinning threads, asked for, travel with the session.
  spinning <- fixture_session("matmul", intra_threads = 2,
                              allow_spinning = TRUE)
  restored <- unserialize(serialize(spinning, NULL))
  expect_true(restored$options$allow_spinning)
  expect_identical(ort_run(restored, diag(3)), ort_run(spinning, diag(3)))
  env <- tessaly:::ort_env()
  path <- normalizePath(fixture("matmul"))
  create <- routine("_tessaly_ort_create_session")
  expect_error(.Call(create, env, path, "fast", "sequential", 0L, 0L),
               '`optimization` must be one of "disable", "basic", "extended" or "all", not "fast".',
               fixed = TRUE, class = "tessaly_bad_argument")
  expect_error(.Call(create, env, path, "all", "async", 0L, 0L),
               '`execution_mode` must be "sequential" or "parallel", not "async".',
               fixed = TRUE)
  expect_error(.Call(create, env, path, "all", "sequential", 0L, -3L),
               "`inter_threads` must be 0 (the runtime's default) or more, not -3.",
               fixed = TRUE)
})

test_that("missing and invalid models are errors naming the path", {
  skip_if_no_runtime()
  expect_error(ort_session("no-such-model.onnx"),
               "Cannot load the model 'no-such-model.onnx': no such file.",
               fixed = TRUE, class = "tessaly_model_error")
  bad <- withr::local_tempfile(fileext = ".onnx")
  write_lfs_pointer(bad)
  err <- expect_error(ort_session(bad), class = "tessaly_model_error")
  expect_match(conditionMessage(err),
               sprintf("Cannot load the model '%s': .+", normalizePath(bad)))
  env <- tessaly:::ort_env()
  expect_error(
    .Call(routine("_tessaly_ort_create_session"), env, "/nonexistent/m.onnx",
          "all", "sequential", 0L, 0L),
    "Cannot load the model '/nonexistent/m.onnx': ", fixed = TRUE
  )
})

test_that("running with bad names, shapes or dims is an error in R's terms", {
  skip_if_no_runtime()
  s <- fixture_session("index_grid")
  x <- array(0, c(2, 3, 4))
  expect_error(ort_run(s, x, input = "z"),
               'The model has no input named "z". Its inputs are: "x".',
               fixed = TRUE)
  expect_error(ort_run(fixture_session("two_outputs"), 1, output = "y"),
               'The model has no output named "y". Its outputs are: "negated", "absolute".',
               fixed = TRUE)
  expect_error(ort_run(s, x, shape = c(2, 3, 5)),
               "length(data) is 24 but prod(shape) is 30 for shape c(2, 3, 5); they must be equal.",
               fixed = TRUE)
  expect_error(ort_run(s, numeric(), shape = c(2, -3, 0)),
               "`shape` must hold dims of 0 or more, but element 2 is -3.",
               fixed = TRUE)
  expect_error(ort_run(s, 1, shape = c(65536, 65536, 65536, 65536)),
               "prod(shape) is too large", fixed = TRUE)
  expect_error(ort_run(s, array(0, c(2, 3, 5))),
               "Input \"x\" takes shape [2, 3, 4], but dim 3 of data is 5, not 4 (dims c(2, 3, 5)).",
               fixed = TRUE, class = "tessaly_input_error")
  expect_error(ort_run(s, as.numeric(1:24)),
               "takes a rank-3 tensor of shape [2, 3, 4], but data has dims c(24) (rank 1)",
               fixed = TRUE, class = "tessaly_input_error")
  expect_error(ort_run(s, x, shape = c(2.7, 3.9)),
               "`shape` must be a vector of whole numbers, but element 1 is 2.7.",
               fixed = TRUE, class = "tessaly_bad_argument")
  expect_error(ort_run(s, x, shape = c(2, 3e9)),
               "`shape` element 2 is 3e+09, beyond the largest dim an R array can have",
               fixed = TRUE, class = "tessaly_bad_argument")
  expect_error(ort_run(s, sum), "`x` must be a named list of input values, or a numeric",
               class = "tessaly_bad_argument")
})

test_that("handles are checked: wrong kinds and stale handles are errors", {
  skip_if_no_runtime()
  s <- fixture_session("matmul")
  count <- routine("_tessaly_ort_session_input_count")
  for (h in list(NULL, 1, "x", list(), tessaly:::ort_env())) {
    expect_error(.Call(count, h), "Expected a tessaly session handle",
                 class = "tessaly_bad_argument")
  }
  # A restored session re-opens itself; its old handle, used raw, is dead.
  stale <- unserialize(serialize(s, NULL))
  expect_error(.Call(count, stale$handle),
               "This tessaly session handle is no longer valid",
               class = "tessaly_bad_argument")
  expect_identical(ort_run(stale, matrix(1, 1, 3)), ort_run(s, matrix(1, 1, 3)))
  expect_error(.Call(routine("_tessaly_ort_create_session"), s$handle,
                     "m.onnx", "all", "sequential", 0L, 0L),
               "Expected a tessaly environment handle")
  expect_error(ort_inputs(list()), "`session` must be an ort_session",
               class = "tessaly_bad_argument")
})

test_that("sessions are freed when collected and the runtime stays usable", {
  skip_if_no_runtime()
  for (i in 1:200) fixture_session("matmul")
  gc()
  expect_equal(ort_run(fixture_session("matmul"), matrix(1, 1, 3)),
               matrix(c(-0.75, 0, 0.75, 1.5), 1))
  expect_identical(ort_version(), "1.29.0")
  expect_true(ort_available())
})
