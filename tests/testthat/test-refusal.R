# Valid arguments for every routine: each reaches its operation.
valid_args <- list(
  "_tessaly_ort_run" = list(NULL, c(1, 2), 2L, "x", "y"),
  "_tessaly_ort_version" = list(),
  "_tessaly_ort_create_env" = list(),
  "_tessaly_ort_create_session" = list(NULL, "m.onnx", "all", "sequential",
                                       1, 4),
  "_tessaly_ort_session_input_count" = list(NULL),
  "_tessaly_ort_session_output_count" = list(NULL),
  "_tessaly_ort_session_input_names" = list(NULL),
  "_tessaly_ort_session_output_names" = list(NULL)
)

expected_message <- function(name) {
  if (name == "_tessaly_ort_version") version_unavailable else not_installed
}

test_that("every routine refuses with its exact text and condition shape", {
  skip_if_runtime()
  expect_identical(names(valid_args), names(routines))
  for (name in names(valid_args)) {
    cond <- catch_condition(do.call(call_routine, c(name, valid_args[[name]])))
    expect_identical(
      class(cond),
      c("Rcpp::exception", "C++Error", "error", "condition"),
      info = name
    )
    expect_identical(names(cond), c("message", "call", "cppstack"),
                     info = name)
    expect_true(is.list(unclass(cond)), info = name)
    expect_identical(conditionMessage(cond), expected_message(name),
                     info = name)
    expect_false(inherits(cond, "simpleError"), info = name)
  }
  # The version text is two lines; the other is one.
  expect_identical(
    strsplit(version_unavailable, "\n", fixed = TRUE)[[1]],
    c("ONNX Runtime not installed.",
      "Run ort_install() then re-install tessaly to enable inference")
  )
})

test_that("refusals are caught as C++Error, not as simpleError", {
  skip_if_runtime()
  caught <- tryCatch(
    ort_version(),
    simpleError = function(e) "simpleError",
    "C++Error" = function(e) "C++Error"
  )
  expect_identical(caught, "C++Error")
  expect_error(ort_version(), version_unavailable, fixed = TRUE,
               class = "Rcpp::exception")
})

test_that("the refusal ignores the handle, whatever object it is", {
  skip_if_runtime()
  handles <- list(NULL, 1, "session", list(1, "a"), function() 1,
                  new.env(), quote(x), NA)
  queries <- grep("_session_", names(routines), value = TRUE)
  for (h in handles) {
    for (name in queries) {
      expect_error(call_routine(name, h), not_installed, fixed = TRUE,
                   class = "Rcpp::exception")
    }
    expect_error(call_routine("_tessaly_ort_run", h, 1, 1L, "a", "b"),
                 not_installed, fixed = TRUE)
    expect_error(
      call_routine("_tessaly_ort_create_session", h, "a", "b", "c", 1L, 2L),
      not_installed, fixed = TRUE
    )
  }
})

test_that("repeated calls in any order give the same result", {
  skip_if_runtime()
  set.seed(42)
  order <- sample(rep(names(valid_args), 25))
  for (name in order) {
    cond <- catch_condition(do.call(call_routine, c(name, valid_args[[name]])))
    expect_identical(conditionMessage(cond), expected_message(name))
    expect_s3_class(cond, "Rcpp::exception")
  }
})
