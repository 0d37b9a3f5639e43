#' tessaly: run ONNX models from R
#'
#' tessaly runs models in the ONNX format, as scikit-learn, PyTorch,
#' TensorFlow and other libraries export them, through ONNX Runtime. A model
#' is loaded once into a session, then run on R's vectors, matrices and
#' arrays, which keep R's column-major layout at the boundary: element
#' `x[i, j, k]` is tensor element `[i-1, j-1, k-1]`.
#' `vignette("tessaly", package = "tessaly")` is a guided tour: a model's
#' signature, a tabular classifier, an image, a model with several inputs,
#' the values that need care and a state kept in the runtime.
#'
#' @section Loading and running a model:
#' * [ort_session()] loads a model from a file or from its bytes.
#' * [ort_run()] runs it on one array or on a named list of inputs and
#'   returns its outputs.
#' * [predict()][predict.ort_session] runs a tabular model (one table of
#'   cases in, or one column per input, such as a scikit-learn pipeline) on
#'   a data frame or matrix, and gives one row per case: a classifier's
#'   `.pred_class` and `.pred_<class>` probabilities, other models' outputs.
#' * [ort_value()], and [ort_run()] with `as = "value"`, keep values in the
#'   runtime's memory, where they feed later runs as they are: a model's
#'   state fed back to it at each step is not converted each time.
#'
#' @section Large inputs, workers and memory:
#' * [ort_run_batches()] runs a model over the rows of a large input in
#'   batches, with a progress bar, on `future` workers if asked.
#' * A session can be saved and sent to other R processes; it re-opens
#'   itself there (see [ort_session()]).
#' * [ort_close()] frees a session's memory and threads at once.
#'
#' @section Looking at a model:
#' * Printing a session shows its inputs and outputs.
#' * [ort_signature()]: their names, element types and shapes, as a data
#'   frame.
#' * [ort_inputs()] and [ort_outputs()]: their names.
#' * [ort_metadata()]: the model's producer, description, version and
#'   custom properties.
#' * `summary()` of a session: all of the above, with the options it was
#'   made with and where the model came from (see [ort_session-methods]).
#'
#' @section The runtime:
#' tessaly installs with or without ONNX Runtime. Without it, every function
#' that needs the runtime signals an error of class `"C++Error"` telling you
#' to run [ort_install()] and reinstall the package.
#' * [ort_available()]: whether this build can run models.
#' * [ort_version()]: the runtime's version.
#' * [ort_providers()]: its execution providers.
#' * [ort_install()]: installs a checked ONNX Runtime release where the
#'   package's `configure` finds it. `ONNXRUNTIME_HOME` points the install
#'   at a runtime elsewhere.
#'
#' @section Errors:
#' With ONNX Runtime, every error that tessaly raises while checking
#' arguments, loading a model or running it inherits `"tessaly_error"`,
#' after one more specific class:
#' `"tessaly_bad_argument"`, `"tessaly_model_error"`,
#' `"tessaly_input_error"`, `"tessaly_output_error"` or
#' `"tessaly_run_error"`; catch them with [tryCatch()].
#'
#' @useDynLib tessaly, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom rlang env_unbind
"_PACKAGE"
