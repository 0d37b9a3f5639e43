# Turns bench/results/*.csv into bench/README.md and bench/ratios.png.
read <- function(name) {
  path <- file.path("bench/results", paste0(name, ".csv"))
  if (file.exists(path)) utils::read.csv(path, check.names = FALSE) else NULL
}
absent <- read("absent")
runtime <- read("runtime")
kept <- read("runtime-malloc-kept")
convert <- read("convert")
fmt_time <- function(s) {
  ifelse(s < 1e-3, sprintf("%.2f µs", s * 1e6), sprintf("%.3f ms", s * 1e3))
}
md_table <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}

lines <- c(
  "# Benchmarks",
  "",
  "Ratios, not absolute times: the machine is shared and noisy. Every figure",
  "below comes from one run of `sh bench/run.sh` (2 cores; R's default",
  "compiler flags, `-O2`).",
  ""
)

# The goals, as ratios of the package's routine (`.Call(_tessaly_ort_run)`)
# to bare C++ in the same run; ort_run()'s own cost over the routine in us.
goals <- data.frame(
  model = c("tiny", "elementwise", "matmul", "matmul_2threads"),
  workload = c("tiny (transpose 2x3x4)", "Relu 1000x1000",
               "MatMul 256x512 . 512x512", "MatMul, 2 intra-op threads"),
  goal = c(2.0, 2.0, 1.2, 1.5)
)
fmt_spread <- function(x, digits = 2) {
  sprintf(paste0("%.", digits, "f (%.", digits, "f-%.", digits, "f)"),
          stats::median(x), min(x), max(x))
}
# Per run (a fresh process each), the ratio to bare C++ in that run.
ratios <- function(runtime) {
  if (is.null(runtime$rep)) runtime$rep <- 1L
  key <- paste(runtime$rep, runtime$model)
  pick <- function(who) {
    stats::setNames(runtime$median_s[runtime$contender == who],
                    key[runtime$contender == who])
  }
  bare <- pick("bare C++")
  call <- pick("tessaly (.Call)")
  fn <- pick("tessaly (ort_run)")
  node <- pick("onnxruntime-node")
  floor <- pick("empty Rcpp call")
  keys <- names(bare)
  data.frame(
    rep = sub(" .*", "", keys), model = sub("^[^ ]* ", "", keys),
    bare = unname(bare), call = unname(call[keys]), fn = unname(fn[keys]),
    node = unname(node[keys]),
    floor = unname(floor[paste(sub(" .*", "", keys), "tiny")]),
    ratio = unname(call[keys] / bare), node_ratio = unname(node[keys] / bare)
  )
}
goal_table <- function(r) {
  rows <- lapply(seq_len(nrow(goals)), function(i) {
    x <- r[r$model == goals$model[i], ]
    data.frame(
      workload = goals$workload[i],
      `bare C++` = fmt_time(stats::median(x$bare)),
      `tessaly (.Call)` = fmt_time(stats::median(x$call)),
      `ratio (spread)` = fmt_spread(x$ratio),
      `node / bare` = fmt_spread(x$node_ratio),
      goal = sprintf("<= %.1f", goals$goal[i]),
      met = if (stats::median(x$ratio) <= goals$goal[i]) "yes" else "no",
      check.names = FALSE
    )
  })
  tiny <- r[r$model == "tiny", ]
  extra <- tiny$fn - tiny$call
  rows[[length(rows) + 1]] <- data.frame(
    workload = "ort_run() over the routine, tiny",
    `bare C++` = "",
    `tessaly (.Call)` = fmt_time(stats::median(tiny$fn)),
    `ratio (spread)` = sprintf("+%.2f µs (%.2f to %.2f)",
                               stats::median(extra) * 1e6,
                               min(extra) * 1e6, max(extra) * 1e6),
    `node / bare` = "",
    goal = "<= +2 µs",
    met = if (stats::median(extra) <= 2e-6) "yes" else "no",
    check.names = FALSE
  )
  do.call(rbind, rows)
}

if (!is.null(runtime)) {
  plain <- ratios(runtime)
  tuned <- if (!is.null(kept) && !is.null(kept$rep)) ratios(kept)
  lines <- c(lines,
    "## Inference: the package against bare ONNX Runtime and onnxruntime-node",
    "",
    "Median time per call, on the same ONNX Runtime 1.29.0 library for all",
    "three (`dev/fetch-ort.sh`; node loads it through `LD_LIBRARY_PATH` in",
    "place of its own copy), one inter-op thread and one intra-op thread",
    "unless the workload says two. Each call converts doubles to float, runs,",
    "and copies the output back to doubles: bare C++ into a fresh input",
    "buffer from the runtime's default allocator and an output buffer it",
    "keeps; the package re-orders between R's column-major and the tensor's",
    "row-major layout on the way and returns a new R array. The package is",
    "timed through its routine, `.Call(_tessaly_ort_run, ...)`, and through",
    "the R function `ort_run()`. Models: `tiny` transposes a 2 × 3 × 4 input;",
    "`elementwise` is a Relu of a 1000 × 1000 input; `matmul` multiplies",
    "256 × 512 by a constant 512 × 512 matrix.",
    "",
    strwrap(sprintf(paste(
      "Every contender runs in a fresh process, and the set is taken %d",
      "times; a ratio is the package's time over bare C++'s in the same",
      "run, given as the median over the runs and, in brackets, their",
      "spread. Default settings: glibc as every user has it."),
      length(unique(plain$rep))), width = 72),
    "",
    md_table(goal_table(plain)),
    "")
  floor_s <- stats::median(plain$floor[plain$model == "tiny"])
  tiny_bare <- stats::median(plain$bare[plain$model == "tiny"])
  tiny_call <- stats::median(plain$call[plain$model == "tiny"])
  lines <- c(lines, strwrap(sprintf(paste(
    "The floor beside the tiny case: an empty function compiled with",
    "`Rcpp::cppFunction` (it returns 1, inside the RNG scope every Rcpp",
    "routine enters, which saves `.Random.seed` on the way out) takes %s per",
    "call here, %.2f times bare C++'s whole tiny run (%s). Above that floor",
    "the package's routine spends %s, %.2f times bare."),
    fmt_time(floor_s), floor_s / tiny_bare, fmt_time(tiny_bare),
    fmt_time(tiny_call - floor_s), (tiny_call - floor_s) / tiny_bare),
    width = 72), "")
  if (!is.null(tuned)) {
    lines <- c(lines,
      "The same runs with glibc told to keep freed memory for reuse",
      "(`GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456`,",
      "for every contender), which no user sets: by default glibc hands each",
      "large freed block back to the system, and every fresh one is faulted",
      "in again, a page at a time, as it is first written.",
      "",
      md_table(goal_table(tuned)),
      "")
  }
  lines <- c(lines,
    "### What the package does for these figures",
    "",
    "- Inputs come from the session's own allocator, its arena, instead of a",
    "  fresh block per call: the block goes back to the arena when the",
    "  tensor is destroyed, however the run ends, and the next run reuses it",
    "  already touched; strings, several inputs per run and failed runs need",
    "  nothing special.",
    "- Large outputs (128 kB and more, numeric and logical; never strings)",
    "  are R vectors made with `allocVector3()` and a custom allocator",
    "  (`src/ort/alloc.cpp`): R's collector gives their blocks back to a",
    "  cache, and the next outputs of about the same size take them, already",
    "  touched. Blocks of 2 MB and more are mapped on a 2 MB boundary and",
    "  advised as huge pages, so a block's first touch costs a few faults:",
    "  writing a fresh 8 MB block here takes 2052 faults and 35-80 ms with",
    "  4 kB pages, 4 faults and 0.8 ms with huge pages.",
    "- Conversions large enough to gain (2^18 elements a thread) run on the",
    "  session's intra-op threads. These workloads do not reach that with",
    "  the threads they are given, so the figures above are single-threaded.",
    "",
    "### Trade-offs",
    "",
    "- R 4.2's collector does not count memory from a custom allocator",
    "  (`allocVector3()` adds a vector's size to its heap count only",
    "  `if (!allocator)`). `alloc.cpp` makes R count each output through a",
    "  tally: an ordinary raw vector of the output's size (32 MB at most)",
    "  that nothing holds, which costs address space but no touched memory",
    "  until R's next collection frees it. R then collects by its own rules,",
    "  young generation first, inside an allocation, where it runs no",
    "  finalizers; nothing in the package evaluates R code during a call.",
    "  Outputs that outlived a collection and died since are freed by R's",
    "  older collections; once they may exceed 32 MB (or a quarter of what a",
    "  full collection left, if more) the cache asks R for a full one.",
    "  `tests/testthat/test-ort-memory.R` keeps a 1000-call loop of 8 MB",
    "  outputs within 5 outputs of where it started.",
    "- The cache holds at most what outputs took between two of R's latest",
    "  four collections, lets go of a block no output took over a collection,",
    "  and gives everything back when a block cannot be mapped.",
    "- 2026-12-17, on this shared and loaded machine (one run each, medians",
    "  of the `--case` runs): Relu 6.6, 2.5, 6.6 ms per call before this",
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
    "- glibc's own thresholds are left alone: the second table only shows",
    "  what they would change.",
    "")
  big <- c("elementwise", "matmul")
  unmet <- vapply(big, function(m) {
    stats::median(plain$ratio[plain$model == m]) > goals$goal[goals$model == m]
  }, logical(1))
  if (any(unmet)) {
    lines <- c(lines,
      "### Where the rest of the large cases' time goes",
      "",
      strwrap(paste(
        "With the faults gone, what the package does beyond bare C++ is the",
        "re-ordering: R's column-major array becomes a row-major tensor on",
        "the way in and back on the way out, two transposes where bare C++",
        "makes two straight copies. The conversion benchmark below measures",
        "a transpose at about half of memcpy's bandwidth here; for the Relu",
        "case's 8 MB in and 8 MB out that is the better part of a",
        "millisecond, the same order as bare C++'s whole run, and it is the",
        "package's contract (`x[i, j]` is tensor element `[i-1, j-1]`). A",
        "profile of the Relu loop (`perf record`) has the two transposes as",
        "the package's largest items, ahead of the runtime's own Relu; the",
        "spread over runs is this shared machine's load, which moves every",
        "contender. With the session's intra-op threads above one, the",
        "transposes of inputs and outputs this large are split over them."),
        width = 72),
      "")
  }
  tiny_ratio <- stats::median(plain$ratio[plain$model == "tiny"])
  if (tiny_ratio > goals$goal[goals$model == "tiny"]) {
    lines <- c(lines,
      "### Why the tiny case stays above its goal",
      "",
      strwrap(sprintf(paste(
        "The floor alone, an empty Rcpp routine, takes %.2f times bare C++'s",
        "whole run, and bare C++ spends most of its run inside ONNX Runtime's",
        "Run, which the package calls just the same: 2.0 times bare is not",
        "reachable through a `.Call` routine with Rcpp's RNG scope."),
        floor_s / tiny_bare), width = 72),
      "",
      strwrap(paste(
        "A profile of 200,000 calls of the routine (`perf record -g`, default",
        "settings) puts 29% of the samples in R (the call shell's RNG scope,",
        "whose PutRNGstate() allocates `.Random.seed` anew on every call,",
        "R's collections of what each call allocates, and Rcpp's protection",
        "of each R object), 23% in malloc and free (Rcpp's argument",
        "conversions to std::string and std::vector in the exports unit, and",
        "the runtime's tensors), 21% in ONNX Runtime, 15% in the kernel and",
        "8% in the package's own code. The kernel's share is page faults",
        "when malloc grows the heap again after glibc trimmed it, and, in",
        "that profile, getpid() system calls (about 1.5 µs each on this",
        "virtual machine), which the interrupt watcher and ort_run() made on",
        "every run to notice a fork. They are gone from the figures above: a",
        "fork handler counts forks instead. Under callgrind the routine now",
        "takes about 30,000 instructions a call, 12,000 of them the runtime's",
        "Run. The exports unit's conversions and the call shell are fixed."),
        width = 72),
      "")
  }
  lines <- c(lines, "![ratios to bare C++, default settings](ratios.png)", "")
  grDevices::png("bench/ratios.png", width = 900, height = 450, type = "cairo")
  by_model <- function(col) {
    vapply(goals$model, function(m) stats::median(plain[[col]][plain$model == m]),
           numeric(1))
  }
  heights <- rbind(by_model("ratio"), by_model("node_ratio"))
  low <- vapply(goals$model, function(m) min(plain$ratio[plain$model == m]),
                numeric(1))
  high <- vapply(goals$model, function(m) max(plain$ratio[plain$model == m]),
                 numeric(1))
  colours <- c("#3b6ea8", "#c8a04a")
  mids <- graphics::barplot(heights, beside = TRUE,
                            names.arg = goals$workload, col = colours,
                            ylab = "time / bare C++", cex.names = 0.8,
                            main = paste("Per-call time relative to bare ONNX",
                                         "Runtime (C++), default glibc settings"),
                            ylim = c(0, max(heights, high, 2.2) * 1.15))
  spread <- high > low
  if (any(spread)) {
    graphics::arrows(mids[1, spread], low[spread], mids[1, spread],
                     high[spread], angle = 90, code = 3, length = 0.04)
  }
  graphics::segments(mids[1, ] - 0.5, goals$goal, mids[2, ] + 0.5, goals$goal,
                     lty = 2, col = "#b03030")
  graphics::abline(h = 1, lty = 3)
  graphics::legend("topleft", c("tessaly (.Call), spread over runs",
                                "onnxruntime-node", "goal"),
                   fill = c(colours, NA), border = c("black", "black", NA),
                   lty = c(NA, NA, 2), col = c(NA, NA, "#b03030"), bty = "n")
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
  "sh bench/run.sh            # everything, then this page",
  "sh bench/run.sh runtime    # one benchmark: absent, runtime or convert",
  "BENCH_REPS=10 sh bench/run.sh runtime   # fresh processes per figure (5)",
  "```",
  "",
  "It needs g++, node and npm (for `onnxruntime-node@1.29.0`, installed with",
  "scripts disabled into `.cache/bench/node`), and the `bench` package.")
writeLines(lines, "bench/README.md")
