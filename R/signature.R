# What a session tells of its model: the names, element types and shapes of
# its inputs and outputs, and its metadata.

#' Names of a model's inputs and outputs
#'
#' @param session An `ort_session` from [ort_session()].
#' @return A character vector, in the model's order.
#' @seealso [ort_signature()] for their types and shapes.
#' @export
#' @examplesIf ort_available()
#' session <- ort_session(system.file("extdata", "affine.onnx",
#'                                    package = "tessaly"))
#' ort_inputs(session)
#' ort_outputs(session)
ort_inputs <- function(session) {
  names <- native(.Call(`_tessaly_ort_session_input_names`,
                        session_handle(session)))
  Encoding(names) <- "UTF-8"  # the model's names, whatever the locale
  names
}

#' @rdname ort_inputs
#' @export
ort_outputs <- function(session) {
  names <- native(.Call(`_tessaly_ort_session_output_names`,
                        session_handle(session)))
  Encoding(names) <- "UTF-8"
  names
}

#' A model's inputs and outputs: names, element types and shapes
#'
#' @param session An `ort_session` from [ort_session()].
#' @return A data frame of class `c("ort_signature", "data.frame")` with one
#'   row per input, then one per output, in the model's order, and the
#'   columns
#'   * `io`: `"input"` or `"output"`;
#'   * `name`;
#'   * `type`: the element type of a tensor (`"float"`, `"int64"`,
#'     `"string"`, ...), or the structure of another value, such as
#'     `"sequence<map<string, float>>"`;
#'   * `shape`: a list of integer vectors, one dim per element in R's
#'     order (the same order as `dim()` of the array you feed), `NA` for a
#'     dim the model leaves free; `NULL` where the model declares no shape;
#'   * `symbols`: a list of character vectors, the names of the free dims
#'     (`NA` where a dim is fixed or unnamed).
#'
#'   It prints each shape as the model declares it, free dims by name:
#'   `[batch, 3]`, `?` for a free dim without a name, `any shape` where the
#'   model declares none.
#' @seealso [ort_metadata()]; printing a session shows the same signature.
#' @export
#' @examplesIf ort_available()
#' session <- ort_session(system.file("extdata", "text.onnx",
#'                                    package = "tessaly"))
#' ort_signature(session)
ort_signature <- function(session) {
  session_handle(session)
  session$signature
}

signature_frame <- function(inputs, outputs) {
  frame <- data.frame(
    io = rep(c("input", "output"), c(length(inputs$name), length(outputs$name))),
    name = c(inputs$name, outputs$name),
    type = c(inputs$type, outputs$type),
    stringsAsFactors = FALSE
  )
  frame$shape <- c(inputs$shape, outputs$shape)
  frame$symbols <- c(inputs$symbols, outputs$symbols)
  # Printed with shapes as "[batch, 3]"; still a data frame to code.
  class(frame) <- c("ort_signature", "data.frame")
  frame
}

# "[batch, 3]": a declared shape with its free dims by name ("?" unnamed).
shape_text <- function(shape, symbols) {
  if (is.null(shape)) return("any shape")
  dims <- ifelse(is.na(shape), ifelse(is.na(symbols), "?", symbols),
                 as.character(shape))
  dims_text(dims)
}

# "[1, 16]": dims, or their texts, as messages and printed shapes write them.
dims_text <- function(dims) paste0("[", paste(dims, collapse = ", "), "]")

#' A model's metadata
#'
#' @param session An `ort_session` from [ort_session()].
#' @return A list of `producer_name`, `producer_version`, `graph_name`,
#'   `domain`, `description`, `graph_description`, `version` (the model's
#'   version number, `NA` when it has none) and `custom`, a named character
#'   vector of the model's own metadata properties. Texts the model leaves
#'   out are `""`.
#' @export
#' @examplesIf ort_available()
#' session <- ort_session(system.file("extdata", "iris.onnx",
#'                                    package = "tessaly"))
#' ort_metadata(session)
ort_metadata <- function(session) {
  session_handle(session)
  session$metadata
}
