# Runtime-absent error path: time per failing call of each routine, against
# Rcpp::stop() compiled in this run and base R's stop() with the same text;
# and the memory a run call allocates when handed 10^7 doubles.
suppressPackageStartupMessages({
  library(tessaly)
  library(bench)
})
text <- "ORT not installed. Run ort_install() then reinstall tessaly."
Rcpp::cppFunction(sprintf('void rcpp_stop() { Rcpp::stop("%s"); }', text))
sym <- function(name) getFromNamespace(name, "tessaly")
run <- sym("_tessaly_ort_run")
small <- c(1, 2, 3)
big <- numeric(1e7)
fail <- function(expr) tryCatch(expr, error = function(e) NULL)

timings <- bench::mark(
  "_tessaly_ort_version" = fail(.Call(sym("_tessaly_ort_version"))),
  "_tessaly_ort_create_env" = fail(.Call(sym("_tessaly_ort_create_env"))),
  "_tessaly_ort_create_session" = fail(.Call(sym("_tessaly_ort_create_session"),
                                             NULL, "m.onnx", "all", "sequential",
                                             1L, 1L)),
  "_tessaly_ort_session_input_count" =
    fail(.Call(sym("_tessaly_ort_session_input_count"), NULL)),
  "_tessaly_ort_session_output_count" =
    fail(.Call(sym("_tessaly_ort_session_output_count"), NULL)),
  "_tessaly_ort_session_input_names" =
    fail(.Call(sym("_tessaly_ort_session_input_names"), NULL)),
  "_tessaly_ort_session_output_names" =
    fail(.Call(sym("_tessaly_ort_session_output_names"), NULL)),
  "_tessaly_ort_run" = fail(.Call(run, NULL, small, 3L, "x", "y")),
  "Rcpp::stop (cppFunction)" = fail(rcpp_stop()),
  "base::stop" = fail(stop(text)),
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
