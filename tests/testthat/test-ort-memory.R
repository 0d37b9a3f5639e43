# Outputs are R's own vectors and large inputs live in the session's arena.
# Outputs must be ordinary, fresh R values that outlive the package, that
# R's memory tools see at their true size, and whose memory goes back once
# they are gone; reused input memory must never leak one run into the next.

rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS", status, value = TRUE))) / 1024
}

test_that("large outputs of every kind are ordinary R vectors", {
  skip_if_no_runtime()
  n <- 3e5  # 2.4 MB as doubles: from malloc's mapped memory, not its heap
  dims <- c(600L, 500L)
  values <- ((seq_len(n) * 7) %% 1000) / 8
  cases <- list(
    float = list(model = "identity_float", x = array(values, dims)),
    double = list(model = "identity_double", x = array(values, dims)),
    bool = list(model = "identity_bool", x = array(values > 60, dims)),
    int64 = list(model = "identity_int64", x = array(round(values), dims)),
    integer64 = list(model = "identity_int64", x = round(values),
                     int64 = "integer64"),
    string = list(model = "string_in_out", x = as.character(values[1:2000]))
  )
  rds <- withr::local_tempfile(fileext = ".rds")
  for (name in names(cases)) {
    case <- cases[[name]]
    if (identical(case$int64, "integer64")) {
      skip_if_not_installed("bit64")
      case$x <- bit64::as.integer64(case$x)
    }
    session <- fixture_session(case$model)
    y <- ort_run(session, case$x, int64 = case$int64)
    expected <- if (name == "string") toupper(case$x) else case$x
    expect_identical(y, expected, info = name)

    # Copies, attributes, modification in place and on copy.
    z <- y
    z[1] <- z[2]
    expect_identical(y, expected, info = name)
    names(z) <- NULL
    attr(y, "note") <- "kept"
    y[[length(y)]] <- y[[1]]
    expect_identical(attr(y, "note"), "kept", info = name)
    expect_identical(y[[length(y)]], expected[[1]], info = name)
    attr(y, "note") <- NULL
    y[[length(y)]] <- expected[[length(expected)]]

    # Saved, restored, serialized, and after collections.
    saveRDS(y, rds)
    expect_identical(readRDS(rds), expected, info = name)
    expect_identical(unserialize(serialize(y, NULL)), expected, info = name)
    gc()
    gc(full = FALSE)
    expect_identical(y, expected, info = name)
  }
})

test_that("outputs are new values: nothing R holds is written into", {
  skip_if_no_runtime()
  s <- fixture_session("identity_double")
  x <- array(c(1, 2, 3, 4, 5, 6), c(2, 3))
  y <- array(0, c(2, 3))
  # Compiled code holds `y` on its stack, uncounted, while the right operand
  # is evaluated: it must still see the y it read.
  loop <- compiler::cmpfun(function(s, x, y) {
    for (i in 1:2) z <- y + ort_run(s, x)
    list(y = y, z = z)
  })
  expect_identical(loop(s, x, y), list(y = y, z = x))
  first <- ort_run(s, x)
  second <- ort_run(s, x * 2)
  expect_identical(first, x)
  expect_identical(second, x * 2)
  expect_identical(x, array(c(1, 2, 3, 4, 5, 6), c(2, 3)))
  expect_error(ort_run(s, x, into = y), "unused argument")
})

test_that("outputs outlive the package's unload and reload", {
  skip_if_no_runtime()
  model <- normalizePath(fixture("identity_float"))
  res <- run_r(c(
    "library(tessaly)",
    sprintf("s <- ort_session('%s')", model),
    "x <- array(seq_len(1e6) / 4, c(1000, 1000))",
    "kept <- lapply(1:3, function(i) ort_run(s, x))",
    "rm(s); invisible(gc())",
    "unloadNamespace('tessaly')",
    "stopifnot(!'tessaly' %in% loadedNamespaces())",
    "invisible(gc()); stopifnot(identical(kept[[2]], x))",
    "kept[[1]][1] <- -1; stopifnot(kept[[1]][1] == -1)",
    "rm(kept); invisible(gc()); invisible(gc())",
    "library(tessaly)",
    sprintf("s <- ort_session('%s')", model),
    "for (i in 1:20) y <- ort_run(s, x)",
    "stopifnot(identical(y, x)); rm(y); invisible(gc())",
    "cat('ok\\n')"
  ))
  expect_identical(res$status, 0L, info = paste(res$stderr, collapse = "\n"))
  expect_identical(res$stdout, "ok")
})

test_that("a loop of 8 MB outputs keeps R's memory bounded", {
  skip_if_no_runtime()
  skip_unless_rss()
  session <- fixture_session("identity_float")
  x <- array(seq_len(1e6) / 4, c(1000, 1000))  # 8 MB as doubles
  before <- rss_mb()
  peak <- before
  for (i in 1:1000) {
    y <- ort_run(session, x)
    if (i %% 50 == 0) peak <- max(peak, rss_mb())
  }
  expect_identical(y, x)
  # Left to R, whose collector does not count the pooled blocks, 1000
  # outputs would pile up to 8 GB. tessaly asks for a young collection every
  # 32 MB of outputs, so the loop holds what R's schedule leaves in flight:
  # the four outputs made between two collections, and the twenty or so
  # that outlived one until an older one; and the pool as many free blocks
  # as came back at once.
  expect_lt(peak - before, 30 * 8)
})

# R code for a child process: a session on the identity model for doubles and
# an 8 MB input.
child_setup <- function() {
  c(session_code("identity_double"),
    "x <- array(seq_len(1e6) / 4, c(1000, 1000))")
}

test_that("a finalizer that closes the session never runs inside a run", {
  skip_if_no_runtime()
  # Collections set off by the outputs find a discarded environment whose
  # finalizer closes the session the run is using. R may run it in R code,
  # ort_run()'s own included, never inside the routine: R gives .Call() a
  # context of its own, so sys.calls() shows it while the routine runs.
  # Once with a random seed and once without, whose ort_run() drops the seed
  # the routine makes, in R code after the routine.
  for (seed in c("set.seed(1)", "rm(.Random.seed)")) {
    res <- run_r(c(
      child_setup(),
      "in_routine <- function() any(vapply(sys.calls(), function(call)",
      "  identical(call[[1L]], as.name('.Call')), logical(1)))",
      "inside <- 0; closed <- FALSE; set.seed(1)",
      seed,
      "for (i in 1:200) {",
      "  e <- new.env()",
      "  reg.finalizer(e, function(e) {",
      "    if (in_routine()) inside <<- inside + 1",
      "    closed <<- TRUE; ort_close(s)",
      "  })",
      "  rm(e)",
      "  y <- tryCatch(ort_run(s, x), tessaly_error = function(err) NULL)",
      "  if (is.null(y)) break",
      "  stopifnot(identical(y, x))",
      "}",
      "stopifnot(closed, inside == 0)",
      "cat('ok\\n')"
    ))
    expect_identical(res$status, 0L, info = paste(seed, res$stderr, collapse = "\n"))
    expect_identical(res$stdout, "ok", info = seed)
  }
})

test_that("ort_memory() sees the outputs R's tools do not, and they go back", {
  skip_if_no_runtime()
  skip_unless_rss()
  # A loop of 8 MB outputs, then the last dropped and the session closed:
  # after a collection the process holds about what it held before. Their
  # blocks are tessaly's, which Rprofmem does not log: ort_memory() counts
  # five outputs kept alive, each at its size.
  res <- run_r(c(
    child_setup(),
    paste("rss_mb <-", paste(deparse(rss_mb), collapse = "\n")),
    "invisible(ort_run(s, x)); for (i in 1:3) invisible(gc())",
    "before <- rss_mb()",
    "for (i in 1:60) y <- ort_run(s, x)",
    "kept <- lapply(1:20, function(i) ort_run(s, x))  # 160 MB at once",
    "rm(y, kept); ort_close(s); invisible(gc(full = TRUE))",
    "held <- rss_mb() - before",
    "s <- ort_session(s$model)",
    "log <- tempfile()",
    "was <- ort_memory()",
    "if (capabilities('profmem')) {",
    "  Rprofmem(log, threshold = 1e5)",
    "  kept <- lapply(1:5, function(i) ort_run(s, x))",
    "  Rprofmem(NULL)",
    "  logged <- length(readLines(log))",
    "} else {",
    "  kept <- lapply(1:5, function(i) ort_run(s, x)); logged <- 0",
    "}",
    "now <- ort_memory() - was",
    "cat(round(held), logged, now[['outputs']], now[['output_bytes']] / 8e6, '\\n')"
  ))
  expect_identical(res$status, 0L, info = paste(res$stderr, collapse = "\n"))
  figures <- as.numeric(strsplit(trimws(res$stdout), " ")[[1]])
  expect_lt(figures[1], 40)
  expect_identical(figures[2], 0)
  expect_gte(figures[3], 5)
  expect_gte(figures[4], 5)
})

test_that("a large output fits under an address-space limit", {
  skip_if_no_runtime()
  skip_on_os("windows")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")),
          "AddressSanitizer needs a large address space")
  # After many dropped outputs, a larger output, and another after it, must
  # still be made under an address-space limit: as ordinary R vectors these
  # outputs peak at 1.2 GB of address space here. The runtime's threads,
  # one per core, each take stack and a malloc arena of address space, which
  # on a machine of many cores would fill the limit by themselves: two
  # threads and two arenas, as on a small machine.
  out <- run_r_limited(c(
    session_code("identity_double", "intra_threads = 2"),
    "x <- array(seq_len(1e6) / 4, c(1000, 1000))",
    "for (i in 1:3) { kept <- lapply(1:30, function(i) ort_run(s, x)); rm(kept) }",
    # Pooled outputs dropped go back when R runs finalizers: at the top
    # level, or at gc(), which also empties the pool.
    "invisible(gc())",
    "big <- array(as.numeric(seq_len(3e7)), c(3e4, 1e3))  # 229 MB",
    "for (i in 1:2) { y <- ort_run(s, big); stopifnot(identical(y, big)); rm(y) }",
    "cat('ok\\n')"
  ), address_limit_kb = 1300000)
  expect_identical(attr(out, "status"), NULL, info = paste(out, collapse = "\n"))
  expect_identical(out[length(out)], "ok", info = paste(out, collapse = "\n"))
})

test_that("an output R cannot allocate is a classed error naming it", {
  skip_if_no_runtime()
  skip_on_os("windows")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")),
          "AddressSanitizer needs a large address space")
  # 150 MB of int8 for the runtime, which makes it, and 1.1 GB of doubles
  # for R, which cannot under a 1 GB address-space limit.
  ones <- pb_cat(pb_field(1, 1), pb_field(2, onnx_type[["int8"]]),
                 pb_field(9, as.raw(1)))
  path <- withr::local_tempfile(fileext = ".onnx")
  writeBin(onnx_model(
    list(node("ConstantOfShape", "shape", "y",
              list(attr_tensor("value", ones)))),
    list(value_info("shape", tensor_type("int64", list(2)))),
    list(value_info("y", tensor_type("int8", list("a", "b"))))
  ), path)
  out <- run_r_limited(c(
    "library(tessaly)",
    sprintf("s <- ort_session('%s', intra_threads = 1)", path),
    "e <- tryCatch(ort_run(s, list(shape = c(1000, 150000))), error = identity)",
    "cat(class(e), sep = '\n')",
    "cat(conditionMessage(e), '\n', sep = '')",
    "stopifnot(identical(ort_run(s, list(shape = c(2, 3)))$y, matrix(1, 2, 3)))",
    "cat('ok\n')"
  ), address_limit_kb = 1000000)
  info <- paste(out, collapse = "\n")
  expect_identical(out[c(1:4, 6)], c("tessaly_run_error", "tessaly_error",
                                     "error", "condition", "ok"), info = info)
  expect_true(startsWith(out[5], paste(
    'Output "y" (dims c(1000, 150000), 150000000 values) needs 1.1 GB as an',
    "R vector of doubles, and R could not allocate it (")), info = info)
  expect_true(endsWith(out[5], paste(
    "Run on smaller batches with ort_run_batches(), ask only for the outputs",
    "you need with `output`, or free memory (rm() what you no longer need,",
    "then gc()).")), info = info)
})

test_that("outputs kept alive leave R's young collections young", {
  skip_if_no_runtime()
  # gcinfo() reports every collection on stderr with its level; level 2 is a
  # full one. With 320 MB of outputs held, a loop of 8 MB outputs is freed by
  # collections of the young generation.
  res <- run_r(c(
    child_setup(),
    "kept <- lapply(1:40, function(i) ort_run(s, x))",
    "invisible(gc()); invisible(gcinfo(TRUE))",
    "for (i in 1:200) y <- ort_run(s, x)",
    "invisible(gcinfo(FALSE))",
    "stopifnot(identical(y, x), identical(kept[[40]], x))"
  ))
  expect_identical(res$status, 0L, info = paste(res$stderr, collapse = "\n"))
  reports <- grep("\\(level [0-9]\\)", res$stderr, value = TRUE)
  levels <- as.integer(sub(".*\\(level ([0-9])\\).*", "\\1", reports))
  # 200 outputs of 8 MB need collections; R's own schedule makes one in five
  # or so of its collections an older one.
  expect_gt(length(levels), 10)
  expect_lt(sum(levels == 2), length(levels) / 4)
})

test_that("reused input memory never carries one run into the next", {
  skip_if_no_runtime()
  # Three inputs per run, each in memory the session reuses, with new values
  # and shapes each time, and runs that fail on their last input between.
  s <- fixture_session("text3")
  words <- fixture_session("string_in_out")
  for (rows in c(3e4, 2, 5e4, 1)) {
    ids <- matrix(seq_len(rows * 4) %% 997, nrow = rows)
    mask <- (ids %% 3 != 0) + 0
    types <- (ids %% 5 == 0) + 0
    bad <- types
    bad[rows, 4] <- 0.5
    expect_error(ort_run(s, list(input_ids = ids, attention_mask = mask,
                                 token_type_ids = bad)),
                 class = "tessaly_input_error")
    out <- ort_run(s, list(token_type_ids = types, input_ids = ids,
                           attention_mask = mask))
    expect_identical(out$scores, ids * mask + 1000 * types)
    expect_identical(out$pooled, rowSums(ids * mask))

    text <- as.character(seq_len(rows * 2) * 7)
    expect_error(ort_run(words, list(words = c(text, NA))),
                 class = "tessaly_input_error")
    expect_identical(ort_run(words, list(words = text))$same, text)
  }
})

test_that("an ALTREP input is read where it lies, not copied", {
  skip_if_no_runtime()
  skip_if_not(capabilities("profmem"), "R built without memory profiling")
  session <- fixture_session("identity_double")
  x <- runif(4e6)
  y <- x
  dim(y) <- c(1e6, 4)  # a wrapper over x's 32 MB, which reading must not copy
  log <- withr::local_tempfile()
  Rprofmem(log, threshold = 1e6)
  out <- ort_run(session, list(x = y))
  Rprofmem(NULL)
  expect_identical(out$y, y)
  sizes <- as.numeric(sub(" *:.*", "", grep("^[0-9]", readLines(log),
                                             value = TRUE)))
  expect_false(any(sizes >= 32e6))
})
