# The ONNX project's backend node tests (Debian's libonnx-testdata): every
# case with one input and one output of float, double, int32 or int64 runs
# through the package and must match the expected output.

node_tests <- "/usr/share/libonnx-testdata/data/node"

# Cases ONNX Runtime itself does not pass when called directly
# (dev/conformance-direct.R runs them without R): Bernoulli draws random
# numbers, and the runtime's float DFT leaves imaginary parts near 1e-4 where
# the expected output has exact zeros, beyond the absolute tolerance.
runtime_misses <- c(
  "test_bernoulli", "test_bernoulli_double", "test_bernoulli_double_expanded",
  "test_bernoulli_expanded", "test_bernoulli_seed",
  "test_bernoulli_seed_expanded", "test_dft", "test_dft_axis",
  "test_dft_inverse"
)

conformance_cases <- function() {
  dirs <- list.dirs(node_tests, recursive = FALSE)
  keep <- vapply(dirs, function(d) {
    set <- file.path(d, "test_data_set_0")
    ins <- list.files(set, "^input_.*\\.pb$")
    outs <- list.files(set, "^output_.*\\.pb$")
    length(ins) == 1L && length(outs) == 1L
  }, logical(1))
  dirs[keep]
}

run_case <- function(dir) {
  set <- file.path(dir, "test_data_set_0")
  input <- read_tensor_proto(file.path(set, "input_0.pb"))
  expected <- read_tensor_proto(file.path(set, "output_0.pb"))
  if (is.na(input$type) || is.na(expected$type)) return("skipped")
  session <- tryCatch(ort_session(file.path(dir, "model.onnx")),
                      error = function(e) e)
  if (inherits(session, "error")) return(paste("load:", conditionMessage(session)))
  if (length(ort_inputs(session)) != 1L) return("skipped")
  x <- from_row_major(input$values, input$dims)
  out <- tryCatch(ort_run(session, x, shape = input$dims),
                  error = function(e) e)
  if (inherits(out, "error")) return(paste("run:", conditionMessage(out)))
  want <- from_row_major(expected$values, expected$dims)
  if (length(expected$dims) >= 2L &&
      !identical(dim(out), as.integer(expected$dims))) {
    return("dims differ")
  }
  if (length(out) != length(want)) return("length differs")
  same_nan <- identical(is.nan(as.vector(out)), is.nan(as.vector(want)))
  ok <- is.nan(want) | (is.infinite(want) & out == want) |
    abs(out - want) <= 1e-7 + 1e-3 * abs(want)
  if (same_nan && all(ok)) "passed" else "values differ"
}

test_that("ONNX backend node tests pass through the package", {
  skip_if_no_runtime()
  skip_if_not(dir.exists(node_tests), "libonnx-testdata is not installed")
  cases <- conformance_cases()
  results <- vapply(cases, run_case, character(1))
  names(results) <- basename(cases)
  results <- results[results != "skipped"]
  failed <- results[results != "passed"]
  message(sprintf("conformance: %d of %d cases passed", sum(results == "passed"),
                  length(results)))
  if (length(failed)) {
    message(paste0("  ", names(failed), ": ", substr(failed, 1, 200),
                   collapse = "\n"))
  }
  expect_gt(sum(results == "passed"), 100)
  expect_setequal(names(failed), runtime_misses)
})
