#' Run a model over a large input in batches
#'
#' Runs the model on the input's rows (its first dim) a batch at a time and
#' binds the outputs along their first dim: the result is that of one run
#' over the whole input, made in bounded memory, with a progress bar, and,
#' if you ask, spread over workers.
#'
#' Each batch is cut from your input where its rows lie, as it is converted
#' for the model: no R copy of a batch is made, whatever the input (arrays
#' of any rank, vectors, factors, a list of inputs, a data frame). Each
#' output is made once, for every row, and filled batch by batch; it is a
#' new R value, and nothing you hold is written into. Beyond your input and
#' the outputs, memory holds about one batch at a time.
#'
#' A data frame is taken as [ort_run()] takes it, its rows the batches':
#' one column per input, matched by name, or for a model of one table input
#' `[N, F]` the whole frame as that table (see [predict.ort_session()]).
#' The result is then, as there, a named list of outputs.
#'
#' With `parallel = TRUE` the batches go to [future.apply::future_lapply()]
#' under whatever [future::plan()] is set: `sequential`, `multicore`,
#' `multisession` or a `cluster` of this machine or of other hosts,
#' `future.mirai`'s, or any other `future` back-end, such as a cluster
#' scheduler's, unchanged. Each worker gets one run of whole batches, in
#' order, which it runs in batches as above. The session travels to each
#' worker and re-opens itself there (see [ort_session()]). A worker of its
#' own (multisession, a cluster) is sent its own rows only, never the whole
#' input; workers that share this process's memory (a forked `multicore`
#' worker, or this process under a `sequential` plan) read theirs where they
#' lie. A worker keeps the session it opened, and later calls use it rather
#' than open the model again (see Sessions that travel in [ort_session()]);
#' a session made from bytes or with `embed = TRUE` still carries them to
#' the workers at every call, one made from a path the workers read only
#' the path. A worker without tessaly, or whose tessaly was installed
#' without ONNX Runtime, stops the call with an error of class
#' `tessaly_run_error` that says so.
#'
#' Every output must have the input's rows as its first dim. A model whose
#' declared output shapes say otherwise (a scalar, such as a sum over the
#' rows; the rows as another dim, as in a transpose), or whose batches give
#' an output without the batch's rows first (or with other dims after them
#' than the first batch's), is refused with an error of class
#' `tessaly_output_error`, before the batches are run where the declared
#' shapes tell: run such a model with [ort_run()]. A model that fixes its
#' inputs' first dim takes batches of that many rows only. An input of 0
#' rows runs once, as it is, and gives what [ort_run()] gives for it.
#'
#' @param session An `ort_session` from [ort_session()].
#' @param x A named list of inputs, a data frame, or a single array, as for
#'   [ort_run()]. Every input is run along its first dim (a data frame's
#'   rows), which must be the same for all; the model's outputs must have
#'   that dim first too. An [ort_value()] cannot be cut into batches: give
#'   `as.array()` of it.
#' @param batch_size Rows per batch.
#' @param output As for [ort_run()].
#' @param ... `input` and `int64`, as for [ort_run()]. (Each batch's dims
#'   are its rows and the input's other dims, so there is no `shape`.)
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
#' # A data frame's rows are the batches' rows: here the whole frame is the
#' # table of four features the iris model takes.
#' iris_model <- ort_session(system.file("extdata", "iris.onnx",
#'                                       package = "tessaly"))
#' out <- ort_run_batches(iris_model, iris[, 1:4], batch_size = 32)
#' table(out$output_label, iris$Species)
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
  if (is.object(batch_size)) {
    # An integer64's comparisons give no TRUE or FALSE against Inf.
    abort(sprintf(paste(
      "`batch_size` must be a plain whole number of 1 or more, such as",
      "1024, not an object of class <%s>: give as.numeric(batch_size)."),
      paste(class(batch_size), collapse = "/")), "tessaly_bad_argument")
  }
  check_count(batch_size, "batch_size", least = 1, most = Inf)
  # Past the rows there are, a batch is all of them.
  batch_size <- min(batch_size, .Machine$integer.max)
  job <- batch_job(session, x, output, list(...))
  check_declared_rows(ort_signature(session), names(job$feeds), job$names)
  batches <- max(1, ceiling(job$rows / batch_size))
  bound <- if (parallel && job$rows > 0) {
    run_on_workers(session, job, batch_size, batches, progress)
  } else if (progress) {
    bar <- cli::cli_progress_bar("Running batches", total = batches,
                                 .envir = environment())
    run_here(session, job, batch_size,
             function() cli::cli_progress_update(id = bar))
  } else {
    run_here(session, job, batch_size)
  }
  if (job$listed) bound else bound[[1L]]
}

# What a run in batches feeds and asks for, checked as ort_run() checks it:
# the feeds as the caller holds them (the routine cuts each batch from
# them), the dims of those that need them, the rows, the outputs to ask the
# routine for (`outputs`, NULL for all) and their names, and whether the
# result is a named list of outputs (`listed`), as ort_run() gives it.
batch_job <- function(session, x, output, args) {
  named <- names(args) %||% rep("", length(args))
  extra <- named[!named %in% c("input", "int64")]
  if (length(extra)) {
    abort(sprintf(paste(
      "ort_run_batches() passes `input` and `int64` on to ort_run(), not",
      "%s: each batch's dims are its rows and the input's other dims."),
      paste0("`", ifelse(extra == "", "...", extra), "`", collapse = ", ")),
      "tessaly_bad_argument")
  }
  input <- args[["input"]]
  integer64 <- if (is.null(args[["int64"]]) &&
                   is.null(getOption("tessaly.int64"))) {
    FALSE
  } else {
    wants_integer64(args[["int64"]])
  }
  listed <- TRUE
  check_no_values(x)
  if (is.data.frame(x)) {
    check_feed_list(session, x, input)
    frame <- frame_batch_feeds(session, x)
    feeds <- frame$feeds
    shapes <- frame$shapes
  } else if (is.list(x) && !is.object(x)) {
    if (length(x) == 0L) names(x) <- character()
    check_feed_list(session, x, input)
    feeds <- x
    names(feeds) <- enc2utf8(names(feeds))
    shapes <- vector("list", length(feeds))
  } else {
    check_value(x)
    input <- if (is.null(input)) {
      session$inputs[1L]
    } else {
      check_name(input, "input")
    }
    feeds <- list(x)
    names(feeds) <- input
    shapes <- list(NULL)
    listed <- length(output) > 1L
  }
  # Factors feed string inputs by their labels, which the routine reads
  # through their codes; any other input gets the texts, which it refuses
  # as ort_run() does.
  signature <- model_inputs(ort_signature(session))
  text <- names(feeds) %in% signature$name[signature$type == "string"]
  factors <- vapply(feeds, is.factor, logical(1)) & !text
  feeds[factors] <- lapply(feeds[factors], labels_of)
  rows <- vapply(feeds, feed_rows, numeric(1))
  if (length(rows) == 0L || any(rows != rows[1L])) {
    abort(paste(
      "Every input must have the same number of rows (first dim) to run in",
      "batches."), "tessaly_bad_argument")
  }
  if (!is.null(output)) output <- enc2utf8(check_names(output))
  list(feeds = feeds, shapes = shapes, rows = rows[[1L]], outputs = output,
       names = output %||% if (listed) session$outputs else session$outputs[1L],
       integer64 = integer64, listed = listed)
}

# An ort_value is the runtime's, whole: a run in batches cuts each batch
# from R's vectors and arrays, and would feed an ort_value whole to every
# batch.
check_no_values <- function(x) {
  where <- if (inherits(x, "ort_value")) {
    "`x` is"
  } else if (is.list(x) && !is.data.frame(x)) {
    values <- vapply(x, inherits, logical(1), "ort_value")
    if (any(values)) {
      name <- names(x)[which(values)[1L]]
      sprintf("`x[[%s]]` is", if (is.null(name) || is.na(name) || name == "")
        which(values)[1L] else sprintf('"%s"', name))
    }
  }
  if (is.null(where)) return(invisible())
  abort(paste(where, paste(
    "an ort_value, which ort_run_batches() cannot cut into batches: give",
    "the R array instead, such as as.array() of the value, or run the value",
    "whole with ort_run().")), "tessaly_bad_argument")
}

feed_rows <- function(v) {
  if (is.data.frame(v)) return(nrow(v))
  d <- dim(v)
  if (is.null(d)) length(v) else d[1L]
}

# The batches of rows [from + 1, to] of `job` run here one after another,
# each cut by the routine from the feeds where they lie and bound by it into
# outputs made once for those rows; `tick` is called after each.
run_here <- function(session, job, batch_size, tick = NULL, from = 0,
                     to = job$rows) {
  handle <- session_handle(session)
  request <- list(session = handle, feeds = job$feeds, shapes = job$shapes,
                  outputs = job$outputs, integer64 = job$integer64,
                  rows = c(0, 0), bound = NULL)
  first <- from
  repeat {
    count <- min(batch_size, to - first)
    request$rows <- c(first, count, from, to)
    if (the$collect) collect_if_due()
    bound <- send_request(request)
    the$collect <- TRUE
    if (is.character(bound)) refuse_batches(bound[[1L]], bound[[2L]])
    if (!is.null(tick)) tick()
    first <- first + count
    if (first >= to) return(bound)
    # The binder, which the next batch is bound with (`$<-` with NULL would
    # drop the field).
    request["bound"] <- list(bound)
  }
}

# The batches on future workers in runs of whole batches, one run for each
# worker, which runs it in batches as run_here() does; the routine binds the
# runs' outputs as it binds batches. Workers that share this process's
# memory (a forked multicore worker, or this process under a sequential
# plan) find the feeds where they are, left for them in `the$shared`;
# others are sent their run's rows, cut by the routine.
run_on_workers <- function(session, job, batch_size, batches, progress) {
  if (!requireNamespace("future.apply", quietly = TRUE)) {
    abort(paste(
      "`parallel = TRUE` needs the future.apply package:",
      'install.packages("future.apply").'), "tessaly_bad_argument")
  }
  runs <- min(batches, future::nbrOfWorkers())
  ends <- round(seq(0, batches, length.out = runs + 1L))
  firsts <- ends[-length(ends)] * batch_size
  counts <- pmin(ends[-1L] * batch_size, job$rows) - firsts
  shared <- runs > 1L &&
    inherits(future::plan(), c("multicore", "sequential"))
  if (shared) {
    the$shared_runs <- the$shared_runs + 1L
    key <- sprintf("run%d", the$shared_runs)
    assign(key, job$feeds, envir = the$shared)
    on.exit(rm(list = key, envir = the$shared), add = TRUE)
  }
  parts <- lapply(seq_len(runs), function(i) {
    if (shared) {
      return(list(key = key, from = firsts[i], to = firsts[i] + counts[i]))
    }
    if (runs == 1L) return(list(feeds = job$feeds))
    shapes <- lapply(job$shapes, function(shape) {
      if (length(shape)) shape[[1L]] <- as.integer(counts[i])
      shape
    })
    list(feeds = cut_rows(job$feeds, firsts[i], counts[i]), shapes = shapes,
         rows = counts[i])
  })
  job$feeds <- NULL
  # Run by worker_batch(), which encloses nothing of this call: each worker
  # is sent its own part only, and what it is given as arguments. It has no
  # globals for future to look for (the search took as long as a fork).
  run_all <- function(report) {
    future.apply::future_lapply(
      parts, worker_batch, session = session, job = job,
      batch_size = batch_size,
      report = report, future.seed = NULL, future.chunk.size = 1L,
      future.globals = FALSE
    )
  }
  results <- if (progress && requireNamespace("progressr", quietly = TRUE)) {
    with_progressr(batches, run_all)
  } else {
    run_all(NULL)
  }
  if (runs == 1L) return(results[[1L]])
  bound <- send_request(list(bind = results, rows = counts))
  if (is.character(bound)) refuse_batches(bound[[1L]], bound[[2L]])
  bound
}

# One worker's part: its rows of every feed, cut for it or found where they
# are, run in batches there; `report`, a progressr progressor, tells the
# parent each batch done.
run_part <- function(part, session, job, batch_size, report = NULL) {
  if (!is.null(part$key)) {
    job$feeds <- get(part$key, envir = the$shared)
    return(run_here(session, job, batch_size, report, part$from, part$to))
  }
  if (!is.null(part$shapes)) {
    job[c("feeds", "shapes", "rows")] <- part[c("feeds", "shapes", "rows")]
  } else {
    job$feeds <- part$feeds
  }
  run_here(session, job, batch_size, report)
}

# Rows [first + 1, first + count] of every feed as new values, cut by the
# routine.
cut_rows <- function(feeds, first, count) {
  send_request(list(cut = feeds, rows = c(first, count)))
}

# Workers report progress as progressr conditions, which future relays to
# this process; `progress = TRUE` asks for them to be shown, so they are,
# with the handlers the user chose (progressr::handlers()).
with_progressr <- function(steps, run) {
  progressr::with_progress(run(progressr::progressor(steps = steps)))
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

refuse_batches <- function(name, why) {
  abort(sprintf(paste(
    'Output "%s" cannot be run in batches: %s. ort_run_batches() binds',
    "the outputs of the batches along their first dim, which must be the",
    "input's rows; run the model with ort_run(), or choose other outputs",
    "with `output`."), name, why), "tessaly_output_error")
}
