# The package against bare ONNX Runtime (C++) and onnxruntime-node, all on
# the same runtime library, one intra-op and one inter-op thread each.
suppressPackageStartupMessages({
  library(tessaly)
  library(bench)
})
models <- normalizePath("bench/models")
bare <- Sys.getenv("BARE")
node_modules <- Sys.getenv("NODE_MODULES")
ort_lib <- Sys.getenv("ORT_LIB")
cases <- list(
  tiny = list(dims = c(2, 3), iterations = 20000),
  elementwise = list(dims = c(1000, 1000), iterations = 300),
  matmul = list(dims = c(256, 512), iterations = 300)
)
rows <- list()
for (name in names(cases)) {
  case <- cases[[name]]
  model <- file.path(models, paste0(name, ".onnx"))
  n <- prod(case$dims)
  x <- array(((seq_len(n) - 1) %% 97) / 7, case$dims)
  session <- ort_session(model, intra_threads = 1, inter_threads = 1)
  pkg <- bench::mark(ort_run(session, x), iterations = case$iterations,
                     check = FALSE, filter_gc = TRUE)
  dims <- as.character(case$dims)
  bare_s <- as.numeric(system2(bare, c(model, case$iterations, dims),
                               stdout = TRUE))
  node_s <- as.numeric(system2(
    "node", c("bench/node-bench.js", model, case$iterations, dims),
    env = c(paste0("NODE_PATH=", node_modules),
            paste0("LD_LIBRARY_PATH=", ort_lib)),
    stdout = TRUE
  ))
  rows[[name]] <- data.frame(
    model = name,
    contender = c("tessaly (R)", "bare C++", "onnxruntime-node"),
    median_s = c(as.numeric(pkg$median), bare_s, node_s)
  )
}
# The floor of any call into compiled code written with Rcpp: a function that
# returns 1, with the RNG scope every Rcpp routine (tessaly's included) enters.
Rcpp::cppFunction("int rcpp_floor(SEXP x) { return 1; }")
floor_s <- as.numeric(bench::mark(rcpp_floor(NULL), min_iterations = 20000,
                                  check = FALSE)$median)
rows$floor <- data.frame(model = "tiny", contender = "empty Rcpp call",
                         median_s = floor_s)
out <- do.call(rbind, rows)
attr(out, "version") <- ort_version()
write.csv(out, stdout(), row.names = FALSE)
