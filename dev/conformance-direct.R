# Runs the ONNX project's backend test cases (Debian's libonnx-testdata)
# straight through ONNX Runtime (tests/testthat/ort-run-direct.cpp, no R and
# no tessaly in between), with all inputs and all outputs of each case compared as the
# package's conformance test compares them. Prints the counts per folder,
# each case the runtime itself fails with why, and those cases as the
# `runtime_misses` vector of tests/testthat/test-conformance.R.
#
#   ONNXRUNTIME_HOME=... Rscript dev/conformance-direct.R
test_path <- function(...) file.path("tests", "testthat", ...)
source(test_path("helper-conformance.R"))
home <- Sys.getenv("ONNXRUNTIME_HOME",
                   file.path(getwd(), ".cache", "onnxruntime-1.29.0"))
root <- conformance_data
folders <- c("node", "simple", "pytorch-operator", "pytorch-converted")
runner <- direct_runner(home)
stopifnot(!is.null(runner))

all_misses <- character()
for (folder in folders) {
  dirs <- list.dirs(file.path(root, folder), recursive = FALSE)
  status <- run_direct(runner, dirs)
  cases <- paste0(folder, "/", basename(dirs))
  skipped <- table(sub("^skipped: ", "", status[startsWith(status, "skipped")]))
  failed <- startsWith(status, "failed")
  cat(sprintf("%s: %d cases, %d run, %d passed, %d failed; skipped: %s\n",
              folder, length(dirs), length(dirs) - sum(skipped),
              sum(status == "passed"), sum(failed),
              if (length(skipped)) {
                paste(names(skipped), skipped, collapse = ", ")
              } else "none"))
  cat(sprintf("  %s  %s\n", cases[failed], substr(status[failed], 1, 160)),
      sep = "")
  all_misses <- c(all_misses, cases[failed])
}
cat("\nruntime_misses <- ")
dput(all_misses)
