# Runs R code in a fresh R process with this library path, under `timeout`
# seconds; returns its exit status, stdout and stderr.
run_r <- function(code, env = character(), timeout = 120) {
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(code, script)
  out <- withr::local_tempfile()
  err <- withr::local_tempfile()
  status <- system2("timeout", c(timeout, file.path(R.home("bin"), "Rscript"),
                                 "--vanilla", script),
                    stdout = out, stderr = err,
                    env = c(sprintf("R_LIBS=%s", paste(.libPaths(), collapse = ":")), env))
  list(status = status, stdout = readLines(out), stderr = readLines(err))
}
