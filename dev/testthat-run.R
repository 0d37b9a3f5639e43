# Runs the installed package's tests and writes "passed failed skipped" to the
# file named by the first argument. The output is the counts, the reasons for
# skips, and each failure in full; passing tests print nothing.
args <- commandArgs(trailingOnly = TRUE)
res <- testthat::test_dir(
  "tests/testthat",
  package = "tessaly",
  load_package = "installed",
  reporter = testthat::CheckReporter$new(),
  stop_on_failure = FALSE
)
# The reporter keeps failures for R CMD check; here they were printed.
unlink(c("testthat-problems.rds", "tests/testthat/testthat-problems.rds"))
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
counts <- c(sum(df$passed), failed, sum(df$skipped))
writeLines(paste(counts, collapse = " "), args[[1]])
