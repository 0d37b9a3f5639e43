# For the backend node tests the package does not pass, runs ONNX Runtime
# directly (dev/ort-run-direct.cpp, no R in between) on the same input and
# reports whether the runtime itself matches the expected output, and whether
# it agrees with the package.
#
#   ONNXRUNTIME_HOME=... Rscript dev/conformance-direct.R
library(tessaly)
source("tests/testthat/helper-tensor-proto.R")
source("tests/testthat/helper-tessaly.R")
home <- Sys.getenv("ONNXRUNTIME_HOME", file.path(getwd(), ".cache", "onnxruntime-1.29.0"))
runner <- file.path(tempdir(), "ort-run-direct")
status <- system2("g++", c("-std=c++17", "-O2", paste0("-I", home, "/include"),
                           "dev/ort-run-direct.cpp", "-o", runner,
                           paste0("-L", home, "/lib"), "-lonnxruntime",
                           paste0("-Wl,-rpath,", home, "/lib")))
stopifnot(status == 0)

close_enough <- function(out, want) {
  length(out) == length(want) &&
    identical(is.nan(out), is.nan(want)) &&
    all(is.nan(want) | abs(out - want) <= 1e-7 + 1e-3 * abs(want))
}

node <- "/usr/share/libonnx-testdata/data/node"
cases <- c("test_bernoulli", "test_bernoulli_double",
           "test_bernoulli_double_expanded", "test_bernoulli_expanded",
           "test_bernoulli_seed", "test_bernoulli_seed_expanded",
           "test_dft", "test_dft_axis", "test_dft_inverse")
for (case in cases) {
  dir <- file.path(node, case)
  input <- read_tensor_proto(file.path(dir, "test_data_set_0", "input_0.pb"))
  want <- read_tensor_proto(file.path(dir, "test_data_set_0", "output_0.pb"))
  bin_in <- tempfile(); bin_out <- tempfile()
  size <- c(float = 4, double = 8, int32 = 4, int64 = 8)[[input$type]]
  con <- file(bin_in, "wb")
  if (input$type %in% c("float", "double")) {
    writeBin(input$values, con, size = size)
  } else if (input$type == "int32") {
    writeBin(as.integer(input$values), con, size = 4)
  } else {
    writeBin(as.vector(rbind(as.integer(input$values %% 2^32 - (input$values %% 2^32 >= 2^31) * 2^32),
                             as.integer(input$values %/% 2^32))), con, size = 4)
  }
  close(con)
  system2(runner, c(file.path(dir, "model.onnx"), input$type,
                    paste(input$dims, collapse = ","), bin_in, bin_out))
  direct <- readBin(bin_out, "double", file.size(bin_out) / 8)
  session <- ort_session(file.path(dir, "model.onnx"))
  pkg <- ort_run(session, from_row_major(input$values, input$dims),
                 shape = input$dims)
  pkg_row_major <- if (length(dim(pkg)) >= 2) as.vector(aperm(pkg)) else as.vector(pkg)
  cat(sprintf("%-32s runtime directly matches expected: %-5s  package == runtime directly: %s  (max |direct - expected| = %.3g)\n",
              case, close_enough(direct, want$values),
              isTRUE(all.equal(pkg_row_major, direct, tolerance = 1e-6)),
              max(abs(direct - want$values))))
}
