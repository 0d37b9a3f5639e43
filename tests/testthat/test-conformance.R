# The ONNX project's backend test cases (Debian's libonnx-testdata): every
# case whose inputs are tensors tessaly feeds and whose outputs are such
# tensors or sequences of them runs through the package, all its inputs in
# one run, and each of its outputs must match the expected one. The cases
# that fail must be exactly those ONNX Runtime fails when called directly.

# Cases ONNX Runtime itself fails, called without R on the same data and
# compared the same way: the list `Rscript dev/conformance-direct.R` prints
# (it builds and runs ort-run-direct.cpp). Where the test can build that
# runner itself (ONNXRUNTIME_HOME and a compiler), it asks the runtime on
# this machine instead, since some cases depend on the machine; this list
# stands in elsewhere. The runtime has no kernels for
# the training operators, for opsets before 7, for Max, Min and BitShift on
# 16-bit integers, Pow with unsigned exponents, batch-first RNN, GRU and LSTM,
# or StringNormalizer where the en_US.UTF-8 locale is not installed; Bernoulli and training-mode Dropout
# draw random numbers; its DFT, STFT, align-corners Resize and MaxUnpool with
# an output shape differ from the expected values beyond the tolerance; its
# float to string and float to bfloat16 casts print or round otherwise; and
# the CastLike bfloat16 cases give `like` a rank their models do not take.
runtime_misses <- c(
  "node/test_adagrad", "node/test_adagrad_multiple", "node/test_adam",
  "node/test_adam_multiple", "node/test_bernoulli",
  "node/test_bernoulli_double", "node/test_bernoulli_double_expanded",
  "node/test_bernoulli_expanded", "node/test_bernoulli_seed",
  "node/test_bernoulli_seed_expanded", "node/test_bitshift_left_uint16",
  "node/test_bitshift_right_uint16", "node/test_cast_FLOAT_to_BFLOAT16",
  "node/test_cast_FLOAT_to_STRING", "node/test_castlike_BFLOAT16_to_FLOAT",
  "node/test_castlike_BFLOAT16_to_FLOAT_expanded",
  "node/test_castlike_FLOAT_to_BFLOAT16",
  "node/test_castlike_FLOAT_to_BFLOAT16_expanded",
  "node/test_castlike_FLOAT_to_STRING",
  "node/test_castlike_FLOAT_to_STRING_expanded", "node/test_dft",
  "node/test_dft_axis", "node/test_dft_inverse", "node/test_gru_batchwise",
  "node/test_lstm_batchwise", "node/test_max_int16", "node/test_max_uint16",
  "node/test_maxunpool_export_with_output_shape", "node/test_min_int16",
  "node/test_min_uint16", "node/test_momentum", "node/test_momentum_multiple",
  "node/test_nesterov_momentum", "node/test_pow_types_float32_uint32",
  "node/test_pow_types_float32_uint64",
  "node/test_resize_downsample_scales_cubic_align_corners",
  "node/test_resize_downsample_scales_linear_align_corners",
  "node/test_simple_rnn_batchwise", "node/test_stft",
  "node/test_stft_with_window",
  "node/test_strnormalizer_export_monday_casesensintive_lower",
  "node/test_strnormalizer_export_monday_casesensintive_upper",
  "node/test_strnormalizer_export_monday_empty_output",
  "node/test_strnormalizer_export_monday_insensintive_upper_twodim",
  "node/test_training_dropout", "node/test_training_dropout_default",
  "node/test_training_dropout_default_mask", "node/test_training_dropout_mask",
  "simple/test_gradient_of_add", "simple/test_gradient_of_add_and_mul",
  "simple/test_strnorm_model_monday_casesensintive_lower",
  "simple/test_strnorm_model_monday_casesensintive_upper",
  "simple/test_strnorm_model_monday_empty_output",
  "simple/test_strnorm_model_monday_insensintive_upper_twodim",
  "pytorch-operator/test_operator_add_broadcast",
  "pytorch-operator/test_operator_add_size1_broadcast",
  "pytorch-operator/test_operator_add_size1_right_broadcast",
  "pytorch-operator/test_operator_add_size1_singleton_broadcast",
  "pytorch-operator/test_operator_addconstant",
  "pytorch-operator/test_operator_addmm", "pytorch-operator/test_operator_basic",
  "pytorch-operator/test_operator_mm",
  "pytorch-operator/test_operator_non_float_params",
  "pytorch-operator/test_operator_params", "pytorch-operator/test_operator_pow",
  "pytorch-converted/test_AvgPool1d", "pytorch-converted/test_AvgPool1d_stride",
  "pytorch-converted/test_AvgPool2d", "pytorch-converted/test_AvgPool2d_stride",
  "pytorch-converted/test_AvgPool3d", "pytorch-converted/test_AvgPool3d_stride",
  "pytorch-converted/test_AvgPool3d_stride1_pad0_gpu_input",
  "pytorch-converted/test_BatchNorm1d_3d_input_eval",
  "pytorch-converted/test_BatchNorm2d_eval",
  "pytorch-converted/test_BatchNorm2d_momentum_eval",
  "pytorch-converted/test_BatchNorm3d_eval",
  "pytorch-converted/test_BatchNorm3d_momentum_eval",
  "pytorch-converted/test_GLU", "pytorch-converted/test_GLU_dim",
  "pytorch-converted/test_Linear",
  "pytorch-converted/test_PoissonNLLLLoss_no_reduce",
  "pytorch-converted/test_PReLU_1d", "pytorch-converted/test_PReLU_1d_multiparam",
  "pytorch-converted/test_PReLU_2d", "pytorch-converted/test_PReLU_2d_multiparam",
  "pytorch-converted/test_PReLU_3d", "pytorch-converted/test_PReLU_3d_multiparam",
  "pytorch-converted/test_Softsign"
)

# Per folder: its cases, those that run, and the skipped ones by why
# (dev/conformance-direct.R counts the same).
conformance_counts <- list(
  node = c(cases = 932, run = 909, "optional input" = 6,
           "optional output" = 1, "sequence input" = 16),
  simple = c(cases = 23, run = 23),
  "pytorch-operator" = c(cases = 35, run = 35),
  "pytorch-converted" = c(cases = 82, run = 82)
)

# The cases the runtime fails on this machine: asked of the runtime itself
# where the runner can be built, else the list above, less the
# StringNormalizer cases where the runtime has the locale they need.
machine_misses <- local({
  misses <- NULL
  function() {
    if (!is.null(misses)) return(misses)
    runner <- direct_runner()
    misses <<- if (!is.null(runner)) {
      folders <- names(conformance_counts)
      unlist(lapply(folders, function(folder) {
        dirs <- list.dirs(file.path(conformance_data, folder), recursive = FALSE)
        status <- run_direct(runner, dirs)
        paste0(folder, "/", basename(dirs))[startsWith(status, "failed")]
      }))
    } else {
      locales <- tolower(gsub("[-_.]", "", system2("locale", "-a", stdout = TRUE)))
      if ("enusutf8" %in% locales) {
        runtime_misses[!grepl("strnorm", runtime_misses, fixed = TRUE)]
      } else {
        runtime_misses
      }
    }
    misses
  }
})

# The element types of the tensors tessaly feeds and returns.
moved_types <- c("float", "double", "float16", "bfloat16", "int8", "int16",
                 "int32", "int64", "uint8", "uint16", "uint32", "uint64",
                 "bool", "string")

# Why a case cannot run through the package, from the runtime's signature of
# its model; "" when it can.
kind_skip <- function(sig) {
  structure_of <- function(type) {
    switch(sub("<.*", "", type), sequence = "sequence", map = "map",
           optional = "optional", sparse = "sparse tensor", "unknown")
  }
  for (type in sig$type[sig$io == "input"]) {
    if (type %in% moved_types) next
    return(if (grepl("<", type, fixed = TRUE) || type == "unknown") {
      paste(structure_of(type), "input")
    } else "input of another element type")
  }
  # Maps come back to R too, but the test data holds none to compare with.
  for (type in sig$type[sig$io == "output"]) {
    if (type %in% moved_types) next
    if (startsWith(type, "sequence<")) {
      if (sub("^sequence<(.*)>$", "\\1", type) %in% moved_types) next
      return("sequence output of other values")
    }
    return(if (grepl("<", type, fixed = TRUE) || type == "unknown") {
      paste(structure_of(type), "output")
    } else "output of another element type")
  }
  ""
}

# The R value the package takes for a tensor read from a file.
feed_value <- function(tensor) {
  values <- tensor$values
  if (length(tensor$dims) < 2L) return(values)
  at <- from_row_major(seq_along(values), tensor$dims)
  out <- values[as.vector(at)]
  dim(out) <- dim(at)
  out
}

# An R array's values in row-major order.
row_major <- function(x) {
  if (is.null(dim(x))) return(x)
  x[as.vector(aperm(array(seq_along(x), dim(x))))]
}

int64_bits <- function(x) {
  unclass(if (inherits(x, "integer64")) x else bit64::as.integer64(x))
}

# "" when `got`, an output as the package returns it, holds the tensor
# `want`; else what differs. Floats match within 1e-7 + 1e-3 * |expected|,
# with NaN where NaN is expected and the same infinities; everything else
# must be equal.
tensor_diff <- function(got, want) {
  dims <- want$dims
  if (length(dims) >= 2L) {
    if (!identical(dim(got), as.integer(dims))) {
      return(sprintf("dim %s where [%s] is expected",
                     paste(deparse(dim(got)), collapse = ""),
                     paste(dims, collapse = ", ")))
    }
  } else if (!is.null(dim(got)) || length(got) != prod(dims)) {
    return(sprintf("%d values where a rank-%d tensor of %s is expected",
                   length(got), length(dims), prod(dims)))
  }
  kind <- switch(want$type, string = "character", bool = "logical", "double")
  if (typeof(got) != kind) return(paste("a", typeof(got), "vector"))
  g <- row_major(got)
  w <- want$values
  same <- if (want$type %in% c("float", "double", "float16", "bfloat16")) {
    g <- as.vector(g)
    ifelse(is.na(w) | is.na(g), is.na(w) & is.na(g),
           ifelse(is.infinite(w) | is.infinite(g), g == w,
                  abs(g - w) <= 1e-7 + 1e-3 * abs(w)))
  } else if (inherits(g, "integer64") || inherits(w, "integer64")) {
    int64_bits(g) == int64_bits(w)
  } else {
    as.vector(g) == w
  }
  bad <- which(!same)
  if (length(bad)) sprintf("value %d differs", bad[1]) else ""
}

output_diff <- function(got, want) {
  if (want$kind == "tensor") return(tensor_diff(got, want))
  if (!is.list(got) || is.object(got)) return("not a list")
  if (length(got) != length(want$values)) {
    return(sprintf("sequence of %d where %d are expected", length(got),
                   length(want$values)))
  }
  for (k in seq_along(got)) {
    diff <- tensor_diff(got[[k]], want$values[[k]])
    if (nzchar(diff)) return(sprintf("element %d: %s", k, diff))
  }
  ""
}

# "passed", "skipped: WHY" or "failed: WHAT" for the case in `dir`.
run_case <- function(dir) {
  session <- tryCatch(ort_session(file.path(dir, "model.onnx")),
                      error = identity)
  if (inherits(session, "error")) {
    return(paste("failed: load:", conditionMessage(session)))
  }
  sig <- ort_signature(session)
  why <- kind_skip(sig)
  if (nzchar(why)) return(paste("skipped:", why))
  inputs <- sig[sig$io == "input", ]
  outputs <- sig[sig$io == "output", ]
  set <- file.path(dir, "test_data_set_0")
  pb <- function(io, i) file.path(set, sprintf("%s_%d.pb", io, i - 1L))
  if (file.exists(pb("input", nrow(inputs) + 1L)) ||
      file.exists(pb("output", nrow(outputs) + 1L))) {
    return("failed: more data files than the model has inputs or outputs")
  }
  read <- function(io, rows) {
    lapply(seq_len(nrow(rows)),
           function(i) read_value_proto(pb(io, i), rows$type[i]))
  }
  feeds <- tryCatch(lapply(read("input", inputs), feed_value), error = identity)
  wanted <- tryCatch(read("output", outputs), error = identity)
  for (problem in list(feeds, wanted)) {
    if (inherits(problem, "error")) {
      return(paste("failed: read:", conditionMessage(problem)))
    }
  }
  names(feeds) <- inputs$name
  # Exact 64-bit integers only where the expected values call for them.
  exact <- any(vapply(wanted, function(w) {
    values <- if (w$kind == "tensor") list(w) else w$values
    any(vapply(values, function(t) inherits(t$values, "integer64"), logical(1)))
  }, logical(1)))
  out <- tryCatch(
    ort_run(session, feeds, int64 = if (exact) "integer64" else "double"),
    error = identity
  )
  if (inherits(out, "error")) {
    return(paste("failed: run:", conditionMessage(out)))
  }
  if (!identical(names(out), outputs$name)) return("failed: outputs differ")
  for (i in seq_along(wanted)) {
    diff <- output_diff(out[[i]], wanted[[i]])
    if (nzchar(diff)) return(sprintf("failed: output %d: %s", i, diff))
  }
  "passed"
}

for (folder in names(conformance_counts)) {
  title <- sprintf(
    "ONNX backend %s cases fail through the package only where the runtime does",
    folder
  )
  test_that(title, {
    skip_if_no_runtime()
    skip_if_not(dir.exists(conformance_data),
                "libonnx-testdata is not installed")
    dirs <- list.dirs(file.path(conformance_data, folder), recursive = FALSE)
    status <- vapply(dirs, run_case, character(1), USE.NAMES = FALSE)
    cases <- paste0(folder, "/", basename(dirs))
    skipped <- startsWith(status, "skipped: ")
    failed <- startsWith(status, "failed")
    why <- table(sub("^skipped: ", "", status[skipped]))
    counts <- c(cases = length(dirs), run = sum(!skipped),
                stats::setNames(as.vector(why), names(why)))
    expect_equal(counts, conformance_counts[[folder]])
    misses <- machine_misses()
    misses <- misses[startsWith(misses, paste0(folder, "/"))]
    own <- failed & !cases %in% misses
    differ <- c(sprintf("%s %s", cases[own], status[own]),
                sprintf("%s passes through the package",
                        setdiff(misses, cases[failed])))
    if (length(differ) > 20L) {
      differ <- c(differ[1:20], sprintf("and %d more", length(differ) - 20L))
    }
    expect_identical(sort(cases[failed]), sort(misses),
                     info = paste(differ, collapse = "\n"))
  })
}
