# Many failing calls; with ONNX Runtime also many sessions created and
# collected, many runs of one input and of several, runs whose outputs are
# texts and sequences of maps, and failing runs of both kinds. Prints
# resident memory along the way and exits non-zero when it keeps growing.
#
#   Rscript dev/reliability/stress.R [SCALE]   (1 = 10^4 sessions, 10^5 runs)
suppressPackageStartupMessages(library(tessaly))
args <- commandArgs(trailingOnly = TRUE)
scale <- if (length(args)) as.numeric(args[[1]]) else 1
fixtures <- normalizePath("tests/testthat/fixtures")

rss_mb <- function() {
  gc()
  rss <- grep("^VmRSS", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", rss)) / 1024
}

# Runs `step` n times in 10 slices and reports RSS after each. Growth is
# judged over the second half, once R's heap, caches and the runtime's arenas
# have settled. A leak keeps growing there, slice after slice; a heap that
# takes one more step up does not, so a phase counts as growing only when its
# RSS rose in both quarters of the second half (returned: the growth, or 0).
phase <- function(label, n, step) {
  slices <- numeric(10)
  per <- max(1, n %/% 10)
  for (s in 1:10) {
    for (i in seq_len(per)) step(i)
    slices[s] <- rss_mb()
  }
  growth <- slices[10] - slices[5]
  cat(sprintf("%-32s %8.0f calls  RSS %.1f -> %.1f -> %.1f MB (second half %+.1f MB)\n",
              label, per * 10, slices[1], slices[5], slices[10], growth))
  steady <- slices[8] - slices[5] > 1 && slices[10] - slices[8] > 1
  if (steady) growth else 0
}

fail <- function(expr) tryCatch(expr, error = function(e) NULL)
growth <- c(
  failing_calls = phase("failing calls", 1e5 * scale, function(i) {
    fail(.Call(tessaly:::`_tessaly_ort_create_session`, NULL, "m", "all",
               "sequential", 1L, NULL))
    fail(.Call(tessaly:::`_tessaly_ort_run`, NULL, c(1, 2), 2L, "x", "y"))
    fail(.Call(tessaly:::`_tessaly_ort_session_input_names`, i))
  })
)

if (ort_available()) {
  model <- file.path(fixtures, "transpose2.onnx")
  growth["sessions"] <- phase("sessions created and collected",
                              1e4 * scale, function(i) {
    s <- ort_session(model, intra_threads = 1, inter_threads = 1)
    if (i %% 100 == 0) gc()
  })
  s <- ort_session(model, intra_threads = 1, inter_threads = 1)
  x <- matrix(runif(12), 3)
  growth["runs"] <- phase("runs", 1e5 * scale, function(i) ort_run(s, x))
  growth["failing_runs"] <- phase("failing runs", 1e4 * scale, function(i) {
    fail(ort_run(s, x, shape = c(2, 7)))
    fail(ort_run(s, x, input = "nope"))
  })

  # Three int64 inputs, an int64 and a float output.
  text <- ort_session(file.path(fixtures, "text3.onnx"), intra_threads = 1,
                      inter_threads = 1)
  ids <- matrix(c(101, 7592, 102, 101, 2088, 102), 2, byrow = TRUE)
  feeds <- list(input_ids = ids, attention_mask = ids * 0 + 1,
                token_type_ids = ids * 0)
  growth["multi_input_runs"] <- phase("multi-input runs", 1e5 * scale,
                                      function(i) ort_run(text, feeds))
  # A label per row (texts) and a sequence of maps of probabilities.
  zipmap <- ort_session(file.path(fixtures, "classifier_zipmap.onnx"),
                        intra_threads = 1, inter_threads = 1)
  rows <- list(X = matrix(runif(30), 10))
  growth["sequence_map_runs"] <- phase("sequence and map outputs", 1e5 * scale,
                                       function(i) ort_run(zipmap, rows))
  # Each ends in an error of its own: the runtime refusing inputs whose dims
  # disagree, a value int64 cannot hold, an input left out, a shape the
  # model does not take.
  failures <- list(
    list(text, replace(feeds, "attention_mask", list(matrix(1, 2, 4)))),
    list(text, replace(feeds, "token_type_ids", list(ids * NA))),
    list(text, feeds[-2]),
    list(zipmap, list(X = matrix(1, 2, 4)))
  )
  growth["failing_multi_input_runs"] <- phase(
    "failing multi-input runs", 1e4 * scale, function(i) {
      for (f in failures) fail(ort_run(f[[1]], f[[2]]))
    })
}
if (any(growth > 5)) {
  cat("resident memory keeps growing\n")
  quit(status = 1)
}
