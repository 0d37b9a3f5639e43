# ort_run_batches(): what batching costs beside the runs, its peak memory
# against one ort_run(), and what future workers gain. CSV on stdout, with
# the columns kind, contender, rep, rows, cpu_s, elapsed_s, peak_mb, load
# (the machine's 1-minute load average as the figure was taken) and cores.
#
#   "overhead"  the CNN (bench/models/cnn.onnx, 32 images of 3 x 64 x 64 a
#               run) over 4,000 images in batches of 32, in one process: the
#               CPU time of ort_run_batches() against the sum of ort_run()
#               over the same batches sliced beforehand (slicing not timed),
#               and R's own slicing and binding as the package did them
#               before, for reference. Rounds alternate the contenders.
#   "memory"    a Relu over 131,072 x 256 doubles (256 MB), each contender
#               in a fresh process: peak resident memory during the call
#               (VmHWM, reset through /proc/self/clear_refs) above the
#               resident memory before it, in MB; ort_run() over the whole,
#               ort_run_batches() and R's slicing and binding as before, in
#               batches of 1,024 rows.
#   "workers"   the CNN's rows per second: the wall time of
#               ort_run_batches(parallel = TRUE) over the 4,000 images
#               under future's multicore and multisession plans with 2
#               workers and a cluster of one (a worker of its own), and of
#               parallel = FALSE, each after a call to warm up; and
#               multicore against parallel = FALSE over 16,000 images
#               (the 4,000 four times), where future's fixed cost of a
#               call weighs less, in a fresh process.
#
#   Rscript bench/batches.R                    everything
#   Rscript bench/batches.R --memory MODE      one memory figure (a child):
#                                              run, batches or before
#   Rscript bench/batches.R --large            the 16,000 images (a child)
#
# BENCH_SCALE (default 1) scales the rounds and repetitions. Every session
# has one intra-op thread.
scale <- as.numeric(Sys.getenv("BENCH_SCALE", "1"))
scaled <- function(n, least = 2L) max(least, as.integer(round(n * scale)))
args <- commandArgs(TRUE)
suppressPackageStartupMessages(library(tessaly))

load1 <- function() {
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
}
# The cores this process may run on (bench/run.sh may pin it to two).
cores <- tryCatch(length(parallel::mcaffinity()), error = function(e) NA)
if (is.na(cores) || cores == 0) cores <- parallel::detectCores()
row <- function(kind, contender, rep, rows = NA, cpu_s = NA, elapsed_s = NA,
                peak_mb = NA) {
  data.frame(kind = kind, contender = contender, rep = rep, rows = rows,
             cpu_s = cpu_s, elapsed_s = elapsed_s, peak_mb = peak_mb,
             load = load1(), cores = cores)
}
status_mb <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# A Relu over [N, 256] floats, written with the tests' ONNX writer.
relu_model <- function() {
  source("tests/testthat/helper-onnx-writer.R", local = TRUE)
  path <- tempfile(fileext = ".onnx")
  type <- tensor_type("float", list("N", 256))
  writeBin(onnx_model(list(node("Relu", "x", "y")),
                      list(value_info("x", type)),
                      list(value_info("y", type))), path)
  path
}

# What the package did before: R's `[` for every batch, ort_run(), and the
# outputs bound through aperm().
previous <- function(session, x, batch_size) {
  take_rows <- function(v, keep) {
    index <- c(list(keep), rep(list(TRUE), length(dim(v)) - 1L))
    do.call(`[`, c(list(v), index, list(drop = FALSE)))
  }
  bind_values <- function(parts) {
    d <- dim(parts[[1L]])
    k <- length(d)
    rows <- vapply(parts, function(p) dim(p)[1L], numeric(1))
    moved <- lapply(parts, function(p) aperm(p, c(2:k, 1L)))
    joined <- array(do.call(c, moved), c(d[-1L], sum(rows)))
    aperm(joined, c(k, seq_len(k - 1L)))
  }
  rows <- dim(x)[1]
  parts <- lapply(seq(1, rows, by = batch_size), function(i) {
    ort_run(session, take_rows(x, i:min(i + batch_size - 1, rows)))
  })
  bind_values(parts)
}

if (length(args) == 2 && args[1] == "--memory") {
  s <- ort_session(Sys.getenv("BENCH_MODEL"), intra_threads = 1)
  x <- matrix(runif(131072 * 256) - 0.5, 131072)
  invisible(ort_run(s, x[1:10, ]))
  invisible(ort_run_batches(s, x[1:10, ], batch_size = 4))
  for (i in 1:3) invisible(gc())
  writeLines("5", "/proc/self/clear_refs")  # VmHWM from here
  before <- status_mb("VmRSS")
  y <- switch(args[2],
    batches = ort_run_batches(s, x, batch_size = 1024),
    before = previous(s, x, 1024),
    run = ort_run(s, x)
  )
  cat(status_mb("VmHWM") - before, "\n")
  quit(save = "no")
}

# Multicore against parallel = FALSE over 16,000 images, in a process of
# its own, as a script doing just this would run: in the process that has
# run the rest of this file, 2 workers took 1.05 s rather than 0.84 s (the
# cause not found; it is not having sent the images to multisession
# workers).
if (length(args) == 1 && args[1] == "--large") {
  cnn <- ort_session(normalizePath("bench/models/cnn.onnx"), intra_threads = 1,
                     inter_threads = 1)
  set.seed(1)
  images <- array(runif(4000 * 3 * 64 * 64), c(4000, 3, 64, 64))
  images <- images[rep(seq_len(4000), 4), , , , drop = FALSE]
  future::plan(future::multicore, workers = 2)
  # A call of each to warm up, as above.
  for (parallel in c(FALSE, TRUE)) {
    ort_run_batches(cnn, images[1:64, , , , drop = FALSE], 32,
                    parallel = parallel, progress = FALSE)
  }
  out <- list()
  for (r in seq_len(scaled(3))) {
    for (parallel in if (r %% 2) c(FALSE, TRUE) else c(TRUE, FALSE)) {
      invisible(gc())
      t0 <- proc.time()
      ort_run_batches(cnn, images, 32, parallel = parallel, progress = FALSE)
      t <- proc.time() - t0
      out[[length(out) + 1]] <- row(
        "workers", if (parallel) "multicore, 2 workers" else "parallel = FALSE",
        r, 16000, elapsed_s = t[["elapsed"]])
    }
  }
  future::plan(future::sequential)
  utils::write.csv(do.call(rbind, out), stdout(), row.names = FALSE)
  quit(save = "no")
}

out <- list()
cnn <- ort_session(normalizePath("bench/models/cnn.onnx"), intra_threads = 1,
                   inter_threads = 1)
set.seed(1)
images <- array(runif(4000 * 3 * 64 * 64), c(4000, 3, 64, 64))
starts <- seq(1, 4000, by = 32)
sliced <- lapply(starts, function(i) images[i:(i + 31), , , , drop = FALSE])

contenders <- list(
  "ort_run_batches()" = function() ort_run_batches(cnn, images, 32),
  "ort_run() on pre-sliced batches" = function() {
    for (b in sliced) ort_run(cnn, b)
  },
  "R slicing and binding (before)" = function() previous(cnn, images, 32)
)
expected <- ort_run_batches(cnn, images, 32)
stopifnot(identical(previous(cnn, images, 32), expected),
          identical(do.call(rbind, lapply(sliced, ort_run, session = cnn)),
                    expected))
rounds <- scaled(7)
for (r in seq_len(rounds)) {
  turn <- (seq_along(contenders) + r - 2) %% length(contenders) + 1
  for (name in names(contenders)[turn]) {
    invisible(gc())
    t0 <- proc.time()
    contenders[[name]]()
    t <- proc.time() - t0
    out[[length(out) + 1]] <- row("overhead", name, r, 4000,
                                  cpu_s = t[["user.self"]] + t[["sys.self"]],
                                  elapsed_s = t[["elapsed"]])
  }
}
rm(sliced)
invisible(gc())

# Peak memory, fresh processes.
model <- relu_model()
rscript <- file.path(R.home("bin"), "Rscript")
modes <- c(run = "ort_run()", batches = "ort_run_batches()",
           before = "R slicing and binding (before)")
for (r in seq_len(scaled(3))) {
  for (mode in names(modes)[(seq_along(modes) + r - 2) %% 3 + 1]) {
    got <- system2(rscript, c("--vanilla", "bench/batches.R", "--memory",
                              mode), stdout = TRUE,
                   env = paste0("BENCH_MODEL=", model))
    out[[length(out) + 1]] <- row("memory", modes[[mode]], r, 131072,
                                  peak_mb = as.numeric(got[length(got)]))
  }
}

# Workers.
# future runs a plan of one worker in this process, as parallel = FALSE
# does; a cluster of one is one worker of its own, as multisession's are.
plans <- list(
  "parallel = FALSE" = NULL,
  "multicore, 2 workers" = list(future::multicore, workers = 2),
  "cluster, 1 worker" = list(future::cluster, workers = 1),
  "multisession, 2 workers" = list(future::multisession, workers = 2)
)
for (name in names(plans)) {
  plan <- plans[[name]]
  if (!is.null(plan)) do.call(future::plan, plan)
  parallel <- !is.null(plan)
  stopifnot(identical(ort_run_batches(cnn, images, 32, parallel = parallel,
                                      progress = FALSE), expected))
  for (r in seq_len(scaled(3))) {
    t0 <- proc.time()
    ort_run_batches(cnn, images, 32, parallel = parallel, progress = FALSE)
    t <- proc.time() - t0
    out[[length(out) + 1]] <- row("workers", name, r, 4000,
                                  elapsed_s = t[["elapsed"]])
  }
  future::plan(future::sequential)
}
rm(images)
invisible(gc())
got <- system2(rscript, c("--vanilla", "bench/batches.R", "--large"),
               stdout = TRUE)
out[[length(out) + 1]] <- utils::read.csv(text = got)

utils::write.csv(do.call(rbind, out), stdout(), row.names = FALSE)
