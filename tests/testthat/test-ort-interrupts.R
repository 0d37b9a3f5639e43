# Ctrl-C and the threads tessaly starts: forked workers whose interrupt
# watcher slept, SIGINT kept for R's thread, no thread to be had, and a
# session whose making the runtime cannot stop.

# y = x + sum(C^(k + 1)) for C, an n x n matrix (of zeros) made by
# ConstantOfShape: a small model whose constants the optimiser computes as
# it loads it, k matrix products of n^3 each.
slow_to_load <- function(n, k) {
  shape <- pb_cat(pb_field(1, 2), pb_field(2, onnx_type[["int64"]]),
                  pb_field(9, writeBin(c(n, 0L, n, 0L), raw(), endian = "little")))
  products <- lapply(seq_len(k), function(i) {
    node("MatMul", c(paste0("m", i - 1), "m0"), paste0("m", i))
  })
  onnx_model(
    c(list(node("Constant", character(), "shape", list(attr_tensor("value", shape))),
           node("ConstantOfShape", "shape", "m0")),
      products,
      list(node("ReduceSum", paste0("m", k), "s"), node("Add", c("x", "s"), "y"))),
    list(value_info("x", tensor_type("float"))),
    list(value_info("y", tensor_type("float")))
  )
}

test_that("forked workers that pause between runs all finish", {
  skip_unless_child_r(fork = TRUE)
  # Pauses of more than two seconds put the watcher to sleep: the parent's
  # before fork(), each child's between its runs.
  code <- c(
    session_code("matmul"),
    "x <- matrix(as.numeric(1:6), 2)",
    "want <- ort_run(s, x)",
    "Sys.sleep(2.5)",
    "got <- parallel::mclapply(1:20, function(i) {",
    "  for (j in 1:4) {",
    "    stopifnot(identical(ort_run(s, x), want))",
    "    Sys.sleep(2.5)",
    "  }",
    "  'ok'",
    "}, mc.cores = 20)",
    "cat(sum(unlist(got) == 'ok'), '\\n')"
  )
  # 20 children at once is the point; R CMD check --as-cran makes
  # mclapply() refuse more than 2 unless told otherwise.
  result <- run_r(code, env = "_R_CHECK_LIMIT_CORES_=false", timeout = 120)
  expect_identical(result$status, 0L)
  expect_identical(trimws(result$stdout), "20")
})

test_that("SIGINT stays with R's thread: every thread tessaly or the runtime starts blocks it", {
  skip_if_no_runtime()
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/task"), "no /proc")
  code <- c(
    "tasks <- function() dir('/proc/self/task')",
    "before <- tasks()",
    "library(tessaly)",
    sprintf("s <- ort_session('%s', intra_threads = 2, inter_threads = 2,",
            normalizePath(fixture("matmul"))),
    "                 execution_mode = 'parallel')",
    "invisible(ort_run(s, diag(3)))",
    "blocked <- vapply(setdiff(tasks(), before), function(t) {",
    "  status <- readLines(file.path('/proc/self/task', t, 'status'))",
    "  mask <- sub('SigBlk:\\\\s*', '', grep('^SigBlk:', status, value = TRUE))",
    "  # SIGINT is signal 2: the second bit of the mask's last hex digit.",
    "  bitwAnd(strtoi(substring(mask, nchar(mask)), 16L), 2L) != 0",
    "}, logical(1))",
    "cat(length(blocked) >= 3, all(blocked), '\\n')"
  )
  result <- run_r(code, timeout = 60)
  expect_identical(result$status, 0L)
  # The watcher and the runtime's intra- and inter-op threads at least.
  expect_identical(trimws(result$stdout), "TRUE TRUE")
})

test_that("without threads to be had, models load and run, unwatched", {
  skip_unless_child_r(fork = TRUE)
  skip_if(Sys.which("prlimit") == "", "no prlimit command")
  skip_if(Sys.which("setpriv") == "" &&
            Sys.info()[["effective_user"]] == "root", "no setpriv command")
  code <- c(
    "library(tessaly)",
    "cat('loaded\\n')",
    sprintf("matmul <- '%s'", normalizePath(fixture("matmul"))),
    sprintf("chain <- ort_session('%s', intra_threads = 2)",
            normalizePath(fixture("chain"))),
    "# From here on no thread, nor process, can be started.",
    "stopifnot(system(sprintf('prlimit --pid %d --nproc=1:1', Sys.getpid())) == 0)",
    "stopifnot(suppressWarnings(tryCatch(system('true'), error = function(e) 1)) != 0)",
    "s <- ort_session(matmul, intra_threads = 1)",
    "x <- matrix(as.numeric(1:6), 2)",
    "want <- matrix(c(1.75, 1, 4, 4, 6.25, 7, 8.5, 10), 2)",
    "big <- matrix(1, 1024, 512)  # converted in parts, on 2 threads if it can",
    "cat(identical(ort_run(s, x), want), identical(ort_run(chain, big), big), '\\n')",
    "e <- tryCatch(ort_session(matmul, intra_threads = 2), error = identity)",
    "cat(class(e)[1], '\\n')"
  )
  result <- run_r_unprivileged(code, timeout = 60)
  skip_if_not("loaded" %in% result$stdout,
              "the unprivileged user cannot load tessaly from this library")
  expect_identical(result$status, 0L)
  # The runtime's own pool of 2 threads cannot start: a classed error.
  expect_identical(trimws(result$stdout), c("loaded", "TRUE TRUE", "tessaly_model_error"))
})

test_that("Ctrl-C while a model loads gives R back at once", {
  skip_if_no_runtime()
  skip_on_os("windows")
  skip_if_not_installed("processx")
  # The same model, small: it loads, and y is x (ConstantOfShape makes
  # zeros; ReduceSum keeps its dims, so the sum is [1, 1] and y [1, 2]).
  expect_identical(ort_run(ort_session(slow_to_load(3L, 2L)), c(1.5, -2)),
                   matrix(c(1.5, -2), 1))
  model <- withr::local_tempfile(fileext = ".onnx")
  # Minutes of products at 3000 x 3000, from a model of 3 kB.
  writeBin(slow_to_load(3000L, 100L), model)
  p <- start_r(c(
    "library(tessaly)",
    "for (bytes in c(FALSE, TRUE)) {",
    sprintf("  model <- '%s'", model),
    "  if (bytes) model <- readBin(model, 'raw', file.size(model))",
    "  system(sprintf('(sleep 1; kill -INT %d) &', Sys.getpid()))",
    "  r <- tryCatch(ort_session(model), interrupt = function(e) 'interrupted')",
    "  cat(if (is.character(r)) r else 'loaded', '\\n')",
    "}",
    sprintf("s <- ort_session('%s')", normalizePath(fixture("matmul"))),
    "cat(identical(dim(ort_run(s, diag(3))), c(3L, 4L)), '\\n')",
    "cat('done\\n')"
  ))
  # What is left loading in the background is killed with the process.
  lines <- trimws(read_until(p, "done", timeout = 60))
  expect_identical(lines, c("interrupted", "interrupted", "TRUE", "done"))
})
