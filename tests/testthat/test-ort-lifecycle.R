# Long runs and many processes: interrupts, sessions that travel and
# close, forked children, workers, and what model paths may be.

test_that("Ctrl-C stops a long run, which returns R's interrupt", {
  skip_unless_child_r()
  code <- c(
    long_run_code(),
    "for (i in 1:3) {",
    "  system(sprintf('(sleep 0.3; kill -INT %d) &', Sys.getpid()))",
    "  r <- tryCatch(ort_run(s, x), interrupt = function(e) 'interrupted')",
    "  cat(if (is.character(r)) r else 'completed', '\\n')",
    "}",
    "cat(identical(ort_run(s, matrix(2, 3, 512)), matrix(2, 3, 512)), '\\n')"
  )
  result <- run_r(code, timeout = 60)
  expect_identical(result$status, 0L)
  expect_identical(trimws(result$stdout), c(rep("interrupted", 3), "TRUE"))
})

test_that("sessions survive saving and re-open with the same options", {
  skip_if_no_runtime()
  dir <- withr::local_tempdir()
  path <- file.path(dir, "matmul.onnx")
  file.copy(fixture("matmul"), path)
  s <- ort_session(path, optimization = "basic", free_dims = c(n = 2))
  x <- matrix(as.numeric(1:6), 2)
  want <- ort_run(s, x)
  rds <- file.path(dir, "s.rds")
  saveRDS(s, rds)
  copies <- list(unserialize(serialize(s, NULL)), readRDS(rds))
  save(s, file = file.path(dir, "ws.RData"))
  local({
    load(file.path(dir, "ws.RData"))
    copies[[3]] <<- s
  })
  for (copy in copies) {
    expect_identical(ort_run(copy, x), want)
    expect_identical(copy$options, s$options)
    expect_error(ort_run(copy, matrix(1, 3, 3)), "takes shape [2, 3]", fixed = TRUE)
  }
  # A session made from bytes, or embedding them, carries its model.
  portable <- list(ort_session(readBin(path, "raw", 1e6)),
                   ort_session(path, embed = TRUE))
  stale <- readRDS(rds)
  portable <- lapply(portable, function(p) unserialize(serialize(p, NULL)))
  writeBin(as.raw(1:10), path)
  expect_error(ort_run(stale, x),
               sprintf("This session was made from '%s', whose content has changed since", normalizePath(path)),
               fixed = TRUE, class = "tessaly_model_error")
  unlink(path)
  expect_error(ort_run(stale, x), "which is not there now, so it cannot re-open here. Make a portable session with ort_session(path, embed = TRUE)",
               fixed = TRUE, class = "tessaly_model_error")
  expect_output(print(stale), "<ort_session> matmul.onnx\n  inputs \\(1\\)")
  for (p in portable) expect_identical(ort_run(p, x[, 1:3]), want)
})

test_that("ort_close() frees a session now; using it afterwards is an error", {
  skip_if_no_runtime()
  s <- fixture_session("matmul")
  copy <- unserialize(serialize(s, NULL))
  expect_identical(ort_close(s), s)
  expect_null(ort_close(s)$handle)
  expect_error(ort_run(s, diag(3)), "This session was closed with ort_close()",
               fixed = TRUE, class = "tessaly_bad_argument")
  expect_error(ort_inputs(s), "closed", class = "tessaly_bad_argument")
  expect_output(print(s), "matmul.onnx (closed)", fixed = TRUE)
  expect_identical(dim(ort_run(copy, diag(3))), c(3L, 4L))
  ort_close(copy)
})

test_that("discarded sessions are collected before they pile up", {
  skip_if_no_runtime()
  skip_if_not(file.exists("/proc/self/status"), "no /proc")
  threads <- function() {
    status <- readLines("/proc/self/status")
    as.integer(sub("Threads:\\s*", "", grep("^Threads:", status, value = TRUE)))
  }
  gc()
  before <- threads()
  # Each session holds a runtime thread of its own; none is kept.
  for (i in 1:100) fixture_session("matmul", intra_threads = 2)
  expect_lt(threads() - before, 20)
})

test_that("only regular files are handed to the runtime", {
  skip_if_no_runtime()
  dir <- withr::local_tempdir()
  loop <- file.path(dir, "loop.onnx")
  file.symlink(file.path(dir, "other.onnx"), loop)
  file.symlink(loop, file.path(dir, "other.onnx"))
  fifo <- file.path(dir, "fifo.onnx")
  skip_if(system2("mkfifo", fifo) != 0, "no mkfifo")
  cases <- list(
    list(fifo, "it is a FIFO, not a regular file"),
    list("/dev/null", "it is a device, not a regular file"),
    list(loop, "it is a symbolic link that leads nowhere")
  )
  for (case in cases) {
    expect_error(ort_session(case[[1]]), case[[2]], fixed = TRUE,
                 class = "tessaly_model_error", info = case[[1]])
  }
  create <- routine("_tessaly_ort_create_session")
  expect_error(.Call(create, tessaly:::ort_env(), loop, "all", "sequential", 0L, 0L),
               "its path goes round a loop of symbolic links", fixed = TRUE,
               class = "tessaly_model_error")
})

test_that("forked children re-open the parent's sessions and never hang", {
  skip_unless_child_r(fork = TRUE)
  code <- c(
    "library(tessaly)",
    sprintf("path <- '%s'", normalizePath(fixture("matmul"))),
    "x <- matrix(as.numeric(1:6), 2)",
    "settings <- list(list(0, 0, 'sequential'), list(1, 1, 'sequential'),",
    "                 list(2, 2, 'parallel'), list(2, 4, 'parallel'))",
    "for (used in c(FALSE, TRUE)) for (o in settings) {",
    "  s <- ort_session(path, intra_threads = o[[1]], inter_threads = o[[2]],",
    "                   execution_mode = o[[3]])",
    "  if (used) want <- ort_run(s, x)",
    "  got <- parallel::mclapply(1:20, function(i) ort_run(s, x * i), mc.cores = 2)",
    "  stopifnot(identical(got, lapply(1:20, function(i) ort_run(s, x * i))))",
    "}",
    "cat('ok\\n')"
  )
  result <- run_r(code, timeout = 120)
  expect_identical(result$status, 0L)
  expect_identical(result$stdout, "ok")
})

test_that("PSOCK workers give the sequential result", {
  skip_if_no_runtime()
  s <- fixture_session("text3")
  ids <- matrix(as.numeric(1:60), 20)
  feeds <- list(input_ids = ids, attention_mask = ids * 0 + 1,
                token_type_ids = ids %% 2)
  want <- ort_run(s, feeds)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  halves <- list(1:10, 11:20)
  got <- parallel::parLapply(cl, halves, function(rows, session, feeds) {
    tessaly::ort_run(session, lapply(feeds, function(v) v[rows, , drop = FALSE]))
  }, session = s, feeds = feeds)
  expect_identical(rbind(got[[1]]$scores, got[[2]]$scores), want$scores)
  expect_identical(c(got[[1]]$pooled, got[[2]]$pooled), want$pooled)
})
