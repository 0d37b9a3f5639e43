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

# Starts R code in a fresh R process with this library path and returns it
# as a processx process, its output and messages on one pipe. It ends with
# the test that started it.
start_r <- function(code, env = parent.frame()) {
  script <- withr::local_tempfile(fileext = ".R", .local_envir = env)
  writeLines(code, script)
  p <- processx::process$new(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
    stdout = "|", stderr = "2>&1", cleanup_tree = TRUE,
    env = c("current", R_LIBS = paste(.libPaths(), collapse = ":"))
  )
  withr::defer(p$kill_tree(), envir = env)
  p
}

# The lines process `p` writes until one of them is `last`, it ends, or
# `timeout` seconds pass.
read_until <- function(p, last, timeout = 60) {
  lines <- character()
  deadline <- Sys.time() + timeout
  while (!last %in% lines && Sys.time() < deadline) {
    p$poll_io(500)
    lines <- c(lines, p$read_output_lines())
    if (!p$is_alive()) return(c(lines, p$read_all_output_lines()))
  }
  lines
}

# Like run_r(), as a user whom limits on processes bind: root is exempt
# from them, so as root the code runs as uid 65534, from a script in a
# folder that user can read.
run_r_unprivileged <- function(code, timeout = 120) {
  dir <- withr::local_tempdir(tmpdir = "/tmp")
  Sys.chmod(dir, "0755")
  script <- file.path(dir, "script.R")
  writeLines(code, script)
  Sys.chmod(script, "0644")
  out <- withr::local_tempfile()
  err <- withr::local_tempfile()
  command <- c(file.path(R.home("bin"), "Rscript"), "--vanilla", script)
  if (identical(unname(Sys.info()[["effective_user"]]), "root")) {
    command <- c("setpriv", "--reuid=65534", "--regid=65534",
                 "--clear-groups", command)
  }
  status <- system2("timeout", c(timeout, command), stdout = out, stderr = err,
                    env = sprintf("R_LIBS=%s", paste(.libPaths(), collapse = ":")))
  list(status = status, stdout = readLines(out), stderr = readLines(err))
}

# Skips unless R code can run in child processes under a time limit, on the
# ONNX Runtime configuration; with `fork = TRUE`, where they can fork too.
skip_unless_child_r <- function(fork = FALSE) {
  skip_if_no_runtime()
  if (fork) skip_on_os("windows")
  skip_if(Sys.which("timeout") == "", "no timeout command")
}

# The first lines of R code for a child process: tessaly attached and `s`,
# a session on fixture `name`, opened with `options` (R source such as
# "intra_threads = 1").
session_code <- function(name, options = NULL) {
  c("library(tessaly)",
    sprintf("s <- ort_session('%s'%s)", normalizePath(fixture(name)),
            if (is.null(options)) "" else paste0(", ", options)))
}

# The same with `x`, an input that keeps one thread busy for tens of
# seconds: what interrupts are tried on.
long_run_code <- function() {
  c(session_code("chain", "intra_threads = 1"),
    "x <- matrix(1, 4096, 512)  # tens of seconds of work")
}

# Skips where resident memory cannot be read, or where AddressSanitizer
# holds freed memory back.
skip_unless_rss <- function() {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc to read RSS")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")),
          "AddressSanitizer's quarantine holds freed memory")
}

# Runs R code in a child Rscript under an address-space limit (ulimit -v),
# its output and errors together, with the status attribute system2() sets
# on failure. Two malloc arenas, as on a small machine: each runtime thread
# would otherwise reserve one of its own, which on a machine of many cores
# fills the limit by itself.
run_r_limited <- function(code, address_limit_kb) {
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(code, script)
  rscript <- file.path(R.home("bin"), "Rscript")
  suppressWarnings(system2("sh", c("-c", shQuote(sprintf(
    "ulimit -v %d && MALLOC_ARENA_MAX=2 R_LIBS=%s timeout 300 %s --vanilla %s 2>&1",
    address_limit_kb, paste(.libPaths(), collapse = ":"), rscript, script
  ))), stdout = TRUE))
}
