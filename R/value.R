#' Values kept in the runtime
#'
#' An `ort_value` holds a tensor, or a sequence or map, in ONNX Runtime's
#' own memory: a run's output kept there with `ort_run(..., as = "value")`,
#' or one made from R data by `ort_value()`. Fed to a run as an input it goes
#' to the runtime as it is, with no conversion and no re-ordering, which is
#' what a loop that feeds a model's state back to it (a recurrent network's
#' hidden state, a voice detector's state, a decoder's key/value cache)
#' spends most of a step on otherwise.
#'
#' A value never changes once made: the runtime only reads its inputs, and
#' every output kept as a value is a new one. `as.array()` gives its contents
#' exactly as [ort_run()] would have given that output (an array, a vector
#' below rank 2, a list for a sequence, a named vector for a map), and
#' `as.vector()` the same without dims or names; `dim()` is a tensor's
#' shape whatever its rank (`integer()` for a scalar; `NULL` for a sequence
#' or a map), in the same order as `dim()` of the array it converts to. A
#' dim larger than R's integers hold (a runtime tensor's can be) is `NA` in
#' `dim()`, and printed as `>2147483647`; such a value cannot be converted.
#'
#' @section Memory:
#' A value's memory belongs to the runtime and is freed when R collects the
#' value. R's collector does not see that memory, so tessaly counts what the
#' values it makes take: once those made since it last asked R to collect
#' take more than 128 MB, and more than the values that were alive after the
#' last full collection, it asks R for a quick collection of its young
#' objects, and for a full one when the values still alive have grown by as
#' much again. Dropped values then hold at most a few hundred MB, or about
#' as much as the live ones, until R collects them. `as.array()` of a value
#' is an ordinary R value, which R counts as it counts any other.
#'
#' @section Values do not travel:
#' A value lives in the process that made it. Restored by [readRDS()] or
#' [load()], sent to another R process, or used in a child process made by
#' `fork()` (as [parallel::mcparallel()] and [parallel::mclapply()] make
#' them), it is refused with an error of class `tessaly_bad_argument` saying
#' to make it again there; save or send `as.array()` of it instead. Printing
#' it says so too.
#'
#' @param x For `ort_value()`: a numeric, logical, character or factor
#'   vector or array, or a [bit64::integer64][bit64::integer64] one; an
#'   `ort_value` is returned as it is. For the methods: an `ort_value`.
#' @param type The ONNX element type of the tensor: `"float"`, `"double"`,
#'   `"int8"`, `"int16"`, `"int32"`, `"int64"`, `"uint8"`, `"uint16"`,
#'   `"uint32"`, `"uint64"`, `"bool"`, `"float16"`, `"bfloat16"` or
#'   `"string"`. By default the type that holds `x` as it is: `"double"`
#'   for a double vector, `"int32"` for an integer one, `"bool"` for a
#'   logical one, `"string"` for a character vector or factor and `"int64"`
#'   for an integer64 one. Most models take `"float"`: give it. Values are
#'   converted as [ort_run()] converts an input: one the type cannot hold is
#'   an error, never cast.
#' @param shape The tensor's dims, by default `dim(x)`, or `length(x)` for a
#'   vector; `integer()` makes a length-1 value a scalar.
#' @param int64 As in [ort_run()]: how 64-bit integers come back, by
#'   default `getOption("tessaly.int64", "double")`.
#' @param mode As in [as.vector()].
#' @param object An `ort_value`.
#' @param target,current For `all.equal()`: two values to compare. Their
#'   kinds, types and dims must be the same, and their contents, as
#'   `as.array()` gives them, equal as [all.equal()] judges them.
#' @param ... For `all.equal()`: passed on to [all.equal()] of the contents,
#'   such as `tolerance`. Otherwise not used.
#' @return `ort_value()`: an object of class `ort_value`. `as.array()` and
#'   `as.vector()`: R values; `dim()`: an integer vector or `NULL`;
#'   `format()`: a string; `all.equal()`: `TRUE`, or strings that say how
#'   the values differ.
#' @seealso [ort_run()] with `as = "value"`.
#' @export
#' @examplesIf ort_available()
#' state <- ort_value(matrix(0, 1, 8), type = "float")
#' state
#' dim(state)
#'
#' # A model's state kept in the runtime from one step to the next
#' stream <- ort_session(system.file("extdata", "stream.onnx",
#'                                   package = "tessaly"))
#' for (i in 1:3) {
#'   frame <- matrix(i / 4, 1, 4)
#'   state <- ort_run(stream, list(frame = frame, state = state),
#'                    as = "value")$state_out
#' }
#' str(state)
#' as.array(state)
#'
#' # The same as the output ort_run() gives
#' affine <- ort_session(system.file("extdata", "affine.onnx",
#'                                   package = "tessaly"))
#' y <- ort_run(affine, matrix(1:6, 2), as = "value")
#' identical(as.array(y), ort_run(affine, matrix(1:6, 2)))
ort_value <- function(x, type = NULL, shape = NULL) {
  if (inherits(x, "ort_value")) {
    if (is.null(shape) && (is.null(type) || identical(type, .subset2(x, "type")))) {
      return(x)
    }
    abort(sprintf(paste(
      "`x` is already an ort_value (%s), and a value is never converted:",
      "make one of another type or shape from as.array(x)."), value_label(x)),
      "tessaly_bad_argument")
  }
  if (is.factor(x)) x <- labels_of(x)
  if (!(is.double(x) || is.integer(x) || is.logical(x) || is.character(x)) ||
      (is.object(x) && !is.array(x) && !inherits(x, "integer64"))) {
    abort(sprintf(paste(
      "`x` must be a numeric, logical, character or factor vector or array,",
      "not %s."), describe(x)), "tessaly_bad_argument")
  }
  if (is.null(type)) {
    type <- if (inherits(x, "integer64")) {
      "int64"
    } else {
      switch(typeof(x), double = "double", integer = "int32",
             logical = "bool", character = "string")
    }
  } else {
    check_string(type, "type")
  }
  if (!is.null(shape)) shape <- check_shape(shape)
  value <- send_request(list(value = x, type = type, shape = shape))
  tally_values(.subset2(value, "bytes"))
  value
}

#' @rdname ort_value
#' @export
as.array.ort_value <- function(x, int64 = NULL, ...) {
  integer64 <- if (is.null(int64) && is.null(getOption("tessaly.int64"))) {
    FALSE
  } else {
    wants_integer64(int64)
  }
  if (the$collect) collect_if_due()
  out <- send_request(list(as_r = x, integer64 = integer64))
  if (length(out) >= pooled_length) the$collect <- TRUE
  out
}

#' @rdname ort_value
#' @export
as.vector.ort_value <- function(x, mode = "any") {
  as.vector(as.array(x), mode)
}

#' @rdname ort_value
#' @export
dim.ort_value <- function(x) {
  if (identical(.subset2(x, "kind"), "tensor")) .subset2(x, "dims")
}

#' @rdname ort_value
#' @export
all.equal.ort_value <- function(target, current, ...) {
  if (!inherits(current, "ort_value")) {
    return(sprintf(paste(
      "target is an ort_value, current is %s: compare as.array(target)",
      "with it"), data.class(current)))
  }
  differ <- function(field, what) {
    a <- .subset2(target, field)
    b <- .subset2(current, field)
    if (!identical(a, b)) {
      sprintf("%s differ: %s, %s", what, value_part(a, field),
              value_part(b, field))
    }
  }
  out <- c(differ("kind", "Kinds"), differ("type", "Types"),
           if (identical(.subset2(target, "kind"), .subset2(current, "kind")))
             differ("dims", "Dims"))
  if (length(out)) return(out)
  contents <- all.equal(as.array(target), as.array(current), ...)
  if (isTRUE(contents)) TRUE else paste("Contents:", contents)
}

value_part <- function(x, field) {
  if (field == "dims") value_dims(x) else x
}

#' @rdname ort_value
#' @export
format.ort_value <- function(x, ...) {
  paste0("<ort_value> ", value_label(x),
         if (!value_usable(x)) {
           " (from another process: make it again with ort_value())"
         })
}

#' @rdname ort_value
#' @export
print.ort_value <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

#' @rdname ort_value
#' @exportS3Method utils::str
str.ort_value <- function(object, ...) {
  line <- format(object)
  if (identical(.subset2(object, "kind"), "tensor") && value_usable(object)) {
    # The first few elements, in R's order, as str() shows a vector's.
    values <- tryCatch(as.vector(object), tessaly_error = function(e) NULL)
    if (length(values)) {
      shown <- utils::head(values, 5L)
      shown <- if (is.character(shown)) {
        encodeString(shown, quote = "\"")
      } else {
        format(shown, digits = 3L)
      }
      line <- paste(c(line, trimws(shown), if (length(values) > 5L) "..."),
                    collapse = " ")
    }
  }
  cat(" ", line, "\n", sep = "")
  invisible()
}

# "float [1, 16]" for a tensor, the type alone for a sequence or a map. A
# dim larger than R's integers hold is NA among a value's dims (a tensor's
# dims are never unknown): ">2147483647".
value_label <- function(x) {
  type <- .subset2(x, "type")
  if (!identical(.subset2(x, "kind"), "tensor")) return(type)
  paste0(type, " ", value_dims(.subset2(x, "dims")))
}

value_dims <- function(dims) {
  text <- as.character(dims)
  text[is.na(dims)] <- paste0(">", .Machine$integer.max)
  dims_text(text)
}

# Whether a value is this process's: not restored from a file, sent from
# another process or made before a fork.
value_usable <- function(x) {
  send_request(list(usable = x))
}

# The values alive in this process and the bytes they take.
value_memory <- function() {
  send_request(list(value_memory = NULL))
}

# Values hold memory R's collector does not see, so tessaly tells it: once
# the values made since its last collection take more than what the values
# alive after the last full collection take (and at least value_gc_floor),
# it asks R for a collection of the young objects, which frees the values
# made and dropped since, in a millisecond or so. A value that was alive at
# such a collection has moved to an older generation, which only a full
# collection (tens of ms) frees: one follows when what is left alive has
# grown by as much again. The memory held by dropped values so stays within
# about twice the floor, or about what the live values take.
value_gc_floor <- 128 * 2^20
the$value_bytes <- 0
the$value_live <- 0

tally_values <- function(bytes) {
  the$value_bytes <- the$value_bytes + bytes
  limit <- max(value_gc_floor, the$value_live)
  if (the$value_bytes > limit) {
    gc(verbose = FALSE, full = FALSE)
    the$value_bytes <- 0
    if (value_memory()[["bytes"]] > the$value_live + limit) {
      gc(verbose = FALSE)
      the$value_live <- value_memory()[["bytes"]]
    }
  }
}
