# Opening a large model, and runs on one or two intra-op threads: tessaly
# against bare ONNX Runtime (bench/bare-open.cpp). Writes
# bench/results/opening.csv; run by bench/run.sh, or alone as
#   Rscript bench/opening.R BARE_PROGRAM WORK_FOLDER
# with tessaly installed in its ONNX Runtime configuration.
args <- commandArgs(trailingOnly = TRUE)
bare <- args[[1]]
work <- args[[2]]
reps <- as.integer(Sys.getenv("BENCH_REPS", "7"))
rscript <- file.path(R.home("bin"), "Rscript")

# An MLP of 8 layers of 1024 x 2560 floats with their biases: 84 MB.
source("tests/testthat/helper-onnx-writer.R")
big <- file.path(work, "big.onnx")
if (!file.exists(big)) {
  set.seed(1)
  nodes <- list()
  prev <- "x"
  for (i in 0:7) {
    dims <- if (i %% 2 == 0) c(1024, 2560) else c(2560, 1024)
    w <- matrix(stats::rnorm(prod(dims)), dims[1], dims[2])
    nodes <- c(nodes, list(
      float_constant(paste0("w", i), w),
      float_constant(paste0("b", i), stats::rnorm(dims[2])),
      node("MatMul", c(prev, paste0("w", i)), paste0("m", i)),
      node("Add", c(paste0("m", i), paste0("b", i)), paste0("a", i)),
      node("Relu", paste0("a", i), paste0("h", i))
    ))
    prev <- paste0("h", i)
  }
  writeBin(onnx_model(nodes,
                      list(value_info("x", tensor_type("float", list("n", 1024)))),
                      list(value_info(prev, tensor_type("float", list("n", 1024))))),
           big)
}

# Each figure from a fresh process, as a script meets it; the medians of
# `reps` of them.
in_r <- function(code) {
  out <- system2(rscript, c("--vanilla", "-e", shQuote(code)), stdout = TRUE)
  as.numeric(strsplit(out[length(out)], " ")[[1]])
}

open_code <- sprintf(paste(
  "library(tessaly); invisible(ort_session(system.file('extdata', 'affine.onnx', package = 'tessaly')));",
  "t <- vapply(1:5, function(i) { gc(); t0 <- proc.time()[['elapsed']];",
  "s <- ort_session('%s', inter_threads = 1); t <- proc.time()[['elapsed']] - t0;",
  "ort_close(s); t }, 0); cat(median(t), '\\n')"), big)
# Bare C++ and tessaly in turn, so that both meet the machine as it is.
pairs <- lapply(seq_len(reps), function(i) {
  c(median(as.numeric(system2(bare, c("open", big, 5), stdout = TRUE))),
    in_r(open_code))
})
opening <- data.frame(
  contender = rep(c("bare C++", "tessaly"), reps),
  rep = rep(seq_len(reps), each = 2L),
  seconds = unlist(pairs)
)
opening$file_mb <- file.size(big) / 2^20

# The package's matmul (256 x 512 by 512 x 512), and 1024 x 1024 by a
# 1024 x 1024 constant, where the product outweighs the conversions more.
large <- file.path(work, "matmul-1024.onnx")
if (!file.exists(large)) {
  set.seed(2)
  writeBin(onnx_model(
    list(float_constant("w", matrix(stats::rnorm(1024^2), 1024, 1024)),
         node("MatMul", c("x", "w"), "y")),
    list(value_info("x", tensor_type("float", list("n", 1024)))),
    list(value_info("y", tensor_type("float", list("n", 1024))))), large)
}
models <- list(
  "matmul 256 x 512" = list(path = normalizePath("bench/models/matmul.onnx"),
                            dims = c(256, 512), calls = 2000),
  "matmul 1024 x 1024" = list(path = normalizePath(large), dims = c(1024, 1024),
                              calls = 100)
)
# The result is kept, as a script keeps what it computes.
run_code <- function(m, threads, spin) {
  sprintf(paste(
    "library(tessaly); set.seed(1);",
    "s <- ort_session('%s', intra_threads = %d, inter_threads = 1, allow_spinning = %s);",
    "x <- matrix((seq_len(%d * %d) %%%% 97) / 7 - 5, %d, %d);",
    "for (i in 1:20) y <- ort_run(s, x); t0 <- proc.time();",
    "for (i in 1:%d) y <- ort_run(s, x); t <- proc.time() - t0;",
    "cat(t[['elapsed']] / %d, (t[['user.self']] + t[['sys.self']]) / %d, '\\n')"),
    m$path, threads, spin, m$dims[1], m$dims[2], m$dims[1], m$dims[2],
    m$calls, m$calls, m$calls)
}
grid <- expand.grid(threads = 1:2, spin = c(FALSE, TRUE),
                    contender = c("bare C++", "tessaly"), model = names(models),
                    rep = seq_len(reps), stringsAsFactors = FALSE)
figures <- t(vapply(seq_len(nrow(grid)), function(i) {
  g <- grid[i, ]
  m <- models[[g$model]]
  if (g$contender == "tessaly") {
    in_r(run_code(m, g$threads, g$spin))
  } else {
    out <- system2(bare, c("run", m$path, g$threads, as.integer(g$spin),
                           m$calls, m$dims), stdout = TRUE)
    as.numeric(strsplit(out, " ")[[1]])
  }
}, numeric(2)))
grid$wall <- figures[, 1]
grid$cpu <- figures[, 2]

dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(opening, "bench/results/opening.csv", row.names = FALSE)
utils::write.csv(grid, "bench/results/threads.csv", row.names = FALSE)

med <- function(x) stats::median(x)
cat(sprintf("opening a %.0f MB model: bare C++ %.3f s, tessaly %.3f s (%.2fx)\n",
            opening$file_mb[1], med(opening$seconds[opening$contender == "bare C++"]),
            med(opening$seconds[opening$contender == "tessaly"]),
            med(opening$seconds[opening$contender == "tessaly"]) /
              med(opening$seconds[opening$contender == "bare C++"])))
for (m in names(models)) for (who in c("bare C++", "tessaly")) for (spin in c(FALSE, TRUE)) {
  at <- grid$model == m & grid$contender == who & grid$spin == spin
  one <- grid[at & grid$threads == 1, ]
  two <- grid[at & grid$threads == 2, ]
  cat(sprintf("%s, %s, spinning %s: 1 thread %.3f ms (CPU %.2fx wall), 2 threads %.3f ms (CPU %.2fx wall): %.2fx faster\n",
              m, who, spin, med(one$wall) * 1e3, med(one$cpu / one$wall),
              med(two$wall) * 1e3, med(two$cpu / two$wall),
              med(one$wall) / med(two$wall)))
}
