# The package against bare ONNX Runtime (C++) and onnxruntime-node, all on
# the same runtime library, one intra-op and one inter-op thread each. Every
# figure is process CPU time (user and system, every thread) per call, taken
# over a block of calls, with the minor page faults per call over the same
# block (getrusage()); R's contenders are timed with probe.c's clock.
#
# The contenders:
#   "bare C++ (float)"     bare.cpp --float: the input tensor made once over
#                          a float buffer, the output left in the runtime's
#                          value; the floor.
#   "bare C++ (converts)"  bare.cpp: doubles converted to float into a fresh
#                          tensor each call, the float output copied back
#                          into doubles; what the package must do.
#   "tessaly (.Call)"      the routine as ort_run(session, x) calls it:
#                          .Call(_tessaly_ort_run, handle, x, dim(x),
#                                input_name, output_name)
#   "ort_run()"            ort_run(session, x)
#   "ort_run() (no seed)"  the same, tiny only, with no .Random.seed in the
#                          session: ort_run() then removes the seed the
#                          routine's RNG scope makes, every call.
#   "empty routine (input count)"  tiny only, one process only: the
#                          package's near-empty routine, the call shell's
#                          floor.
#   "onnxruntime-node"     node-bench.js, fresh processes only.
#
# The outputs set (--outputs, `sh bench/run.sh outputs`), fresh processes
# only, each pinned to core 0 (taskset -c 0, where there is more than one
# core), on six workloads (the five above and a one-row MLP), with
# "bare C++ (float)", "bare C++ (converts)" and "ort_run()" as above and:
#   'ort_run(as = "value")' ort_run(session, v, as = "value") on
#                          v <- ort_value(x, type = "float") made once, the
#                          output kept as a value;
#   "node-f64"             node-bench.js: a Float64Array converted to float
#                          and the output back to a new Float64Array each
#                          call (the "onnxruntime-node" above);
#   "node-f32"             node-bench.js --f32: a Float32Array, the fresh
#                          float output kept;
#   "R: y <- x * 1"        R's own arithmetic on an array of the output's
#                          size, a floor for what a new R vector costs.
# R's processes count their collections in the timed block by level
# (columns gc0, gc1, gc2), from what R reports of each with gcinfo(TRUE):
# "Garbage collection N = a+b+c (level L)", read from R's message stream,
# sent to a file for the block. And the memory check ("memory" rows,
# --memory CONTENDER, Relu 1000 x 1000): the resident memory (VmRSS) with
# the session and input made and R collected, then 60 calls, rm() of the
# result, ort_close() and gc(), the resident memory again (rss_before,
# rss_after, in bytes), and the process's peak (VmHWM, peak).
#
# Three kinds of figure, all in one CSV (columns mode, rep, model,
# contender, cpu_s, faults, calls, warmup: the calls timed in the block and
# the warm-up calls before it, in a fresh process):
#   "fresh"        each contender in a process of its own (Rscript, the
#                  bare.cpp program, node), as a script runs: set-up, 100
#                  warm-up calls, then 1,000 calls timed as one block; the set
#                  taken BENCH_REPS times, the order of the contenders turned
#                  by one each time.
#   "alternating"  one R process, every workload: in each round each
#                  contender, the two bare C++ ones included (bare.cpp built
#                  into R's process), runs a block of calls, in an order that
#                  turns round by round, so that the machine's drift hits all
#                  alike. Each contender is first warmed up with blocks for a
#                  second of CPU time (at most 20 blocks).
#   "loop"         the same process: a plain `for` loop of N calls of the
#                  routine on the tiny case timed with proc.time(), an
#                  independent check of the clock (its rep is N).
#
#   Rscript bench/runtime.R                  everything, CSV on stdout
#   Rscript bench/runtime.R --alternating    the one-process figures (a child)
#   Rscript bench/runtime.R --fresh NAME CONTENDER
#                                            one R contender on one workload
#                                            in a fresh process (a child)
#   Rscript bench/runtime.R --outputs        the outputs set, CSV on stdout
#   Rscript bench/runtime.R --memory CONTENDER   one memory check (a child)
#
# BENCH_SCALE (default 1) scales the warm-up and the numbers of rounds and of
# calls timed, not the size of a block of the one-process rounds; BENCH_REPS
# (default 7) sets the fresh runs.
cases <- list(
  tiny = list(model = "tiny", dims = c(2, 3, 4), block = 4000),
  elementwise = list(model = "elementwise", dims = c(1000, 1000), block = 40),
  matmul = list(model = "matmul", dims = c(256, 512), block = 40),
  cnn = list(model = "cnn", dims = c(32, 3, 64, 64), block = 8),
  transformer = list(model = "transformer", dims = c(1, 128, 256), block = 30),
  mlp = list(model = "mlp", dims = c(1, 4), block = 4000)
)
# The runtime set's workloads; the outputs set has them all.
runtime_cases <- setdiff(names(cases), "mlp")
scale <- as.numeric(Sys.getenv("BENCH_SCALE", "1"))
scaled <- function(n, least = 3L) max(least, as.integer(round(n * scale)))
rounds <- scaled(30)              # one-process rounds
fresh_warmup <- scaled(100, 10L)  # warm-up calls in a fresh process
fresh_calls <- scaled(1000, 10L)  # timed calls in a fresh process
loop_calls <- scaled(2e5, 1000L)
warm_s <- 1 * scale               # one process: CPU seconds of warm-up blocks
models <- normalizePath("bench/models")
args <- commandArgs(TRUE)

CALL <- "tessaly (.Call)"
FN <- "ort_run()"
NO_SEED <- "ort_run() (no seed)"
FLOOR <- "empty routine (input count)"
BARE_FLOAT <- "bare C++ (float)"
BARE <- "bare C++ (converts)"
NODE <- "onnxruntime-node"
VALUE <- 'ort_run(as = "value")'
NODE_F64 <- "node-f64"
NODE_F32 <- "node-f32"
RCOPY <- "R: y <- x * 1"
MEMORY_CALLS <- 60L

csv_row <- function(mode, rep, model, contender, cpu_s, faults = NA_real_,
                    calls = NA_integer_, warmup = NA_integer_,
                    gc = rep(NA_real_, 3), memory = rep(NA_real_, 3)) {
  data.frame(mode = mode, rep = rep, model = model, contender = contender,
             cpu_s = cpu_s, faults = faults, calls = calls, warmup = warmup,
             gc0 = gc[1], gc1 = gc[2], gc2 = gc[3], rss_before = memory[1],
             rss_after = memory[2], peak = memory[3])
}

# This process's resident memory now and at its peak, in bytes.
resident <- function() {
  status <- readLines("/proc/self/status")
  kb <- function(field) {
    line <- grep(paste0("^", field, ":"), status, value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }
  c(rss = kb("VmRSS"), peak = kb("VmHWM"))
}

if (length(args) >= 1 && args[1] == "--memory") {
  # Relu 1000 x 1000: the resident memory before MEMORY_CALLS calls and after
  # them, rm() of the result, ort_close() and gc().
  suppressPackageStartupMessages(library(tessaly))
  set.seed(1)
  contender <- args[2]
  case <- cases$elementwise
  x <- array(((seq_len(prod(case$dims)) - 1) %% 97) / 7 - 5, case$dims)
  session <- if (contender != RCOPY) {
    ort_session(file.path(models, paste0(case$model, ".onnx")),
                intra_threads = 1, inter_threads = 1)
  }
  if (contender == VALUE) v <- ort_value(x, type = "float")
  invisible(gc())
  before <- resident()[["rss"]]
  if (contender == FN) {
    for (i in seq_len(MEMORY_CALLS)) y <- ort_run(session, x)
  } else if (contender == VALUE) {
    for (i in seq_len(MEMORY_CALLS)) y <- ort_run(session, v, as = "value")
  } else if (contender == RCOPY) {
    for (i in seq_len(MEMORY_CALLS)) y <- x * 1
  } else {
    stop("no memory check for ", contender)
  }
  rm(y)
  if (!is.null(session)) ort_close(session)
  invisible(gc())
  after <- resident()
  write.csv(csv_row("memory", NA, "elementwise", contender, NA,
                    calls = MEMORY_CALLS,
                    memory = c(before, after[["rss"]], after[["peak"]])),
            stdout(), row.names = FALSE)
  quit(save = "no")
}

if (length(args) >= 1 && args[1] %in% c("--alternating", "--fresh")) {
  suppressPackageStartupMessages(library(tessaly))
  # A session that has drawn random numbers, as most have; the no-seed
  # contender runs in one that has not.
  seeded <- !(args[1] == "--fresh" && args[3] == NO_SEED)
  if (seeded) set.seed(1)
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
  # share an environment that holds the session and the input.
  contenders <- function(name, bare = FALSE) {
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
    stopifnot(is.double(expected), length(expected) > 0,
              identical(.Call(routine, handle, x, shape, input, output),
                        expected))
    out <- list()
    # Each result is kept until the next, as a script keeps it.
    out[[CALL]] <- function(n) {
      for (i in seq_len(n)) {
        y <- .Call(routine, handle, x, shape, input, output)
      }
    }
    out[[FN]] <- function(n) for (i in seq_len(n)) y <- ort_run(session, x)
    if (!bare) {
      v <- ort_value(x, type = "float")
      stopifnot(identical(as.array(ort_run(session, v, as = "value")),
                          expected))
      out[[VALUE]] <- function(n) {
        for (i in seq_len(n)) y <- ort_run(session, v, as = "value")
      }
      # An R array of the output's size.
      r <- expected
      out[[RCOPY]] <- function(n) for (i in seq_len(n)) y <- r * 1
    }
    if (name == "tiny") {
      # In one process the seed goes for the block and comes back after it.
      out[[NO_SEED]] <- function(n) {
        seed <- .GlobalEnv$.Random.seed
        if (!is.null(seed)) rm(list = ".Random.seed", envir = .GlobalEnv)
        for (i in seq_len(n)) ort_run(session, x)
        stopifnot(is.null(.GlobalEnv$.Random.seed))
        if (!is.null(seed)) assign(".Random.seed", seed, envir = .GlobalEnv)
      }
    }
    if (bare) {
      if (name == "tiny") {
        out[[FLOOR]] <- function(n) for (i in seq_len(n)) .Call(count, handle)
      }
      bare_calls <- getNativeSymbolInfo("bare_calls", native)$address
      bare_open <- getNativeSymbolInfo("bare_open", native)$address
      floats <- .Call(bare_open, model, as.numeric(case$dims), TRUE)
      doubles <- .Call(bare_open, model, as.numeric(case$dims), FALSE)
      out[[BARE_FLOAT]] <- function(n) .Call(bare_calls, floats, n)
      out[[BARE]] <- function(n) .Call(bare_calls, doubles, n)
    }
    out
  }

  if (args[1] == "--fresh") {
    name <- args[2]
    contender <- args[3]
    f <- contenders(name)[[contender]]
    if (is.null(f)) stop("no contender ", contender, " for ", name)
    # The checks above called the routine directly, whose RNG scope made a
    # seed.
    if (!seeded && !is.null(.GlobalEnv$.Random.seed)) {
      rm(list = ".Random.seed", envir = .GlobalEnv)
    }
    f(fresh_warmup)
    # R reports each collection of the block, with its level, on its
    # message stream, sent to a file for the block alone.
    report <- tempfile()
    con <- file(report, "w")
    sink(con, type = "message")
    invisible(gcinfo(TRUE))
    t <- time_block(f, fresh_calls)
    invisible(gcinfo(FALSE))
    sink(type = "message")
    close(con)
    said <- readLines(report)
    reported <- regmatches(said, regexec(
      "^Garbage collection [0-9]+ = [0-9+]+ \\(level ([0-2])\\)", said))
    levels <- as.integer(vapply(Filter(length, reported), `[`, "", 2))
    gcs <- vapply(0:2, function(l) sum(levels == l), numeric(1))
    stopifnot(seeded == !is.null(.GlobalEnv$.Random.seed))
    write.csv(csv_row("fresh", NA, name, contender, t[1], t[2], fresh_calls,
                      fresh_warmup, gc = gcs), stdout(), row.names = FALSE)
    quit(save = "no")
  }

  # `blocks` rounds; each contender runs one block of `calls` calls a round,
  # the order turned by one each round. Returns the per-call figures.
  alternate <- function(fs, calls, blocks) {
    # Warm-up: the session's arena, caches, byte-compiling the loop.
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

  out <- list()
  for (name in runtime_cases) {
    fs <- contenders(name, bare = TRUE)
    t <- alternate(fs, cases[[name]]$block, rounds)
    out[[length(out) + 1]] <- csv_row("alternating", t$rep, name,
                                      t$contender, t$cpu_s, t$faults,
                                      cases[[name]]$block)
    if (name == "tiny") {
      # The independent check, right after the rounds: a plain loop of the
      # routine, timed with R's own clock.
      env <- environment(fs[[CALL]])
      loop <- function(n, routine, handle, x, shape, input, output) {
        start <- proc.time()
        for (i in seq_len(n)) .Call(routine, handle, x, shape, input, output)
        used <- proc.time() - start
        (used[["user.self"]] + used[["sys.self"]]) / n
      }
      out[[length(out) + 1]] <- csv_row(
        "loop", loop_calls, name, CALL,
        loop(loop_calls, env$routine, env$handle, env$x, env$shape,
             env$input, env$output), calls = loop_calls)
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
reps <- as.integer(Sys.getenv("BENCH_REPS", "7"))
rscript <- file.path(R.home("bin"), "Rscript")
outputs_set <- length(args) >= 1 && args[1] == "--outputs"
# The outputs set pins every process to core 0.
pinned <- outputs_set && nzchar(Sys.which("taskset")) &&
  parallel::detectCores() > 1
launch <- function(command, args, env = character()) {
  if (pinned) {
    args <- c("-c", "0", command, args)
    command <- "taskset"
  }
  system2(command, args, env = env, stdout = TRUE)
}
child <- function(...) {
  text <- launch(rscript, c("--vanilla", "bench/runtime.R", shQuote(c(...))))
  if (!is.null(attr(text, "status"))) {
    stop("bench/runtime.R ", paste(c(...), collapse = " "), " failed")
  }
  read.csv(text = text)
}
# A program that prints CPU seconds and minor faults per call.
program <- function(name, contender, command, args, env = character()) {
  text <- launch(command, args, env = env)
  if (!is.null(attr(text, "status"))) stop(command, " failed")
  got <- as.numeric(strsplit(trimws(text[length(text)]), " ")[[1]])
  csv_row("fresh", NA, name, contender, got[1], got[2], fresh_calls,
          fresh_warmup)
}
started <- proc.time()[["elapsed"]]
node_env <- c(paste0("NODE_PATH=", node_modules),
              paste0("LD_LIBRARY_PATH=", ort_lib))

if (outputs_set) {
  rows <- list()
  for (rep in seq_len(reps)) {
    for (name in names(cases)) {
      case <- cases[[name]]
      fixed <- c(file.path(models, paste0(case$model, ".onnx")), fresh_warmup,
                 fresh_calls, case$dims)
      runs <- list(
        function() program(name, BARE_FLOAT, bare, c("--float", fixed)),
        function() program(name, BARE, bare, fixed),
        function() child("--fresh", name, FN),
        function() child("--fresh", name, VALUE),
        function() program(name, NODE_F64, "node",
                           c("bench/node-bench.js", fixed), env = node_env),
        function() program(name, NODE_F32, "node",
                           c("bench/node-bench.js", "--f32", fixed),
                           env = node_env),
        function() child("--fresh", name, RCOPY)
      )
      for (j in (seq_along(runs) + rep - 2) %% length(runs) + 1) {
        got <- runs[[j]]()
        got$rep <- rep
        rows[[length(rows) + 1]] <- got
      }
    }
    memory <- c(FN, VALUE, RCOPY)
    for (j in (seq_along(memory) + rep - 2) %% length(memory) + 1) {
      got <- child("--memory", memory[j])
      got$rep <- rep
      rows[[length(rows) + 1]] <- got
    }
    message(sprintf("runtime.R: outputs set %d of %d done, %.0f s%s", rep,
                    reps, proc.time()[["elapsed"]] - started,
                    if (pinned) ", pinned to core 0" else ""))
  }
  out <- do.call(rbind, rows)
  out$pinned <- pinned
  write.csv(out, stdout(), row.names = FALSE)
  quit(save = "no")
}

rows <- list(child("--alternating"))
message(sprintf("runtime.R: one process done, %.0f s", proc.time()[["elapsed"]] - started))
for (rep in seq_len(reps)) {
  for (name in runtime_cases) {
    case <- cases[[name]]
    fixed <- c(file.path(models, paste0(case$model, ".onnx")), fresh_warmup,
               fresh_calls, case$dims)
    # One process per contender, one after another, who goes first turning
    # by one each repetition.
    runs <- list(
      function() child("--fresh", name, CALL),
      function() child("--fresh", name, FN),
      if (name == "tiny") function() child("--fresh", name, NO_SEED),
      function() program(name, BARE_FLOAT, bare, c("--float", fixed)),
      function() program(name, BARE, bare, fixed),
      function() program(name, NODE, "node", c("bench/node-bench.js", fixed),
                         env = node_env)
    )
    runs <- Filter(Negate(is.null), runs)
    for (j in (seq_along(runs) + rep - 2) %% length(runs) + 1) {
      got <- runs[[j]]()
      got$rep <- rep
      rows[[length(rows) + 1]] <- got
    }
  }
  message(sprintf("runtime.R: fresh set %d of %d done, %.0f s", rep, reps,
                  proc.time()[["elapsed"]] - started))
}
write.csv(do.call(rbind, rows), stdout(), row.names = FALSE)
