# ort_run_batches(): the result of one run over the whole input, whatever the
# batches, and refusals for models whose outputs do not keep the rows.

# A model of `nodes` from a float input "x" to a float output "y", of the
# dims given as tensor_type() takes them.
batch_model <- function(nodes, x_dims, y_dims) {
  ort_session(onnx_model(nodes,
                         list(value_info("x", tensor_type("float", x_dims))),
                         list(value_info("y", tensor_type("float", y_dims)))))
}
sum_nodes <- function(keepdims) {
  keep <- pb_cat(pb_field(1, "keepdims"), pb_field(3, keepdims),
                 pb_field(20, 2))
  list(node("ReduceSum", "x", "y", list(keep)))
}
transpose_nodes <- list(node("Transpose", "x", "y"))
# x %*% t(x): one row and one column for each row of x.
gram_nodes <- list(node("Transpose", "x", "t"),
                   node("MatMul", c("x", "t"), "y"))

test_that("batches give the result of one run, for every kind of output", {
  skip_if_no_runtime()
  x <- matrix(as.numeric(1:30), 10)
  s <- fixture_session("matmul")
  expect_identical(ort_run_batches(s, x, batch_size = 3), ort_run(s, x))
  z <- fixture_session("classifier_zipmap")
  expect_identical(ort_run_batches(z, list(X = x), batch_size = 4),
                   ort_run(z, list(X = x)))
  ids <- matrix(as.numeric(1:60), 20)
  feeds <- list(input_ids = ids, attention_mask = ids * 0 + 1,
                token_type_ids = ids %% 2)
  text <- fixture_session("text3")
  expect_identical(ort_run_batches(text, feeds, batch_size = 7),
                   ort_run(text, feeds))
  # A first dim free under another name than the input's is left to the
  # batches to judge.
  renamed <- batch_model(list(node("Identity", "x", "y")), list("n", 3),
                         list("rows", 3))
  expect_identical(ort_run_batches(renamed, x, batch_size = 4), x)
  expect_error(ort_run_batches(s, list(x = x, y = x[1:2, ])), "same number of rows",
               class = "tessaly_bad_argument")
  # A batch larger than the rows is all of them, however large.
  expect_identical(ort_run_batches(s, x, batch_size = 1e12), ort_run(s, x))
  for (size in list(0, -1, 2.5, NA, "8", c(2, 3))) {
    expect_error(ort_run_batches(s, x, batch_size = size),
                 "`batch_size` must be a whole number of 1 or more, not ",
                 fixed = TRUE, class = "tessaly_bad_argument",
                 info = deparse(size))
  }
})

test_that("outputs that do not keep the rows first are refused", {
  skip_if_no_runtime()
  x <- matrix(as.numeric(1:40), 10)
  # Shapes the model leaves open (an input of any shape) are judged on the
  # batches: the rows of each, and the dims after them.
  cases <- list(
    list(batch_model(sum_nodes(0), list("n", 4), NULL), x,
         "it is declared a scalar, with no rows"),
    list(batch_model(sum_nodes(1), list("n", 4), NULL), x,
         "it is declared [1, 1], its first dim fixed at 1"),
    list(fixture_session("transpose2"), x,
         "it is declared [m, n], with the input's rows (`n`) as dim 2"),
    list(batch_model(gram_nodes, list("n", 4), NULL), x,
         "it is declared [n, n], with the input's rows (`n`) as dim 2"),
    list(fixture_session("reshape"), array(1, c(4, 3, 4)),
         "it is declared [4, 6], its first dim fixed at 4"),
    list(batch_model(sum_nodes(1), NULL, NULL), x,
         "a batch of 3 rows gave dims [1, 1]"),
    list(batch_model(transpose_nodes, NULL, NULL), x,
         "a batch of 3 rows gave dims [4, 3]"),
    list(batch_model(gram_nodes, NULL, NULL), x,
         "a batch of 1 row gave dims [1, 1], and the first batch dims [3, 3]"),
    list(batch_model(sum_nodes(1), NULL, NULL), x[0, ],
         "a batch of 0 rows gave dims [1, 1]")
  )
  for (case in cases) {
    expect_error(ort_run_batches(case[[1]], case[[2]], batch_size = 3),
                 sprintf('Output "y" cannot be run in batches: %s.',
                         case[[3]]),
                 fixed = TRUE, class = "tessaly_output_error")
  }
  # Outputs that keep the rows can still be had on their own.
  trunk <- fixture_session("trunk")
  wide <- matrix(runif(2560), 10)
  expect_identical(ort_run_batches(trunk, wide, 4, output = "peak"),
                   ort_run(trunk, wide, output = "peak"))
})

test_that("an input of 0 rows runs once, as it is", {
  skip_if_no_runtime()
  none <- matrix(numeric(), 0, 4)
  cases <- list(
    list(fixture_session("matmul"), matrix(numeric(), 0, 3)),
    list(fixture_session("identity_float"), numeric()),
    list(fixture_session("identity_float"), array(numeric(), c(0, 3, 2))),
    list(fixture_session("classifier_zipmap"), list(X = none[, 1:3])),
    list(fixture_session("text3"),
         list(input_ids = none, attention_mask = none, token_type_ids = none))
  )
  for (case in cases) {
    expect_identical(ort_run_batches(case[[1]], case[[2]]),
                     ort_run(case[[1]], case[[2]]))
  }
  # A model that takes a fixed number of rows says so, as ort_run() does.
  expect_error(ort_run_batches(fixture_session("sequence_out"), none[, 1:2]),
               'Input "x" takes shape [3, 2]', fixed = TRUE,
               class = "tessaly_input_error")
})

test_that("future workers are sent their own batches, not the whole input", {
  skip_if_no_runtime()
  skip_if_not_installed("future.apply")
  ids <- matrix(as.numeric(1:60), 20)
  feeds <- list(input_ids = ids, attention_mask = ids * 0 + 1,
                token_type_ids = ids %% 2)
  text <- fixture_session("text3")
  s <- fixture_session("matmul")
  x <- matrix(runif(3e5), ncol = 3)
  # future refuses to send more than this. The batches come below it; a
  # worker function that enclosed the input (and the list of inputs made of
  # it) would carry it to every worker, above it.
  withr::local_options(future.globals.maxSize = 1.5 * object.size(x))
  withr::local_envvar(R_FUTURE_PLAN = NA)
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  expect_identical(ort_run_batches(text, feeds, batch_size = 6, parallel = TRUE),
                   ort_run(text, feeds))
  expect_identical(ort_run_batches(s, x, batch_size = 5000, parallel = TRUE),
                   ort_run(s, x))
})
