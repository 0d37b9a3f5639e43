# The edges of a call: R code that runs while a routine is under way or
# failing, forked and restored sessions whose model file changed, models
# given as bytes, names in any locale, and the user's random-number state.

# y = x, or y = -x, on a double vector; input and output named as given.
edge_model <- function(op = "Identity", input = "x", output = "y") {
  onnx_model(list(node(op, input, output)),
             list(value_info(input, tensor_type("double", list("N")))),
             list(value_info(output, tensor_type("double", list("N")))))
}

affine <- function() {
  ort_session(system.file("extdata", "affine.onnx", package = "tessaly"))
}

test_that("handlers that close, collect or run again while an error is signalled do not crash", {
  skip_if_no_runtime()
  bad <- list(x = matrix("a", 2, 3))  # strings for a float input
  good <- matrix(1:6, 2)
  handlers <- list(
    close = function(s) ort_close(s),
    close_and_collect = function(s) {
      ort_close(s)
      gc()
    },
    run_again = function(s) ort_run(s, good),
    fail_again = function(s) ort_run(s, bad)
  )
  for (name in names(handlers)) {
    s <- affine()
    want <- ort_run(s, good)
    err <- tryCatch(
      withCallingHandlers(ort_run(s, bad),
                          tessaly_input_error = function(e) handlers[[name]](s)),
      error = identity)
    expect_s3_class(err, "tessaly_input_error")
    if (startsWith(name, "close")) {
      expect_error(ort_run(s, good), "closed", class = "tessaly_bad_argument")
    } else {
      expect_identical(ort_run(s, good), want, info = name)
    }
  }
  # A handler that leaves by an error of its own.
  s <- affine()
  expect_identical(
    tryCatch(withCallingHandlers(ort_run(s, bad),
                                 tessaly_error = function(e) stop("elsewhere")),
             error = conditionMessage),
    "elsewhere")
  expect_identical(dim(ort_run(s, good)), c(2L, 2L))
})

test_that("a finalizer that closes the session while it runs does not free it under the run", {
  skip_if_no_runtime()
  s <- fixture_session("to_string")
  x <- as.numeric(1:200)
  want <- ort_run(s, x)
  local({
    e <- new.env()
    reg.finalizer(e, function(e) ort_close(s))
  })
  # Every allocation collects. R runs the finalizer at its next safe point:
  # in ort_run()'s own R code before the routine, which then finds the
  # session closed, or once the routine is under way, which holds its
  # session all the same and returns a whole result. Whichever it is,
  # collections go back to normal, even if the run fails some other way.
  withr::defer(gctorture(FALSE))
  gctorture(TRUE)
  got <- tryCatch(ort_run(s, x), tessaly_bad_argument = identity)
  gctorture(FALSE)
  if (inherits(got, "condition")) {
    expect_match(conditionMessage(got), "closed")
  } else {
    expect_identical(got, want)
  }
  gc()
  expect_error(ort_run(s, x), "closed", class = "tessaly_bad_argument")
})

test_that("a forked child runs the model its parent loaded, or says why it cannot", {
  skip_if_no_runtime()
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  path <- file.path(dir, "m.onnx")
  writeBin(edge_model("Identity"), path)
  by_path <- ort_session(path)
  embedded <- ort_session(path, embed = TRUE)
  x <- c(1, 2, 3)
  writeBin(edge_model("Neg"), path)  # another model under the same name
  child <- function(s) {
    parallel::mclapply(1:2, function(i) {
      tryCatch(ort_run(s, x), error = function(e) class(e)[1])
    }, mc.cores = 2)
  }
  expect_identical(child(embedded), list(x, x))
  expect_identical(child(by_path), rep(list("tessaly_model_error"), 2))
  expect_identical(ort_run(by_path, x), x)  # the parent's own is untouched
  # Closing in a child neither loads the model again nor needs the file.
  unlink(path)
  closed <- parallel::mclapply(1:2, function(i) {
    tryCatch({
      ort_close(by_path)
      "closed"
    }, error = conditionMessage)
  }, mc.cores = 2)
  expect_identical(closed, list("closed", "closed"))
})

test_that("forked and restored sessions check every file the model reads by content", {
  skip_if_no_runtime()
  skip_on_os("windows")
  skip_if(Sys.which("touch") == "", "no touch command")
  dir <- withr::local_tempdir()
  model <- file.path(dir, "m.onnx")
  writeBin(edge_model("Abs"), model)
  file.copy(c(fixture("external"), paste0(fixture("external"), ".data")), dir)
  ext <- file.path(dir, "external.onnx")
  weights <- paste0(ext, ".data")
  cases <- list(
    # Rewritten in place: the same file, size and modification time.
    list(path = model, x = c(-1, 2), changed = model, what = "model file",
         change = function() {
           ref <- tempfile(tmpdir = dir)
           file.copy(model, ref, copy.date = TRUE)
           writeBin(edge_model("Neg"), model)
           system2("touch", c("-r", ref, model))
         }),
    list(path = ext, x = diag(3), changed = weights,
         what = "external data file",
         change = function() {
           w <- readBin(weights, "double", 12, size = 4)
           writeBin(w + 100, weights, size = 4)
         })
  )
  for (case in cases) {
    s <- ort_session(case$path)
    want <- ort_run(s, case$x)
    saved <- serialize(s, NULL)
    case$change()
    changed <- normalizePath(case$changed)
    forked <- parallel::mclapply(1:2, function(i) {
      tryCatch(ort_run(s, case$x), error = function(e) {
        c(class(e)[1], conditionMessage(e))
      })
    }, mc.cores = 2)
    expect_identical(forked[[1]][1], "tessaly_model_error", info = case$what)
    expect_match(forked[[1]][2], sprintf("its %s '%s' changed since", case$what,
                                         changed), fixed = TRUE)
    expect_error(ort_run(unserialize(saved), case$x), changed, fixed = TRUE,
                 class = "tessaly_model_error")
    # The parent's session runs what it loaded.
    expect_identical(ort_run(s, case$x), want, info = case$what)
  }
})

test_that("external weights truncated under a live session do not crash R", {
  skip_unless_child_r()
  dir <- withr::local_tempdir()
  file.copy(c(fixture("external"), paste0(fixture("external"), ".data")), dir)
  code <- c(
    "library(tessaly)",
    sprintf("s <- ort_session('%s')", file.path(dir, "external.onnx")),
    "want <- ort_run(s, diag(3))",
    sprintf("invisible(writeBin(raw(), '%s'))", file.path(dir, "external.onnx.data")),
    "cat(identical(ort_run(s, diag(3)), want), '\n')"
  )
  result <- run_r(code, timeout = 60)
  expect_identical(result$status, 0L)
  expect_identical(trimws(result$stdout), "TRUE")
})

test_that("a model file that became a FIFO is refused at once, forked or restored", {
  skip_if_no_runtime()
  skip_on_os("windows")
  skip_if(Sys.which("mkfifo") == "" || Sys.which("timeout") == "",
          "no mkfifo or timeout command")
  dir <- withr::local_tempdir()
  path <- file.path(dir, "m.onnx")
  writeBin(edge_model(), path)
  code <- c(
    "library(tessaly)",
    sprintf("path <- '%s'", path),
    "s <- ort_session(path)",
    "saved <- serialize(s, NULL)",
    "unlink(path)",
    "system2('mkfifo', path)",
    "kind <- function(e) class(e)[1]",
    "forked <- parallel::mclapply(1:2, function(i) tryCatch(ort_run(s, 1), error = kind))",
    "restored <- tryCatch(ort_run(unserialize(saved), 1), error = kind)",
    "fresh <- tryCatch(ort_session(path), error = kind)",
    "cat(forked[[1]], restored, fresh, sep = '\\n')"
  )
  result <- run_r(code, timeout = 60)
  expect_identical(result$status, 0L)
  expect_identical(result$stdout, rep("tessaly_model_error", 3))
})

test_that("a model given as bytes cannot read files through external data", {
  skip_if_no_runtime()
  model <- normalizePath(fixture("external"))
  bytes <- readBin(model, "raw", 1000)
  location <- charToRaw("external.onnx.data")
  at <- which(vapply(seq_len(length(bytes) - 17), function(i) {
    identical(bytes[i:(i + 17)], location)
  }, logical(1)))
  dir <- withr::local_tempdir()
  file.copy(test_path("fixtures", "external.onnx.data"), dir)
  dir.create(file.path(dir, ".ssh"))
  file.copy(test_path("fixtures", "external.onnx.data"),
            file.path(dir, ".ssh", "id_rsa_secret"))
  withr::local_dir(dir)
  # Each names a file of the right content that R's working directory holds.
  for (name in c("external.onnx.data", ".ssh/id_rsa_secret", "../m/../m/../x")) {
    swapped <- bytes
    swapped[at:(at + 17)] <- charToRaw(formatC(name, width = -18))
    expect_error(ort_session(swapped), "external files",
                 class = "tessaly_model_error", info = name)
  }
  # The same model by path reads its data beside it; embedded, it is refused.
  expect_error(ort_session(model, embed = TRUE),
               "external files", class = "tessaly_model_error")
})

test_that("a restored session whose file is now a folder, unreadable or gone is a model error", {
  skip_if_no_runtime()
  dir <- withr::local_tempdir()
  path <- file.path(dir, "m.onnx")
  writeBin(edge_model(), path)
  saved <- serialize(ort_session(path), NULL)
  changes <- list(
    folder = function() {
      unlink(path)
      dir.create(path)
    },
    unreadable = function() Sys.chmod(path, "000"),
    gone = function() unlink(path)
  )
  for (name in names(changes)) {
    unlink(path, recursive = TRUE)
    writeBin(edge_model(), path)
    changes[[name]]()
    if (name == "unreadable" && file.access(path, 4L) == 0L) next  # root
    expect_error(ort_run(unserialize(saved), 1), class = "tessaly_model_error",
                 info = name)
  }
})

test_that("a profile that would be lost is refused", {
  skip_if_no_runtime()
  expect_error(
    ort_session(fixture("identity_double"),
                profile = file.path(tempdir(), "no", "such", "folder", "p")),
    "folder you can write", class = "tessaly_bad_argument")
})

test_that("a session made from bytes carries them once", {
  skip_if_no_runtime()
  big <- onnx_model(
    list(node("Constant", character(), "y",
              list(attr_tensor("value", double_tensor(as.numeric(seq_len(1e5))))))),
    list(), list(value_info("y", tensor_type("double", 1e5))))
  s <- ort_session(big)
  expect_lt(length(serialize(s, NULL)), 1.1 * length(big))
  expect_identical(ort_run(unserialize(serialize(s, NULL)), list())$y,
                   as.numeric(seq_len(1e5)))
})

test_that("non-ASCII names match whatever the locale", {
  skip_if_no_runtime()
  dir <- withr::local_tempdir()
  path <- file.path(dir, "m.onnx")
  writeBin(edge_model("Neg", "entr\u00e9e", "sortie\u00e9"), path)
  code <- c(
    "library(tessaly)",
    sprintf("s <- ort_session('%s')", path),
    "feeds <- list(c(1, 2))",
    "names(feeds) <- ort_inputs(s)",
    "out <- ort_run(s, feeds)",
    "one <- ort_run(s, c(1, 2), input = ort_inputs(s), output = ort_outputs(s))",
    "cat(identical(names(out), ort_outputs(s)), identical(out[[1]], c(-1, -2)),",
    "    identical(one, c(-1, -2)),",
    "    identical(ort_signature(s)$name, c(ort_inputs(s), ort_outputs(s))),",
    "    identical(ort_inputs(s), 'entr\\u00e9e'), '\\n')"
  )
  for (locale in c("C", "C.UTF-8")) {
    result <- run_r(code, env = paste0("LC_ALL=", locale))
    expect_identical(result$status, 0L, info = locale)
    expect_identical(result$stdout, "TRUE TRUE TRUE TRUE TRUE ", info = locale)
  }
  s <- ort_session(path)
  feeds <- list(c(1, 2))
  names(feeds) <- "entr\u00e9e"
  Encoding(names(feeds)) <- "bytes"
  expect_error(ort_run(s, feeds), "marked as bytes",
               class = "tessaly_bad_argument")
})

test_that("an unknown input is the same error whichever way the run is asked for", {
  skip_if_no_runtime()
  s <- affine()
  expect_error(ort_run(s, matrix(1:6, 2), input = "nope"), "no input named",
               class = "tessaly_input_error")
  expect_error(ort_run(s, list(nope = matrix(1:6, 2))), "no input named",
               class = "tessaly_input_error")
})

test_that("ort_run(session, x) leaves to R what the routine does not cover", {
  skip_if_no_runtime()
  skip_if_not_installed("bit64")
  ids <- fixture_session("identity_int64")
  big <- c(1, 2^53 + 2)
  expect_identical(ort_run(ids, big), big)
  withr::with_options(list(tessaly.int64 = "integer64"), {
    expect_identical(ort_run(ids, big), bit64::as.integer64(big))
  })
  # Doubles by type, but their bits are 64-bit integers.
  expect_identical(ort_run(ids, bit64::as.integer64(big)), big)
  expect_error(ort_run(fixture_session("text3"), c(1, 2)), "has 3 inputs",
               class = "tessaly_input_error")
  scalar <- ort_session(onnx_model(list(node("Neg", "x", "y")),
                                   list(value_info("x", tensor_type("double", list()))),
                                   list(value_info("y", tensor_type("double", list())))))
  expect_identical(ort_run(scalar, 2), -2)
  expect_error(ort_run(scalar, c(2, 3)), "rank-0", class = "tessaly_input_error")
  # A look-alike whose handle is an active binding: reading it would run R
  # code inside the routine.
  fake <- structure(new.env(), class = "ort_session")
  makeActiveBinding("handle", function() stop("read inside the routine"), fake)
  expect_error(ort_run(fake, c(1, 2)), class = "tessaly_model_error")
  # Any other environment is refused: by R code, and by the routine, which
  # takes a session's handle and never the session object.
  expect_error(ort_run(new.env(), c(1, 2)),
               "`session` must be an ort_session made by ort_session(), not an object of class <environment> and length 0.",
               fixed = TRUE, class = "tessaly_bad_argument")
  expect_error(call_routine("_tessaly_ort_run", new.env(), 1, 0L, "", ""),
               "Expected a tessaly session handle, got an object of type 'environment'.",
               fixed = TRUE, class = "tessaly_bad_argument")
})

test_that("running a model leaves the random-number state as it was", {
  skip_if_no_runtime()
  s <- affine()
  calls <- list(
    run = function() ort_run(s, matrix(1:6, 2)),
    run_double = function() ort_run(s, matrix(as.numeric(1:6), 2)),
    failing_double = function() try(ort_run(s, diag(2)), silent = TRUE),
    run_list = function() ort_run(s, list(x = matrix(1:6, 2))),
    failing_run = function() try(ort_run(s, "a"), silent = TRUE),
    inputs = function() ort_inputs(s),
    session = function() ort_session(fixture("identity_double")),
    close = function() ort_close(ort_session(fixture("identity_double")))
  )
  withr::local_seed(1)
  for (name in names(calls)) {
    rm(".Random.seed", envir = globalenv())
    calls[[name]]()
    expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE),
                 info = name)
    set.seed(42)
    seed <- .Random.seed
    calls[[name]]()
    expect_identical(.Random.seed, seed, info = name)
  }
  skip_if_not_installed("future")
  future::plan(future::sequential)
  withr::defer(future::plan(future::sequential))
  expect_no_warning(y <- future::value(future::future(ort_run(s, matrix(1:6, 2)))))
  expect_identical(dim(y), c(2L, 2L))
})

test_that("an interrupt while R holds interrupts back is an error, not a NULL result", {
  skip_unless_child_r(fork = TRUE)
  code <- c(
    long_run_code(),
    "system(sprintf('(sleep 0.5; kill -INT %d) &', Sys.getpid()))",
    "r <- tryCatch(suspendInterrupts(ort_run(s, x)),",
    "              tessaly_run_error = function(e) 'run error',",
    "              interrupt = function(e) 'interrupted')",
    "cat(if (is.character(r)) r else if (is.null(r)) 'NULL' else 'completed', '\\n')"
  )
  result <- run_r(code, timeout = 60)
  expect_identical(trimws(result$stdout[1]), "run error")
})

test_that("a value that fails to expand leaves nothing behind", {
  skip_if_no_runtime()
  skip_if_not(file.exists("/proc/self/status"), "no /proc")
  # A compact sequence makes its data on first access; past R's memory
  # limit that ends in R's own error, which must not jump over the run's
  # tensors (1.6 GB each here).
  code <- c(
    session_code("identity_double"),
    "feeds <- list(seq_len(2e8))",
    "names(feeds) <- ort_inputs(s)",
    "failed <- 0",
    "for (i in 1:4) failed <- failed + inherits(try(ort_run(s, feeds), silent = TRUE), 'try-error')",
    "y <- ort_run(s, as.numeric(1:1e6))",
    "status <- readLines('/proc/self/status')",
    "rss <- as.numeric(gsub('[^0-9]', '', grep('^VmRSS', status, value = TRUE))) / 1024",
    "cat(failed, identical(y, as.numeric(1:1e6)), rss < 1000, '\\n')"
  )
  result <- run_r(code, env = "R_MAX_VSIZE=500Mb", timeout = 120)
  expect_identical(result$status, 0L)
  expect_identical(trimws(result$stdout), "4 TRUE TRUE")
})
