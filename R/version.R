#' Version of the ONNX Runtime library tessaly was built against
#'
#' @return The runtime's version as a string, such as `"1.29.0"`.
#'   Without ONNX Runtime this signals an error of class `"C++Error"`
#'   that says how to install it.
#' @export
#' @examples
#' tryCatch(ort_version(), error = conditionMessage)
ort_version <- function() {
  native(.Call(`_tessaly_ort_version`))
}

#' Is ONNX Runtime available?
#'
#' tessaly installs with or without ONNX Runtime. This tells which of the
#' two builds you have.
#'
#' @return `TRUE` when the package was built against ONNX Runtime and can
#'   run models, `FALSE` otherwise.
#' @export
#' @examples
#' ort_available()
ort_available <- function() {
  tryCatch({
    ort_version()
    TRUE
  }, error = function(e) FALSE)
}

#' Execution providers of the ONNX Runtime library
#'
#' @return A character vector of the execution providers the runtime tessaly
#'   was built against offers, such as `"CPUExecutionProvider"`.
#' @export
#' @examplesIf ort_available()
#' ort_providers()
ort_providers <- function() {
  ort_env()
  the$env$providers
}
