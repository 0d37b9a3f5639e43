# predict() on one row against ort_run() on the same row: the latency a
# service that scores one case per request sees, and what predict() adds to
# the run (feeding a data frame or matrix, the class labels, the result's
# data frame). Goal: one-row predict() at most 4 times ort_run().
#
#   Rscript bench/predict.R > bench/results/predict.csv
#
# In one R process, 30 rounds (BENCH_SCALE scales them); in each round
# every case's two contenders run a block of calls each, in an order that
# turns round by round, after a second of warm-up each. A block is as many
# calls as take about 0.1 s of CPU time in the warm-up, timed as a whole
# with proc.time() (user and system), R's collections included. CSV
# columns: round, case, contender, calls, cpu_s (per call), cores.
suppressPackageStartupMessages(library(tessaly))

scale <- as.numeric(Sys.getenv("BENCH_SCALE", "1"))
rounds <- max(3L, round(30 * scale))

iris_model <- ort_session(system.file("extdata", "iris.onnx",
                                      package = "tessaly"))
affine <- ort_session(system.file("extdata", "affine.onnx",
                                  package = "tessaly"))
row <- iris[1, 1:4]
row_matrix <- as.matrix(row)
iris_feeds <- list(float_input = row_matrix)
affine_row <- matrix(c(1, 2, 3), nrow = 1)

cases <- list(
  "iris classifier (ZipMap), a data frame row" = list(
    "predict()" = function() predict(iris_model, row),
    "ort_run()" = function() ort_run(iris_model, iris_feeds)),
  "iris classifier (ZipMap), a matrix row" = list(
    "predict()" = function() predict(iris_model, row_matrix),
    "ort_run()" = function() ort_run(iris_model, iris_feeds)),
  "affine regressor [N, 3] -> [N, 2], a matrix row" = list(
    "predict()" = function() predict(affine, affine_row),
    "ort_run()" = function() ort_run(affine, affine_row))
)

cpu <- function() {
  t <- proc.time()
  t[["user.self"]] + t[["sys.self"]]
}

# Warms `f` up for about a second and gives the calls of ~0.1 s.
block_size <- function(f) {
  calls <- 0L
  start <- cpu()
  while (cpu() - start < 1 * min(1, scale)) {
    for (i in 1:100) f()
    calls <- calls + 100L
  }
  max(100L, as.integer(calls / ((cpu() - start) * 10)))
}

contenders <- unlist(lapply(names(cases), function(case) {
  lapply(names(cases[[case]]), function(name) {
    list(case = case, contender = name, f = cases[[case]][[name]])
  })
}), recursive = FALSE)
for (i in seq_along(contenders)) {
  contenders[[i]]$calls <- block_size(contenders[[i]]$f)
}

cores <- parallel::detectCores()
results <- list()
for (round in seq_len(rounds)) {
  order <- (seq_along(contenders) + round - 2L) %% length(contenders) + 1L
  for (i in order) {
    k <- contenders[[i]]
    f <- k$f
    start <- cpu()
    for (j in seq_len(k$calls)) f()
    spent <- cpu() - start
    results[[length(results) + 1L]] <- data.frame(
      round = round, case = k$case, contender = k$contender, calls = k$calls,
      cpu_s = spent / k$calls, cores = cores)
  }
}
utils::write.csv(do.call(rbind, results), stdout(), row.names = FALSE)
