# A session is an environment the package keeps its own state in (the
# runtime's handle, the process that owns it, the model's bytes...). These
# methods let R's generics show the model it runs, never that state.

#' Sessions as R objects
#'
#' A session prints as the model's inputs and outputs; `format()` gives its
#' one-line description, `summary()` everything the session knows (the
#' signature, the model's metadata, the options it was made with and where
#' the model came from) and `str()` one compact line.
#'
#' A session is an environment that holds the package's own state. Its
#' contents are not part of the API and may change between versions:
#' `names()` of a session is empty and `$` completion offers nothing.
#' `ls()`, which reads any environment as it is, still lists them; leave
#' them be. Read a session with the functions made for it: [ort_inputs()],
#' [ort_outputs()], [ort_signature()], [ort_metadata()] and `summary()`.
#'
#' @param object,x An `ort_session` from [ort_session()].
#' @param ... Not used.
#' @return `format()`: a string. `summary()`: an object of class
#'   `summary.ort_session`, a list of `source` (`"file"`, `"bytes"` or
#'   `"embedded file"`), `model` (the path, `NA` for bytes), `size` (the
#'   model's size in bytes, `NA` when unknown), `closed`, `signature` (as
#'   [ort_signature()] gives it), `metadata` (as [ort_metadata()]) and
#'   `options` (those given to [ort_session()]), which prints readably: a
#'   model file inside an installed package by its place there
#'   (`'extdata/iris.onnx' in the installed package tessaly`), which is the
#'   same on every machine.
#'   `str()` and `names()`: see above.
#' @name ort_session-methods
#' @examplesIf ort_available()
#' session <- ort_session(system.file("extdata", "iris.onnx",
#'                                    package = "tessaly"))
#' format(session)
#' str(list(model = session))
#' summary(session)
NULL

#' @rdname ort_session-methods
#' @export
format.ort_session <- function(x, ...) {
  paste0("<ort_session> ", session_label(x),
         if (isTRUE(.subset2(x, "closed"))) " (closed)")
}

session_label <- function(x) {
  model <- .subset2(x, "model")
  if (is.null(model)) .subset2(x, "label") else basename(model)
}

#' @export
print.ort_session <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  sig <- x$signature
  if (is.null(sig)) return(invisible(x))
  shapes <- mapply(shape_text, sig$shape, sig$symbols)
  names <- printable(sig$name)
  # Inputs and outputs in one set of columns, as wide as the names of up to
  # 32 characters need: a longer name runs past them rather than pushing
  # every other row's type and shape far to the right.
  widths <- nchar(names, "width")
  width <- max(widths[widths <= 32L], 0L)
  type_width <- max(nchar(sig$type), 0L)
  for (io in c("input", "output")) {
    rows <- sig$io == io
    cat(sprintf("  %ss (%d):\n", io, sum(rows)))
    if (any(rows)) {
      cat(sprintf("    %-*s  %-*s  %s\n", width, names[rows], type_width,
                  sig$type[rows], shapes[rows]), sep = "")
    }
  }
  invisible(x)
}

# Names as a model gives them, for printing: a byte that is not UTF-8 is
# shown as <xx>, so that R's text functions never fail on it.
printable <- function(x) {
  bad <- !validUTF8(x)
  x[bad] <- iconv(x[bad], "UTF-8", "UTF-8", sub = "byte")
  x
}

#' @rdname ort_session-methods
#' @export
summary.ort_session <- function(object, ...) {
  model <- .subset2(object, "model")
  bytes <- .subset2(object, "bytes")
  options <- .subset2(object, "options")
  options$log_level <- log_levels[options$log_level + 1L]
  size <- if (!is.null(bytes)) length(bytes) else .subset2(object, "size")
  structure(list(
    source = if (is.null(model)) "bytes" else if (is.null(bytes)) "file" else "embedded file",
    model = model %||% NA_character_,
    size = as.numeric(size %||% NA),
    closed = isTRUE(.subset2(object, "closed")),
    signature = .subset2(object, "signature"),
    metadata = .subset2(object, "metadata"),
    options = options
  ), class = "summary.ort_session", label = format(object))
}

#' @export
print.summary.ort_session <- function(x, ...) {
  cat(attr(x, "label"), "\n", sep = "")
  size <- if (is.na(x$size)) "" else sprintf(" (%s bytes)", format(x$size, big.mark = ","))
  file <- if (!is.na(x$model)) shown_path(x$model)
  from <- switch(x$source,
    file = sprintf("the file %s%s", file, size),
    bytes = sprintf("a raw vector%s", size),
    `embedded file` = sprintf("the bytes of %s%s, carried in the session",
                              file, size))
  cat("Model from ", from, "\n", sep = "")
  if (!is.null(x$signature)) {
    cat("\nSignature:\n")
    print(x$signature)
  }
  meta <- x$metadata
  if (!is.null(meta)) {
    cat("\nMetadata:\n")
    fields <- c("producer_name", "producer_version", "graph_name", "domain",
                "description", "graph_description")
    values <- vapply(meta[fields], function(v) paste(v, collapse = " "), "")
    if (!is.na(meta$version)) {
      fields <- c(fields, "version")
      values <- c(values, format(meta$version))
    }
    custom <- meta$custom
    # The model's own texts may hold bytes that are not UTF-8.
    fields <- printable(c(fields, names(custom)))
    values <- printable(c(values, unname(custom)))
    shown <- nzchar(values)
    if (any(shown)) {
      cat(sprintf("  %-*s  %s\n", max(nchar(fields[shown])), fields[shown],
                  values[shown]), sep = "")
    } else {
      cat("  (none)\n")
    }
  }
  o <- x$options
  cat("\nOptions:\n")
  threads <- function(n) if (identical(n, 0L)) "runtime's choice" else n
  pairs <- function(x) paste(names(x), x, sep = " = ", collapse = ", ")
  rows <- c(
    optimization = o$optimization, execution_mode = o$execution_mode,
    intra_threads = threads(o$intra_threads),
    inter_threads = threads(o$inter_threads),
    allow_spinning = if (isTRUE(o$allow_spinning)) "yes" else "",
    log_level = o$log_level,
    profile = o$profile %||% "", optimized_model = o$optimized_model %||% "",
    free_dims = pairs(o$free_dims),
    free_dim_denotations = pairs(o$free_dim_denotations),
    config = pairs(o$config),
    custom_ops = paste(o$custom_ops, collapse = ", ")
  )
  rows <- rows[nzchar(rows)]
  cat(sprintf("  %-*s  %s\n", max(nchar(names(rows))), names(rows), rows),
      sep = "")
  if (x$closed) cat("\nClosed with ort_close().\n")
  invisible(x)
}

# A model's path as summary() prints it, quoted; a file inside an installed
# package by its place there, which is the same on every machine, rather
# than by one machine's library. An installed package is known by its
# Meta/package.rds, wherever its library is (R CMD check's own, say).
shown_path <- function(path) {
  dir <- dirname(chartr("\\", "/", path))
  place <- basename(path)
  while (!identical(dir, dirname(dir))) {
    if (file.exists(file.path(dir, "Meta", "package.rds")) &&
        file.exists(file.path(dir, "DESCRIPTION"))) {
      return(sprintf("'%s' in the installed package %s", place, basename(dir)))
    }
    place <- paste(basename(dir), place, sep = "/")
    dir <- dirname(dir)
  }
  sprintf("'%s'", path)
}

#' @rdname ort_session-methods
#' @exportS3Method utils::str
str.ort_session <- function(object, ...) {
  head <- paste0("Class 'ort_session' ", session_label(object),
                 if (isTRUE(.subset2(object, "closed"))) " (closed)")
  sig <- .subset2(object, "signature")
  if (is.null(sig)) {
    cat(head, "\n", sep = "")
    return(invisible())
  }
  # The most the line can tell within the console's width: the types and
  # shapes, else the names, else how many there are.
  ins <- sig$io == "input"
  names <- printable(sig$name)
  typed <- sprintf("%s <%s %s>", names, sig$type,
                   mapply(shape_text, sig$shape, sig$symbols, USE.NAMES = FALSE))
  both <- function(x) {
    paste(paste(x[ins], collapse = ", "), "->", paste(x[!ins], collapse = ", "))
  }
  counts <- sprintf("%d input%s -> %d output%s", sum(ins),
                    if (sum(ins) == 1L) "" else "s", sum(!ins),
                    if (sum(!ins) == 1L) "" else "s")
  lines <- paste0(head, ": ", c(both(typed), both(names), counts))
  fits <- nchar(lines) <= getOption("width", 80L)
  cat(if (any(fits)) lines[fits][1L] else lines[3L], "\n", sep = "")
  invisible()
}

#' @rdname ort_session-methods
#' @export
names.ort_session <- function(x) character()

#' @exportS3Method utils::.DollarNames
.DollarNames.ort_session <- function(x, pattern = "") character()

#' @export
format.ort_signature <- function(x, ...) {
  if (!all(c("shape", "symbols") %in% names(x))) {
    return(format(as.data.frame(unclass_signature(x)), ...))
  }
  shapes <- mapply(shape_text, x$shape, x$symbols, USE.NAMES = FALSE)
  frame <- unclass_signature(x)
  frame$name <- printable(frame$name)
  frame$symbols <- NULL
  frame$shape <- if (length(shapes)) shapes else character()
  out <- format(frame, ...)
  out[] <- lapply(out, as.character)
  out
}

#' @export
print.ort_signature <- function(x, ...) {
  print(format(x, ...), right = FALSE)
  invisible(x)
}

unclass_signature <- function(x) {
  class(x) <- setdiff(class(x), "ort_signature")
  x
}
