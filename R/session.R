#' Load an ONNX model
#'
#' Creates an ONNX Runtime session for a model file. Every session shares one
#' runtime environment, made on first use.
#'
#' @param model Path to an `.onnx` file.
#' @param intra_threads,inter_threads Threads used within one operator and
#'   across operators; `0` lets ONNX Runtime choose.
#' @param optimization Graph optimisation level: `"all"` (the default),
#'   `"extended"`, `"basic"` or `"disable"`.
#' @param execution_mode `"sequential"` (the default) or `"parallel"`.
#' @return An object of class `ort_session`. Print it to see the model's
#'   inputs and outputs; run it with [ort_run()].
#' @seealso [ort_run()], [ort_inputs()], [ort_available()].
#' @export
#' @examples
#' if (ort_available()) {
#'   model <- system.file("extdata", "affine.onnx", package = "tessaly")
#'   session <- ort_session(model)
#'   session
#' }
ort_session <- function(model, intra_threads = 0, inter_threads = 0,
                        optimization = c("all", "extended", "basic",
                                         "disable"),
                        execution_mode = c("sequential", "parallel")) {
  check_string(model, "model")
  check_count(intra_threads, "intra_threads")
  check_count(inter_threads, "inter_threads")
  optimization <- match_choice(optimization, "optimization")
  execution_mode <- match_choice(execution_mode, "execution_mode")
  env <- ort_env()
  if (!file.exists(model) || dir.exists(model)) {
    abort(sprintf("Cannot load the model '%s': no such file.", model),
          "tessaly_model_error")
  }
  path <- normalizePath(model, mustWork = TRUE)
  handle <- .Call(`_tessaly_ort_create_session`, env, path, optimization,
                  execution_mode, as.integer(intra_threads),
                  as.integer(inter_threads))
  # Names never change for a session; keeping them spares ort_run() two
  # calls into the library each time.
  structure(
    list(
      handle = handle, model = path,
      inputs = .Call(`_tessaly_ort_session_input_names`, handle),
      outputs = .Call(`_tessaly_ort_session_output_names`, handle)
    ),
    class = "ort_session"
  )
}

ort_env <- function() {
  if (is.null(the$env)) {
    the$env <- .Call(`_tessaly_ort_create_env`)
  }
  the$env
}

match_choice <- function(x, arg) {
  choices <- eval(formals(sys.function(-1L))[[arg]])
  if (identical(x, choices)) return(choices[[1]])
  if (!is.character(x) || length(x) != 1L || !x %in% choices) {
    abort(sprintf("`%s` must be one of %s, not %s.", arg,
                  paste0('"', choices, '"', collapse = ", "), describe(x)),
          "tessaly_bad_argument")
  }
  x
}

#' Names of a model's inputs and outputs
#'
#' @param session An `ort_session` from [ort_session()].
#' @return A character vector, in the model's order.
#' @export
#' @examples
#' if (ort_available()) {
#'   session <- ort_session(system.file("extdata", "affine.onnx",
#'                                      package = "tessaly"))
#'   ort_inputs(session)
#'   ort_outputs(session)
#' }
ort_inputs <- function(session) {
  .Call(`_tessaly_ort_session_input_names`, session_handle(session))
}

#' @rdname ort_inputs
#' @export
ort_outputs <- function(session) {
  .Call(`_tessaly_ort_session_output_names`, session_handle(session))
}

session_handle <- function(session) {
  if (!inherits(session, "ort_session")) {
    abort(sprintf("`session` must be an ort_session made by ort_session(), not %s.",
                  describe(session)), "tessaly_bad_argument")
  }
  session$handle
}

#' @export
print.ort_session <- function(x, ...) {
  inputs <- ort_inputs(x)
  outputs <- ort_outputs(x)
  cat("<ort_session> ", basename(x$model), "\n", sep = "")
  cat("  inputs  (", length(inputs), "): ", paste(inputs, collapse = ", "),
      "\n", sep = "")
  cat("  outputs (", length(outputs), "): ", paste(outputs, collapse = ", "),
      "\n", sep = "")
  invisible(x)
}

#' Run a model on an R array
#'
#' Feeds `x` to one input of the model and returns one output. R's arrays
#' are column-major and ONNX tensors row-major: element `x[i, j, k]` is
#' tensor element `[i-1, j-1, k-1]`, and the output is laid out the same way,
#' so a model sees the array you see. Values are converted to the input's
#' element type; a value it cannot hold (`NA` or a fraction for an integer
#' type, say) is an error, never cast silently.
#'
#' @param session An `ort_session` from [ort_session()].
#' @param x A numeric or logical vector or array.
#' @param input,output Names of the input to feed and the output to return;
#'   by default the model's first input and first output.
#' @param shape The tensor's dims: by default `dim(x)`, or `length(x)` for a
#'   vector. Use `integer()` for a scalar (rank 0) input.
#' @return The output as a double vector or array (logical for a bool
#'   output, character for a string output) with `dim` equal to the output
#'   tensor's shape; a plain vector for rank 0 and 1.
#' @export
#' @examples
#' if (ort_available()) {
#'   session <- ort_session(system.file("extdata", "affine.onnx",
#'                                      package = "tessaly"))
#'   x <- matrix(1:6, nrow = 2)
#'   ort_run(session, x)
#' }
ort_run <- function(session, x, input = NULL, output = NULL, shape = NULL) {
  # Kept to cheap checks: for small models this wrapper is most of a call.
  if (!inherits(session, "ort_session")) session_handle(session)
  if (!(is.double(x) || is.integer(x) || is.logical(x)) ||
      (is.object(x) && !is.array(x))) {
    abort(sprintf("`x` must be a numeric or logical vector or array, not %s.",
                  describe(x)), "tessaly_bad_argument")
  }
  if (is.null(shape)) {
    shape <- dim(x)
    if (is.null(shape)) shape <- length(x)
  } else if (!is.numeric(shape) || anyNA(shape)) {
    abort("`shape` must be a vector of whole numbers.", "tessaly_bad_argument")
  }
  if (is.null(input)) input <- session$inputs[1L] else check_string(input, "input")
  if (is.null(output)) output <- session$outputs[1L] else check_string(output, "output")
  .Call(`_tessaly_ort_run`, session$handle, x, shape, input, output)
}

