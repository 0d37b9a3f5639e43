# What predict() needs to know of a model beyond its signature, worked out
# once as the session opens (open_session()) and kept in the session object,
# so that it travels with it and every call finds it ready. The library
# reads the graph as it makes the session (src/ort/graph.cpp): its
# operators, the class labels that its classifier operators and ZipMap
# carry (classlabels_strings, classlabels_ints or classlabels_int64s, in the
# order of the probability columns), and whether an ai.onnx.ml Imputer in it
# replaces NaN (not which inputs it fills in, so predict() does not rely on
# it).

classifier_ops <- c("LinearClassifier", "SVMClassifier",
                    "TreeEnsembleClassifier")

# list(inputs = the signature's input rows, table = the single table input
# predict() feeds whole (or the error that says why there is none),
# table_only = TRUE where that input takes any data frame whole,
# float_inputs = the inputs that take NaN, roles = the classifier's labels
# and probabilities outputs (NULL for another model), follows = whether each
# output can have a row per case, by name, labels = the names of the
# columns of each output with a fixed count of them, classes = the graph's
# distinct class label sets).
predictor <- function(signature, graph) {
  graph <- graph %||% list(domain = character(), op = character(),
                           classes = list())
  inputs <- model_inputs(signature)
  outputs <- signature$name[signature$io == "output"]
  names(outputs) <- outputs
  classifier <- any(graph$domain == "ai.onnx.ml" &
                      graph$op %in% classifier_ops)
  list(
    inputs = inputs,
    table = tryCatch(tabular_input(inputs), tessaly_error = identity),
    table_only = nrow(inputs) == 1L && !one_per_case(inputs$shape[[1L]]),
    float_inputs = inputs$name[inputs$type %in% float_types],
    roles = classifier_roles(signature, classifier),
    follows = vapply(outputs, follows_cases, logical(1),
                     signature = signature, inputs = inputs),
    labels = output_labels(signature, outputs),
    classes = graph$classes
  )
}

# The names predict() gives the columns of each output whose declared shape
# fixes them, [N, k]: made once here rather than at every call.
output_labels <- function(signature, outputs) {
  lapply(outputs, function(name) {
    shape <- signature$shape[[which(signature$io == "output" &
                                      signature$name == name)]]
    k <- if (length(shape) == 2L) shape[[2L]] else NA_integer_
    if (is.na(k) || k < 2L) return(NULL)
    prefix <- if (length(outputs) == 1L) ".pred" else paste0(".pred_", name)
    column_labels(prefix, k)
  })
}

format_int64 <- function(x) format(x, scientific = FALSE, trim = TRUE)
