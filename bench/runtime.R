# The package against bare ONNX Runtime (C++) and onnxruntime-node, all on
# the same runtime library, one inter-op thread each and the intra-op
# threads each case names. Every figure comes from a fresh process, and the
# whole set is taken BENCH_REPS times (5 by default) so that each ratio has
# a spread; glibc's settings are whatever this process was started with.
#
#   Rscript bench/runtime.R                 every case, CSV on stdout
#   Rscript bench/runtime.R --case NAME     one case of the package (a child)
cases <- list(
  tiny = list(model = "tiny", dims = c(2, 3, 4), threads = 1,
              iterations = 20000),
  elementwise = list(model = "elementwise", dims = c(1000, 1000),
                     threads = 1, iterations = 300),
  matmul = list(model = "matmul", dims = c(256, 512), threads = 1,
                iterations = 300),
  matmul_2threads = list(model = "matmul", dims = c(256, 512), threads = 2,
                         iterations = 300)
)
models <- normalizePath("bench/models")
args <- commandArgs(TRUE)

if (length(args) == 2 && args[1] == "--case") {
  suppressPackageStartupMessages({
    library(tessaly)
    library(bench)
  })
  case <- cases[[args[2]]]
  n <- prod(case$dims)
  x <- array(((seq_len(n) - 1) %% 97) / 7 - 5, case$dims)
  session <- ort_session(file.path(models, paste0(case$model, ".onnx")),
                         intra_threads = case$threads, inter_threads = 1)
  routine <- getFromNamespace("_tessaly_ort_run", "tessaly")
  handle <- session$handle
  input <- ort_inputs(session)[1]
  output <- ort_outputs(session)[1]
  shape <- dim(x)
  stopifnot(identical(.Call(routine, handle, x, shape, input, output),
                      ort_run(session, x)))
  timings <- bench::mark(
    "tessaly (.Call)" = .Call(routine, handle, x, shape, input, output),
    "tessaly (ort_run)" = ort_run(session, x),
    iterations = case$iterations, check = FALSE, filter_gc = FALSE
  )
  out <- data.frame(contender = as.character(timings$expression),
                    median_s = as.numeric(timings$median))
  if (args[2] == "tiny") {
    # The floor of any call into compiled code written with Rcpp: a function
    # that returns 1, inside the RNG scope every Rcpp routine enters.
    Rcpp::cppFunction("int rcpp_floor(SEXP x) { return 1; }")
    floor_s <- bench::mark(rcpp_floor(NULL), iterations = case$iterations,
                           check = FALSE)$median
    out <- rbind(out, data.frame(contender = "empty Rcpp call",
                                 median_s = as.numeric(floor_s)))
  }
  write.csv(out, stdout(), row.names = FALSE)
  quit(save = "no")
}

bare <- Sys.getenv("BARE")
node_modules <- Sys.getenv("NODE_MODULES")
ort_lib <- Sys.getenv("ORT_LIB")
reps <- as.integer(Sys.getenv("BENCH_REPS", "5"))
rscript <- file.path(R.home("bin"), "Rscript")
rows <- list()
for (rep in seq_len(reps)) {
  for (name in names(cases)) {
    case <- cases[[name]]
    model <- file.path(models, paste0(case$model, ".onnx"))
    fixed <- c(model, case$iterations, case$threads, case$dims)
    pkg <- read.csv(text = system2(rscript, c("--vanilla", "bench/runtime.R",
                                              "--case", name), stdout = TRUE))
    bare_s <- as.numeric(system2(bare, fixed, stdout = TRUE))
    node_s <- as.numeric(system2(
      "node", c("bench/node-bench.js", fixed),
      env = c(paste0("NODE_PATH=", node_modules),
              paste0("LD_LIBRARY_PATH=", ort_lib)),
      stdout = TRUE
    ))
    rows[[length(rows) + 1]] <- data.frame(
      rep = rep, model = name,
      contender = c(pkg$contender, "bare C++", "onnxruntime-node"),
      median_s = c(pkg$median_s, bare_s, node_s)
    )
  }
}
write.csv(do.call(rbind, rows), stdout(), row.names = FALSE)
