# Runs the ONNX project's backend test cases (Debian's libonnx-testdata)
# straight through ONNX Runtime (dev/ort-run-direct.cpp, no R and no tessaly
# in between), with all inputs and all outputs of each case compared as the
# package's conformance test compares them. Prints the counts per folder,
# each case the runtime itself fails with why, and those cases as the
# `runtime_misses` vector of tests/testthat/test-conformance.R.
#
#   ONNXRUNTIME_HOME=... Rscript dev/conformance-direct.R
home <- Sys.getenv("ONNXRUNTIME_HOME",
                   file.path(getwd(), ".cache", "onnxruntime-1.29.0"))
root <- "/usr/share/libonnx-testdata/data"
folders <- c("node", "simple", "pytorch-operator", "pytorch-converted")

runner <- file.path(tempdir(), "ort-run-direct")
status <- system2("g++", c("-std=c++17", "-O2", paste0("-I", home, "/include"),
                           "dev/ort-run-direct.cpp", "-o", runner,
                           paste0("-L", home, "/lib"), "-lonnxruntime",
                           paste0("-Wl,-rpath,", home, "/lib")))
stopifnot(status == 0)

# One line per case. Should the runtime bring the runner down, that case
# fails, and the runner goes on with the ones after it.
run_direct <- function(dirs) {
  status <- character()
  while (length(status) < length(dirs)) {
    todo <- dirs[seq_along(dirs) > length(status)]
    list_file <- tempfile()
    writeLines(todo, list_file)
    lines <- suppressWarnings(system2(runner, stdin = list_file,
                                      stdout = TRUE, stderr = FALSE))
    lines <- grep("\t", lines, value = TRUE, fixed = TRUE)
    status <- c(status, sub("^[^\t]*\t", "", lines))
    if (length(status) < length(dirs)) {
      status <- c(status, "failed: the runtime ended the process")
    }
  }
  stats::setNames(status, dirs)
}

all_misses <- character()
for (folder in folders) {
  dirs <- list.dirs(file.path(root, folder), recursive = FALSE)
  status <- run_direct(dirs)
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
