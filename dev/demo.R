# The package's main job: load it, and run the bundled model when ONNX
# Runtime is there; otherwise show what the package says without it.
library(tessaly)
cat("tessaly", format(packageVersion("tessaly")), "\n")
if (ort_available()) {
  cat("ONNX Runtime", ort_version(), "\n\n")
  session <- ort_session(system.file("extdata", "affine.onnx",
                                     package = "tessaly"))
  print(session)
  x <- matrix(c(1, 2, 3, 4, 5, 6), nrow = 2)
  cat("\nx:\n")
  print(x)
  cat("\nort_run(session, x)  # x %*% w + b\n")
  print(ort_run(session, x))
} else {
  cat("Built without ONNX Runtime. Asking for its version says:\n\n")
  msg <- tryCatch(ort_version(), error = function(e) e)
  cat(conditionMessage(msg), "\n")
  cat("\n(a condition of class", paste(class(msg), collapse = ", "), ")\n")
}
