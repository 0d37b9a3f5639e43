# The package against bare ONNX Runtime (C++) and onnxruntime-node, all on
# the same runtime library, one intra-op and one inter-op thread each. Every
# figure is process CPU time (user and system, every thread) per call, taken
# over a block of calls; R's contenders are timed with probe.c's clock, which
# also counts minor page faults.
#
# Three kinds of figure, all in one CSV (columns mode, rep, model,
# contender, cpu_s, faults):
#   "alternating"  one R process, every workload: in each round each
#                  contender, bare C++ included (bare.cpp built into R's
#                  process), runs a block of calls, in an order that turns
#                  round by round, so that the machine's drift hits all alike.
#   "after gc"     the same process: gc(full = TRUE), then one timed call of
#                  a contender, its fixed cost (the clock, the loop's set-up)
#                  taken off.
#   "loop"         the same process: a plain `for` loop of N calls of the tiny
#                  case timed with proc.time(), an independent check (its rep
#                  is N).
#   "fresh"        each contender in a process of its own (R, the bare.cpp
#                  program, node), taken BENCH_REPS times.
#
#   Rscript bench/runtime.R                  everything, CSV on stdout
#   Rscript bench/runtime.R --alternating    the one-process figures (a child)
#   Rscript bench/runtime.R --case NAME      one workload of the package in a
#                                            fresh process (a child)
#
# Every process warms each contender up with blocks of calls for a second of
# CPU time (at most 20 blocks) before it times anything. BENCH_SCALE (default
# 1) scales the warm-up and the number of rounds, blocks and calls timed, not
# the size of a block; BENCH_REPS (default 5) sets the fresh runs.
cases <- list(
  tiny = list(model = "tiny", dims = c(2, 3, 4), calls = 4000),
  elementwise = list(model = "elementwise", dims = c(1000, 1000), calls = 40),
  matmul = list(model = "matmul", dims = c(256, 512), calls = 40),
  cnn = list(model = "cnn", dims = c(32, 3, 64, 64), calls = 8),
  transformer = list(model = "transformer", dims = c(1, 128, 256), calls = 30)
)
scale <- as.numeric(Sys.getenv("BENCH_SCALE", "1"))
scaled <- function(n) max(3L, as.integer(round(n * scale)))
rounds <- scaled(30)        # alternating rounds
gc_calls <- scaled(20)      # timed calls after gc(), per contender
fresh_blocks <- scaled(5)   # timed blocks in a fresh process
loop_calls <- max(1000L, as.integer(round(2e5 * scale)))
warm_s <- 1 * scale         # CPU seconds of warm-up blocks, per contender
models <- normalizePath("bench/models")
args <- commandArgs(TRUE)

csv_row <- function(mode, rep, model, contender, cpu_s, faults = NA_real_) {
  data.frame(mode = mode, rep = rep, model = model, contender = contender,
             cpu_s = cpu_s, faults = faults)
}

if (length(args) >= 1 && args[1] %in% c("--alternating", "--case")) {
  suppressPackageStartupMessages(library(tessaly))
  # A session that has drawn random numbers, as most have. In one that has
  # not, every call also removes the seed the routine's RNG scope makes
  # (see run_session() in src/ort/run.cpp), which costs R's rm().
  set.seed(1)
  native <- dyn.load(Sys.getenv("BENCH_NATIVE"))
  probe <- getNativeSymbolInfo("bench_probe", native)$address

  # What a block of `n` calls costs, per call: CPU seconds and minor faults.
  time_block <- function(f, n) {
    a <- .Call(probe)
    f(n)
    b <- .Call(probe)
    (b - a) / n
  }

  # Each contender is a function running n calls. A workload's contenders
  # share an environment that holds the session, the input and `y`, the
  # array the output is written into, which nothing else refers to.
  contenders <- function(name, bare = FALSE, floor = FALSE) {
    case <- cases[[name]]
    model <- file.path(models, paste0(case$model, ".onnx"))
    n <- prod(case$dims)
    x <- array(((seq_len(n) - 1) %% 97) / 7 - 5, case$dims)
    session <- ort_session(model, intra_threads = 1, inter_threads = 1)
    routine <- getFromNamespace("_tessaly_ort_run", "tessaly")
    count <- getFromNamespace("_tessaly_ort_session_input_count", "tessaly")
    handle <- session$handle
    input <- ort_inputs(session)[1]
    output <- ort_outputs(session)[1]
    shape <- dim(x)
    expected <- ort_run(session, x)
    y <- array(0, dim(expected))
    ort_run(session, x, into = y)
    # The routine as ort_run(session, x) calls it: the session object, and
    # its only input and first output (see run_session() in src/ort/run.cpp).
    stopifnot(identical(.Call(routine, session, x, 0L, "", ""), expected),
              identical(.Call(routine, handle, x, shape, input, output),
                        expected),
              identical(y, expected))
    out <- list(
      "tessaly (.Call)" = function(n) {
        for (i in seq_len(n)) .Call(routine, session, x, 0L, "", "")
      },
      "ort_run()" = function(n) for (i in seq_len(n)) ort_run(session, x),
      "ort_run(into = y)" = function(n) {
        for (i in seq_len(n)) ort_run(session, x, into = y)
      }
    )
    if (floor) {
      # The call shell's floor: the package's own near-empty routine.
      out[["empty routine (input count)"]] <- function(n) {
        for (i in seq_len(n)) .Call(count, handle)
      }
    }
    if (bare) {
      bare_calls <- getNativeSymbolInfo("bare_calls", native)$address
      ptr <- .Call(getNativeSymbolInfo("bare_open", native)$address, model,
                   as.numeric(case$dims))
      out[["bare C++"]] <- function(n) .Call(bare_calls, ptr, n)
    }
    out
  }

  # `blocks` rounds; each contender runs one block of `calls` calls a round,
  # the order turned by one each round. Returns the per-call figures.
  alternate <- function(fs, calls, blocks) {
    # Warm-up: arena, caches, byte-compiling the loop, and the package's
    # output cache, which takes a few hundred calls to settle.
    for (f in fs) {
      spent <- 0
      for (k in 1:20) {
        spent <- spent + time_block(f, calls)[1] * calls
        if (spent >= warm_s) break
      }
    }
    k <- length(fs)
    rows <- list()
    for (r in seq_len(blocks)) {
      for (j in (seq_len(k) + r - 2) %% k + 1) {
        t <- time_block(fs[[j]], calls)
        rows[[length(rows) + 1]] <- data.frame(
          rep = r, contender = names(fs)[j], cpu_s = t[1], faults = t[2])
      }
    }
    do.call(rbind, rows)
  }

  if (args[1] == "--case") {
    name <- args[2]
    fs <- contenders(name, floor = name == "tiny")
    t <- alternate(fs, cases[[name]]$calls, fresh_blocks)
    med <- function(v) tapply(v, t$contender, stats::median)[names(fs)]
    write.csv(csv_row("fresh", NA, name, names(fs), med(t$cpu_s),
                      med(t$faults)), stdout(), row.names = FALSE)
    quit(save = "no")
  }

  out <- list()
  for (name in names(cases)) {
    fs <- contenders(name, bare = TRUE, floor = name == "tiny")
    t <- alternate(fs, cases[[name]]$calls, rounds)
    out[[length(out) + 1]] <- csv_row("alternating", t$rep, name,
                                      t$contender, t$cpu_s, t$faults)
    if (name == "tiny") {
      # The independent check, right after the rounds: a plain loop, timed
      # with R's own clock.
      env <- environment(fs[["tessaly (.Call)"]])
      loop <- function(n, routine, session, x) {
        start <- proc.time()
        for (i in seq_len(n)) .Call(routine, session, x, 0L, "", "")
        used <- proc.time() - start
        (used[["user.self"]] + used[["sys.self"]]) / n
      }
      out[[length(out) + 1]] <- csv_row(
        "loop", loop_calls, name, "tessaly (.Call)",
        loop(loop_calls, env$routine, env$session, env$x))
    }
    # gc(full = TRUE) before each timed call of each contender, in turns.
    # Bare C++ and the empty routine are there to show what a collection
    # costs the next call of any code: it leaves the caches cold. The fixed
    # cost of timing one call (the clock, the loop) is the median of timing
    # none, taken off each figure.
    fixed <- vapply(fs, function(f) {
      stats::median(replicate(200, {
        a <- .Call(probe); f(0L); b <- .Call(probe); b[1] - a[1]
      }))
    }, numeric(1))
    for (i in seq_len(gc_calls)) {
      for (j in (seq_along(fs) + i - 2) %% length(fs) + 1) {
        gc(full = TRUE)
        a <- .Call(probe)
        fs[[j]](1L)
        b <- .Call(probe)
        out[[length(out) + 1]] <- csv_row("after gc", i, name, names(fs)[j],
                                          b[1] - a[1] - fixed[[j]],
                                          b[2] - a[2])
      }
    }
    rm(fs)
    gc()
  }
  write.csv(do.call(rbind, out), stdout(), row.names = FALSE)
  quit(save = "no")
}

bare <- Sys.getenv("BARE")
node_modules <- Sys.getenv("NODE_MODULES")
ort_lib <- Sys.getenv("ORT_LIB")
reps <- as.integer(Sys.getenv("BENCH_REPS", "5"))
rscript <- file.path(R.home("bin"), "Rscript")
child <- function(...) {
  text <- system2(rscript, c("--vanilla", "bench/runtime.R", ...),
                  stdout = TRUE)
  if (!is.null(attr(text, "status"))) stop("bench/runtime.R ", ..., " failed")
  read.csv(text = text)
}
one_figure <- function(command, args, env = character()) {
  text <- system2(command, args, env = env, stdout = TRUE)
  if (!is.null(attr(text, "status"))) stop(command, " failed")
  as.numeric(text)
}
rows <- list(child("--alternating"))
for (rep in seq_len(reps)) {
  for (name in names(cases)) {
    case <- cases[[name]]
    fixed <- c(file.path(models, paste0(case$model, ".onnx")), case$calls,
               fresh_blocks, warm_s, case$dims)
    # The three processes one after another, who goes first turning by rep.
    runs <- list(
      function() child("--case", name),
      function() csv_row("fresh", NA, name, "bare C++", one_figure(bare, fixed)),
      function() csv_row("fresh", NA, name, "onnxruntime-node", one_figure(
        "node", c("bench/node-bench.js", fixed),
        env = c(paste0("NODE_PATH=", node_modules),
                paste0("LD_LIBRARY_PATH=", ort_lib))))
    )
    for (j in (seq_along(runs) + rep - 2) %% length(runs) + 1) {
      got <- runs[[j]]()
      got$rep <- rep
      rows[[length(rows) + 1]] <- got
    }
  }
}
write.csv(do.call(rbind, rows), stdout(), row.names = FALSE)
