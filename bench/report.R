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

targets <- c(tiny = 1.5, elementwise = 2.0, matmul = 1.15)
runtime_table <- function(runtime) {
  runtime <- runtime[runtime$contender != "empty Rcpp call", ]
  wide <- reshape(runtime, idvar = "model", timevar = "contender",
                  direction = "wide")
  names(wide) <- sub("^median_s\\.", "", names(wide))
  wide$ratio_pkg <- wide[["tessaly (R)"]] / wide[["bare C++"]]
  wide$ratio_node <- wide[["onnxruntime-node"]] / wide[["bare C++"]]
  list(wide = wide, table = data.frame(
    model = wide$model,
    `tessaly (R)` = fmt_time(wide[["tessaly (R)"]]),
    `bare C++` = fmt_time(wide[["bare C++"]]),
    `onnxruntime-node` = fmt_time(wide[["onnxruntime-node"]]),
    `tessaly / bare` = sprintf("%.2f", wide$ratio_pkg),
    `node / bare` = sprintf("%.2f", wide$ratio_node),
    target = sprintf("<= %.2f", targets[wide$model]),
    met = ifelse(wide$ratio_pkg <= targets[wide$model] &
                   wide$ratio_pkg < wide$ratio_node, "yes", "no"),
    check.names = FALSE
  ))
}

if (!is.null(runtime)) {
  plain <- runtime_table(runtime)
  lines <- c(lines,
    "## Inference: the package against bare ONNX Runtime and onnxruntime-node",
    "",
    "Median time per call, one intra-op and one inter-op thread each, all three",
    "on the same ONNX Runtime 1.29.0 library (`dev/fetch-ort.sh`; node loads it",
    "through `LD_LIBRARY_PATH` in place of its own copy). Each call converts",
    "doubles to float, runs, and copies the output back to doubles; the",
    "package also re-orders between R's column-major and the tensor's",
    "row-major layout and returns a new R array. Models: `tiny` transposes a",
    "2 × 3 input; `elementwise` negates a 1000 × 1000 input; `matmul`",
    "multiplies 256 × 512 by a constant 512 × 512 matrix. A target is met when",
    "the ratio is within it and below node's.",
    "",
    md_table(plain$table),
    "")
  floor_s <- runtime$median_s[runtime$contender == "empty Rcpp call"]
  if (length(floor_s)) {
    bare_tiny <- runtime$median_s[runtime$model == "tiny" &
                                    runtime$contender == "bare C++"]
    lines <- c(lines, sprintf(paste(
      "For scale: an empty function compiled with `Rcpp::cppFunction` (it",
      "returns 1, inside the RNG scope every Rcpp routine enters) takes %s",
      "per call here, and bare C++ runs the tiny model in %s, so 1.5 times",
      "bare would leave %s for the R function call, the argument checks and",
      "conversions, the runtime's own run and building the R result."),
      fmt_time(floor_s), fmt_time(bare_tiny),
      fmt_time(1.5 * bare_tiny - floor_s)), "")
  }
  if (!is.null(kept)) {
    tuned <- runtime_table(kept)
    lines <- c(lines,
      "The same run with glibc told to keep freed memory for reuse",
      "(`GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456`,",
      "for every contender). By default glibc hands each large freed block back",
      "to the system, so every fresh R vector of a megabyte or more faults its",
      "pages in again, which is slow on this virtual machine: base R's",
      "`numeric(131072)` (1 MB) alone takes about 3 ms here by default and",
      "0.25 ms with these settings. The package cannot keep R's output",
      "vectors, which are new on every call; a C++ caller can.",
      "",
      md_table(tuned$table),
      "")
  }
  lines <- c(lines, "![ratios to bare C++](ratios.png)", "")
  grDevices::png("bench/ratios.png", width = 900, height = 450, type = "cairo")
  heights <- rbind(plain$wide$ratio_pkg,
                   if (!is.null(kept)) tuned$wide$ratio_pkg,
                   plain$wide$ratio_node)
  legend_text <- c("tessaly (R)",
                   if (!is.null(kept)) "tessaly (R), glibc keeping memory",
                   "onnxruntime-node")
  colours <- c("#3b6ea8", if (!is.null(kept)) "#8fb3dc", "#c8a04a")
  graphics::barplot(heights, beside = TRUE, names.arg = plain$wide$model,
                    col = colours, ylab = "time / bare C++",
                    main = "Per-call time relative to bare ONNX Runtime (C++)",
                    ylim = c(0, max(heights, 2.2) * 1.15))
  graphics::abline(h = 1, lty = 2)
  graphics::legend("topleft", legend_text, fill = colours, bty = "n")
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
  "```",
  "",
  "It needs g++, node and npm (for `onnxruntime-node@1.29.0`, installed with",
  "scripts disabled into `.cache/bench/node`), and the `bench` package.")
writeLines(lines, "bench/README.md")
