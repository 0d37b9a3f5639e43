# Data frames as feeds, for ort_run() and predict(). scikit-learn's
# converters write a mixed-type pipeline (a ColumnTransformer over a string
# column and numeric ones) as one input per column, each [N, 1]: such a
# model takes a data frame by name, one column per input. A model of one
# table input [N, F] takes the whole frame as that table, its columns by
# position, as predict() always has.

# The model's inputs, as rows of its signature.
model_inputs <- function(signature) {
  signature[signature$io == "input", , drop = FALSE]
}

# How `frame` feeds the model: "columns" when each input has a column of its
# name (a model of several inputs, or one input that is [N], [N, 1] or of
# any shape); "table" when the model's single input takes the whole frame.
# A model of several inputs that lacks a column for some of them is an
# error naming them.
frame_layout <- function(inputs, frame, arg) {
  single <- nrow(inputs) == 1L
  if (single && !one_per_case(inputs$shape[[1L]])) return("table")
  missing <- setdiff(inputs$name, names(frame))
  if (length(missing) == 0L) return("columns")
  if (single) return("table")
  abort(sprintf(paste(
    "`%s` has no column for the model's input%s %s: a data frame feeds a",
    "model of several inputs one column per input, matched by name (the",
    "model's inputs are %s)."), arg, if (length(missing) == 1L) "" else "s",
    quoted(missing), quoted(inputs$name)), "tessaly_input_error")
}

# Whether an input of this declared shape takes one value per case: [N],
# [N, 1], or any shape (scikit-learn's converters declare [N, 1]). A table
# [N, F] whose F is free takes a whole table.
one_per_case <- function(shape) {
  is.null(shape) || length(shape) == 1L ||
    (length(shape) == 2L && identical(shape[[2L]], 1L))
}

# The feeds for a data frame in the "columns" layout: each input's column as
# an N x 1 matrix, or as a vector where the input is [N]. Factors go by
# their labels; each column must suit its input's element type.
column_feeds <- function(frame, inputs, arg) {
  feeds <- lapply(seq_len(nrow(inputs)), function(i) {
    value <- input_column(frame, inputs$name[[i]], inputs$type[[i]], arg)
    if (is.factor(value)) value <- as.character(value)
    shape <- inputs$shape[[i]]
    if (length(shape) != 1L) dim(value) <- c(length(value), 1L)
    value
  })
  names(feeds) <- inputs$name
  feeds
}

# The column of `frame` that feeds input `name`, which must suit its element
# type `type`.
input_column <- function(frame, name, type, arg) {
  value <- frame[[name]]
  if (!fits_type(value, type) || !is.null(dim(value))) {
    abort(sprintf(paste(
      "The model's input \"%s\" takes %s values, but column `%s` of `%s`",
      "is %s: give %s."), name, type, name, arg, value_kind(value, "column"),
      if (type == "string") "a character or factor column"
      else "a numeric column"), "tessaly_input_error")
  }
  value
}

# Whether a column's values can feed an input of element type `type`:
# character and factor columns a string input, and only that; numeric and
# logical columns (bit64's integer64 too) any other.
fits_type <- function(x, type) {
  if (type == "string") return(is.character(x) || is.factor(x))
  if (inherits(x, "integer64")) return(TRUE)
  (is.numeric(x) || is.logical(x)) && !is.object(x)
}

# The feeds ort_run() makes of a data frame `x`: by column name, or for a
# model of a single input the whole frame as one table; and, as `frame`,
# how messages name their elements.
frame_feeds <- function(session, x, arg = "x") {
  check_frame_rows(x, arg)
  inputs <- model_inputs(ort_signature(session))
  if (frame_layout(inputs, x, arg) == "columns") {
    feeds <- column_feeds(x, inputs, arg)
    return(list(feeds = feeds, frame = frame_label(arg, names(feeds))))
  }
  shape <- inputs$shape[[1L]]
  input <- list(name = inputs$name, type = inputs$type,
                features = if (length(shape) == 2L) shape[[2L]] else NA)
  table <- feature_matrix(x, input, arg)
  if (length(shape) == 1L) dim(table) <- NULL
  feeds <- list(table)
  names(feeds) <- inputs$name
  list(feeds = feeds, frame = frame_label(arg))
}

# For a run request: feeds made of the data frame `arg`, each the column of
# `columns` (NA: the whole frame as one table), their rows the frame's rows
# `rows` (NULL: all of them, in order). A value the model cannot take is
# then named as the frame's element, `newdata[4, "city"]`.
frame_label <- function(arg, columns = NA_character_, rows = NULL) {
  list(name = enc2utf8(arg), columns = enc2utf8(as.character(columns)),
       rows = if (!is.null(rows)) as.integer(rows))
}

# The feeds of a data frame as ort_run_batches() gives them to the routine,
# which cuts each batch from them where they lie: list(feeds, shapes), the
# columns as they are (factors too), each with the dims it feeds, or the
# frame itself as one table. What frame_feeds() checks, these are checked
# for.
frame_batch_feeds <- function(session, x, arg = "x") {
  check_frame_rows(x, arg)
  inputs <- model_inputs(ort_signature(session))
  rows <- nrow(x)
  if (frame_layout(inputs, x, arg) == "columns") {
    feeds <- lapply(seq_len(nrow(inputs)), function(i) {
      input_column(x, inputs$name[[i]], inputs$type[[i]], arg)
    })
    shapes <- lapply(inputs$shape, function(shape) {
      if (length(shape) != 1L) c(rows, 1L)
    })
    names(feeds) <- inputs$name
    return(list(feeds = feeds, shapes = shapes))
  }
  shape <- inputs$shape[[1L]]
  input <- list(name = inputs$name, type = inputs$type,
                features = if (length(shape) == 2L) shape[[2L]] else NA)
  feature_matrix(x, input, arg, as_matrix = FALSE)
  if (length(shape) == 1L && ncol(x) != 1L) {
    abort(sprintf(paste(
      "The model's input \"%s\" takes one value per row, [N], so `%s`",
      "fed as one table runs in batches with one column, not %d: run it",
      "with ort_run(), or give the column its input's name."), inputs$name,
      arg, ncol(x)), "tessaly_input_error")
  }
  feeds <- list(x)
  names(feeds) <- inputs$name
  list(feeds = feeds, shapes = list(if (length(shape) == 1L) rows))
}

# That every column of the data frame `frame` has one value (or row) per
# row of it. A frame put together by hand (structure(), a list given the
# class) can have short columns, which would otherwise be recycled into
# cases of their own.
check_frame_rows <- function(frame, arg) {
  n <- .row_names_info(frame, 2L)
  columns <- unclass(frame)
  for (j in seq_along(columns)) {
    column <- columns[[j]]
    size <- if (is.data.frame(column)) .row_names_info(column, 2L)
            else NROW(column)
    if (size != n) {
      name <- names(columns)[j]
      label <- if (is.null(name) || is.na(name) || name == "") {
        sprintf("Column %d", j)
      } else {
        sprintf("Column %d (`%s`)", j, name)
      }
      abort(sprintf(paste(
        "%s of `%s` has %.0f value%s, but `%s` has %d row%s: every column",
        "of a data frame must have one value per row (make it with",
        "data.frame())."), label, arg, size, if (size == 1) "" else "s",
        arg, n, if (n == 1L) "" else "s"), "tessaly_bad_argument")
    }
  }
}

# A data frame or matrix as the table [N, F] one input takes, its columns
# checked against the input's feature count and element type; with
# `as_matrix = FALSE`, a data frame so checked is returned as it is.
feature_matrix <- function(newdata, input, arg = "newdata", as_matrix = TRUE) {
  # A data frame's size without dim(), which costs a one-row call dearly.
  width <- if (is.data.frame(newdata)) length(newdata) else ncol(newdata)
  if (width == 0L) {
    abort(sprintf(paste(
      "`%s` has no columns: give one column for each feature the",
      "model's input \"%s\" takes%s, in the model's order."), arg, input$name,
      if (is.na(input$features)) "" else sprintf(" (%d)", input$features)),
      "tessaly_bad_argument")
  }
  if (!is.na(input$features) && width != input$features) {
    abort(sprintf(paste(
      "`%s` has %d column%s, but the model's input \"%s\" takes %d",
      "features, one column each, in the model's order."), arg,
      width, if (width == 1L) "" else "s", input$name,
      input$features), "tessaly_input_error")
  }
  text <- input$type == "string"
  fits <- function(x) {
    if (text) return(is.character(x) || is.factor(x))
    (is.numeric(x) || is.logical(x)) && !is.object(x)
  }
  convert <- if (text) as.character else as.double
  if (is.matrix(newdata)) {
    if (fits(newdata)) {
      if (!is.double(newdata) || !is.null(attr(newdata, "dimnames"))) {
        newdata <- matrix(convert(newdata), nrow(newdata), width)
      }
      return(newdata)
    }
    wrong <- sprintf("`%s` is %s", arg, value_kind(newdata, "matrix"))
  } else {
    columns <- unclass(newdata)
    # A loop rather than vapply(), which costs a one-row call dearly.
    bad <- 0L
    for (j in seq_len(width)) {
      if (!fits(columns[[j]]) || !is.null(dim(columns[[j]]))) {
        bad <- j
        break
      }
    }
    if (bad == 0L) {
      if (!as_matrix) return(newdata)
      # Numbers and logicals unlist to numbers; factors would give codes.
      values <- if (text) {
        unlist(lapply(columns, convert), use.names = FALSE)
      } else {
        as.double(unlist(columns, use.names = FALSE))
      }
      return(matrix(values, nrow = .row_names_info(newdata, 2L),
                    ncol = width))
    }
    name <- names(newdata)[bad]
    label <- sprintf("%d (`%s`)", bad, name)
    if (is.na(name) || name == "") label <- bad
    wrong <- sprintf("column %s of `%s` is %s", label, arg,
                     value_kind(columns[[bad]], "column"))
  }
  abort(sprintf("The model's input \"%s\" takes %s values, but %s: %s.",
                input$name, input$type, wrong,
                if (text) "give character or factor columns"
                else "give numeric columns"),
        "tessaly_input_error")
}

# "a factor", "a character column", "a numeric matrix", "a <Date> column".
value_kind <- function(x, noun) {
  if (is.factor(x)) return("a factor")
  if (noun == "column" && is.data.frame(x)) return("a data frame column")
  if (noun == "column" && !is.null(dim(x))) return("a matrix column")
  if (is.null(x)) return("missing")
  kind <- if (is.object(x) && !is.matrix(x)) {
    sprintf("<%s>", class(x)[1L])
  } else {
    switch(typeof(x), double = , integer = "numeric", typeof(x))
  }
  paste("a", kind, noun)
}

quoted <- function(x) paste0('"', x, '"', collapse = ", ")
