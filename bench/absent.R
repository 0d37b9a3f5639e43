# Runtime-absent error path: time per failing call of each routine, against
# Rcpp::stop() compiled in this run and base R's stop() with the same text;
# and the memory a run call allocates when handed 10^7 doubles.
suppressPackageStartupMessages({
  library(tessaly)
  library(bench)
})
text <- tessaly:::not_installed
Rcpp::cppFunction(sprintf('void rcpp_stop() { Rcpp::stop("%s"); }', text))
sym <- function(name) getFromNamespace(name, "tessaly")
run <- sym("_tessaly_ort_run")
small <- c(1, 2, 3)
big <- numeric(1e7)
fail <- function(expr) tryCatch(expr, error = function(e) NULL)

# Valid arguments for each routine of the package's table, so that each call
# reaches its operation.
args <- list(
  "_tessaly_ort_run" = list(NULL, small, 3L, "x", "y"),
  "_tessaly_ort_version" = list(),
  "_tessaly_ort_create_env" = list(),
  "_tessaly_ort_create_session" = list(NULL, "m.onnx", "all", "sequential",
                                       1L, 1L),
  "_tessaly_ort_session_input_count" = list(NULL),
  "_tessaly_ort_session_output_count" = list(NULL),
  "_tessaly_ort_session_input_names" = list(NULL),
  "_tessaly_ort_session_output_names" = list(NULL)
)
stopifnot(identical(names(args), names(tessaly:::routines)),
          lengths(args) == tessaly:::routines)
calls <- lapply(names(args), function(name) {
  as.call(c(list(quote(.Call), sym(name)), args[[name]]))
})
names(calls) <- names(args)
# Each call must end in the back-end's refusal, or this times something else.
said <- vapply(calls, function(call) tryCatch(eval(call), error = conditionMessage),
               character(1))
stopifnot(said == ifelse(names(said) == "_tessaly_ort_version",
                         tessaly:::version_unavailable, tessaly:::not_installed))
calls <- lapply(calls, function(call) bquote(fail(.(call))))
calls[["Rcpp::stop (cppFunction)"]] <- quote(fail(rcpp_stop()))
calls[["base::stop"]] <- quote(fail(stop(text)))

timings <- bench::mark(
  exprs = calls,
  min_iterations = 5000, check = FALSE, memory = TRUE, filter_gc = FALSE
)
memory <- bench::mark(
  "_tessaly_ort_run, 1e7 doubles" = fail(.Call(run, NULL, big, 10000000L, "x", "y")),
  "_tessaly_ort_run, 3 doubles" = fail(.Call(run, NULL, small, 3L, "x", "y")),
  iterations = 20, check = FALSE, memory = TRUE, filter_gc = FALSE
)
both <- rbind(timings, memory)
out <- data.frame(
  case = as.character(both$expression),
  median_s = as.numeric(both$median),
  mem_alloc_bytes = as.numeric(both$mem_alloc)
)
write.csv(out, stdout(), row.names = FALSE)
