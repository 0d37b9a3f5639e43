#' Predict with a tabular model
#'
#' Runs a model on a data frame or matrix of cases, one row per case, and
#' returns its predictions as a data frame with one row per row of
#' `newdata`, after the tidymodels conventions: `.pred_class` for a
#' classifier's predicted class, `.pred_<class>` for the probability of
#' each class, and `.pred` or `.pred_<output>` for the outputs of other
#' models. This fits models exported from scikit-learn and similar
#' libraries; [ort_run()] runs any model and returns its outputs as they
#' are.
#'
#' @section Feeding the model:
#' A model whose one input is a table `[N, F]` takes the columns of
#' `newdata` as its features, by position: ONNX names no features, so
#' columns are never matched to them by name. Their number must be `F`
#' unless the model leaves it free. Numeric and logical columns feed numeric
#' and bool inputs and are converted to the input's element type as
#' [ort_run()] converts values; character and factor columns (by their
#' labels) feed a string input, and only a string input.
#'
#' A model with one input per column, as scikit-learn's converters write a
#' pipeline over columns of several types (a `ColumnTransformer` over a
#' string column and numeric ones, each input `[N, 1]`), takes a data frame
#' whose columns are matched to its inputs by name. Each input gets its
#' column as an N x 1 matrix, or as a vector where the input is `[N]`;
#' factors go by their labels, and columns that no input names are left
#' out. A model of a single input `[N]` or `[N, 1]` takes the column of its
#' name, or else the one column there is. [ort_run()] takes such a data frame
#' the same way.
#'
#' @section Missing values:
#' `na.action` says what becomes of a case with a missing value (`NA` or
#' `NaN`) in a column the model takes. By default (`NULL`) such a case is
#' left out, as by [`stats::na.exclude()`][stats::na.fail]: its row of the
#' result is all `NA`. This holds for a model with an `Imputer` of the
#' ai.onnx.ml domain too (as skl2onnx writes scikit-learn's `SimpleImputer`): tessaly
#' cannot tell which columns it fills in, and a column it does not fill
#' would reach the model as NaN, which a tree or a comparison can turn into
#' a number. Give `na.action = na.pass` for a model that fills in every
#' column it takes.
#'
#' A function, or its name, says it instead, as in the stats package:
#' * [`stats::na.exclude()`][stats::na.fail]: the case is not run, and its row of the result
#'   is all `NA`, so the result has one row per row of `newdata`;
#' * [`stats::na.omit()`][stats::na.fail]: the case is not run and has no row in the result,
#'   whose row names say which rows of `newdata` remain (a tibble has no
#'   row names: use `na.exclude` there);
#' * [`stats::na.pass()`][stats::na.fail]: the case is run as it is, an `NA` reaching a float
#'   input as NaN. Give it for a model that handles NaN in a way tessaly
#'   does not detect (a tree ensemble that sends missing values down a
#'   branch of their own, a `KNNImputer`);
#' * [`stats::na.fail()`][stats::na.fail]: an error.
#'
#' The default never follows R's `getOption("na.action")` (`na.omit`), on
#' purpose: tidymodels promise one prediction row per row of `newdata`, and
#' `predict.lm()` gives `NA` for such a row (its default is `na.pass`, and
#' its arithmetic carries the `NA` along, as a tree model's comparisons do
#' not). Give `na.action = getOption("na.action")` to follow the option.
#'
#' Whatever `na.action` says, a case whose class probabilities come back
#' `NaN` gets `NA` for its class and its probabilities, never the class the
#' model falls back to.
#'
#' @section Classifiers:
#' A model is a classifier when it has two outputs, labels (a string or
#' integer tensor `[N]` or `[N, 1]`) and class probabilities, and the model
#' says so: the probabilities are a sequence of maps (as scikit-learn's
#' converters write them with `ZipMap`), or a float tensor `[N, K]` named
#' `output_probability` (skl2onnx), `probabilities` or `probability`
#' (onnxmltools), or the model holds one of the ONNX classifier operators
#' (`LinearClassifier`, `SVMClassifier`, `TreeEnsembleClassifier`). The
#' `label` and `scores` that scikit-learn's `KMeans` and `IsolationForest`
#' give are not a classifier's, and come back as other models' outputs do.
#'
#' `.pred_class` is a factor whose levels are every class of the model, in
#' the order of the probability columns, which are named after them. The
#' classes come from the first of these that names every label predicted:
#' 1. the maps' keys, for a sequence of maps;
#' 2. the class labels that the model's classifier operator (or ZipMap)
#'    holds;
#' 3. the labels themselves, when every column is the most probable class
#'    of at least one case and each column's cases all carry one label (the
#'    label of a case whose largest probability is tied is not used);
#' 4. the model's metadata: a custom property `classes`, `class_labels` or
#'    `labels` listing exactly `K` names separated by commas (see
#'    [ort_metadata()]).
#'
#' Failing all four, the probability columns are `.pred_1` to `.pred_K`, by
#' position, and the levels are the labels predicted, sorted.
#'
#' @section Other models:
#' Each output of a model that is not a classifier becomes columns named
#' after it: `.pred_<output>` for an output `[N]` or `[N, 1]`, and
#' `.pred_<output>_1` to `.pred_<output>_k` for an output `[N, k]`; when the
#' model has a single output, `.pred`, or `.pred_1` to `.pred_k`. A
#' regressor gives `.pred`; scikit-learn's `KMeans` gives `.pred_label` and
#' `.pred_scores_1` to `.pred_scores_k` (the distance to each cluster), and
#' `IsolationForest` gives `.pred_label` and `.pred_scores`. Values keep
#' their types: numbers, logicals or strings. An output without one row
#' per case (a sum over the cases, a transpose, an image) is an error: use
#' [ort_run()] for such a model.
#'
#' @param object An `ort_session` from [ort_session()].
#' @param newdata,new_data A data frame (or tibble) or matrix, one row per
#'   case: give one of them, `new_data` as tidymodels spells it.
#' @param type For a classifier: `"both"` (the default) for `.pred_class`
#'   and the `.pred_<class>` probability columns, `"class"` for
#'   `.pred_class` alone or `"prob"` for the probability columns alone.
#'   Other models take only `"both"`, which gives all their outputs.
#' @param na.action `NULL` (the default) to let the model decide, or a
#'   function that handles missing values, or its name:
#'   [`stats::na.exclude()`][stats::na.fail], [`stats::na.omit()`][stats::na.fail], [`stats::na.pass()`][stats::na.fail] or
#'   [`stats::na.fail()`][stats::na.fail]. See Missing values.
#' @param ... Not used.
#' @return A data frame with one row per row of `newdata` (fewer with
#'   `na.omit`), the columns described above; a tibble when `newdata` is one
#'   and the tibble package is installed. Row names of `newdata` that are
#'   not the automatic ones name its rows.
#' @seealso [ort_run()] for models of any shape and for the outputs as the
#'   model gives them.
#' @exportS3Method stats::predict
#' @examplesIf ort_available()
#' # A logistic regression fitted by scikit-learn on R's iris data
#' model <- ort_session(system.file("extdata", "iris.onnx",
#'                                  package = "tessaly"))
#' model
#'
#' cases <- iris[c(1, 51, 101), 1:4]
#' predict(model, cases)
#' predict(model, cases, type = "class")
#' predict(model, cases, type = "prob")$.pred_virginica
#'
#' # A case with a missing value gets NA, and keeps its row
#' cases[2, "Petal.Width"] <- NA
#' predict(model, cases)
#' predict(model, cases, na.action = na.omit)
#'
#' # tidymodels' spelling
#' predict(model, new_data = iris[1:2, 1:4], type = "class")
#'
#' # Other models give their outputs by name: here one [N, 2] output
#' affine <- ort_session(system.file("extdata", "affine.onnx",
#'                                   package = "tessaly"))
#' predict(affine, matrix(1:6, nrow = 2))
predict.ort_session <- function(object, newdata,
                                type = c("both", "class", "prob"),
                                na.action = NULL, ..., new_data) {
  # As in ort_run(): only a session made in this process holds its owner.
  if (!is.environment(object) ||
      !identical(.subset2(object, "owner"), the$owner)) {
    session_handle(object)
  }
  plan <- .subset2(object, "predictor")
  type <- if (identical(type, c("both", "class", "prob"))) "both" else
    match_choice(type, "type")
  chkDots(...)
  arg <- "newdata"
  if (!missing(new_data)) {
    if (!missing(newdata)) {
      abort("Give `newdata` or `new_data`, not both.", "tessaly_bad_argument")
    }
    newdata <- new_data
    arg <- "new_data"
  }
  if (missing(newdata)) {
    abort(paste(
      "`newdata` is missing: give a data frame or matrix with one row per",
      "case."), "tessaly_bad_argument")
  }
  frame <- is.data.frame(newdata)
  if (!frame && !is.matrix(newdata)) {
    abort(sprintf("`%s` must be a data frame or matrix, not %s.", arg,
                  describe(newdata)), "tessaly_bad_argument")
  }
  if (frame) check_frame_rows(newdata, arg)
  na_action <- if (!is.null(na.action)) check_na_action(na.action)
  inputs <- plan$inputs
  layout <- if (frame && !plan$table_only) {
    frame_layout(inputs, newdata, arg)
  } else {
    "table"
  }
  if (layout == "table") {
    input <- plan$table
    if (inherits(input, "condition")) stop(input)
    used <- newdata
    width <- if (frame) length(used) else ncol(used)
    if (width == 0L) feature_matrix(used, input, arg)
  } else {
    # The columns the model takes, as a plain data frame with newdata's rows
    # (a data.table's `[` would read the names as rows).
    used <- .subset(newdata, inputs$name)
    attr(used, "row.names") <- attr(newdata, "row.names") %||%
      .set_row_names(.row_names_info(newdata, 2L))
    class(used) <- "data.frame"
  }

  roles <- plan$roles
  if (is.null(roles) && type != "both") {
    sig <- object$signature
    abort(sprintf(paste(
      '`type = "%s"` needs a classifier (a labels output and a class',
      'probabilities output); this model\'s outputs are %s.',
      'Use type = "both".'),
      type, quoted(sig$name[sig$io == "output"])), "tessaly_bad_argument")
  }

  kept <- if (is.null(na_action)) {
    model_na(used)
  } else {
    na_action(used)
  }
  omit <- attr(kept, "na.action")
  # Messages name a value the model cannot take by its row of newdata.
  rows <- if (length(omit)) seq_len(nrow(used))[-omit]
  if (layout == "table") {
    x <- feature_matrix(kept, input, arg)
    if (input$rank == 1L) dim(x) <- NULL
    feeds <- list(x)
    names(feeds) <- input$name
    where <- frame_label(arg, rows = rows)
  } else {
    feeds <- column_feeds(kept, inputs, arg)
    where <- frame_label(arg, names(feeds), rows)
  }
  # As ort_run() runs a list of feeds, without the checks that predict()'s
  # own feeds, named after the model's inputs, need not pass.
  integer64 <- !is.null(getOption("tessaly.int64")) && wants_integer64(NULL)
  outputs <- .subset2(object, "outputs")
  if (length(feeds) == 1L && is.double(feeds[[1L]]) &&
      names(feeds) %in% plan$float_inputs && length(outputs) == 1L &&
      !integer64) {
    # One array in, one out: the shortest way ort_run() has. Into an input
    # of floating point, a double fails only by being out of its range; an
    # input of integers, which refuses fractions, goes the way that names
    # the value by its row.
    out <- list(ort_run(object, feeds[[1L]]))
    names(out) <- outputs
  } else {
    out <- run_request(object, feeds, vector("list", length(feeds)), NULL,
                       integer64, frame = where)
  }

  result <- if (is.null(roles)) {
    output_frame(out, object$signature, case_count(kept), plan$follows,
                 plan$labels)
  } else {
    prob <- probability_matrix(out[[roles$prob]], case_count(kept),
                               map_classes(plan, object$metadata))
    text <- label_text(out[[roles$label]])
    gaps <- row_missing(prob)
    classes <- class_names(prob, text, gaps, plan$classes, object$metadata)
    classifier_frame(text, gaps, prob, classes, type)
  }
  n <- if (frame) .row_names_info(newdata, 2L) else nrow(newdata)
  cases <- case_names(newdata)
  if (length(omit) || .row_names_info(result, 2L) != n || !is.null(cases)) {
    result <- restore_rows(result, omit, n, cases, case_names(kept))
  }
  if (inherits(newdata, "tbl_df") &&
      requireNamespace("tibble", quietly = TRUE)) {
    result <- tibble::as_tibble(result)
  }
  result
}

# The cases predict() runs by default, with the na.action attribute
# na.exclude gives: those without a missing value. A model whose graph has
# an Imputer that replaces NaN may fill in only some of its columns, and
# what the library reads of the graph does not say which: a NaN it leaves
# alone could come out as a number, so such a case is left out too.
model_na <- function(used) {
  # anyNA() of a data frame goes column by column through its method.
  if (!anyNA(if (is.data.frame(used)) unclass(used) else used,
             recursive = TRUE)) {
    return(used)
  }
  stats::na.exclude(used)
}

check_na_action <- function(na.action) {
  if (is.function(na.action)) return(na.action)
  if (is.character(na.action) && length(na.action) == 1L &&
      !is.na(na.action)) {
    fun <- get0(na.action, envir = parent.frame(2L), mode = "function")
    if (!is.null(fun)) return(fun)
  }
  abort(sprintf(paste(
    "`na.action` must be a function or the name of one, such as na.exclude,",
    "na.omit, na.pass or na.fail, not %s."), describe(na.action)),
    "tessaly_bad_argument")
}

# The model's single input when it takes the whole of `newdata`: a table
# [N, F], or a column [N]. Its name, type, rank and feature count (NA when
# the model leaves it free).
tabular_input <- function(inputs) {
  if (nrow(inputs) != 1L) {
    abort(sprintf(paste(
      "This model has %d inputs%s: give `newdata` as a data frame with one",
      "column for each, by name."), nrow(inputs),
      if (nrow(inputs)) paste0(", ", quoted(inputs$name)) else ""),
      "tessaly_model_error")
  }
  shape <- inputs$shape[[1L]]
  if (!length(shape) %in% 1:2 || grepl("<", inputs$type)) {
    abort(sprintf(paste(
      "predict() takes a model whose input is a table [N, F]; input \"%s\"",
      "is %s %s. Use ort_run() for other shapes."),
      inputs$name, inputs$type,
      if (is.null(shape)) "of any shape"
      else shape_text(shape, inputs$symbols[[1L]])),
      "tessaly_model_error")
  }
  list(name = inputs$name, type = inputs$type, rank = length(shape),
       features = if (length(shape) == 2L) shape[[2L]] else 1L)
}

# The number of rows of a data frame or matrix, without dim() for a data
# frame: it costs a one-row call dearly.
case_count <- function(x) {
  if (is.data.frame(x)) .row_names_info(x, 2L) else nrow(x)
}

# Row names that say something: a matrix's, or a data frame's unless they
# are the automatic 1..n (as integers where the data frame keeps them so).
case_names <- function(newdata) {
  if (is.data.frame(newdata)) {
    if (.row_names_info(newdata) < 0L) return(NULL)
    return(attr(newdata, "row.names"))
  }
  dimnames(newdata)[[1L]]
}

# The result, made of the cases run, as rows of newdata: with na.exclude one
# row per row of newdata, all NA for the cases left out; otherwise the cases
# run, named by their rows of newdata when some were left out.
restore_rows <- function(result, omit, n, cases, kept_cases) {
  if (inherits(omit, "exclude") && length(omit)) {
    index <- rep(NA_integer_, n)
    index[-omit] <- seq_len(case_count(result))
    result <- result[index, , drop = FALSE]
    rows <- cases
  } else if (length(omit) == 0L) {
    rows <- if (case_count(result) == n) cases else kept_cases
  } else {
    rows <- kept_cases %||% seq_len(n)[-omit]
  }
  attr(result, "row.names") <- if (is.null(rows)) {
    .set_row_names(case_count(result))
  } else if (is.character(rows)) {
    make.unique(rows)
  } else {
    rows
  }
  result
}

new_frame <- function(columns, n) {
  attr(columns, "row.names") <- .set_row_names(n)
  oldClass(columns) <- "data.frame"
  columns
}

integer_types <- c("int8", "int16", "int32", "int64", "uint8", "uint16",
                   "uint32", "uint64")
float_types <- c("float", "double", "float16", "bfloat16")

# The names that converters give a classifier's probability tensor:
# skl2onnx's with zipmap = False, onnxmltools' (XGBoost, LightGBM).
probability_names <- c("output_probability", "probabilities", "probability")

# Which of two outputs are a classifier's labels and which its
# probabilities, or NULL for a model that is not a classifier: the
# probabilities must be a sequence of maps, or a tensor [N, K] that is named
# as converters name it or comes from a model that holds a classifier
# operator. Labels and scores alone (KMeans, IsolationForest) are not.
classifier_roles <- function(signature, classifier_op = FALSE) {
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
  maps <- grepl("^sequence<map<", outputs$type)
  tensor <- outputs$type %in% float_types & (is.na(rank) | rank == 2L) &
    (outputs$name %in% probability_names | classifier_op)
  for (label in 1:2) {
    prob <- 3L - label
    if (is_label[label] && (maps[prob] || tensor[prob])) {
      return(list(label = outputs$name[label], prob = outputs$name[prob]))
    }
  }
  NULL
}

# The probabilities as a matrix, one row per case and one column per class:
# a sequence of maps gives its keys as column names. A sequence of no maps
# (no cases) has the columns `empty` names, which is evaluated only then.
probability_matrix <- function(prob, n, empty = character()) {
  if (is.list(prob)) {
    classes <- if (length(prob)) names(prob[[1L]]) else empty
    rows <- if (length(prob) == 1L) {
      unname(prob[[1L]])
    } else {
      unlist(lapply(prob, function(p) unname(p[classes])))
    }
    return(matrix(as.double(rows), nrow = length(prob),
                  ncol = length(classes), byrow = TRUE,
                  dimnames = list(NULL, classes)))
  }
  if (!is.matrix(prob)) prob <- matrix(prob, nrow = n)
  dimnames(prob) <- NULL
  prob
}

# The keys of a classifier's maps when there are no maps to read them from:
# the graph's class labels where it holds one set of them, else the
# metadata's, in the order the runtime gives map keys (numbers by value,
# texts by their bytes), so that no cases give the columns that some would.
map_classes <- function(plan, metadata) {
  classes <- if (length(plan$classes) == 1L) {
    plan$classes[[1L]]
  } else {
    classes_from_metadata(metadata)
  }
  if (is.null(classes)) return(character())
  numbers <- suppressWarnings(as.numeric(classes))
  if (!anyNA(numbers)) return(classes[order(numbers)])
  sort(classes, method = "radix")
}

# The classes, in the order of the probability columns, or NULL: the first
# source that gives K names and names every label predicted. `text`: the
# labels as text; `gaps`: the cases whose probabilities are missing.
class_names <- function(prob, text, gaps, graph_sets, metadata) {
  if (!is.null(colnames(prob))) return(colnames(prob))
  k <- ncol(prob)
  seen <- unique(text[!is.na(text) & !gaps])
  names_all <- function(classes) {
    length(classes) == k && !anyDuplicated(classes) && all(seen %in% classes)
  }
  fits <- Filter(names_all, graph_sets)
  if (length(fits) == 1L) return(fits[[1L]])
  from_labels <- classes_from_labels(prob, text)
  if (!is.null(from_labels) && names_all(from_labels)) return(from_labels)
  from_metadata <- classes_from_metadata(metadata, k)
  if (!is.null(from_metadata) && names_all(from_metadata)) {
    return(from_metadata)
  }
  NULL
}

# Labels as text, whole numbers without an exponent, as a plain vector.
label_text <- function(labels) {
  dim(labels) <- NULL
  if (!is.numeric(labels)) return(as.character(labels))
  text <- format_int64(labels)
  text[is.na(labels)] <- NA
  text
}

row_missing <- function(prob) {
  if (ncol(prob) == 0L || !anyNA(prob)) return(logical(nrow(prob)))
  rowSums(is.na(prob)) > 0L
}

# The class of each column, read off the cases: each column must be the
# sole most probable class of at least one case, and all such cases must
# carry the same label, a different one for each column.
classes_from_labels <- function(prob, labels) {
  if (length(labels) != nrow(prob) || nrow(prob) == 0L) return(NULL)
  ok <- !row_missing(prob) & !is.na(labels)
  prob <- prob[ok, , drop = FALSE]
  labels <- labels[ok]
  if (nrow(prob) == 0L) return(NULL)
  top <- max.col(prob, ties.method = "first")
  best <- prob[cbind(seq_len(nrow(prob)), top)]
  clear <- rowSums(prob == best) == 1L
  pairs <- unique(data.frame(column = top[clear], label = labels[clear],
                             stringsAsFactors = FALSE))
  if (nrow(pairs) != ncol(prob) || anyDuplicated(pairs$column) ||
      anyDuplicated(pairs$label)) {
    return(NULL)
  }
  pairs$label[order(pairs$column)]
}

# The first of the metadata's class lists that has `k` names (of any
# number when `k` is NULL).
classes_from_metadata <- function(metadata, k = NULL) {
  custom <- metadata$custom
  for (key in c("classes", "class_labels", "labels")) {
    if (!key %in% names(custom)) next
    classes <- trimws(strsplit(custom[[key]], ",", fixed = TRUE)[[1L]])
    if (is.null(k) || length(classes) == k) return(classes)
  }
  NULL
}

# A classifier's result: `.pred_class`, a factor of every class, and the
# probabilities as `.pred_<class>`. A case whose probabilities are NaN (a
# missing value passed to the model) gets NA throughout.
classifier_frame <- function(text, gaps, prob, classes, type) {
  if (any(gaps)) {
    text[gaps] <- NA
    prob[gaps, ] <- NA_real_
  }
  levels <- if (is.null(classes)) {
    sort(unique(text[!is.na(text)]), method = "radix")
  } else {
    unseen <- !is.na(text) & !text %in% classes
    if (any(unseen)) c(classes, unique(text[unseen])) else classes
  }
  k <- if (type == "class") 0L else ncol(prob)
  columns <- vector("list", k + (type != "prob"))
  if (type != "prob") {
    # factor(text, levels = levels), without its checks: the levels are
    # distinct and hold every label.
    class <- match(text, levels)
    attr(class, "levels") <- levels
    class(class) <- "factor"
    columns[[1L]] <- class
  }
  for (j in seq_len(k)) columns[[length(columns) - k + j]] <- prob[, j]
  names(columns) <- c(
    if (type != "prob") ".pred_class",
    if (k) paste0(".pred_", if (is.null(classes)) seq_len(k) else classes))
  # Classes are distinct: only one named "class" repeats a name.
  if (type == "both" && any(classes == "class")) {
    names(columns) <- make.unique(names(columns))
  }
  new_frame(columns, length(text))
}

# Another model's result: each output as one column or several, named after
# it. Every output must have one row per case.
# `follows`: whether each output's declared shape lets it have a row per
# case (follows_cases()), by name.
output_frame <- function(out, signature, n, follows, labels = NULL) {
  columns <- list()
  for (name in names(out)) {
    value <- .subset2(out, name)
    d <- dim(value)
    rows <- if (is.null(d)) length(value) else d[[1L]]
    if (!is.atomic(value) || length(d) > 2L || rows != n ||
        !.subset2(follows, name)) {
      row <- which(signature$io == "output" & signature$name == name)
      shape <- signature$shape[[row]]
      abort(sprintf(paste(
        "predict() gives each output as columns, one row per case, but",
        "output \"%s\" is %s %s. Use ort_run() for this model."), name,
        signature$type[[row]],
        if (is.null(shape)) sprintf("of %d rows for %d cases", rows, n)
        else shape_text(shape, signature$symbols[[row]])),
        "tessaly_output_error")
    }
    prefix <- if (length(out) == 1L) ".pred" else paste0(".pred_", name)
    if (is.null(d) || d[[2L]] == 1L) {
      dim(value) <- NULL
      columns[[prefix]] <- value
    } else {
      k <- d[[2L]]
      split <- vector("list", k)
      at <- seq_len(rows)
      for (j in seq_len(k)) split[[j]] <- value[at + (j - 1L) * rows]
      known <- .subset2(labels, name)
      names(split) <- if (length(known) == k) known else
        column_labels(prefix, k)
      columns <- c(columns, split)
    }
  }
  new_frame(columns, n)
}

# The names of an output's k columns in predict()'s result.
column_labels <- function(prefix, k) paste0(prefix, "_", seq_len(k))

# Whether an output can have one row per case, by its declared shape: its
# first dim is free, and named as an input's first dim is (or unnamed); or
# fixed, where an input's first dim is that same size. A transpose's first
# dim, or a sum's 1, is not.
follows_cases <- function(signature, output, inputs) {
  row <- which(signature$io == "output" & signature$name == output)
  shape <- signature$shape[[row]]
  if (is.null(shape)) return(TRUE)
  if (length(shape) == 0L) return(FALSE)
  first <- vapply(inputs$shape, function(s) {
    if (length(s)) s[[1L]] else NA_integer_
  }, integer(1))
  if (!is.na(shape[[1L]])) return(shape[[1L]] %in% first)
  symbols <- vapply(inputs$symbols, function(s) {
    if (length(s)) s[[1L]] else NA_character_
  }, character(1))
  symbol <- signature$symbols[[row]][1L]
  is.na(symbol) || all(is.na(symbols)) || symbol %in% symbols
}
