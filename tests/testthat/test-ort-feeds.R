# Runs with several inputs and outputs: named feeds, output selection, the
# errors that name what is wrong, and the rank a value without dim takes.

text_feeds <- function() {
  ids <- matrix(c(101, 7, 102, 101, 8, 0), nrow = 2, byrow = TRUE)
  list(input_ids = ids, attention_mask = (ids != 0) + 0,
       token_type_ids = matrix(c(0, 0, 1, 0, 1, 1), nrow = 2, byrow = TRUE))
}

test_that("a three-input model runs once on named feeds in any order", {
  skip_if_no_runtime()
  s <- fixture_session("text3")
  feeds <- text_feeds()
  scores <- feeds$input_ids * feeds$attention_mask + 1000 * feeds$token_type_ids
  out <- ort_run(s, feeds[c(3, 1, 2)])
  expect_identical(names(out), c("scores", "pooled"))
  expect_identical(out$scores, scores)
  expect_identical(out$pooled, rowSums(feeds$input_ids * feeds$attention_mask))
  expect_identical(ort_run(s, feeds, output = c("pooled", "scores")),
                   out[c("pooled", "scores")])
  expect_identical(ort_run(s, feeds, output = "pooled"), out["pooled"])
  # Integer and integer64 values feed int64 inputs as doubles do.
  ints <- lapply(feeds, function(v) array(as.integer(v), dim(v)))
  expect_identical(ort_run(s, ints), out)
  skip_if_not_installed("bit64")
  big <- lapply(feeds, function(v) structure(bit64::as.integer64(v), dim = dim(v)))
  expect_identical(ort_run(s, big), out)
})

test_that("wrong feeds are errors naming what is wrong in R's terms", {
  skip_if_no_runtime()
  s <- fixture_session("text3")
  feeds <- text_feeds()
  cases <- list(
    list(feeds["input_ids"], "tessaly_input_error", paste0(
      '`x` has no value for inputs "attention_mask" (int64 [batch, sequence]), ',
      '"token_type_ids" (int64 [batch, sequence]).')),
    list(c(feeds, list(segment = 1)), "tessaly_input_error",
         'The model has no input named "segment". Its inputs are: "input_ids", "attention_mask", "token_type_ids".'),
    list(c(feeds, feeds[1]), "tessaly_input_error",
         '`x` gives input "input_ids" more than once.'),
    list(unname(feeds), "tessaly_bad_argument", "`x` must be a named list"),
    list(setNames(feeds, c("input_ids", "", "token_type_ids")),
         "tessaly_bad_argument", "element 2 has no name"),
    list(replace(feeds, "attention_mask", list(NULL)), "tessaly_input_error",
         'x[["attention_mask"]] must be a vector or array for input "attention_mask" (int64 [batch, sequence]), not NULL.'),
    list(replace(feeds, "attention_mask", list(list(1, 2))), "tessaly_input_error",
         "not list"),
    list(replace(feeds, "token_type_ids", list(matrix("a", 2, 3))),
         "tessaly_input_error",
         'Input "token_type_ids" has element type int64 and takes numbers (a numeric or logical vector or array), not a character vector.'),
    list(replace(feeds, "attention_mask", list(matrix(c(1, 1, 0.5, 1, 1, 1), 2))),
         "tessaly_input_error",
         'Input "attention_mask" has element type int64, which cannot hold x[["attention_mask"]][1, 2] = 0.5.'),
    list(replace(feeds, "input_ids", list(1:6)), "tessaly_input_error",
         'Input "input_ids" takes a rank-2 tensor of shape [batch, sequence], but x[["input_ids"]] has dims c(6) (rank 1).'),
    list(replace(feeds, "input_ids", list(matrix(1, 2, 4))), "tessaly_run_error",
         "ONNX Runtime could not run the model")
  )
  for (case in cases) {
    expect_error(ort_run(s, case[[1]]), case[[3]], fixed = TRUE,
                 class = case[[2]], info = case[[3]])
  }
  expect_error(ort_run(s, feeds, output = "logits"),
               'The model has no output named "logits". Its outputs are: "scores", "pooled".',
               fixed = TRUE, class = "tessaly_bad_argument")
  expect_error(ort_run(s, feeds, output = c("scores", "scores")),
               '"scores" is repeated', class = "tessaly_bad_argument")
  expect_error(ort_run(s, feeds, input = "input_ids"),
               "`input` goes with a single array", class = "tessaly_bad_argument")
  expect_error(ort_run(s, feeds, shape = c(2, 3)),
               "`shape` must be a named list of dims", class = "tessaly_bad_argument")
  # One handler catches whatever side noticed the problem.
  for (bad in list(list(), feeds["input_ids"], "x"))
    expect_error(ort_run(s, bad), class = "tessaly_error")
})

test_that("two outputs sharing a trunk cost one run", {
  skip_if_no_runtime()
  prefix <- file.path(withr::local_tempdir(), "trunk")
  s <- fixture_session("trunk", profile = prefix)
  x <- matrix(as.numeric(0:255), 1)
  out <- ort_run(s, list(x = x))
  expect_identical(out, list(total = 32640, peak = 127.5))
  rm(s)
  gc()
  trace <- list.files(dirname(prefix), "^trunk.*\\.json$", full.names = TRUE)
  expect_length(trace, 1L)
  events <- paste(readLines(trace), collapse = "\n")
  runs <- gregexpr('"name" *: *"model_run"', events)[[1]]
  expect_identical(sum(runs > 0), 1L)
})

test_that("a value without dim takes its rank from the model", {
  skip_if_no_runtime()
  s <- fixture_session("scalar")
  m <- matrix(c(1, 2, 3, 4), 2)
  out <- ort_run(s, list(s = 2, v = 10, m = m))
  expect_identical(out, list(y = m * 2 + 10, twice = 4))
  expect_error(ort_run(s, list(s = c(1, 2), v = 10, m = m)),
               'Input "s" takes a rank-0 tensor of shape [], but x[["s"]] has dims c(2) (rank 1).',
               fixed = TRUE, class = "tessaly_input_error")
  # Explicit dims per element, for inputs whose rank the model leaves open.
  expect_identical(ort_run(s, list(s = 2, v = 10, m = 1:4), shape = list(m = c(2, 2)))$y,
                   m * 2 + 10)
  # A single array cannot feed a model of several inputs.
  expect_error(ort_run(s, 3, input = "s"),
               'The model has 3 inputs ("s", "v", "m"): give `x` as a named list with a value for each.',
               fixed = TRUE, class = "tessaly_input_error")
})
