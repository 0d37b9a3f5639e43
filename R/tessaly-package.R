#' tessaly: run ONNX models from R
#'
#' tessaly binds ONNX Runtime. When the runtime was not found at install
#' time, every function that needs it signals an error of class
#' `"C++Error"` telling you to run [ort_install()] and reinstall the
#' package.
#'
#' @keywords internal
#' @useDynLib tessaly, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
