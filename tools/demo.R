# The package's main job: load it, ask it for ONNX Runtime, and show what it
# says.
library(tessaly)
cat("tessaly", format(packageVersion("tessaly")), "\n")
if (ort_available()) {
  cat("ONNX Runtime", ort_version(), "\n")
} else {
  cat("Built without ONNX Runtime. Asking for its version says:\n\n")
  msg <- tryCatch(ort_version(), error = function(e) e)
  cat(conditionMessage(msg), "\n")
  cat("\n(a condition of class", paste(class(msg), collapse = ", "), ")\n")
}
