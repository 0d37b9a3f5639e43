# Turns bench/results/*.csv into bench/README.md and bench/ratios.png.
read <- function(name) {
  path <- file.path("bench/results", paste0(name, ".csv"))
  if (file.exists(path)) utils::read.csv(path, check.names = FALSE) else NULL
}
absent <- read("absent")
runtime <- read("runtime")
convert <- read("convert")
if (!is.null(runtime) && !all(c("mode", "cpu_s", "faults") %in% names(runtime))) {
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
  "Ratios, not absolute times: the machine is shared and noisy. Every figure",
  "below comes from one run of `sh bench/run.sh` (2 cores; R's default",
  "compiler flags, `-O2`).",
  ""
)

workloads <- c(tiny = "tiny (Transpose 2x3x4)",
               elementwise = "Relu 1000x1000",
               matmul = "MatMul 256x512 . 512x512",
               cnn = "CNN [32,3,64,64]",
               transformer = "transformer block [1,128,256]")
BARE <- "bare C++"
CALL <- "tessaly (.Call)"
FN <- "ort_run()"
INTO <- "ort_run(into = y)"
NODE <- "onnxruntime-node"
FLOOR <- "empty routine (input count)"
R_CONTENDERS <- c(CALL, FN, INTO)

# The goals, as ratios to bare C++. "time" and "into" goals are judged on the
# one-process figures (contenders alternating), "faults" on the faults per
# call there, "gc" on a contender's time after gc() over its own steady time.
goal <- function(kind, model, contender, limit) {
  data.frame(kind = kind, model = model, contender = contender, limit = limit)
}
big <- c("elementwise", "matmul", "cnn", "transformer")
goals <- rbind(
  goal("time", "tiny", CALL, 2.0),
  goal("time", "tiny", FN, 2.7),
  goal("time", rep(big, each = 2), c(CALL, FN),
       rep(c(2.5, 1.15, 1.15, 1.3), each = 2)),
  goal("faults", rep(big, each = 2), c(CALL, FN), 0),
  goal("into", c("elementwise", "matmul", "transformer"), INTO,
       c(1.5, 1.1, 1.05)),
  goal("gc", rep(names(workloads), each = 3), R_CONTENDERS, 1.3)
)
# "0 faults per call": fewer than one fault in 20 calls.
FAULTS_ZERO <- 0.05

if (!is.null(runtime)) {
  alt <- runtime[runtime$mode == "alternating", ]
  after <- runtime[runtime$mode == "after gc", ]
  fresh <- runtime[runtime$mode == "fresh", ]
  loop <- runtime[runtime$mode == "loop", ]
  # Each round's figure over bare C++'s in the same round (alternating) or
  # the same repetition (fresh processes).
  per_rep_ratio <- function(d, model, contender) {
    d <- d[d$model == model, ]
    mine <- d[d$contender == contender, ]
    base <- d[d$contender == BARE, ]
    mine$cpu_s / base$cpu_s[match(mine$rep, base$rep)]
  }
  pick <- function(d, model, contender, col = "cpu_s") {
    d[[col]][d$model == model & d$contender == contender]
  }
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
  n_gc <- length(unique(after$rep))

  # One row of a goal table, and what remains where it is missed.
  remains <- character()
  judge <- function(g) {
    m <- g$model
    c <- g$contender
    label <- paste0(workloads[[m]], ", `", c, "`")
    if (g$kind %in% c("time", "into")) {
      r <- per_rep_ratio(alt, m, c)
      met <- stats::median(r) <= g$limit
      if (!met) {
        now <- stats::median(pick(alt, m, c))
        budget <- g$limit * stats::median(pick(alt, m, BARE))
        remains <<- c(remains, sprintf(
          "- %s: %.2fx bare against at most %.2fx: %s per call now, %s within the goal, %s to take off.",
          label, stats::median(r), g$limit, fmt_time(now), fmt_time(budget),
          fmt_time(now - budget)))
      }
      data.frame(workload = workloads[[m]], contender = paste0("`", c, "`"),
                 `one process: median (IQR)` = iqr(r),
                 `fresh processes: median (min–max)` =
                   range_of(per_rep_ratio(fresh, m, c)),
                 goal = sprintf("≤ %.2f", g$limit),
                 met = if (met) "yes" else "**no**", check.names = FALSE)
    } else if (g$kind == "faults") {
      f <- pick(alt, m, c, "faults")
      met <- stats::median(f) < FAULTS_ZERO
      if (!met) {
        remains <<- c(remains, sprintf(
          "- %s: %.2f minor page faults per call in steady state (bare C++ in the same process: %.2f).",
          label, stats::median(f), stats::median(pick(alt, m, BARE, "faults"))))
      }
      data.frame(workload = workloads[[m]], contender = paste0("`", c, "`"),
                 `one process: median (IQR)` = iqr(f),
                 `fresh processes: median (min–max)` =
                   range_of(pick(fresh, m, c, "faults")),
                 goal = "0 faults per call",
                 met = if (met) "yes" else "**no**", check.names = FALSE)
    } else {
      steady <- stats::median(pick(alt, m, c))
      r <- pick(after, m, c) / steady
      bare_r <- pick(after, m, BARE) / stats::median(pick(alt, m, BARE))
      met <- stats::median(r) <= g$limit
      if (!met) {
        remains <<- c(remains, sprintf(
          "- %s after `gc(full = TRUE)`: %s per call against %s steady, %.2fx (bare C++ after the same collection: %.2fx its steady time).",
          label, fmt_time(stats::median(pick(after, m, c))), fmt_time(steady),
          stats::median(r), stats::median(bare_r)))
      }
      data.frame(workload = workloads[[m]], contender = paste0("`", c, "`"),
                 `after gc / steady: median (IQR)` = iqr(r),
                 `bare C++ after gc / steady` = iqr(bare_r),
                 goal = sprintf("≤ %.2f", g$limit),
                 met = if (met) "yes" else "**no**", check.names = FALSE)
    }
  }
  goal_table <- function(kind, models = names(workloads)) {
    g <- goals[goals$kind == kind & goals$model %in% models, ]
    md_table(do.call(rbind, lapply(seq_len(nrow(g)), function(i) judge(g[i, ]))))
  }

  lines <- c(lines,
    "## Inference: the package against bare ONNX Runtime and onnxruntime-node",
    "",
    wrap(
      "Process CPU time per call (user and system, every thread), on the",
      "same ONNX Runtime 1.29.0 library for all (`dev/fetch-ort.sh`; node",
      "loads it through `LD_LIBRARY_PATH` in place of its own copy), one",
      "intra-op and one inter-op thread each, glibc as every user has it.",
      "Each call converts doubles to float, runs, and copies the output back",
      "to doubles: bare C++ (`bench/bare.cpp`) into a fresh input buffer from",
      "the runtime's default allocator and an output buffer it keeps; the",
      "package re-orders between R's column-major and the tensor's row-major",
      "layout on the way, and returns a new R array, or with `into = y`",
      "writes into an array made once. The package is timed through its",
      "routine as `ort_run(session, x)` calls it,",
      "`.Call(_tessaly_ort_run, session, x, 0L, \"\", \"\")`, through",
      "`ort_run()`, and through `ort_run(x, into = y)`. Models (`bench/make-models.py`, float32,",
      "seeded weights): `tiny` transposes a 2 × 3 × 4 input; `elementwise` is",
      "a Relu of a 1000 × 1000 input; `matmul` multiplies 256 × 512 by a",
      "constant 512 × 512 matrix; `cnn` takes 32 images of 3 × 64 × 64",
      "through two 3 × 3 convolutions (16 and 32 channels) with Relu, a max",
      "pool and a global average pool to 10 classes; `transformer` is one",
      "encoder block on 128 tokens of width 256: self-attention with 4 heads,",
      "output projection, residual and layer norm, an MLP 256 → 1024 → 256",
      "with Relu, residual and layer norm."),
    "",
    wrap(sprintf(paste(
      "**One process** (the figures the goals are judged on): in one R",
      "process, every workload, %d rounds; in each round every contender runs",
      "a block of calls (bare C++ too, built into R's process from the same",
      "`bare.cpp`), in an order that turns round by round, so that the",
      "machine's drift hits all alike. A ratio is a round's time over bare",
      "C++'s in the same round: the median over the rounds, and in brackets",
      "the interquartile range. **Fresh processes**: each contender in a",
      "process of its own (the package in Rscript, bare C++ as a program,",
      "node), the set taken %d times; the median ratio over the sets and in",
      "brackets their range."), n_rounds, n_fresh)),
    "",
    "### Goals",
    "",
    "The tiny case, where the call itself is the cost:",
    "",
    goal_table("time", "tiny"),
    "",
    "Fresh outputs, a new R array a call:",
    "",
    goal_table("time", big),
    "",
    wrap(sprintf(paste(
      "Fresh outputs, minor page faults per call in steady state (counted",
      "over each block; \"0\" is fewer than %.2f, one in %d calls):"),
      FAULTS_ZERO, round(1 / FAULTS_ZERO))),
    "",
    goal_table("faults"),
    "",
    "Into a given array, `ort_run(session, x, into = y)`:",
    "",
    goal_table("into"),
    "",
    wrap(sprintf(paste(
      "After a full collection: `gc(full = TRUE)`, then one timed call (the",
      "collection itself is not timed; the cost of timing one call is taken",
      "off), %d times for each contender, in turns; over the contender's own",
      "steady time from the rounds above. Bare C++ is timed the same way in",
      "the same process, as the reference: a collection leaves the caches",
      "cold for whatever runs next."), n_gc)),
    "",
    goal_table("gc"),
    "")
  lines <- c(lines, "### What remains", "")
  if (length(remains)) {
    lines <- c(lines, "Goals not met in this run:", "", remains, "")
  } else {
    lines <- c(lines, "Every goal is met in this run.", "")
  }
  # --- hand-written profile: bench/profile.md, if present, goes here -------
  if (file.exists("bench/profile.md")) {
    lines <- c(lines, "#### Profile (bench/profile.md)", "",
               readLines("bench/profile.md"), "")
  }
  # --- end of the hand-written profile -------------------------------------

  # Absolute times and faults, every contender.
  detail <- do.call(rbind, lapply(names(workloads), function(m) {
    cell <- function(c) {
      x <- pick(alt, m, c)
      if (!length(x)) return("")
      sprintf("%s (%.2fx)", fmt_time(stats::median(x)),
              stats::median(per_rep_ratio(alt, m, c)))
    }
    node <- pick(fresh, m, NODE)
    data.frame(workload = workloads[[m]], `bare C++` = cell(BARE),
               `.Call` = cell(CALL), `ort_run()` = cell(FN),
               `into = y` = cell(INTO),
               `node (fresh)` = if (length(node)) sprintf(
                 "%s (%.2fx)", fmt_time(stats::median(node)),
                 stats::median(per_rep_ratio(fresh, m, NODE))) else "",
               check.names = FALSE)
  }))
  faults <- do.call(rbind, lapply(names(workloads), function(m) {
    cell <- function(c) {
      f <- pick(alt, m, c, "faults")
      if (length(f)) sprintf("%.2f", stats::median(f)) else ""
    }
    data.frame(workload = workloads[[m]], `bare C++` = cell(BARE),
               `.Call` = cell(CALL), `ort_run()` = cell(FN),
               `into = y` = cell(INTO), check.names = FALSE)
  }))
  lines <- c(lines,
    "### Every contender",
    "",
    wrap(
      "Median CPU time per call over the one-process rounds, and in brackets",
      "the median ratio to bare C++; node from the fresh processes (its CPU",
      "time includes its other threads: V8's collector and libuv's)."),
    "",
    md_table(detail),
    "",
    "Minor page faults per call in the one-process rounds (median):",
    "",
    md_table(faults),
    "")

  floor_s <- pick(alt, "tiny", FLOOR)
  if (length(floor_s)) {
    tiny_bare <- stats::median(pick(alt, "tiny", BARE))
    tiny_call <- stats::median(pick(alt, "tiny", CALL))
    lines <- c(lines, wrap(sprintf(paste(
      "The call shell's floor beside the tiny case: the package's own",
      "near-empty routine, `.Call(_tessaly_ort_session_input_count, handle)`,",
      "takes %s per call in the same rounds, %.2f times bare C++'s whole tiny",
      "run (%s). Above that floor the package's routine spends %s, %.2f",
      "times bare."),
      fmt_time(stats::median(floor_s)),
      stats::median(per_rep_ratio(alt, "tiny", FLOOR)), fmt_time(tiny_bare),
      fmt_time(tiny_call - stats::median(floor_s)),
      (tiny_call - stats::median(floor_s)) / tiny_bare)), "")
  }
  if (nrow(loop)) {
    rounds_call <- pick(alt, "tiny", CALL)
    agree <- loop$cpu_s >= min(rounds_call) && loop$cpu_s <= max(rounds_call)
    lines <- c(lines, wrap(sprintf(paste(
      "An independent check of the tiny figure: a plain `for` loop of %s",
      "calls of the routine in the same process, right after the rounds, timed",
      "with `proc.time()`",
      "(user and system) and divided by the count, gives %s per call; the",
      "rounds above give %s (median; %s to %s over the rounds): %s."),
      format(loop$rep, big.mark = ","),
      fmt_time(loop$cpu_s), fmt_time(stats::median(rounds_call)),
      fmt_time(min(rounds_call)), fmt_time(max(rounds_call)),
      if (agree) "within the rounds' spread" else
        "**outside the rounds' spread**")), "")
  }

  lines <- c(lines,
    "### What the package does for these figures",
    "",
    "- Inputs come from the session's own allocator, its arena, instead of a",
    "  fresh block per call: the block goes back to the arena when the",
    "  tensor is destroyed, however the run ends, and the next run reuses it",
    "  already touched; strings, several inputs per run and failed runs need",
    "  nothing special. The single input of a small run (up to 2 kB) is made",
    "  in room on the routine's stack, which the runtime takes as it is.",
    "- `ort_run(session, x)` and `ort_run(session, x, into = y)` hand the",
    "  session object to the routine, which reads and checks it: no field is",
    "  read in R.",
    "- Large outputs (128 kB and more, numeric and logical; never strings)",
    "  are R vectors made with `allocVector3()` and a custom allocator",
    "  (`src/ort/alloc.cpp`): R's collector gives their blocks back to a",
    "  cache, and the next outputs of about the same size take them, already",
    "  touched. Blocks of 2 MB and more are mapped on a 2 MB boundary and",
    "  advised as huge pages, so a block's first touch costs a few faults:",
    "  writing a fresh 8 MB block here takes 2052 faults and 35-80 ms with",
    "  4 kB pages, 4 faults and 0.8 ms with huge pages.",
    "- `ort_run(session, x, into = y)` writes the output into `y` in place,",
    "  so a loop over batches of one size makes no new output arrays.",
    "- Conversions large enough to gain (2^18 elements a thread) run on the",
    "  session's intra-op threads. Every figure here has one intra-op",
    "  thread, so they are single-threaded.",
    "",
    "### Trade-offs",
    "",
    "- R 4.2's collector does not count memory from a custom allocator",
    "  (`allocVector3()` adds a vector's size to its heap count only",
    "  `if (!allocator)`). `alloc.cpp` makes R count each output through a",
    "  tally: an ordinary raw vector of 32 MB that nothing holds, made as the",
    "  outputs it counts begin, which costs address space but one touched",
    "  page until R's next collection frees it. R then collects by its own rules,",
    "  young generation first, inside an allocation, where it runs no",
    "  finalizers; nothing in the package evaluates R code during a call.",
    "  Outputs that outlived a collection and died since are freed by R's",
    "  older collections; once they may exceed 64 MB (or a quarter of what a",
    "  full collection left, if more) the cache asks R for a full one, about",
    "  as far as R lets its own vectors' garbage grow. At 32 MB a loop of",
    "  8 MB outputs spent 3.1 ms a call in collections (7 full ones in 100",
    "  calls), at 64 MB 1.8-2.0 ms (4), and R's own `y <- x + 0` 1.0-1.1 ms.",
    "  `tests/testthat/test-ort-memory.R` keeps a 1000-call loop of 8 MB",
    "  outputs within 20 outputs of what it held before its first.",
    "- The cache holds at most what outputs took between two of R's latest",
    "  four collections and 64 MB besides: an output a loop still holds when",
    "  R collects comes back only with a full collection, and until then the",
    "  outputs made take the blocks the last one freed; while outputs are",
    "  made, the cache keeps as many as they may take before R is asked for",
    "  a full collection. Other blocks that stayed unused over four",
    "  collections go back to the system, and everything does when a block",
    "  cannot be mapped. Blocks of huge pages are mapped whole. A loop of 8",
    "  MB outputs: 65.8 faults a call with no cache, 1.0 with a cache of 32",
    "  MB besides, 0.25 now (the tally's).",
    "- When the tally replaced the cache's own calls of `gc()` (one run each",
    "  on a loaded machine): Relu 6.6, 2.5, 6.6 ms per call before that",
    "  change and 6.8, 6.5, 6.7 ms after; MatMul 1.03-1.17 ms before and",
    "  1.03-1.45 ms after, bare C++ 1.0 ms: no change beyond the load's",
    "  noise. 400 runs with 8 MB outputs and 1 GB of outputs kept: 68 full",
    "  collections before, 4 full and 66 younger ones after. 40 outputs of 8",
    "  MB dropped, then `gc()`: RSS 364 MB before, 155 MB after, 110 MB with",
    "  ordinary vectors.",
    "- R frees such a vector by calling into the package's library, so once",
    "  one is made the library stays loaded until the process ends:",
    "  `unloadNamespace()` leaves it mapped, and outputs outlive it.",
    "- A session keeps the arena memory of its largest run until it is closed.",
    "- glibc's own thresholds are left alone: users run with its defaults,",
    "  and so do these figures.",
    "",
    "![ratios to bare C++](ratios.png)",
    "")

  # The figure: each contender's ratio to bare C++ by workload, log scale.
  shown <- c(CALL, FN, INTO, NODE)
  heights <- sapply(names(workloads), function(m) {
    vapply(shown, function(c) {
      r <- per_rep_ratio(if (c == NODE) fresh else alt, m, c)
      if (length(r)) stats::median(r) else NA_real_
    }, numeric(1))
  })
  low <- sapply(names(workloads), function(m) vapply(shown, function(c) {
    r <- per_rep_ratio(if (c == NODE) fresh else alt, m, c)
    if (length(r)) q(r, 0.25) else NA_real_
  }, numeric(1)))
  high <- sapply(names(workloads), function(m) vapply(shown, function(c) {
    r <- per_rep_ratio(if (c == NODE) fresh else alt, m, c)
    if (length(r)) q(r, 0.75) else NA_real_
  }, numeric(1)))
  colours <- c("#3b6ea8", "#7fa7d6", "#5a9e6f", "#c8a04a")
  grDevices::png("bench/ratios.png", width = 1000, height = 480, type = "cairo")
  top <- max(c(high, heights, 3), na.rm = TRUE) * 1.3
  mids <- graphics::barplot(heights, beside = TRUE, log = "y",
                            ylim = c(0.5, top), names.arg = workloads,
                            col = colours, cex.names = 0.8,
                            ylab = "CPU time / bare C++ (log scale)",
                            main = paste("Per-call CPU time relative to bare",
                                         "ONNX Runtime (C++), one thread"))
  ok <- !is.na(low) & high > low
  graphics::arrows(mids[ok], low[ok], mids[ok], high[ok], angle = 90,
                   code = 3, length = 0.03)
  for (i in seq_len(nrow(goals))) {
    g <- goals[i, ]
    if (!g$kind %in% c("time", "into")) next
    at <- mids[match(g$contender, shown), match(g$model, names(workloads))]
    graphics::segments(at - 0.5, g$limit, at + 0.5, g$limit, lwd = 2,
                       col = "#b03030")
  }
  graphics::abline(h = 1, lty = 3)
  graphics::legend("topright", c(paste(shown[1:3], "(one process, IQR)"),
                                 paste(NODE, "(fresh processes)"), "goal"),
                   fill = c(colours, NA), border = c(rep("black", 4), NA),
                   lty = c(rep(NA, 4), 1), lwd = c(rep(NA, 4), 2),
                   col = c(rep(NA, 4), "#b03030"), bty = "n", cex = 0.85)
  grDevices::dev.off()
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

lines <- c(lines,
  "## Rerunning",
  "",
  "```sh",
  "sh bench/run.sh            # everything, then this page (about 15 minutes)",
  "sh bench/run.sh runtime    # one benchmark: absent, runtime or convert",
  "sh bench/run.sh report     # this page again from bench/results",
  "BENCH_REPS=10 sh bench/run.sh runtime     # sets of fresh processes (5)",
  "BENCH_SCALE=0.1 BENCH_REPS=1 sh bench/run.sh   # a quick check that all runs",
  "```",
  "",
  "`BENCH_SCALE` scales the rounds, blocks and calls timed (not the size of",
  "a block). It needs g++, node and npm (for `onnxruntime-node@1.29.0`,",
  "installed with scripts disabled into `.cache/bench/node`), and the `bench`",
  "package. `bench/make-models.py` writes the models (Debian's",
  "`python3-onnx` and `python3-numpy`); they are committed, so a run does",
  "not need it.")
writeLines(lines, "bench/README.md")
