# Calls of ort_run_batches(parallel = TRUE) on two multisession workers,
# one after another, on a model holding a 102 MB table (a MatMul by a
# 2000 x 12800 float constant, written here with the tests' ONNX writer)
# and on the package's small affine.onnx: the seconds of each call, of
# 8 rows in two batches, against those of opening the model once here.
# Writes CSV to stdout: label, model, what ("open" or "call"), call, seconds.
#
#   R_LIBS=<library> Rscript --vanilla bench/workers.R [label] > results.csv
#
# Each call sends every worker its batches and a copy of the session: a
# session made from bytes carries the 102 MB, one made from a path only the
# path. BENCH_CALLS (8) sets the calls timed for each model.
suppressPackageStartupMessages(library(tessaly))
source("tests/testthat/helper-onnx-writer.R")

label <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(label)) label <- "tessaly"
calls <- as.integer(Sys.getenv("BENCH_CALLS", "8"))

inner <- 2000
outer <- 12800
set.seed(1)
weights <- matrix(stats::runif(inner * outer, -1, 1), inner, outer)
model <- onnx_model(
  list(float_constant("w", weights), node("MatMul", c("x", "w"), "y")),
  list(value_info("x", tensor_type("float", list("n", inner)))),
  list(value_info("y", tensor_type("float", list("n", outer))))
)
rm(weights)
path <- file.path(tempdir(), "table.onnx")
writeBin(model, path)
x <- matrix(stats::runif(8 * inner), 8, inner)

small <- system.file("extdata", "affine.onnx", package = "tessaly")
cases <- list(
  bytes = list(open = function() ort_session(model), x = x),
  path = list(open = function() ort_session(path), x = x),
  `small path` = list(open = function() ort_session(small),
                      x = matrix(stats::runif(24), 8, 3))
)
future::plan(future::multisession, workers = 2)
rows <- list()
for (kind in names(cases)) {
  gc()
  case <- cases[[kind]]
  open <- system.time(session <- case$open())[["elapsed"]]
  want <- ort_run(session, case$x)
  rows[[length(rows) + 1L]] <- data.frame(
    label = label, model = kind, what = "open", call = 0L, seconds = open
  )
  for (i in seq_len(calls)) {
    took <- system.time(
      y <- ort_run_batches(session, case$x, batch_size = 4, parallel = TRUE,
                           progress = FALSE)
    )[["elapsed"]]
    stopifnot(isTRUE(all.equal(y, want)))
    rows[[length(rows) + 1L]] <- data.frame(
      label = label, model = kind, what = "call", call = i, seconds = took
    )
  }
  ort_close(session)
  # Fresh workers for the next model.
  future::plan(future::sequential)
  future::plan(future::multisession, workers = 2)
}
future::plan(future::sequential)
utils::write.csv(do.call(rbind, rows), stdout(), row.names = FALSE)
