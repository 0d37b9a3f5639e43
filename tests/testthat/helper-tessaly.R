# The routine table and the refusal texts, as the package states them once.
routines <- tessaly:::routines
not_installed <- tessaly:::not_installed
version_unavailable <- tessaly:::version_unavailable

# The registered native symbol object, as the package's own R code uses it.
routine <- function(name) getFromNamespace(name, "tessaly")

call_routine <- function(name, ...) .Call(routine(name), ...)

skip_if_runtime <- function() {
  skip_if(ort_available(), "built with ONNX Runtime")
}

skip_if_no_runtime <- function() {
  skip_if_not(ort_available(), "built without ONNX Runtime")
}

# The error a call ends in; R's own coercion warnings are not under test.
catch_condition <- function(expr) {
  tryCatch(suppressWarnings(expr), error = identity)
}

fixture <- function(name) test_path("fixtures", paste0(name, ".onnx"))

fixture_session <- function(name, ...) ort_session(fixture(name), ...)

# An R array holding the values of a row-major tensor with dims `dims`, so
# that R's [i, j, k] is the tensor's [i-1, j-1, k-1].
from_row_major <- function(values, dims) {
  if (length(dims) <= 1L) return(values)
  aperm(array(values, rev(dims)), rev(seq_along(dims)))
}

# A Git LFS pointer: what a model file is when its repository was cloned
# without LFS. Its first line is the URL Git LFS writes there, put together
# from its parts.
write_lfs_pointer <- function(path) {
  writeLines(c(
    paste0("version https://git-lfs.github.com/", "sp", "ec/v1"),
    "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393",
    "size 12345"
  ), path)
  path
}
