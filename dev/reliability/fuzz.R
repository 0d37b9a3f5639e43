# Calls the eight registered routines with R objects of every kind at every
# position and checks that each call ends the way the package promises:
# without ONNX Runtime, in one of its classed conditions; with it, in a value
# of the documented kind or a classed error ("C++Error"). With the runtime it
# also fuzzes data and shapes against real models. Ends with R's memory
# before and after, and exits non-zero on any fault.
#
#   Rscript dev/reliability/fuzz.R [CALLS]      (default 100000)
suppressPackageStartupMessages(library(tessaly))
args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args)) as.numeric(args[[1]]) else 1e5
set.seed(20261216)
fixtures <- normalizePath("tests/testthat/fixtures")
runtime <- ort_available()

routines <- c(
  "_tessaly_ort_run" = 5L, "_tessaly_ort_version" = 0L,
  "_tessaly_ort_create_env" = 0L, "_tessaly_ort_create_session" = 6L,
  "_tessaly_ort_session_input_count" = 1L,
  "_tessaly_ort_session_output_count" = 1L,
  "_tessaly_ort_session_input_names" = 1L,
  "_tessaly_ort_session_output_names" = 1L
)
symbol <- lapply(names(routines), getFromNamespace, ns = "tessaly")
names(symbol) <- names(routines)

methods::setClass("FuzzS4", representation(x = "numeric"))
hostile <- list(
  NULL, logical(), TRUE, NA, c(TRUE, NA, FALSE), integer(), 1L, NA_integer_,
  c(-1L, 0L, .Machine$integer.max), numeric(), 0, 1, -1, 2.7, -2.7, NA_real_,
  NaN, Inf, -Inf, 1.8e308, 5e-324, 3e9, -3e9, c(2, 3, 4), c(NaN, 1, Inf),
  complex(), 1i, NA_complex_, c(1 + 2i, 3i), raw(), as.raw(255),
  as.raw(0:2), character(), "", "a", NA_character_, c("a", "b", "c"),
  strrep("x", 1e6), "\u00e9\u65e5\u672c", enc2native("caf\u00e9"),
  iconv("caf\u00e9", "UTF-8", "latin1"), factor("a"), factor(c("b", "a")),
  c(a = 1, b = 2), structure(1:6, dim = 2:3), matrix(runif(6), 2),
  array(1:24, 2:4), structure(1, class = "weird", extra = list(1)),
  list(), list(1), list("a"), list(list(NULL)), data.frame(a = 1:2),
  as.pairlist(list(1)), function(x) x, sum, `+`, globalenv(), new.env(),
  emptyenv(), quote(x), quote(f(x, 1)), quote(1 + 2), expression(1),
  y ~ x, Sys.Date(), symbol[[1]]$address, methods::new("FuzzS4", x = 1),
  methods::getClass("numeric"), 2147483647, -2147483648, 1e15
)

valid <- list()
if (runtime) {
  env <- .Call(symbol[["_tessaly_ort_create_env"]])
  models <- file.path(fixtures, c("identity_double.onnx", "index_grid.onnx",
                                  "two_outputs.onnx", "identity_bool.onnx"))
  sessions <- lapply(models, function(m) {
    .Call(symbol[["_tessaly_ort_create_session"]], env, m, "all",
          "sequential", 1L, 1L)
  })
  stale <- unserialize(serialize(sessions[[1]], NULL))
  valid <- c(list(env, stale), sessions, as.list(models),
             list("disable", "basic", "extended", "all", "sequential",
                  "parallel", "x", "y", "negated", "absolute", 0L, 1L, 2L,
                  file.path(fixtures, "missing.onnx"), fixtures))
}

pick <- function() {
  if (length(valid) && runif(1) < 0.5) valid[[sample.int(length(valid), 1)]]
  else hostile[[sample.int(length(hostile), 1)]]
}

refusals <- c(
  "ORT not installed. Run ort_install() then reinstall tessaly.",
  "ONNX Runtime not installed.\nRun ort_install() then re-install tessaly to enable inference"
)
conversion <- paste0(
  "^(Expecting a single string value: \\[type=[a-zA-Z0-9]+; extent=[0-9]+\\]\\.|",
  "Expecting a single value: \\[extent=[0-9]+\\]\\.|",
  "Not compatible with requested type: \\[type=[a-zA-Z0-9]+; target=(integer|double)\\]\\.)$"
)
cpp_classes <- function(first) c(first, "C++Error", "error", "condition")

result_ok <- function(name, value) {
  switch(name,
    "_tessaly_ort_version" = is.character(value) && length(value) == 1L,
    "_tessaly_ort_create_env" = typeof(value) == "externalptr",
    "_tessaly_ort_create_session" = typeof(value) == "externalptr",
    "_tessaly_ort_session_input_count" = ,
    "_tessaly_ort_session_output_count" =
      is.integer(value) && length(value) == 1L && value >= 0L,
    "_tessaly_ort_session_input_names" = ,
    "_tessaly_ort_session_output_names" = is.character(value),
    "_tessaly_ort_run" = is.double(value) || is.logical(value) ||
      is.character(value)
  )
}

outcome_ok <- function(name, outcome) {
  if (!inherits(outcome, "condition")) {
    return(runtime && result_ok(name, outcome))
  }
  cls <- class(outcome)
  msg <- conditionMessage(outcome)
  if (identical(cls, cpp_classes("Rcpp::not_compatible"))) {
    return(grepl(conversion, msg))
  }
  if (!runtime) {
    return(identical(cls, cpp_classes("Rcpp::exception")) && msg %in% refusals)
  }
  identical(cls, cpp_classes("Rcpp::exception")) ||
    identical(cls, cpp_classes("std::bad_alloc"))
}

faults <- list()
record <- function(name, args, outcome) {
  if (length(faults) < 20) {
    faults[[length(faults) + 1L]] <<- list(name = name, args = args,
                                          outcome = outcome)
  }
}

call_once <- function(name, args) {
  tryCatch(
    withCallingHandlers(
      do.call(.Call, c(list(symbol[[name]]), args), quote = TRUE),
      warning = function(w) invokeRestart("muffleWarning")
    ),
    error = identity
  )
}

memory <- function() {
  g <- gc()
  rss <- grep("^VmRSS", readLines("/proc/self/status"), value = TRUE)
  c(Ncells = g[1, 1], Vcells = g[2, 1],
    rss_mb = as.numeric(gsub("[^0-9]", "", rss)) / 1024)
}

run_routines <- function(n) {
  total <- 0
  for (i in seq_len(n)) {
    name <- names(routines)[sample.int(length(routines), 1)]
    args <- replicate(routines[[name]], pick(), simplify = FALSE)
    outcome <- call_once(name, args)
    if (!outcome_ok(name, outcome)) record(name, args, outcome)
    total <- total + 1
  }
  total
}

# Data and shapes against real models: each run returns an array of the
# shape the model gives, or ends in a classed error.
run_data <- function(n) {
  types <- c("float", "double", "int8", "int16", "int32", "int64", "uint8",
             "uint16", "uint32", "uint64", "bool")
  ss <- lapply(types, function(t) {
    .Call(symbol[["_tessaly_ort_create_session"]], env,
          file.path(fixtures, paste0("identity_", t, ".onnx")), "all",
          "sequential", 1L, 1L)
  })
  grid <- sessions[[2]]
  values <- c(0, 1, -1, 0.5, NA, NaN, Inf, -Inf, 127, 128, 255, 256, -129,
              32768, 65536, 2^31, 2^32, 2^53, 2^63, 2^64, -2^63, 1e39)
  run <- symbol[["_tessaly_ort_run"]]
  total <- 0
  for (i in seq_len(n)) {
    rank <- sample(0:4, 1)
    shape <- sample(c(0, 1, 1, 2, 3, 5), rank, replace = TRUE)
    len <- prod(shape)
    roll <- runif(1)
    if (roll < 0.1) shape[sample.int(max(rank, 1), 1)] <- -sample(1:3, 1)
    if (roll > 0.9) shape <- c(shape, 65536, 65536, 65536)
    if (roll > 0.8 && roll <= 0.9) len <- len + sample(c(-1, 1), 1)
    data <- sample(values, max(len, 0), replace = TRUE)
    k <- sample.int(length(ss) + 1L, 1)
    s <- if (k > length(ss)) grid else ss[[k]]
    args <- list(s, data, shape, "x", "y")
    outcome <- call_once("_tessaly_ort_run", args)
    ok <- if (inherits(outcome, "condition")) {
      identical(class(outcome), cpp_classes("Rcpp::exception"))
    } else {
      length(outcome) == length(data) && (length(shape) < 2L ||
                                   identical(dim(outcome), as.integer(shape)))
    }
    if (!ok) record("_tessaly_ort_run (data)", args, outcome)
    total <- total + 1
  }
  total
}

# A first round fills every cache (R's byte-compiler included), so that the
# memory figures compare like with like.
made <- run_routines(1000)
if (runtime) made <- made + run_data(100)
before <- memory()
made <- made + run_routines(calls)
if (runtime) made <- made + run_data(max(calls / 10, 100))
rm(list = intersect(ls(), c("sessions", "stale", "valid")))
after <- memory()

cat(sprintf("fuzz (%s): %d calls, %d faults\n",
            if (runtime) "ONNX Runtime" else "runtime-absent", made,
            length(faults)))
cat(sprintf("memory before: Ncells %.0f, Vcells %.0f, RSS %.1f MB\n",
            before[1], before[2], before[3]))
cat(sprintf("memory after:  Ncells %.0f, Vcells %.0f, RSS %.1f MB\n",
            after[1], after[2], after[3]))
for (f in faults) {
  cat("FAULT in", f$name, "\n")
  str(f$args, max.level = 1, nchar.max = 80, vec.len = 3)
  print(f$outcome)
}
grown <- after[1:2] - before[1:2]
if (length(faults) || any(grown > 50000)) quit(status = 1)
