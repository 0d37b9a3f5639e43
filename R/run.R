#' Run a model
#'
#' Runs the model once and returns its outputs. Give `x` as a named list
#' with one value per model input to feed several inputs; give it as one
#' array to feed a single input.
#'
#' @section Layout:
#' R's arrays are column-major and ONNX tensors row-major: element
#' `x[i, j, k]` is tensor element `[i-1, j-1, k-1]`, and outputs are laid
#' out the same way, so a model sees the array you see. A value without a
#' `dim` is a vector (rank 1), or a scalar when the model declares the input
#' rank 0 and the value has length 1. An image that R holds as height x
#' width x channels goes to a model that takes N x C x H x W as
#' `aperm(img, c(3, 1, 2))` with a leading dim of 1:
#' `array(aperm(img, c(3, 1, 2)), c(1, dim(img)[c(3, 1, 2)]))`.
#'
#' @section Values:
#' Numeric and logical values feed every numeric and bool input, and are
#' converted to the input's element type: a value the type cannot hold (`NA`
#' or `2.5` for an integer input, `1e39` for float, `70000` for float16) is
#' an error naming the input and the position, never cast silently. Float
#' has no `NA`: an `NA` fed to a float, float16 or bfloat16 input arrives as
#' NaN, and comes back as `NaN`, not `NA`. Character vectors (or factors,
#' by their labels) feed string inputs, as UTF-8 whatever their encoding
#' (latin1 is translated); `NA` is an error, and so is a text that cannot
#' be made UTF-8 without loss, never replaced: one marked as bytes, one
#' marked UTF-8 that is not, or text in the native encoding that the locale
#' cannot translate, as `read.csv()` without `encoding = "UTF-8"` gives in
#' the C locale. The error names the text's position (for a data frame, its
#' row and column) and says how to read or mark it.
#' [bit64::integer64][bit64::integer64] vectors feed 64-bit integer inputs
#' exactly.
#'
#' Outputs come back as double (float, float16, bfloat16 and every integer
#' type), logical (bool) or character (string) arrays. A 64-bit integer
#' output comes back as double when a double holds each of its values
#' exactly (every whole number up to 2^53 in magnitude does); any other value
#' is an error naming the output and the position, never rounded. With
#' `int64 = "integer64"` (or `options(tessaly.int64 = "integer64")`) such
#' outputs come back exactly, as `bit64::integer64`.
#'
#' An output larger than R can allocate is an error of class
#' `tessaly_run_error` naming it and the memory it needs: run such inputs
#' with [ort_run_batches()].
#'
#' A sequence of tensors comes back as a list of arrays, a map as a named
#' vector, and a sequence of maps, which scikit-learn's converters write for
#' class probabilities, as a list of named vectors: `do.call(rbind, p)` makes
#' it a matrix with one row per case and one column per class.
#'
#' @param session An `ort_session` from [ort_session()].
#' @param x A named list with one value per model input, in any order; or a
#'   data frame, each column feeding the input of its name (as an N x 1
#'   matrix, or a vector where the input is `[N]`), or for a model of one
#'   table input `[N, F]` the whole frame as that table (see
#'   [predict.ort_session()]); or a single numeric, logical, character or
#'   factor vector or array, which feeds the model's first input (or
#'   `input`).
#' @param output The names of the outputs to return. With `x` a list, the
#'   default is every output, and the result is a named list in the model's
#'   order (or in the order of `output`). With `x` a single array, the
#'   default is the first output and the result that output itself; several
#'   names give a named list.
#' @param input With `x` a single array: the input it feeds, by default the
#'   model's first.
#' @param shape The tensor's dims, by default `dim(x)`, or `length(x)` for
#'   a vector. Use `integer()` for a scalar (rank 0) input. With `x` a list,
#'   a named list of dims for those of its elements that need one.
#' @param int64 `"double"` or `"integer64"`: how 64-bit integer outputs
#'   come back (see Values). By default `getOption("tessaly.int64",
#'   "double")`.
#' @param run_options `NULL`, or options for this run alone, as Python's
#'   `RunOptions` holds them: a list of
#'   * `tag`: a string that the runtime's log messages about this run
#'     carry, to tell them from those of other runs;
#'   * `log_level`: the least severe of the runtime's messages about this
#'     run to print on the console, `"verbose"`, `"info"`, `"warning"`,
#'     `"error"` or `"fatal"`; by default the session's `log_level`. With
#'     `"error"`, a run that fails also prints the runtime's account of it,
#'     tagged.
#'
#'   Either may be left out; the session's later runs are not affected.
#'   Ctrl-C stops a run with options as it stops any other.
#' @param as `"r"` (the default) for outputs as R values; `"value"` to keep
#'   them in the runtime's memory as [ort_value]s, which feed later runs
#'   as they are and convert to R with `as.array()` (see Values kept in the
#'   runtime).
#' @section Values kept in the runtime:
#' Any input also takes an [ort_value] of its element type and shape,
#' made by [ort_value()] or kept from a run with `as = "value"`: it goes to
#' the runtime as it is, never converted (a value of another type or shape
#' is an error of class `tessaly_input_error` naming the input). A loop
#' that feeds a model's state back to it keeps that state as a value:
#' ```
#' state <- ort_value(array(0, c(1, 16)), type = "float")
#' for (chunk in chunks) {
#'   out <- ort_run(session, list(x = chunk, state = state), as = "value")
#'   state <- out$state_out
#' }
#' ```
#' A single `x` may be an `ort_value` too, for a model of one input.
#' @return The output as an array, or a named list of outputs (see `output`).
#'   Each is a new R value: nothing you hold is written into. With `as =
#'   "value"`, the same with an [ort_value] for each output (`NULL` for an
#'   optional output the model leaves empty).
#' @seealso [ort_signature()] for what a model takes and gives.
#' @export
#' @examplesIf ort_available()
#' session <- ort_session(system.file("extdata", "affine.onnx",
#'                                    package = "tessaly"))
#' ort_run(session, matrix(1:6, nrow = 2))
#'
#' # The output kept in the runtime as a value (see ort_value())
#' y <- ort_run(session, matrix(1:6, nrow = 2), as = "value")
#' y
#' as.array(y)
#'
#' # A model with three inputs and two outputs
#' text <- ort_session(system.file("extdata", "text.onnx",
#'                                 package = "tessaly"))
#' ids <- matrix(c(101, 7592, 102, 101, 2088, 102), nrow = 2, byrow = TRUE)
#' ort_run(text, list(input_ids = ids, attention_mask = ids * 0 + 1,
#'                    token_type_ids = ids * 0))
#'
#' # Class probabilities as a sequence of maps, made a matrix
#' iris_model <- ort_session(system.file("extdata", "iris.onnx",
#'                                       package = "tessaly"))
#' out <- ort_run(iris_model, list(float_input = as.matrix(iris[1:3, 1:4])))
#' do.call(rbind, out$output_probability)
#'
#' # A run whose log messages, from warnings up, carry a tag
#' ort_run(session, matrix(1:6, nrow = 2),
#'         run_options = list(tag = "first batch", log_level = "warning"))
ort_run <- function(session, x, output = NULL, input = NULL, shape = NULL,
                    int64 = NULL, run_options = NULL, as = "r") {
  # For small models this wrapper is much of a call: .subset2() rather than
  # `$`, whose lookup of `$.ort_session` alone costs more than the rest.
  # Only a session made in this process holds this process's owner, so
  # that test stands for the class check.
  # The handle is read once, here: a finalizer that closes the session may
  # run in any R code below, and the routine then finds the handle closed.
  if (the$collect) collect_if_due()
  handle <- if (!is.environment(session) ||
                !identical(.subset2(session, "owner"), the$owner)) {
    session_handle(session)
  } else {
    .subset2(session, "handle")
  }
  if (is.double(x) && !is.object(x) && is.null(output) && is.null(input) &&
      is.null(shape) && is.null(int64) && is.null(run_options) &&
      missing(as) &&
      is.null(getOption("tessaly.int64"))) {
    shape <- dim(x)
    if (is.null(shape)) shape <- scalar_or_vector(session, x, NULL)
    # The routine's RNG scope makes a seed where R had none; it goes again
    # however the call ends, so that the user's RNG state is as found.
    if (is.null(.GlobalEnv$.Random.seed)) on.exit(drop_seed())
    out <- .Call(`_tessaly_ort_run`, handle, x, shape,
                 .subset2(session, "input1"), .subset2(session, "output1"))
    if (length(out) >= pooled_length) the$collect <- TRUE
    return(out)
  }
  # A value in, its output kept as a value: one request, as lean as the
  # array's call. The library counts the value toward R's next young
  # collection.
  if (!missing(as) && is.list(x) && length(oldClass(x)) == 1L &&
      oldClass(x) == "ort_value" &&
      is.null(output) && is.null(input) && is.null(shape) && is.null(int64) &&
      is.null(run_options) && is.character(as) && length(as) == 1L &&
      !is.na(as) && as == "value") {
    out <- send_request(list(run_value = handle, value = x,
                             input = .subset2(session, "input1"),
                             output = .subset2(session, "output1")))
    if (!is.null(out) && .subset2(out, "bytes") >= 4 * pooled_length) {
      the$collect <- TRUE
    }
    return(out)
  }
  integer64 <- if (is.null(int64) && is.null(getOption("tessaly.int64"))) {
    FALSE
  } else {
    wants_integer64(int64)
  }
  run_options <- check_run_options(run_options)
  keep <- !missing(as) && keeps_values(as)
  if (is.list(x) && !is.object(x)) {
    return(run_feeds(session, x, output, input, shape, integer64, run_options,
                     keep = keep))
  }
  if (is.data.frame(x)) {
    # One column per input by name, or one table: see frame_feeds().
    fed <- frame_feeds(session, x)
    return(run_feeds(session, fed$feeds, output, input, shape, integer64,
                     run_options, fed$frame, keep = keep))
  }
  if (inherits(x, "ort_value")) {
    if (!is.null(shape)) {
      abort("`x` is an ort_value, which has its own shape: give no `shape`.",
            "tessaly_bad_argument")
    }
    input <- if (is.null(input)) session$inputs[1L] else check_name(input, "input")
    feeds <- stats::setNames(list(x), input)
    outputs <- if (is.null(output)) session$outputs[1L] else enc2utf8(check_names(output))
    out <- run_request(session, feeds, list(NULL), outputs, integer64,
                       run_options, keep = keep)
    return(if (is.null(output) || length(output) == 1L) out[[1L]] else out)
  }
  if (is.factor(x)) x <- labels_of(x)
  check_value(x)
  if (is.null(input)) input <- session$inputs[1L] else input <- check_name(input, "input")
  if (is.null(shape)) {
    shape <- dim(x)
    if (is.null(shape)) shape <- scalar_or_vector(session, x, input)
  } else {
    shape <- check_shape(shape)
  }
  if (length(output) <= 1L && !integer64 && !is.character(x) &&
      !inherits(x, "integer64") && is.null(run_options) && !keep) {
    if (is.null(output)) output <- session$outputs[1L] else output <- check_name(output, "output")
    out <- native(.Call(`_tessaly_ort_run`, handle, x, shape, input, output))
    if (length(out) >= pooled_length) the$collect <- TRUE
    return(out)
  }
  feeds <- list(x)
  names(feeds) <- input
  outputs <- if (is.null(output)) session$outputs[1L] else check_names(output)
  out <- run_request(session, feeds, list(shape), outputs, integer64,
                     run_options, keep = keep)
  if (is.null(output) || length(output) == 1L) out[[1L]] else out
}

keeps_values <- function(as) {
  if (identical(as, "value")) return(TRUE)
  if (identical(as, "r")) return(FALSE)
  abort(sprintf('`as` must be "r" or "value", not %s.', describe(as)),
        "tessaly_bad_argument")
}

# `x` as a single value: a numeric, logical or character vector or array, or
# a factor.
check_value <- function(x) {
  if (is.factor(x)) return(invisible())
  if (!(is.double(x) || is.integer(x) || is.logical(x) || is.character(x)) ||
      (is.object(x) && !is.array(x) && !inherits(x, "integer64"))) {
    abort(sprintf(paste(
      "`x` must be a named list of input values, or a numeric, logical,",
      "character or factor vector or array, not %s."), describe(x)),
      "tessaly_bad_argument")
  }
}

# The dims of a value without dim(): a scalar for an input the model
# declares rank 0, else a vector.
scalar_or_vector <- function(session, x, input) {
  if (length(x) == 1L &&
      (input %||% .subset2(session, "inputs")[1L]) %in% .subset2(session, "scalars")) {
    integer()
  } else {
    length(x)
  }
}

# `frame`, for feeds made of a data frame, names their elements by its rows
# and columns in messages: see frame_label().
run_feeds <- function(session, x, output, input, shape, integer64,
                      run_options = NULL, frame = NULL, keep = FALSE) {
  if (length(x) == 0L) names(x) <- character()  # a model without inputs
  check_feed_list(session, x, input)
  shapes <- vector("list", length(x))
  if (!is.null(shape)) {
    if (!is.list(shape) || is.null(names(shape)) ||
        !all(names(shape) %in% names(x))) {
      abort(paste(
        "With a list `x`, `shape` must be a named list of dims for some of",
        "its elements, such as list(x = integer()) for a scalar."),
        "tessaly_bad_argument")
    }
    shapes[match(names(shape), names(x))] <- lapply(shape, check_shape)
  }
  factors <- vapply(x, is.factor, logical(1))
  x[factors] <- lapply(x[factors], labels_of)
  # The model's names are UTF-8; so must the names they are matched with be.
  names(x) <- enc2utf8(names(x))
  if (!is.null(output)) output <- enc2utf8(check_names(output))
  run_request(session, x, shapes, output, integer64, run_options, frame, keep)
}

# `x` as a list of feeds: named, and without `input`.
check_feed_list <- function(session, x, input) {
  if (!is.null(input)) {
    abort(paste(
      "`input` goes with a single array; with a list `x`, each element",
      "names its input."), "tessaly_bad_argument")
  }
  if (is.null(names(x))) {
    abort(sprintf(paste(
      "`x` must be a named list with one value for each of the model's",
      "inputs: %s."), paste0('"', session$inputs, '"', collapse = ", ")),
      "tessaly_bad_argument")
  }
}

# With `keep`, the outputs stay in the runtime as values (see R/value.R).
run_request <- function(session, feeds, shapes, outputs, integer64,
                        run_options = NULL, frame = NULL, keep = FALSE) {
  request <- list(session = session$handle, feeds = feeds, shapes = shapes,
                  outputs = outputs, integer64 = integer64)
  if (!is.null(run_options)) request$run_options <- run_options
  if (!is.null(frame)) request$frame <- frame
  if (!keep) {
    out <- send_request(request)
    the$collect <- TRUE
    return(out)
  }
  made <- send_request(list(as_values = request))
  the$collect <- TRUE
  tally_values(made$bytes)
  made$outputs
}

# The options of one run as the library takes them: list(tag = <string>,
# log_level = <0 (verbose) to 4 (fatal)>), each only where given.
check_run_options <- function(run_options) {
  if (is.null(run_options)) return(NULL)
  known <- c("tag", "log_level")
  if (!is.list(run_options) || is.object(run_options) ||
      length(run_options) > 0L && is.null(names(run_options))) {
    abort(sprintf(paste(
      "`run_options` must be a named list of tag and log_level, such as",
      'list(tag = "batch 1", log_level = "warning"), not %s.'),
      describe(run_options)), "tessaly_bad_argument")
  }
  unknown <- setdiff(names(run_options), known)
  if (length(unknown) || anyDuplicated(names(run_options))) {
    name <- c(unknown, names(run_options)[duplicated(names(run_options))])[1]
    abort(sprintf(paste(
      "`run_options` takes tag and log_level, each once, but has %s."),
      if (is.na(name) || name == "") "an element without a name"
      else sprintf('"%s"%s', name, if (name %in% known) " twice" else "")),
      "tessaly_bad_argument")
  }
  out <- list()
  if (!is.null(run_options$tag)) {
    tag <- run_options$tag
    if (!is.character(tag) || length(tag) != 1L || is.na(tag) ||
        Encoding(tag) == "bytes") {
      abort(sprintf("`run_options$tag` must be a single string, not %s.",
                    describe(tag)), "tessaly_bad_argument")
    }
    out$tag <- enc2utf8(tag)
  }
  if (!is.null(run_options$log_level)) {
    level <- run_options$log_level
    if (!is_string_in(level, log_levels)) {
      abort(sprintf("`run_options$log_level` must be one of %s, not %s.",
                    paste0('"', rev(log_levels), '"', collapse = ", "),
                    describe(level)), "tessaly_bad_argument")
    }
    out$log_level <- match(level, log_levels) - 1L
  }
  if (length(out)) out
}

labels_of <- function(x) {
  labels <- as.character(x)
  dim(labels) <- dim(x)
  labels
}

wants_integer64 <- function(int64) {
  if (is.null(int64)) int64 <- getOption("tessaly.int64", "double")
  if (identical(int64, "double")) return(FALSE)
  if (!identical(int64, "integer64")) {
    abort(sprintf('`int64` must be "double" or "integer64", not %s.',
                  describe(int64)), "tessaly_bad_argument")
  }
  if (!requireNamespace("bit64", quietly = TRUE)) {
    abort(paste(
      'int64 = "integer64" needs the bit64 package:',
      'install.packages("bit64").'), "tessaly_bad_argument")
  }
  TRUE
}

# A single input or output name, as UTF-8: the model's names are.
check_name <- function(x, arg) {
  check_string(x, arg)
  enc2utf8(x)
}

check_names <- function(output) {
  if (!is.character(output) || length(output) == 0L || anyNA(output)) {
    abort(sprintf("`output` must be NULL or a character vector of output names, not %s.",
                  describe(output)), "tessaly_bad_argument")
  }
  output
}

check_shape <- function(shape) {
  if (!is.numeric(shape) || anyNA(shape)) {
    abort("`shape` must be a vector of whole numbers.", "tessaly_bad_argument")
  }
  bad <- which(shape != trunc(shape))
  if (length(bad)) {
    abort(sprintf("`shape` must be a vector of whole numbers, but element %d is %s.",
                  bad[1], format(shape[bad[1]], digits = 15)),
          "tessaly_bad_argument")
  }
  big <- which(abs(shape) > .Machine$integer.max)
  if (length(big)) {
    abort(sprintf(paste(
      "`shape` element %d is %s, beyond the largest dim an R array can",
      "have (%d)."), big[1], format(shape[big[1]], digits = 15),
      .Machine$integer.max), "tessaly_bad_argument")
  }
  as.integer(shape)
}
