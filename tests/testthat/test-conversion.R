text_msg <- function(type, extent) {
  sprintf("Expecting a single string value: [type=%s; extent=%d].", type,
          extent)
}
length_msg <- function(extent) {
  sprintf("Expecting a single value: [extent=%d].", extent)
}
type_msg <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type,
          target)
}

session_args <- function(...) {
  args <- list(NULL, "model.onnx", "all", "sequential", 1, 4)
  changes <- list(...)
  args[as.integer(names(changes))] <- changes
  c("_tessaly_ort_create_session", args)
}

run_args <- function(...) {
  args <- list(NULL, c(1, 2, 3), c(3L), "input", "output")
  changes <- list(...)
  args[as.integer(names(changes))] <- changes
  c("_tessaly_ort_run", args)
}

# Each case: the routine and its arguments, and the message it must end
# with (NULL: every argument converts, so the call reaches the operation).
conversion_cases <- list(
  list(session_args(), NULL),
  list(session_args(`2` = c("a", "b")), text_msg("character", 2)),
  list(session_args(`3` = character()), text_msg("character", 0)),
  list(session_args(`4` = 1), text_msg("double", 1)),
  list(session_args(`2` = NULL), text_msg("NULL", 0)),
  list(session_args(`2` = factor("a")), text_msg("integer", 1)),
  list(session_args(`2` = list("a")), text_msg("list", 1)),
  list(session_args(`2` = function() "a"), text_msg("closure", 1)),
  list(session_args(`2` = NA_character_), NULL),
  list(session_args(`5` = 1:2), length_msg(2)),
  list(session_args(`6` = NULL), length_msg(0)),
  list(session_args(`6` = c("4", "5")), length_msg(2)),
  list(session_args(`6` = "4"), type_msg("character", "integer")),
  list(session_args(`5` = list(1)), type_msg("list", "integer")),
  list(session_args(`5` = TRUE, `6` = 2.9), NULL),
  list(session_args(`5` = -2.9, `6` = NA), NULL),
  list(session_args(`5` = 3e9, `6` = as.raw(7)), NULL),
  list(session_args(`5` = 1i, `6` = factor("z")), NULL),
  list(session_args(`2` = 1, `6` = NULL), length_msg(0)),
  list(session_args(`2` = 1, `4` = 1:2), text_msg("integer", 2)),
  list(run_args(`2` = 1:3), NULL),
  list(run_args(`2` = NULL), type_msg("NULL", "double")),
  list(run_args(`2` = c("1", "2")), type_msg("character", "double")),
  list(run_args(`2` = list(1, 2)), type_msg("list", "double")),
  list(run_args(`2` = numeric()), NULL),
  list(run_args(`2` = c(NA, NaN, Inf, -Inf)), NULL),
  list(run_args(`2` = c(TRUE, NA), `3` = 2.7), NULL),
  list(run_args(`3` = NULL), type_msg("NULL", "integer")),
  list(run_args(`3` = integer()), NULL),
  list(run_args(`3` = numeric()), NULL),
  list(run_args(`3` = c(2.7, -2.7)), NULL),
  list(run_args(`3` = list(1)), type_msg("list", "integer")),
  list(run_args(`3` = "3"), type_msg("character", "integer")),
  list(run_args(`2` = NULL, `3` = NULL), type_msg("NULL", "integer")),
  list(run_args(`4` = c("a", "b"), `5` = 1), text_msg("double", 1)),
  list(run_args(`5` = NA_character_, `4` = ""), NULL)
)

test_that("arguments convert or fail with the conversion's own message", {
  for (case in conversion_cases) {
    args <- case[[1]]
    expected <- case[[2]]
    label <- paste(deparse(args, width.cutoff = 500L), collapse = "")
    cond <- catch_condition(do.call(call_routine, args, quote = TRUE))
    if (is.null(expected)) {
      if (ort_available()) next
      expect_identical(conditionMessage(cond), not_installed, info = label)
      expect_s3_class(cond, "Rcpp::exception")
    } else {
      expect_identical(conditionMessage(cond), expected, info = label)
      expect_identical(
        class(cond),
        c("Rcpp::not_compatible", "C++Error", "error", "condition"),
        info = label
      )
    }
  }
})

test_that("the session handle is never converted or examined", {
  odd_handles <- list(NULL, 1L, "x", list(), sum, function(x) x, quote(a + b))
  for (h in odd_handles) {
    cond <- catch_condition(
      do.call(call_routine, run_args(`1` = h, `3` = NULL), quote = TRUE)
    )
    expect_identical(conditionMessage(cond), type_msg("NULL", "integer"))
  }
})
