# Runs the installed package's tests and writes "passed failed skipped" to the
# file named by the first argument.
args <- commandArgs(trailingOnly = TRUE)
res <- testthat::test_dir(
  "tests/testthat",
  package = "tessaly",
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
counts <- c(sum(df$passed), failed, sum(df$skipped))
writeLines(paste(counts, collapse = " "), args[[1]])
