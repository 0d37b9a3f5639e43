#' Run a model over a large input in batches
#'
#' Splits the input along its first dim (its rows) into batches, runs each
#' with [ort_run()], and binds the outputs back along their first dim: the
#' result is that of one run over the whole input, made with bounded memory,
#' with a progress bar, and, if you ask, spread over workers.
#'
#' With `parallel = TRUE` the batches go to [future.apply::future_lapply()]
#' under whatever [future::plan()] is set: `multisession` on this machine, or
#' any other `future` back-end, such as a cluster scheduler's, unchanged. The
#' session travels to each worker and re-opens itself there (see
#' [ort_session()]); each worker receives only its own batches, never the
#' whole input.
#'
#' @param session An `ort_session` from [ort_session()].
#' @param x A named list of inputs, or a single array, as for [ort_run()].
#'   Every input is split along its first dim, which must be the same for
#'   all; the model's outputs must have that dim first too.
#' @param batch_size Rows per batch.
#' @param output As for [ort_run()].
#' @param ... Passed to [ort_run()] (`input`, `int64`).
#' @param progress Whether to show a progress bar (cli's), by default in
#'   interactive sessions.
#' @param parallel Whether to run the batches on `future` workers.
#' @return What [ort_run()] returns for the whole input.
#' @export
#' @examples
#' if (ort_available()) {
#'   session <- ort_session(system.file("extdata", "affine.onnx",
#'                                      package = "tessaly"))
#'   x <- matrix(runif(3000), ncol = 3)
#'   y <- ort_run_batches(session, x, batch_size = 250)
#'   all.equal(y, ort_run(session, x))
#'
#'   if (requireNamespace("future.apply", quietly = TRUE)) {
#'     future::plan("sequential")  # or "multisession", or a cluster's plan
#'     y2 <- ort_run_batches(session, x, batch_size = 250, parallel = TRUE)
#'   }
#' }
ort_run_batches <- function(session, x, batch_size = 1024, output = NULL, ...,
                            progress = interactive(), parallel = FALSE) {
  check_session(session)
  check_count(batch_size, "batch_size")
  if (batch_size < 1) {
    abort("`batch_size` must be 1 or more.", "tessaly_bad_argument")
  }
  single <- !(is.list(x) && !is.object(x))
  feeds <- if (single) list(x) else x
  rows <- vapply(feeds, function(v) {
    d <- dim(v)
    if (is.null(d)) length(v) else d[1L]
  }, numeric(1))
  if (length(rows) == 0L || any(rows != rows[1L])) {
    abort("Every input must have the same number of rows (first dim) to run in batches.",
          "tessaly_bad_argument")
  }
  starts <- seq(1, max(rows[1L], 1), by = batch_size)
  batch <- function(start) {
    keep <- seq(start, min(start + batch_size - 1, rows[1L]))
    sliced <- lapply(feeds, take_rows, keep)
    if (single) sliced[[1L]] else sliced
  }
  run <- function(feed) ort_run(session, feed, output = output, ...)
  if (parallel) {
    if (!requireNamespace("future.apply", quietly = TRUE)) {
      abort('`parallel = TRUE` needs the future.apply package: install.packages("future.apply").',
            "tessaly_bad_argument")
    }
    # Sliced here, so that each worker is sent its own batches only.
    results <- future.apply::future_lapply(lapply(starts, batch), run,
                                           future.seed = NULL)
  } else {
    results <- vector("list", length(starts))
    if (progress) {
      bar <- cli::cli_progress_bar("Running batches", total = length(starts),
                                   .envir = environment())
    }
    for (i in seq_along(starts)) {
      results[[i]] <- run(batch(starts[i]))
      if (progress) cli::cli_progress_update(id = bar)
    }
  }
  bind_batches(results)
}

# Rows `keep` of an array (first dim), or elements of a vector.
take_rows <- function(v, keep) {
  d <- dim(v)
  if (is.null(d)) return(v[keep])
  index <- c(list(keep), rep(list(TRUE), length(d) - 1L))
  out <- do.call(`[`, c(list(v), index, list(drop = FALSE)))
  if (inherits(v, "integer64")) class(out) <- class(v)
  out
}

# The batches' outputs bound along the first dim: arrays by rows, vectors
# end to end, lists (sequences) as one list.
bind_batches <- function(results) {
  first <- results[[1L]]
  if (is.list(first) && !is.null(names(first)) && !is.object(first)) {
    out <- lapply(names(first), function(name) {
      bind_values(lapply(results, `[[`, name))
    })
    names(out) <- names(first)
    return(out)
  }
  bind_values(results)
}

bind_values <- function(parts) {
  int64 <- inherits(parts[[1L]], "integer64")
  if (int64) parts <- lapply(parts, unclass)
  d <- dim(parts[[1L]])
  if (is.null(d)) {
    out <- do.call(c, parts)
  } else {
    # Move the first dim last, join end to end, and move it back.
    k <- length(d)
    rows <- vapply(parts, function(p) dim(p)[1L], numeric(1))
    moved <- lapply(parts, function(p) aperm(p, c(2:k, 1L)))
    joined <- array(do.call(c, moved), c(d[-1L], sum(rows)))
    out <- aperm(joined, c(k, seq_len(k - 1L)))
  }
  if (int64) class(out) <- "integer64"
  out
}
