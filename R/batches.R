#' Run a model over a large input in batches
#'
#' Splits the input along its first dim (its rows) into batches, runs each
#' with [ort_run()], and binds the outputs back along their first dim: the
#' result is that of one run over the whole input, made with bounded memory,
#' with a progress bar, and, if you ask, spread over workers.
#'
#' With `parallel = TRUE` the batches go to [future.apply::future_lapply()]
#' under whatever [future::plan()] is set: `sequential`, `multicore`,
#' `multisession` or a `cluster` of this machine or of other hosts,
#' `future.mirai`'s, or any other `future` back-end, such as a cluster
#' scheduler's, unchanged. The session travels to each worker and re-opens
#' itself there (see [ort_session()]); each worker receives only its own
#' batches, never the whole input. A worker keeps the session it opened,
#' and later calls use it rather than open the model again (see Sessions
#' that travel in [ort_session()]); a session made from bytes or with
#' `embed = TRUE` still carries them to the workers at every call, one made
#' from a path the workers read only the path. A worker without tessaly, or
#' whose tessaly was installed without ONNX Runtime, stops the call with an
#' error of class `tessaly_run_error` that says so.
#'
#' Every output must have the input's rows as its first dim. A model whose
#' declared output shapes say otherwise (a scalar, such as a sum over the
#' rows; the rows as another dim, as in a transpose), or whose batches give
#' an output without the batch's rows first (or with other dims after them
#' than the first batch's), is refused with an error of class
#' `tessaly_output_error`, before the batches are run where the declared
#' shapes tell: run such a model with [ort_run()]. An input of 0 rows runs
#' once, as it is, and gives what [ort_run()] gives for it.
#'
#' @param session An `ort_session` from [ort_session()].
#' @param x A named list of inputs, or a single array, as for [ort_run()].
#'   Every input is split along its first dim, which must be the same for
#'   all; the model's outputs must have that dim first too.
#' @param batch_size Rows per batch.
#' @param output As for [ort_run()].
#' @param ... Passed to [ort_run()] (`input`, `int64`).
#' @param progress Whether to report progress, by default in interactive
#'   sessions: with a cli progress bar when the batches run here, and through
#'   the progressr package (when installed) with `parallel = TRUE`, the
#'   future ecosystem's way, as each worker finishes a batch, shown with
#'   the handlers you chose with [progressr::handlers()].
#' @param parallel Whether to run the batches on `future` workers.
#' @return What [ort_run()] returns for the whole input.
#' @export
#' @examplesIf ort_available()
#' session <- ort_session(system.file("extdata", "affine.onnx",
#'                                    package = "tessaly"))
#' x <- matrix(runif(3000), ncol = 3)
#' y <- ort_run_batches(session, x, batch_size = 250)
#' all.equal(y, ort_run(session, x))
#'
#' if (requireNamespace("future.apply", quietly = TRUE)) {
#'   # "multisession" on this machine, or a cluster's plan; the user's plan
#'   # is put back afterwards.
#'   oplan <- future::plan("sequential")
#'   y2 <- ort_run_batches(session, x, batch_size = 250, parallel = TRUE)
#'   future::plan(oplan)
#'   identical(y2, y)
#' }
ort_run_batches <- function(session, x, batch_size = 1024, output = NULL, ...,
                            progress = interactive(), parallel = FALSE) {
  check_session(session)
  check_count(batch_size, "batch_size", least = 1, most = Inf)
  # Past the rows there are, a batch is all of them.
  batch_size <- min(batch_size, .Machine$integer.max)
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
  rows <- rows[[1L]]
  args <- list(...)
  # ort_run() gives a named list of outputs for a list of inputs or several
  # output names, else the one output itself.
  listed <- !single || length(output) > 1L
  inputs <- if (single) args[["input"]] %||% session$inputs[1L] else names(feeds)
  outputs <- output %||% if (single) session$outputs[1L] else session$outputs
  check_declared_rows(ort_signature(session), inputs, outputs)

  if (rows == 0) {
    # ONNX Runtime takes dims of 0: the input runs as it is.
    result <- run_batch(x, session, output, args)
    check_batch_rows(result, 0, listed, outputs)
    return(result)
  }
  starts <- seq(1, rows, by = batch_size)
  batch <- function(start) {
    keep <- seq(start, min(start + batch_size - 1, rows))
    sliced <- lapply(feeds, take_rows, keep)
    if (single) sliced[[1L]] else sliced
  }
  if (parallel) {
    if (!requireNamespace("future.apply", quietly = TRUE)) {
      abort('`parallel = TRUE` needs the future.apply package: install.packages("future.apply").',
            "tessaly_bad_argument")
    }
    # Sliced here and run by worker_batch(), which encloses nothing of this
    # call: each worker is sent its own batches only.
    run_all <- function(report) {
      future.apply::future_lapply(
        lapply(starts, batch), worker_batch, session = session, output = output,
        args = args, report = report, future.seed = NULL
      )
    }
    results <- if (progress && requireNamespace("progressr", quietly = TRUE)) {
      with_progressr(length(starts), run_all)
    } else {
      run_all(NULL)
    }
    for (i in seq_along(starts)) {
      check_batch_rows(results[[i]], batch_rows(starts[i], batch_size, rows),
                       listed, outputs, if (i > 1L) results[[1L]])
    }
  } else {
    results <- vector("list", length(starts))
    if (progress) {
      bar <- cli::cli_progress_bar("Running batches", total = length(starts),
                                   .envir = environment())
    }
    for (i in seq_along(starts)) {
      result <- run_batch(batch(starts[i]), session, output, args)
      # Checked at once, so that a model that does not keep the rows fails
      # on its first batch rather than after the last.
      check_batch_rows(result, batch_rows(starts[i], batch_size, rows),
                       listed, outputs, results[[1L]])
      results[i] <- list(result)
      if (progress) cli::cli_progress_update(id = bar)
    }
  }
  bind_batches(results, listed)
}

# One batch through ort_run(), on a worker or here; `report`, a progressr
# progressor, tells the parent each batch done.
run_batch <- function(feed, session, output, args, report = NULL) {
  result <- do.call(ort_run, c(list(session, feed, output = output), args))
  if (!is.null(report)) report()
  result
}

# Workers report progress as progressr conditions, which future relays to
# this process; `progress = TRUE` asks for them to be shown, so they are,
# with the handlers the user chose (progressr::handlers()).
with_progressr <- function(steps, run) {
  progressr::with_progress(run(progressr::progressor(steps = steps)))
}

batch_rows <- function(start, batch_size, rows) {
  min(start + batch_size - 1, rows) - start + 1
}

# Outputs whose declared shapes cannot have the inputs' rows first and
# only there: a scalar, a map, a fixed first dim, or the inputs' named first
# dim found further on (a transpose, or rows against rows). A shape the
# model leaves open, or a first dim free under another name, is judged on
# the batches instead.
check_declared_rows <- function(signature, inputs, outputs) {
  fed <- which(signature$io == "input" & signature$name %in% inputs)
  fed <- fed[lengths(signature$shape[fed]) > 0L]
  first <- vapply(signature$shape[fed], `[[`, numeric(1), 1L)
  symbols <- vapply(signature$symbols[fed], function(s) {
    if (length(s)) s[[1L]] else NA_character_
  }, character(1))
  symbols <- unique(symbols[is.na(first)])
  symbol <- if (length(symbols) == 1L) symbols else NA
  for (name in intersect(outputs, signature$name[signature$io == "output"])) {
    row <- which(signature$io == "output" & signature$name == name)
    type <- signature$type[row]
    shape <- signature$shape[[row]]
    names <- signature$symbols[[row]]
    declared <- shape_text(shape, names)
    again <- if (!is.na(symbol)) which(names == symbol & is.na(shape)) else 0L
    again <- again[again > 1L]
    why <- if (startsWith(type, "map<")) {
      sprintf("it is a %s, which has no rows", type)
    } else if (is.null(shape)) {
      NULL
    } else if (length(shape) == 0L) {
      "it is declared a scalar, with no rows"
    } else if (!is.na(shape[[1L]]) && !shape[[1L]] %in% first) {
      sprintf("it is declared %s, its first dim fixed at %d", declared,
              shape[[1L]])
    } else if (length(again)) {
      sprintf("it is declared %s, with the input's rows (`%s`) as dim %d",
              declared, symbol, again[1L])
    }
    if (!is.null(why)) refuse_batches(name, why)
  }
}

# Each output of a batch must have the batch's rows first and, to be bound
# to the others, the dims of the first batch's after them: the declared
# shapes do not always tell.
check_batch_rows <- function(result, rows, listed, outputs, first = NULL) {
  values <- if (listed) result else list(result)
  names <- if (listed) names(result) else outputs[1L]
  if (!is.null(first) && !listed) first <- list(first)
  for (i in seq_along(values)) {
    value <- values[[i]]
    d <- dim(value)
    got <- if (is.null(d)) length(value) else d[[1L]]
    like <- dim(first[[i]])
    why <- if (got != rows) {
      sprintf("a batch of %d row%s gave %s", rows, if (rows == 1) "" else "s",
              value_text(value))
    } else if (!is.null(first) && !identical(d[-1L], like[-1L])) {
      sprintf("a batch of %d row%s gave %s, and the first batch %s", rows,
              if (rows == 1) "" else "s", value_text(value),
              value_text(first[[i]]))
    }
    if (!is.null(why)) refuse_batches(names[i], why)
  }
}

# "dims [3, 4]", "length 1", "nothing".
value_text <- function(value) {
  if (is.null(value)) return("nothing")
  d <- dim(value)
  if (is.null(d)) return(sprintf("length %d", length(value)))
  sprintf("dims [%s]", paste(d, collapse = ", "))
}

refuse_batches <- function(name, why) {
  abort(sprintf(paste(
    'Output "%s" cannot be run in batches: %s. ort_run_batches() binds',
    "the outputs of the batches along their first dim, which must be the",
    "input's rows; run the model with ort_run(), or choose other outputs",
    "with `output`."), name, why), "tessaly_output_error")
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
# end to end, lists (sequences) as one list; a named list of outputs
# output by output.
bind_batches <- function(results, listed) {
  if (!listed) return(bind_values(results))
  out <- lapply(names(results[[1L]]), function(name) {
    bind_values(lapply(results, `[[`, name))
  })
  names(out) <- names(results[[1L]])
  out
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
