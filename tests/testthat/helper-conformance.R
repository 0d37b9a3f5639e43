# The ONNX backend test cases run straight through ONNX Runtime, without R
# in between (ort-run-direct.cpp): what the runtime itself passes and fails
# on this machine, which the package's conformance test compares with.
# dev/conformance-direct.R uses the same runner.

conformance_data <- "/usr/share/libonnx-testdata/data"

# Builds the direct runner against the runtime in `home` (a folder with
# include/ and lib/); NULL where that cannot be done here.
direct_runner <- function(home = Sys.getenv("ONNXRUNTIME_HOME"),
                          source = test_path("ort-run-direct.cpp")) {
  if (!nzchar(home) ||
      !file.exists(file.path(home, "include", "onnxruntime_cxx_api.h")) ||
      !file.exists(source) || !nzchar(Sys.which("g++"))) {
    return(NULL)
  }
  runner <- file.path(tempdir(), "ort-run-direct")
  status <- suppressWarnings(system2(
    "g++", c("-std=c++17", "-O2", paste0("-I", home, "/include"), source,
             "-o", runner, paste0("-L", home, "/lib"), "-lonnxruntime",
             paste0("-Wl,-rpath,", home, "/lib")),
    stdout = FALSE, stderr = FALSE))
  if (status != 0L) NULL else runner
}

# One status per case folder ("passed", "skipped: WHY", "failed: WHAT").
# Should the runtime bring the runner down, that case fails, and the runner
# goes on with the ones after it.
run_direct <- function(runner, dirs) {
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
