# Turns bench/results/*.csv into bench/README.md and bench/ratios.png.
read <- function(name) {
  path <- file.path("bench/results", paste0(name, ".csv"))
  if (file.exists(path)) utils::read.csv(path, check.names = FALSE) else NULL
}
absent <- read("absent")
runtime <- read("runtime")
convert <- read("convert")
predict_bench <- read("predict")
values <- read("values")
workers <- read("workers")
opening <- read("opening")
threads <- read("threads")
batches <- read("batches")
outputs <- read("outputs")
reorder <- read("reorder")
BARE_FLOAT <- "bare C++ (float)"
BARE <- "bare C++ (converts)"
CALL <- "tessaly (.Call)"
FN <- "ort_run()"
NO_SEED <- "ort_run() (no seed)"
NODE <- "onnxruntime-node"
FLOOR <- "empty routine (input count)"
if (!is.null(runtime) &&
    (!all(c("mode", "cpu_s", "faults", "calls", "warmup") %in% names(runtime)) ||
     !BARE_FLOAT %in% runtime$contender)) {
  message("bench/results/runtime.csv is from an older bench/runtime.R; ",
          "rerun `sh bench/run.sh runtime`")
  runtime <- NULL
}
fmt_time <- function(s) {
  ifelse(s < 1e-3, sprintf("%.2f µs", s * 1e6), sprintf("%.3f ms", s * 1e3))
}
md_table <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
wrap <- function(...) strwrap(paste(...), width = 72)
q <- function(x, p) unname(stats::quantile(x, p, na.rm = TRUE))

lines <- c(
  "# Benchmarks",
  "",
  wrap(
    "Ratios, not absolute times: the machine is shared and noisy. Every",
    "figure below comes from one run of `sh bench/run.sh` (R's default",
    "compiler flags, `-O2`), on a machine of",
    sprintf("%d cores; `bench/batches.R` ran pinned to two of them.",
            parallel::detectCores())),
  ""
)

workloads <- c(tiny = "tiny (Transpose 2x3x4)",
               elementwise = "Relu 1000x1000",
               matmul = "MatMul 256x512 . 512x512",
               cnn = "CNN [32,3,64,64]",
               transformer = "transformer block [1,128,256]")

# The goals, judged on the fresh processes: ort_run()'s CPU time per call
# over bare C++ (converts)'s in the same set ("time"); ort_run()'s minor
# page faults per call ("faults"); and on the tiny case, ort_run() in a
# process with no .Random.seed over ort_run() in one with a seed ("seed").
goals <- rbind(
  data.frame(kind = "time", model = names(workloads),
             limit = c(3.0, 2.0, 1.15, 1.1, 1.05)),
  data.frame(kind = "faults", model = names(workloads), limit = 0.5),
  data.frame(kind = "seed", model = "tiny", limit = 3.0)
)

if (!is.null(runtime)) {
  alt <- runtime[runtime$mode == "alternating", ]
  fresh <- runtime[runtime$mode == "fresh", ]
  loop <- runtime[runtime$mode == "loop", ]
  pick <- function(d, model, contender, col = "cpu_s") {
    d[[col]][d$model == model & d$contender == contender]
  }
  # Each figure over the base's in the same round (one process) or the same
  # set (fresh processes).
  per_rep_ratio <- function(d, model, contender, base = BARE) {
    d <- d[d$model == model, ]
    mine <- d[d$contender == contender, ]
    ref <- d[d$contender == base, ]
    mine$cpu_s / ref$cpu_s[match(mine$rep, ref$rep)]
  }
  med <- function(x) if (length(x)) stats::median(x) else NA_real_
  iqr <- function(x, digits = 2) {
    if (!length(x)) return("")
    f <- paste0("%.", digits, "f")
    sprintf(paste0(f, " (", f, "–", f, ")"), stats::median(x), q(x, 0.25),
            q(x, 0.75))
  }
  range_of <- function(x, digits = 2) {
    if (!length(x)) return("")
    f <- paste0("%.", digits, "f")
    sprintf(paste0(f, " (", f, "–", f, ")"), stats::median(x), min(x), max(x))
  }
  n_rounds <- length(unique(alt$rep))
  n_fresh <- length(unique(fresh$rep))
  counts <- function(x) {
    x <- unique(x[!is.na(x)])
    if (length(x) == 1) format(x, big.mark = ",") else
      paste(format(range(x), big.mark = ","), collapse = " to ")
  }
  calls_note <- sprintf("%s warm-up calls, then %s timed calls",
                        counts(fresh$warmup), counts(fresh$calls))

  # One row of the goal table, and what remains where a goal is missed.
  remains <- character()
  judge <- function(g) {
    m <- g$model
    if (g$kind == "time") {
      r <- per_rep_ratio(fresh, m, FN)
      what <- "`ort_run()` / bare C++ (converts), CPU per call"
      one <- iqr(per_rep_ratio(alt, m, FN))
      shown <- range_of(r)
      value <- med(r)
      if (!is.na(value) && value > g$limit) {
        now <- med(pick(fresh, m, FN))
        budget <- g$limit * med(pick(fresh, m, BARE))
        remains <<- c(remains, sprintf(
          "- %s: `ort_run()` at %.2fx bare C++ (converts) against at most %.2fx: %s per call now, %s within the goal, %s to take off.",
          workloads[[m]], value, g$limit, fmt_time(now), fmt_time(budget),
          fmt_time(now - budget)))
      }
      limit <- sprintf("≤ %.2fx", g$limit)
    } else if (g$kind == "faults") {
      f <- pick(fresh, m, FN, "faults")
      what <- "`ort_run()`, minor page faults per call"
      one <- iqr(pick(alt, m, FN, "faults"))
      shown <- range_of(f)
      value <- med(f)
      if (!is.na(value) && value > g$limit) {
        remains <<- c(remains, sprintf(
          "- %s: `ort_run()` takes %.2f minor page faults per call against at most %.2f (bare C++ (converts): %.2f, bare C++ (float): %.2f).",
          workloads[[m]], value, g$limit, med(pick(fresh, m, BARE, "faults")),
          med(pick(fresh, m, BARE_FLOAT, "faults"))))
      }
      limit <- sprintf("≤ %.1f", g$limit)
    } else {
      r <- per_rep_ratio(fresh, m, NO_SEED, base = FN)
      what <- "`ort_run() (no seed)` / `ort_run()`, CPU per call"
      one <- iqr(per_rep_ratio(alt, m, NO_SEED, base = FN))
      shown <- range_of(r)
      value <- med(r)
      if (!is.na(value) && value > g$limit) {
        remains <<- c(remains, sprintf(
          "- %s with no `.Random.seed`: `ort_run()` at %.2fx its time with a seed against at most %.2fx: %s per call against %s.",
          workloads[[m]], value, g$limit, fmt_time(med(pick(fresh, m, NO_SEED))),
          fmt_time(med(pick(fresh, m, FN)))))
      }
      limit <- sprintf("≤ %.2fx", g$limit)
    }
    met <- if (is.na(value)) "not measured" else if (value <= g$limit) "yes" else "**no**"
    data.frame(workload = workloads[[m]], measure = what,
               `fresh processes: median (min–max)` = shown,
               `one process: median (IQR)` = one,
               goal = limit, met = met, check.names = FALSE)
  }
  goal_table <- md_table(do.call(rbind, lapply(seq_len(nrow(goals)),
                                               function(i) judge(goals[i, ]))))

  lines <- c(lines,
    "## Inference: the package against bare ONNX Runtime",
    "",
    wrap(
      "Process CPU time per call (user and system, every thread), on the",
      "same ONNX Runtime 1.29.0 library for all (`dev/fetch-ort.sh`; node",
      "loads it through `LD_LIBRARY_PATH` in place of its own copy), one",
      "intra-op and one inter-op thread each, glibc as every user has it;",
      "and minor page faults per call (`getrusage()`), over the same calls.",
      "Two baselines in bare C++ (`bench/bare.cpp`), the runtime's C++ API",
      "with nothing in between. **bare C++ (float)** is the floor, a caller",
      "who keeps float data: its input tensor is made once over a float",
      "buffer (`CreateTensor` over existing memory), and each call runs the",
      "model and leaves the output in the runtime's value, unconverted.",
      "**bare C++ (converts)** is the baseline the goals are set against,",
      "doing what the package must: each call converts the doubles to float",
      "into a fresh tensor from the runtime's default allocator, runs the",
      "model, and copies the float output back into doubles, into a",
      "`std::vector<double>` kept from call to call. The package converts",
      "and re-orders between R's column-major and the tensor's row-major",
      "layout on the way, and returns a new R array each call; it is timed",
      "through `ort_run(session, x)`, and through its routine called as",
      "`ort_run()` calls it,",
      "`.Call(_tessaly_ort_run, session$handle, x, dim(x), input_name, output_name)`",
      "(**tessaly (.Call)**). **ort_run() (no seed)** is `ort_run()` in a",
      "process with no `.Random.seed` (an Rscript that has drawn no random",
      "numbers): the routine's RNG scope makes a seed, which `ort_run()`",
      "removes again each call; the other R processes have called",
      "`set.seed(1)`. onnxruntime-node converts the same way as bare C++",
      "(converts), from a `Float64Array`."),
    "",
    wrap(
      "Models (`bench/make-models.py`, float32, seeded weights): `tiny`",
      "transposes a 2 × 3 × 4 input; `elementwise` is a Relu of a",
      "1000 × 1000 input; `matmul` multiplies 256 × 512 by a constant",
      "512 × 512 matrix; `cnn` takes 32 images of 3 × 64 × 64 through two",
      "3 × 3 convolutions (16 and 32 channels) with Relu, a max pool and a",
      "global average pool to 10 classes; `transformer` is one encoder block",
      "on 128 tokens of width 256: self-attention with 4 heads, output",
      "projection, residual and layer norm, an MLP 256 → 1024 → 256 with",
      "Relu, residual and layer norm."),
    "",
    wrap(sprintf(paste(
      "**Fresh processes** (the figures the goals are judged on), as a",
      "script runs: each contender in a process of its own (R's in Rscript,",
      "bare C++ as a program, node), which loads the model, makes %s on",
      "every workload, the big models included, and takes the CPU time and",
      "faults of the timed calls as one block, whatever they cost (R's",
      "collections among them). The set of processes is taken %s, one",
      "after another, the order of the contenders turned by one each time;",
      "a ratio is a contender's figure over bare C++ (converts)'s in the",
      "same set, and the tables give the median over the sets and in",
      "brackets their range. **One process**: in one R process, every",
      "workload, %d rounds; in each round every contender runs a block of",
      "calls (both bare C++ baselines too, built into R's process from the",
      "same `bare.cpp`), in an order that turns round by round, after",
      "warm-up blocks for a second of CPU time each (at most 20 blocks); a",
      "ratio is a round's figure over bare C++ (converts)'s in the same",
      "round: the median over the rounds, and in brackets the interquartile",
      "range. There `ort_run() (no seed)` removes `.Random.seed` for its",
      "block and puts it back after."),
      calls_note, if (n_fresh == 1) "once" else paste(n_fresh, "times"),
      n_rounds)),
    "",
    "### Goals",
    "",
    goal_table,
    "")
  lines <- c(lines, "### What remains", "")
  if (length(remains)) {
    lines <- c(lines, "Goals not met in this run:", "", remains, "")
  } else {
    lines <- c(lines, "Every goal is met in this run.", "")
  }
  if (file.exists("bench/profile.md")) {
    lines <- c(lines, wrap(
      "Why, profiled by hand rather than by this run: the call shell and",
      "R's closure on the tiny case, the page faults of R's own allocation",
      "of new outputs in fresh processes (and glibc's settings that remove",
      "them), and the re-ordering between R's and the tensors' layouts:",
      "[profile.md](profile.md)."), "")
  }

  # Absolute times and faults, every contender.
  contenders <- c(BARE_FLOAT, BARE, CALL, FN, NO_SEED, NODE)
  time_table <- function(d, shown) {
    do.call(rbind, lapply(names(workloads), function(m) {
      cells <- vapply(shown, function(c) {
        x <- pick(d, m, c)
        if (!length(x)) return("")
        sprintf("%s (%.2fx)", fmt_time(stats::median(x)),
                stats::median(per_rep_ratio(d, m, c)))
      }, character(1))
      df <- as.data.frame(as.list(cells), check.names = FALSE)
      names(df) <- paste0("`", shown, "`")
      cbind(workload = workloads[[m]], df)
    }))
  }
  fault_table <- function(d, shown) {
    do.call(rbind, lapply(names(workloads), function(m) {
      cells <- vapply(shown, function(c) {
        f <- pick(d, m, c, "faults")
        if (length(f)) sprintf("%.2f", stats::median(f)) else ""
      }, character(1))
      df <- as.data.frame(as.list(cells), check.names = FALSE)
      names(df) <- paste0("`", shown, "`")
      cbind(workload = workloads[[m]], df)
    }))
  }
  in_fresh <- intersect(contenders, unique(fresh$contender))
  in_alt <- intersect(c(contenders, FLOOR), unique(alt$contender))
  lines <- c(lines,
    "### Every contender",
    "",
    wrap(
      "Median CPU time per call, and in brackets the median ratio to bare",
      "C++ (converts) in the same set or round. Fresh processes (node's CPU",
      "time includes its other threads: V8's collector and libuv's):"),
    "",
    md_table(time_table(fresh, in_fresh)),
    "",
    "One process, contenders alternating:",
    "",
    md_table(time_table(alt, in_alt)),
    "",
    "Minor page faults per call (median), fresh processes:",
    "",
    md_table(fault_table(fresh, in_fresh)),
    "",
    "One process, contenders alternating:",
    "",
    md_table(fault_table(alt, in_alt)),
    "")

  floor_s <- pick(alt, "tiny", FLOOR)
  if (length(floor_s)) {
    tiny_bare <- med(pick(alt, "tiny", BARE))
    tiny_call <- med(pick(alt, "tiny", CALL))
    lines <- c(lines, wrap(sprintf(paste(
      "The call shell's floor beside the tiny case: the package's own",
      "near-empty routine, `.Call(_tessaly_ort_session_input_count, handle)`,",
      "takes %s per call in the same rounds, %.2f times bare C++",
      "(converts)'s whole tiny run (%s). Above that floor the package's",
      "routine spends %s, %.2f times bare C++ (converts)."),
      fmt_time(med(floor_s)), med(per_rep_ratio(alt, "tiny", FLOOR)),
      fmt_time(tiny_bare), fmt_time(tiny_call - med(floor_s)),
      (tiny_call - med(floor_s)) / tiny_bare)), "")
  }
  if (nrow(loop)) {
    rounds_call <- pick(alt, "tiny", CALL)
    agree <- loop$cpu_s >= min(rounds_call) && loop$cpu_s <= max(rounds_call)
    lines <- c(lines, wrap(sprintf(paste(
      "An independent check of the tiny figure: a plain `for` loop of %s",
      "calls of the routine in the same process, right after the rounds, timed",
      "with `proc.time()` (user and system) and divided by the count, gives",
      "%s per call; the rounds above give %s (median; %s to %s over the",
      "rounds): %s."),
      format(loop$rep, big.mark = ","),
      fmt_time(loop$cpu_s), fmt_time(med(rounds_call)),
      fmt_time(min(rounds_call)), fmt_time(max(rounds_call)),
      if (agree) "within the rounds' spread" else
        "**outside the rounds' spread**")), "")
  }

  lines <- c(lines,
    "### What the package does for these figures",
    "",
    "- `ort_run(session, x)` with a plain double array and no other",
    "  argument reads the session's handle and names with `.subset2()` and",
    "  calls the routine at once, which checks the dims and names itself.",
    "- Inputs come from the session's own allocator, its arena, instead of a",
    "  fresh block per call: the block goes back to the arena when the",
    "  tensor is destroyed, however the run ends, and the next run reuses it",
    "  already touched. The single input of a small run (up to 2 kB) is made",
    "  in room on the routine's stack, which the runtime takes as it is.",
    "- Every output is a new R vector made with `Rf_allocVector()`, its dims",
    "  set in the same protected region; R counts it, collects it by its",
    "  own rules and frees it with its own allocator (`src/ort/alloc.cpp`).",
    "- Conversions large enough to gain (2^18 elements a thread) run on the",
    "  session's intra-op threads. Every figure here has one intra-op",
    "  thread, so they are single-threaded.",
    "- With no `.Random.seed`, `ort_run()` removes the seed the routine's",
    "  RNG scope made, so that the user's RNG state is as found.",
    "- glibc's own thresholds are left alone: users run with its defaults,",
    "  and so do these figures. A session keeps the arena memory of its",
    "  largest run until it is closed.",
    "",
    "![ratios to bare C++ (converts)](ratios.png)",
    "")

  # The figure: each contender's ratio to bare C++ (converts) by workload,
  # fresh processes, log scale, with the range over the sets.
  shown <- intersect(c(BARE_FLOAT, CALL, FN, NO_SEED, NODE), in_fresh)
  stat <- function(f) {
    sapply(names(workloads), function(m) vapply(shown, function(c) {
      r <- per_rep_ratio(fresh, m, c)
      if (length(r)) f(r) else NA_real_
    }, numeric(1)))
  }
  heights <- stat(stats::median)
  low <- stat(min)
  high <- stat(max)
  if (!is.matrix(heights)) {
    heights <- matrix(heights, nrow = length(shown))
    low <- matrix(low, nrow = length(shown))
    high <- matrix(high, nrow = length(shown))
  }
  palette <- c("#9a9a9a", "#3b6ea8", "#7fa7d6", "#a9c7e8", "#c8a04a")
  colours <- palette[match(shown, c(BARE_FLOAT, CALL, FN, NO_SEED, NODE))]
  grDevices::png("bench/ratios.png", width = 1000, height = 480, type = "cairo")
  top <- max(c(high, heights, 3), na.rm = TRUE) * 1.3
  bottom <- min(c(low, heights, 0.5), na.rm = TRUE) * 0.8
  mids <- graphics::barplot(heights, beside = TRUE, log = "y",
                            ylim = c(bottom, top), names.arg = workloads,
                            col = colours, cex.names = 0.8,
                            ylab = "CPU time / bare C++ (converts), log scale",
                            main = paste("Per-call CPU time relative to bare",
                                         "C++ (converts), fresh processes,",
                                         "one thread"))
  if (!is.matrix(mids)) mids <- matrix(mids, nrow = length(shown))
  ok <- !is.na(low) & high > low
  graphics::arrows(mids[ok], low[ok], mids[ok], high[ok], angle = 90,
                   code = 3, length = 0.03)
  for (i in which(goals$kind == "time")) {
    g <- goals[i, ]
    at <- mids[match(FN, shown), match(g$model, names(workloads))]
    graphics::segments(at - 0.5, g$limit, at + 0.5, g$limit, lwd = 2,
                       col = "#b03030")
  }
  graphics::abline(h = 1, lty = 3)
  graphics::legend("topright", c(shown, "goal for ort_run()"),
                   fill = c(colours, NA),
                   border = c(rep("black", length(shown)), NA),
                   lty = c(rep(NA, length(shown)), 1),
                   lwd = c(rep(NA, length(shown)), 2),
                   col = c(rep(NA, length(shown)), "#b03030"), bty = "n",
                   cex = 0.85)
  grDevices::dev.off()
}

if (!is.null(outputs)) {
  VALUE <- 'ort_run(as = "value")'
  NODE_F64 <- "node-f64"
  NODE_F32 <- "node-f32"
  RCOPY <- "R: y <- x * 1"
  six <- c(tiny = "tiny (Transpose 2x3x4)", mlp = "MLP [1,4] (4 → 16 → 3)",
           elementwise = "Relu 1000x1000",
           matmul = "MatMul 256x512 . 512x512", cnn = "CNN [32,3,64,64]",
           transformer = "transformer block [1,128,256]")
  o_fresh <- outputs[outputs$mode == "fresh", ]
  o_mem <- outputs[outputs$mode == "memory", ]
  o_of <- function(m, c, col = "cpu_s") {
    d <- o_fresh[o_fresh$model == m & o_fresh$contender == c, ]
    stats::setNames(d[[col]], d$rep)
  }
  # A contender's figure over another's in the same set.
  o_ratio <- function(m, c, base) {
    a <- o_of(m, c)
    b <- o_of(m, base)
    a / b[names(a)]
  }
  per_1000 <- function(m, c, level = "gc2") {
    d <- o_fresh[o_fresh$model == m & o_fresh$contender == c, ]
    d[[level]] / d$calls * 1000
  }
  spread <- function(x, f = "%.2f") {
    if (!length(x) || all(is.na(x))) return("")
    sprintf(paste0(f, " (", f, "–", f, ")"), stats::median(x), min(x), max(x))
  }
  mb <- function(b) b / 2^20
  leftover <- function(c) {
    d <- o_mem[o_mem$contender == c, ]
    mb(d$rss_after - d$rss_before)
  }
  missed <- character()
  goal_row <- function(workload, measure, x, limit, shown_limit, f = "%.2f",
                       what = NULL) {
    value <- if (length(x)) stats::median(x) else NA_real_
    met <- if (is.na(value) || is.na(limit)) "not measured" else
      if (value <= limit) "yes" else "**no**"
    if (identical(met, "**no**") && !is.null(what)) {
      missed <<- c(missed, sprintf(what, value, limit))
    }
    data.frame(workload = workload, measure = measure,
               `median (min–max)` = spread(x, f), goal = shown_limit,
               met = met, check.names = FALSE)
  }
  rows <- list()
  for (m in names(six)) {
    rows[[length(rows) + 1]] <- goal_row(
      six[[m]], "`ort_run()` / node-f64, CPU per call",
      o_ratio(m, FN, NODE_F64), 1, "≤ 1.00x",
      what = paste0("- ", six[[m]], ": `ort_run()` at %.2fx node-f64, against at most %.2fx."))
  }
  for (m in names(six)) {
    rows[[length(rows) + 1]] <- goal_row(
      six[[m]], "value path / node-f32, CPU per call",
      o_ratio(m, VALUE, NODE_F32), 1, "≤ 1.00x",
      what = paste0("- ", six[[m]], ": the value path at %.2fx node-f32, against at most %.2fx."))
  }
  limits <- c(tiny = 3.0, elementwise = 1.8, matmul = 1.15, cnn = 1.05,
              transformer = 1.03)
  for (m in names(limits)) {
    rows[[length(rows) + 1]] <- goal_row(
      six[[m]], "`ort_run()` / bare C++ (converts), CPU per call",
      o_ratio(m, FN, BARE), limits[[m]], sprintf("≤ %.2fx", limits[[m]]),
      what = paste0("- ", six[[m]], ": `ort_run()` at %.2fx bare C++ (converts), against at most %.2fx."))
  }
  for (m in names(six)) {
    rows[[length(rows) + 1]] <- goal_row(
      six[[m]], "`ort_run()`, minor page faults per call",
      o_of(m, FN, "faults"), 5, "≤ 5",
      what = paste0("- ", six[[m]], ": `ort_run()` takes %.2f minor page faults a call, against at most %.0f."))
  }
  floor_gc <- stats::median(per_1000("elementwise", RCOPY))
  rows[[length(rows) + 1]] <- goal_row(
    six[["elementwise"]], "`ort_run()`, full collections per 1,000 calls",
    per_1000("elementwise", FN), floor_gc,
    sprintf("≤ R's `y <- x * 1` (%.1f)", floor_gc), f = "%.1f",
    what = paste0("- Relu 1000x1000: `ort_run()` makes %.1f full collections per 1,000 calls, R's `y <- x * 1` %.1f."))
  rows[[length(rows) + 1]] <- goal_row(
    six[["elementwise"]],
    sprintf("`ort_run()`: resident MB after %d calls, `rm()`, `ort_close()`, `gc()`, over before",
            o_mem$calls[1]),
    leftover(FN), 40, "≤ 40 MB", f = "%.1f",
    what = "- Relu 1000x1000: %.1f MB more resident after the loop, against at most %.0f MB.")
  goal_table <- md_table(do.call(rbind, rows))

  contenders6 <- c(BARE_FLOAT, BARE, FN, VALUE, NODE_F64, NODE_F32, RCOPY)
  cell_table <- function(cell) {
    do.call(rbind, lapply(names(six), function(m) {
      cells <- vapply(contenders6, function(c) cell(m, c), character(1))
      df <- as.data.frame(as.list(cells), check.names = FALSE)
      names(df) <- paste0("`", contenders6, "`")
      cbind(workload = six[[m]], df)
    }))
  }
  times <- cell_table(function(m, c) {
    x <- o_of(m, c)
    if (!length(x)) "" else sprintf("%s (%.2fx)", fmt_time(stats::median(x)),
                                    stats::median(o_ratio(m, c, BARE)))
  })
  faults <- cell_table(function(m, c) {
    x <- o_of(m, c, "faults")
    if (!length(x)) "" else sprintf("%.2f", stats::median(x))
  })
  node_ratios <- do.call(rbind, lapply(names(six), function(m) {
    data.frame(workload = six[[m]],
               `ort_run() / node-f64` = spread(o_ratio(m, FN, NODE_F64)),
               `value path / node-f32` = spread(o_ratio(m, VALUE, NODE_F32)),
               `node-f64 / bare C++ (converts)` = spread(o_ratio(m, NODE_F64, BARE)),
               `value path / bare C++ (converts)` = spread(o_ratio(m, VALUE, BARE)),
               check.names = FALSE)
  }))
  r_contenders <- c(FN, VALUE, RCOPY)
  collections <- do.call(rbind, lapply(names(six), function(m) {
    cells <- vapply(r_contenders, function(c) {
      lv <- vapply(c("gc0", "gc1", "gc2"), function(l) {
        stats::median(per_1000(m, c, l))
      }, numeric(1))
      sprintf("%.1f / %.1f / %.1f", lv[1], lv[2], lv[3])
    }, character(1))
    df <- as.data.frame(as.list(cells), check.names = FALSE)
    names(df) <- paste0("`", r_contenders, "`")
    cbind(workload = six[[m]], df)
  }))
  memory <- do.call(rbind, lapply(r_contenders, function(c) {
    d <- o_mem[o_mem$contender == c, ]
    data.frame(
      contender = paste0("`", c, "`"),
      `before, MB` = sprintf("%.1f", stats::median(mb(d$rss_before))),
      `after, MB` = sprintf("%.1f", stats::median(mb(d$rss_after))),
      `after − before, MB` = spread(mb(d$rss_after - d$rss_before), "%.1f"),
      `peak − before, MB` = spread(mb(d$peak - d$rss_before), "%.1f"),
      check.names = FALSE)
  }))
  n_sets <- length(unique(o_fresh$rep))
  pinned_text <- if (isTRUE(all(outputs$pinned))) {
    "each pinned to core 0 (`taskset -c 0`)"
  } else {
    "not pinned (no `taskset`, or one core)"
  }
  lines <- c(lines,
    "## Outputs: six workloads on one core",
    "",
    wrap(sprintf(paste(
      "`sh bench/run.sh outputs` (`bench/runtime.R --outputs`). Fresh",
      "processes, %s, one intra-op and one inter-op thread, on the same",
      "library; each makes %s, and takes its CPU time (user and system,",
      "every thread) and minor page faults over the timed calls as one",
      "block. The set of processes is taken %s, one after another, the",
      "order of the contenders turned by one each time; a ratio is a",
      "contender's figure over another's in the same set, and the tables",
      "give the median over the sets and in brackets their range; a goal",
      "is met when the median is within it."),
      pinned_text,
      sprintf("%s warm-up calls, then %s timed calls",
              paste(unique(o_fresh$warmup), collapse = ", "),
              paste(unique(o_fresh$calls), collapse = ", ")),
      if (n_sets == 1) "once" else paste(n_sets, "times"))),
    "",
    wrap(
      "The contenders: **bare C++ (float)** and **bare C++ (converts)** as",
      "above (`bench/bare.cpp`); **`ort_run()`** on doubles,",
      "`y <- ort_run(session, x)`; **the value path**,",
      "`y <- ort_run(session, v, as = \"value\")` with",
      "`v <- ort_value(x, type = \"float\")` made once, the output kept as",
      "a value; **node-f64**, onnxruntime-node converting a `Float64Array`",
      "to a new `Float32Array` and its output back to a new `Float64Array`",
      "each call; **node-f32**, onnxruntime-node on a tensor made once over",
      "a `Float32Array`, keeping the fresh float output as it comes",
      "(`bench/node-bench.js --f32`); and **R's own `y <- x * 1`** on an",
      "array of the output's size, a floor for what a new R vector of",
      "that size costs. node's CPU time includes its other threads (V8's",
      "collector, libuv), on the same core."),
    "",
    wrap(
      "Collections: each R process counts the collections R makes in its",
      "timed block by level, from R's own report of each one with",
      "`gcinfo(TRUE)` (\"Garbage collection N = a+b+c (level L)\"), sent",
      "to a file for the block; level 2 is a full collection. They count",
      "every collection, those the package asks for included. Memory: the",
      "Relu workload in a fresh process of its own, its session and input",
      "made and `gc()` run, the resident memory (`VmRSS`) taken; then",
      sprintf("%d calls, `rm()` of the result, `ort_close()` (none for", o_mem$calls[1]),
      "R's `x * 1`) and `gc()`, and the resident memory again; `peak` is",
      "the process's `VmHWM`."),
    "",
    "### Goals",
    "",
    goal_table,
    "")
  if (length(missed)) {
    lines <- c(lines, "Missed in this run:", "", missed, "")
  } else {
    lines <- c(lines, "Every goal is met in this run.", "")
  }
  lines <- c(lines,
    "### Every contender",
    "",
    wrap("Median CPU time per call, and in brackets the median ratio to",
         "bare C++ (converts) in the same set:"),
    "",
    md_table(times),
    "",
    "Ratios, median (min–max) over the sets:",
    "",
    md_table(node_ratios),
    "",
    "Minor page faults per call (median):",
    "",
    md_table(faults),
    "",
    wrap("R's collections per 1,000 calls, levels 0 / 1 / 2 (median over",
         "the sets):"),
    "",
    md_table(collections),
    "",
    "Resident memory around the Relu loop (medians, and the range):",
    "",
    md_table(memory),
    "")

  if (!is.null(reorder)) {
    one <- function(s, c) reorder$median_s[reorder$shape == s & reorder$case == c]
    table <- do.call(rbind, lapply(unique(reorder$shape), function(s) {
      do.call(rbind, lapply(c("to float", "back"), function(way) {
        ours <- one(s, paste0(way, ": reorder"))
        plain <- one(s, paste0(way, ": plain loop"))
        copy <- one(s, "memcpy of the doubles")
        data.frame(matrix = s,
                   way = if (way == "back") "float tensor → R doubles" else
                     "R doubles → float tensor",
                   `re-order` = fmt_time(ours), `plain loop` = fmt_time(plain),
                   `memcpy (doubles)` = fmt_time(copy),
                   `re-order / plain loop` = sprintf("%.2f", ours / plain),
                   `re-order / memcpy` = sprintf("%.2f", ours / copy),
                   check.names = FALSE)
      }))
    }))
    lines <- c(lines,
      "### Re-ordering against a plain copy",
      "",
      wrap(
        "`bench/convert.cpp --reorder`, pinned to core 0 as above: a",
        "1000 × 1000 and a 256 × 512 R matrix of doubles into a row-major",
        "float tensor (`reorder_to_float()`, `src/ort/reorder.h`, one",
        "thread) and back (`reorder_from_float()`), against a plain loop",
        "converting double to float, and float to double, in the order the",
        "data lies, and a `memcpy` of the doubles. Every case of a matrix",
        "runs once a round, in turn, 201 rounds; the median per case."),
      "",
      md_table(table),
      "")
  }
}

if (!is.null(values)) {
  # Each round's values block over its arrays block, per loop.
  loops <- c(state = "state [1, 1048576] (Mul, Add)",
             `kv cache` = "key/value caches 8 x [1, 8, t, 64] (Concat)")
  rows <- lapply(names(loops), function(loop) {
    v <- values[values$loop == loop, ]
    arrays <- v[v$contender == "arrays", ]
    kept <- v[v$contender == "values", ]
    ratio <- kept$cpu_s[match(arrays$round, kept$round)] / arrays$cpu_s
    step <- function(x) fmt_time(stats::median(x$cpu_s / x$steps))
    goal <- if (loop == "state") 0.5 else NA
    data.frame(
      loop = loops[[loop]],
      steps = format(arrays$steps[1]),
      `arrays, per step` = step(arrays),
      `values, per step` = step(kept),
      `values / arrays: median (IQR)` = sprintf(
        "%.2f (%.2f–%.2f)", stats::median(ratio), q(ratio, 0.25),
        q(ratio, 0.75)),
      goal = if (is.na(goal)) "" else sprintf("≤ %.2fx", goal),
      met = if (is.na(goal)) "" else if (stats::median(ratio) <= goal) "yes" else "**no**",
      check.names = FALSE)
  })
  lines <- c(lines,
    "## Values kept in the runtime",
    "",
    wrap(
      "Loops that feed a model's output back to it as its next input",
      "(`bench/values.R`, models written on the fly with the tests' ONNX",
      "writer, one intra-op and one inter-op thread): with the state as R",
      "arrays, converted from float to double and back and re-ordered every",
      "step, against the same loop with the state kept in the runtime as an",
      "`ort_value` (`ort_run(..., as = \"value\")`), converted once at the",
      "end. The state loop runs `state_out = state * 0.5 + 1` on a",
      "[1, 1048576] float state; the key/value loop grows a key and a value",
      "cache for each of four layers by one position a step, from 1 to",
      "257, by Concat along the sequence axis (a million floats at the",
      "end), each step's new rows fed as arrays in both loops. Process CPU",
      "time of a block of steps, the two contenders alternating in",
      sprintf("%d rounds in one process;", max(values$round)),
      "a ratio is a round's values block over its arrays block. The loops",
      "end in identical states."),
    "",
    md_table(do.call(rbind, rows)),
    "",
    wrap(
      "The memory R does not see: the values made since tessaly last asked",
      "R to collect are counted, and past 128 MB (or what the live values",
      "took after the last full collection) tessaly asks R for a",
      "collection of its young objects, a millisecond or so; a full one",
      "(tens of milliseconds here) follows only when what survived has",
      "grown as much again. These figures include those collections."),
    "")
}

if (!is.null(batches)) {
  pick_b <- function(kind, contender, col) {
    batches[[col]][batches$kind == kind & batches$contender == contender]
  }
  range_text <- function(x, digits = 2) {
    f <- paste0("%.", digits, "f")
    sprintf(paste0(f, " (", f, "–", f, ")"), stats::median(x), min(x), max(x))
  }
  # Overhead: each round's ort_run_batches() over the sum of ort_run() on
  # the same batches sliced beforehand, less one.
  over <- batches[batches$kind == "overhead", ]
  mine <- over[over$contender == "ort_run_batches()", ]
  base <- over[over$contender == "ort_run() on pre-sliced batches", ]
  before <- over[over$contender == "R slicing and binding (before)", ]
  overhead <- mine$cpu_s / base$cpu_s[match(mine$rep, base$rep)] - 1
  peak_run <- pick_b("memory", "ort_run()", "peak_mb")
  peak_batches <- pick_b("memory", "ort_run_batches()", "peak_mb")
  rate <- function(contender, rows = 4000) {
    keep <- batches$kind == "workers" & batches$contender == contender &
      batches$rows == rows
    rows / batches$elapsed_s[keep]
  }
  serial <- stats::median(rate("parallel = FALSE"))
  serial16 <- stats::median(rate("parallel = FALSE", 16000))
  one_external <- stats::median(rate("cluster, 1 worker"))
  gain <- function(contender, over, rows = 4000) {
    stats::median(rate(contender, rows)) / over
  }
  has16 <- length(rate("multicore, 2 workers", 16000)) > 0
  goal_rows <- data.frame(
    measure = c(
      paste("batching overhead: `ort_run_batches()` / sum of `ort_run()`",
            "on pre-sliced batches, less 1 (CNN, 4,000 images in batches",
            "of 32, CPU)"),
      paste("peak memory: `ort_run_batches()` / `ort_run()` over the",
            "whole input (256 MB of doubles)"),
      "rows/s: multicore, 2 workers / `parallel = FALSE`",
      "rows/s, 16,000 images: multicore, 2 workers / `parallel = FALSE`",
      "rows/s: multisession, 2 workers / a cluster of 1 worker",
      "rows/s: multisession, 2 workers / `parallel = FALSE`"),
    figure = c(
      sprintf("%+.1f%% (%+.1f%% to %+.1f%%)", 100 * stats::median(overhead),
              100 * min(overhead), 100 * max(overhead)),
      sprintf("%.2f", stats::median(peak_batches) / stats::median(peak_run)),
      sprintf("%.2f", gain("multicore, 2 workers", serial)),
      if (has16) sprintf("%.2f", gain("multicore, 2 workers", serial16, 16000)) else "",
      sprintf("%.2f", gain("multisession, 2 workers", one_external)),
      sprintf("%.2f", gain("multisession, 2 workers", serial))),
    goal = c("≤ 10%", "≤ 1.20x", "≥ 1.60x", "", "≥ 1.60x", ""),
    met = c(ifelse(stats::median(overhead) <= 0.10, "yes", "**no**"),
            ifelse(stats::median(peak_batches) / stats::median(peak_run) <= 1.2,
                   "yes", "**no**"),
            ifelse(gain("multicore, 2 workers", serial) >= 1.6, "yes",
                   "**no**"),
            "",
            ifelse(gain("multisession, 2 workers", one_external) >= 1.6, "yes",
                   "**no**"),
            ""),
    check.names = FALSE)
  cpu_table <- data.frame(
    contender = unique(over$contender),
    `CPU s (median, min–max)` = vapply(unique(over$contender), function(c) {
      range_text(pick_b("overhead", c, "cpu_s"), 3)
    }, ""),
    check.names = FALSE)
  peak_before <- pick_b("memory", "R slicing and binding (before)",
                        "peak_mb")
  memory_table <- data.frame(
    call = c("`ort_run()`", "`ort_run_batches(batch_size = 1024)`",
             "R slicing and binding (before), batches of 1,024"),
    `peak above the resident memory before, MB (median, min–max)` =
      c(range_text(peak_run, 0), range_text(peak_batches, 0),
        if (length(peak_before)) range_text(peak_before, 0) else ""),
    check.names = FALSE)
  worker_runs <- unique(batches[batches$kind == "workers",
                                c("contender", "rows")])
  worker_table <- data.frame(
    plan = worker_runs$contender,
    images = format(worker_runs$rows, big.mark = ","),
    `seconds (median, min–max)` = mapply(function(c, n) {
      range_text(n / rate(c, n), 3)
    }, worker_runs$contender, worker_runs$rows),
    `rows/s (median)` = mapply(function(c, n) {
      sprintf("%.0f", stats::median(rate(c, n)))
    }, worker_runs$contender, worker_runs$rows),
    check.names = FALSE, row.names = NULL)
  load <- range(batches$load)
  cores <- batches$cores[1]
  lines <- c(lines,
    "## Batches",
    "",
    wrap(
      "`bench/batches.R`: `ort_run_batches()` cuts each batch inside the",
      "conversion from the caller's array and binds the outputs into one",
      "array each, made once. **Overhead** is its CPU time over the CNN",
      "(`bench/models/cnn.onnx`, one intra-op thread) on 4,000 images of",
      "3 × 64 × 64 doubles in batches of 32, against the sum of `ort_run()`",
      "over the same 125 batches sliced beforehand (the slicing not",
      "timed), in the same round; and, for reference, the slicing with",
      "R's `[` and binding through `aperm()` that the package did before.",
      "Rounds alternate the three; the figure is the median over the",
      "rounds, with their range. **Peak memory** is VmHWM, reset through",
      "`/proc/self/clear_refs` before the call, above the resident memory",
      "before it, each call in a fresh process, for a Relu over 131,072 ×",
      "256 doubles (256 MB in, 256 MB out). **Workers** is the wall time",
      "of `ort_run_batches(parallel = TRUE)` over the 4,000 images, after a",
      "call to warm up: forked multicore workers read their rows where",
      "they lie; multisession workers and the cluster's are sent theirs",
      "(the images are 393 MB of doubles). future runs a plan of one",
      "worker in the calling process, so a cluster of one stands for one",
      "worker of its own. Multisession and cluster workers keep the",
      "session from call to call; a forked worker makes the session again",
      "from the parent's at its first run. The same over 16,000 images",
      "(the 4,000 four times, in a process of its own) weighs future's",
      "fixed cost of a call less; on this machine, where even the serial",
      "time of a run varies by a fifth from one run of this file to the",
      "next, it has given 1.3x to 1.8x."),
    "",
    wrap(sprintf(paste(
      "These figures come from the run below, the process pinned to %d",
      "cores (`taskset`, so that the workers' figures are a 2-core",
      "machine's); the 1-minute load average was %.1f to %.1f as they",
      "were taken."), cores, load[1], load[2])),
    "",
    md_table(goal_rows),
    "",
    md_table(cpu_table),
    "",
    md_table(memory_table),
    "",
    md_table(worker_table),
    "",
    wrap(
      "What the workers' figures are made of, timed by hand rather than",
      "by this run: `future.apply::future_lapply()` of a function that",
      "does nothing, over two multicore workers, takes about 46 ms a",
      "call; with the images held, a forked worker starts its rows 40 to",
      "60 ms after the call began, the second some 20 ms after the first,",
      "and makes the CNN's session again in about 13 ms (the runtime's",
      "sessions do not survive fork()), against 0.17 s of runs for each",
      "of two; future then notices they are done within 10 to 100 ms. A",
      "worker of its own is sent its rows through future's connection,",
      "about 3.5 s for all 393 MB and 1.5 s for half."),
    "")
}

if (!is.null(convert)) {
  memcpy <- convert$`bytes_per_s`[convert$case == "memcpy"]
  table <- data.frame(
    case = convert$case,
    median = fmt_time(convert$median_s),
    `GB/s (source bytes)` = sprintf("%.2f", convert$bytes_per_s / 1e9),
    `of memcpy` = sprintf("%.2f", convert$bytes_per_s / memcpy),
    check.names = FALSE
  )
  lines <- c(lines,
    "## Conversion alone",
    "",
    "10^7 doubles converted to float and re-ordered from column-major to",
    "row-major by the package's own code (`src/ort/convert.h`, `reorder.h`),",
    "against a `memcpy` of the same 80 MB in the same run. Target: at least",
    "half of `memcpy`'s bandwidth.",
    "",
    md_table(table),
    "")
}

if (!is.null(predict_bench)) {
  d <- predict_bench
  table <- do.call(rbind, lapply(unique(d$case), function(case) {
    p <- d[d$case == case & d$contender == "predict()", ]
    o <- d[d$case == case & d$contender == "ort_run()", ]
    ratio <- p$cpu_s / o$cpu_s[match(p$round, o$round)]
    data.frame(
      case = case,
      `predict()` = fmt_time(stats::median(p$cpu_s)),
      `ort_run()` = fmt_time(stats::median(o$cpu_s)),
      `predict() / ort_run(): median (IQR)` = sprintf(
        "%.2f (%.2f–%.2f)", stats::median(ratio), q(ratio, 0.25),
        q(ratio, 0.75)),
      goal = "≤ 4.00x",
      met = if (stats::median(ratio) <= 4) "yes" else "**no**",
      check.names = FALSE)
  }))
  lines <- c(lines,
    "## predict() on one row",
    "",
    wrap(sprintf(paste(
      "The latency of a service that scores one case per request:",
      "`predict()` on one row against `ort_run()` on the same row, ready",
      "made as the model's feeds (`bench/predict.R`). CPU time per call",
      "(user and system, `proc.time()`), R's collections included, in one",
      "R process (%d cores): %d rounds, in each every contender runs a",
      "block of calls of about 0.1 s, in an order that turns round by round;",
      "a ratio is a round's `predict()` over its `ort_run()`. `predict()`",
      "feeds the data frame or matrix, names the classes from what it read",
      "of the model as the session opened, and makes the result's data",
      "frame; `ort_run()` of a plain matrix to a single output (the affine",
      "model) takes its shortest path, which `predict()` takes too."),
      d$cores[1], max(d$round))),
    "",
    md_table(table),
    "")
}

if (!is.null(absent)) {
  ref <- absent$median_s[absent$case == "Rcpp::stop (cppFunction)"]
  table <- data.frame(
    case = absent$case,
    median = fmt_time(absent$median_s),
    `/ Rcpp::stop` = sprintf("%.2f", absent$median_s / ref),
    allocated = sprintf("%.1f kB", absent$mem_alloc_bytes / 1024),
    check.names = FALSE
  )
  lines <- c(lines,
    "## Runtime-absent error path",
    "",
    "Median time of one failing call (caught with `tryCatch`) of each routine,",
    "against a function compiled in the same run with `Rcpp::cppFunction`",
    "that calls `Rcpp::stop` with the same text, and base R's `stop()`. The",
    "last two rows show the memory R allocates for a failing `_tessaly_ort_run`",
    "call: handed 10^7 doubles (76 MB) it allocates no more than handed three,",
    "since the data is not copied.",
    "",
    md_table(table),
    "")
}

if (!is.null(workers)) {
  calls <- workers[workers$what == "call", ]
  later <- calls[calls$call > 1, ]
  cases <- unique(workers[c("label", "model")])
  table <- do.call(rbind, lapply(seq_len(nrow(cases)), function(i) {
    of <- function(d) d$seconds[d$label == cases$label[i] & d$model == cases$model[i]]
    rest <- of(later)
    data.frame(
      build = cases$label[i], model = cases$model[i],
      `open once` = sprintf("%.3f s", of(workers[workers$what == "open", ])),
      `first call` = sprintf("%.3f s", of(calls[calls$call == 1, ])),
      `later calls` = sprintf("%.3f s [%.3f, %.3f]", stats::median(rest),
                              min(rest), max(rest)),
      check.names = FALSE
    )
  }))
  lines <- c(lines,
    "## Sessions on future workers",
    "",
    wrap(
      "`bench/workers.R`: calls of `ort_run_batches(parallel = TRUE)`, one",
      "after another, each of 8 rows in two batches, on two `multisession`",
      "workers, against opening the model once in the parent. `bytes` and",
      "`path` are one model holding a 102 MB table (a MatMul by a 2000 x",
      "12800 float constant), made from its bytes and from its path;",
      "`small path` is the package's `affine.onnx`. Each worker keeps the",
      "session it opened for the first call, so later calls do not open the",
      "model again; a session made from bytes still carries them to the",
      "workers at every call. Later calls: the median, and in brackets the",
      "range. A build named by a commit was measured in the same sitting,",
      "for comparison."),
    "",
    md_table(table),
    "")
}

if (!is.null(opening) && !is.null(threads)) {
  med <- stats::median
  open_bare <- opening$seconds[opening$contender == "bare C++"]
  open_ours <- opening$seconds[opening$contender == "tessaly"]
  if (is.null(threads$model)) threads$model <- "matmul 256 x 512"
  runs <- do.call(rbind, lapply(unique(threads$model), function(m) {
   do.call(rbind, lapply(c("bare C++", "tessaly"), function(who) {
    do.call(rbind, lapply(c(FALSE, TRUE), function(spin) {
      of <- function(n) threads[threads$model == m & threads$contender == who &
                                  threads$spin == spin & threads$threads == n, ]
      one <- of(1)
      two <- of(2)
      data.frame(
        model = m, contender = who, spinning = if (spin) "allowed" else "off",
        `1 thread` = sprintf("%.3f ms", med(one$wall) * 1e3),
        `2 threads` = sprintf("%.3f ms", med(two$wall) * 1e3),
        `speed-up` = sprintf("%.2fx", med(one$wall) / med(two$wall)),
        `CPU, 2 threads over 1` = sprintf("%.2fx", med(two$cpu) / med(one$cpu)),
        check.names = FALSE
      )
    }))
   }))
  }))
  lines <- c(lines,
    "## Opening a model, and intra-op threads",
    "",
    wrap(
      "`bench/opening.R` against `bench/bare-open.cpp`. Opening: an MLP of",
      sprintf("%.0f MB", opening$file_mb[1]),
      "(8 layers of 1024 x 2560 floats, written on the fly), the wall time",
      "of `ort_session(path)` against bare C++'s `Ort::Session(env, path,",
      "options)`, both with the runtime's default intra-op threads and one",
      "inter-op thread: the medians of",
      sprintf("%d fresh processes each, each the median of 5 openings:", length(open_bare)),
      sprintf(paste("bare C++ %.3f s, tessaly %.3f s; the two in turn, the",
                    "median of their ratios: **%.2fx**."),
              med(open_bare), med(open_ours),
              med(open_ours[order(opening$rep[opening$contender == "tessaly"])] /
                    open_bare[order(opening$rep[opening$contender == "bare C++"])])),
      "tessaly reads the model's header fields without its tensors' data,",
      "and hashes the file on a thread of its own while the runtime loads",
      "it on the thread the package keeps for loading."),
    "",
    wrap(
      "Threads: `matmul` (256 x 512 by 512 x 512, 2,000 calls) and a",
      "MatMul of 1024 x 1024 by a 1024 x 1024 constant (100 calls), after",
      "20 warm-up calls in a fresh process, the result kept as a script",
      "keeps it, with one and with two intra-op threads, the runtime's",
      "threads spinning (`allow_spinning = TRUE`) or not (the default);",
      "wall time per call, and the process's CPU time with two threads",
      "over that with one. Medians of",
      sprintf("%d processes each.", max(threads$rep)),
      "Bare C++ converts its input into a new tensor and its output into a",
      "buffer it keeps; tessaly makes a new R array for every result, and",
      "R's collector, which reclaims them, runs on R's thread alone (for",
      "an 8 MB result about 2.8 ms a call, as for `numeric(2^20)`)."),
    "",
    md_table(runs),
    "")
}

elapsed <- if (file.exists("bench/results/elapsed.txt")) {
  as.numeric(readLines("bench/results/elapsed.txt", n = 1))
} else NA_real_
lines <- c(lines,
  "## Rerunning",
  "",
  "```sh",
  "sh bench/run.sh            # everything, then this page",
  "sh bench/run.sh runtime    # one benchmark: absent, runtime, outputs, values, convert, predict, workers, opening or batches",
  "sh bench/run.sh outputs    # the six workloads on one core, collections, memory, re-ordering",
  "sh bench/run.sh report     # this page again from bench/results",
  "BENCH_REPS=9 sh bench/run.sh runtime      # sets of fresh processes (7)",
  "BENCH_SCALE=0.1 BENCH_REPS=1 sh bench/run.sh   # a quick check that all runs",
  "```",
  "",
  if (!is.na(elapsed)) c(wrap(sprintf(paste(
    "The whole of `sh bench/run.sh` took %.0f minutes for this page,",
    "builds included."), elapsed / 60)), ""),
  if (file.exists("bench/results/outputs-elapsed.txt")) c(wrap(sprintf(paste(
    "`sh bench/run.sh outputs` took %.1f minutes for its figures, builds",
    "included."), as.numeric(readLines("bench/results/outputs-elapsed.txt",
                                       n = 1)) / 60)), ""),
  wrap(
    "`BENCH_SCALE` scales the calls timed and warmed up in a fresh process",
    "and the rounds and warm-up of the one-process figures (not the size of",
    "a block). It needs g++, node and npm (for `onnxruntime-node@1.29.0`,",
    "installed with scripts disabled into `.cache/bench/node`), and the",
    "`bench` package. `bench/make-models.py` writes the models (Debian's",
    "`python3-onnx` and `python3-numpy`); they are committed, so a run does",
    "not need it."))
writeLines(lines, "bench/README.md")
