#' Predict with a tabular model
#'
#' Runs a model that takes one table of cases, one row per case and one
#' column per feature, on a data frame or matrix, and returns its
#' predictions in R's usual shapes. This fits models exported from
#' scikit-learn and similar libraries; [ort_run()] runs any model.
#'
#' The model must have a single input, a 2-D tensor `[N, F]`. The columns of
#' `newdata` are the features, in the model's order (ONNX names no
#' features, so columns are taken by position, never by name); their number
#' must be `F` unless the model leaves it free. Numeric and logical columns
#' feed numeric and bool inputs and are converted to the input's element
#' type as [ort_run()] converts values, so an `NA` reaches a float input as
#' NaN; character and factor columns (by their labels) feed a string input,
#' and only a string input.
#'
#' @section Classifiers:
#' A model with two outputs, labels (a string or integer tensor `[N]`) and
#' probabilities (a float tensor `[N, K]`, or the sequence of maps that
#' scikit-learn's converters write with ZipMap), is a classifier. Its
#' probability matrix has one row per case and one column per class, the
#' columns named by class. The names come from the first of:
#' 1. the maps' keys, for a sequence of maps;
#' 2. the labels themselves, when every column is the most probable class
#'    of at least one case and each column's cases all carry one label (the
#'    label of a case whose largest probability is tied is not used);
#' 3. the model's metadata: a custom property `classes`, `class_labels` or
#'    `labels` listing exactly `K` names separated by commas (see
#'    [ort_metadata()]);
#'
#' otherwise the columns are left unnamed. The second source depends on the
#' cases predicted: give the model metadata when the names matter and the
#' probabilities are a tensor.
#'
#' @param object An `ort_session` from [ort_session()].
#' @param newdata A data frame or matrix, one row per case.
#' @param type For a classifier: `"both"` (the default) for a data frame of
#'   the labels and the probabilities, `"class"` for the labels alone or
#'   `"prob"` for the probability matrix alone. Other models take only
#'   `"both"`.
#' @param ... Not used.
#' @return For a classifier, with `type = "both"`, a data frame with one row
#'   per case and the columns `class`, the labels as the model gives them
#'   (character or numeric), and `prob`, the probability matrix. For a model
#'   with one output, that output: a vector when it is `[N]` or `[N, 1]`,
#'   else a matrix (or array). For a model with several outputs that is not
#'   a classifier, a named list of them, each shaped that way. Row names of
#'   `newdata` that are not the automatic ones name the cases: the rows of a
#'   classifier's results, and of each output whose first dim is the
#'   input's first dim.
#' @seealso [ort_run()] for models of any shape and for the outputs as the
#'   model gives them.
#' @exportS3Method stats::predict
#' @examples
#' if (ort_available()) {
#'   # A logistic regression fitted by scikit-learn on R's iris data
#'   model <- ort_session(system.file("extdata", "iris.onnx",
#'                                    package = "tessaly"))
#'   model
#'
#'   cases <- iris[c(1, 51, 101), 1:4]
#'   predict(model, cases)
#'   predict(model, cases, type = "prob")
#'
#'   # A model with one output gives it as a matrix
#'   affine <- ort_session(system.file("extdata", "affine.onnx",
#'                                     package = "tessaly"))
#'   predict(affine, matrix(1:6, nrow = 2))
#' }
predict.ort_session <- function(object, newdata, type = c("both", "class",
                                                          "prob"), ...) {
  sig <- ort_signature(object)
  type <- match_choice(type, "type")
  chkDots(...)
  input <- tabular_input(sig)
  if (missing(newdata)) {
    abort(paste(
      "`newdata` is missing: give a data frame or matrix with one row per",
      "case."), "tessaly_bad_argument")
  }
  x <- feature_matrix(newdata, input)
  cases <- case_names(newdata)
  roles <- classifier_roles(sig)
  if (is.null(roles) && type != "both") {
    abort(sprintf(paste(
      '`type = "%s"` needs a classifier (a labels output and a',
      'probabilities output); this model\'s outputs are %s.',
      'Use type = "both".'),
      type, paste0('"', sig$name[sig$io == "output"], '"', collapse = ", ")),
      "tessaly_bad_argument")
  }
  feeds <- list(x)
  names(feeds) <- input$name
  out <- ort_run(object, feeds)
  if (is.null(roles)) {
    out <- Map(shape_output, out, lapply(names(out), function(name) {
      if (follows_cases(sig, name, input$case_symbol)) cases
    }))
    return(if (length(out) == 1L) out[[1L]] else out)
  }
  labels <- out[[roles$label]]
  dim(labels) <- NULL
  if (type == "class") return(stats::setNames(labels, cases))
  prob <- probability_matrix(out[[roles$prob]], labels, ort_metadata(object))
  rownames(prob) <- cases
  if (type == "prob") return(prob)
  result <- data.frame(class = labels, stringsAsFactors = FALSE)
  result$prob <- prob
  if (!is.null(cases)) rownames(result) <- cases
  result
}

# The model's single input, which must be a 2-D tensor: its name, type and
# feature count (NA when the model leaves it free).
tabular_input <- function(signature) {
  inputs <- signature[signature$io == "input", , drop = FALSE]
  if (nrow(inputs) != 1L) {
    abort(sprintf(paste(
      "predict() takes a model with one input, a table [N, F]; this model",
      "has %d: %s. Use ort_run() to feed several inputs."),
      nrow(inputs), paste0('"', inputs$name, '"', collapse = ", ")),
      "tessaly_model_error")
  }
  shape <- inputs$shape[[1L]]
  if (length(shape) != 2L || grepl("<", inputs$type)) {
    abort(sprintf(paste(
      "predict() takes a model whose input is a table [N, F]; input \"%s\"",
      "is %s %s. Use ort_run() for other shapes."),
      inputs$name, inputs$type,
      if (is.null(shape)) "of any shape"
      else shape_text(shape, inputs$symbols[[1L]])),
      "tessaly_model_error")
  }
  list(name = inputs$name, type = inputs$type, features = shape[[2L]],
       case_symbol = inputs$symbols[[1L]][1L])
}

# newdata as the matrix the input takes, its columns checked against the
# input's feature count and element type.
feature_matrix <- function(newdata, input) {
  if (!is.data.frame(newdata) && !is.matrix(newdata)) {
    abort(sprintf("`newdata` must be a data frame or matrix, not %s.",
                  describe(newdata)), "tessaly_bad_argument")
  }
  if (ncol(newdata) == 0L) {
    abort(sprintf(paste(
      "`newdata` has no columns: give one column for each feature the",
      "model's input \"%s\" takes%s, in the model's order."), input$name,
      if (is.na(input$features)) "" else sprintf(" (%d)", input$features)),
      "tessaly_bad_argument")
  }
  if (!is.na(input$features) && ncol(newdata) != input$features) {
    abort(sprintf(paste(
      "`newdata` has %d column%s, but the model's input \"%s\" takes %d",
      "features, one column each, in the model's order."),
      ncol(newdata), if (ncol(newdata) == 1L) "" else "s", input$name,
      input$features), "tessaly_input_error")
  }
  text <- input$type == "string"
  fits <- function(x) {
    if (text) return(is.character(x) || is.factor(x))
    (is.numeric(x) || is.logical(x)) && !is.object(x)
  }
  convert <- if (text) as.character else as.double
  if (is.matrix(newdata)) {
    if (fits(as.vector(newdata))) {
      return(matrix(convert(newdata), nrow(newdata), ncol(newdata)))
    }
    wrong <- sprintf("`newdata` is %s", value_kind(newdata, "matrix"))
  } else {
    columns <- as.list(newdata)
    ok <- vapply(columns, function(x) fits(x) && is.null(dim(x)), logical(1))
    if (all(ok)) {
      values <- unlist(lapply(columns, convert), use.names = FALSE)
      return(matrix(values, nrow = nrow(newdata), ncol = ncol(newdata)))
    }
    bad <- which(!ok)[1L]
    name <- names(newdata)[bad]
    label <- sprintf("%d (`%s`)", bad, name)
    if (is.na(name) || name == "") label <- bad
    wrong <- sprintf("column %s of `newdata` is %s", label,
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
  kind <- if (is.object(x) && !is.matrix(x)) {
    sprintf("<%s>", class(x)[1L])
  } else {
    switch(typeof(x), double = , integer = "numeric", typeof(x))
  }
  paste("a", kind, noun)
}

# Row names that say something: a matrix's, or a data frame's unless they
# are the automatic 1..n.
case_names <- function(newdata) {
  if (is.data.frame(newdata)) {
    if (.row_names_info(newdata) < 0L) return(NULL)
    return(rownames(newdata))
  }
  rownames(newdata)
}

integer_types <- c("int8", "int16", "int32", "int64", "uint8", "uint16",
                   "uint32", "uint64")
float_types <- c("float", "double", "float16", "bfloat16")

# Which of two outputs are the labels and which the probabilities, or NULL
# for a model that is not a classifier.
classifier_roles <- function(signature) {
  outputs <- signature[signature$io == "output", , drop = FALSE]
  if (nrow(outputs) != 2L) return(NULL)
  rank <- vapply(outputs$shape, function(s) {
    if (is.null(s)) NA_integer_ else length(s)
  }, integer(1))
  columns <- vapply(outputs$shape, function(s) {
    if (length(s) == 2L) s[[2L]] else NA_integer_
  }, integer(1))
  is_label <- outputs$type %in% c("string", integer_types) &
    (is.na(rank) | rank == 1L | (rank == 2L & columns %in% 1L))
  is_prob <- grepl("^sequence<map<", outputs$type) |
    (outputs$type %in% float_types & (is.na(rank) | rank == 2L))
  for (label in 1:2) {
    prob <- 3L - label
    if (is_label[label] && is_prob[prob]) {
      return(list(label = outputs$name[label], prob = outputs$name[prob]))
    }
  }
  NULL
}

probability_matrix <- function(prob, labels, metadata) {
  if (is.list(prob)) {
    # A sequence of maps: one named vector per case.
    classes <- if (length(prob)) names(prob[[1L]]) else character()
    rows <- lapply(prob, function(p) unname(p[classes]))
    return(matrix(as.double(unlist(rows)), nrow = length(rows),
                  ncol = length(classes), byrow = TRUE,
                  dimnames = list(NULL, classes)))
  }
  if (!is.matrix(prob)) prob <- matrix(prob, nrow = length(labels))
  classes <- classes_from_labels(prob, labels)
  if (is.null(classes)) classes <- classes_from_metadata(metadata, ncol(prob))
  dimnames(prob) <- list(NULL, classes)
  prob
}

# The class of each column, read off the cases: each column must be the
# sole most probable class of at least one case, and all such cases must
# carry the same label, a different one for each column.
classes_from_labels <- function(prob, labels) {
  if (length(labels) != nrow(prob) || nrow(prob) == 0L) return(NULL)
  top <- max.col(prob, ties.method = "first")
  best <- prob[cbind(seq_len(nrow(prob)), top)]
  clear <- !is.na(top) & !is.na(labels) & rowSums(prob == best) == 1L
  pairs <- unique(data.frame(column = top[clear],
                             label = as.character(labels[clear]),
                             stringsAsFactors = FALSE))
  if (nrow(pairs) != ncol(prob) || anyDuplicated(pairs$column) ||
      anyDuplicated(pairs$label)) {
    return(NULL)
  }
  pairs$label[order(pairs$column)]
}

classes_from_metadata <- function(metadata, k) {
  custom <- metadata$custom
  for (key in c("classes", "class_labels", "labels")) {
    if (!key %in% names(custom)) next
    classes <- trimws(strsplit(custom[[key]], ",", fixed = TRUE)[[1L]])
    if (length(classes) == k) return(classes)
  }
  NULL
}

# Whether an output has one row per case: its first dim is free and is the
# input's first dim, by the same name. A transpose's first dim is not.
follows_cases <- function(signature, output, symbol) {
  row <- which(signature$io == "output" & signature$name == output)
  shape <- signature$shape[[row]]
  length(shape) >= 1L && is.na(shape[[1L]]) &&
    identical(signature$symbols[[row]][1L], symbol)
}

# [N] and [N, 1] outputs become vectors, others stay arrays; `cases` names
# the rows.
shape_output <- function(value, cases) {
  d <- dim(value)
  if (!is.atomic(value) || length(d) > 2L) return(value)
  if (length(d) == 2L && d[[2L]] != 1L) {
    rownames(value) <- cases
    return(value)
  }
  value <- as.vector(value)
  names(value) <- cases
  value
}
