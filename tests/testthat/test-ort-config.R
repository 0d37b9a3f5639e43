# What a session and a run are configured with beyond their own arguments:
# session configuration entries, free dims by denotation, profiling that
# ends on request, options of one run, and libraries of custom operators.

# A model that negates `x` in a node named "negate".
negate_model <- function() {
  onnx_model(list(node("Neg", "x", "y", name = "negate")),
             list(value_info("x", tensor_type("float", list("n")))),
             list(value_info("y", tensor_type("float", list("n")))))
}

test_that("config entries reach the runtime, checked on both sides", {
  skip_if_no_runtime()
  model <- negate_model()
  good <- list(
    list("session.intra_op.allow_spinning" = "0"),
    c("session.intra_op.allow_spinning" = "1",
      "session.disable_prepacking" = "1"),
    list()
  )
  for (config in good) {
    s <- ort_session(model, config = config)
    expect_identical(ort_run(s, c(1, -2)), c(-1, 2))
    expect_identical(s$options$config,
                     if (length(config)) unlist(config))
  }
  long <- strrep("v", 8193)
  bad <- list(
    list(config = list(a = 1), class = "tessaly_bad_argument",
         message = "`config` entry \"a\" must be a single string, not `1`."),
    list(config = list(a = NA_character_), class = "tessaly_bad_argument",
         message = "`config` entry \"a\" must be a single string, not `NA_character_`."),
    list(config = list(a = c("1", "2")), class = "tessaly_bad_argument",
         message = paste("`config` entry \"a\" must be a single string, not",
                         "an object of class <character> and length 2.")),
    list(config = list("1"), class = "tessaly_bad_argument",
         message = paste("`config` must name every entry after its key, such",
                         "as list(\"session.intra_op.allow_spinning\" = \"0\");",
                         "entry 1 has no name.")),
    list(config = list(a = "1", "2"), class = "tessaly_bad_argument",
         message = "entry 2 has no name."),
    list(config = c(a = "1", a = "2"), class = "tessaly_bad_argument",
         message = "`config` gives the entry \"a\" more than once."),
    list(config = 1:2, class = "tessaly_bad_argument",
         message = "`config` must be a named list of strings"),
    # Refused as the entry is set, and as the session is made.
    list(config = list(k = long), class = "tessaly_model_error",
         message = paste("ONNX Runtime refused the `config` entry \"k\":",
                         "Config value is longer than maximum length: 8192")),
    list(config = list("session.graph_optimizations_loop_level" = "x"),
         class = "tessaly_model_error",
         message = "Exception during initialization: stoi"),
    list(config = list("session.intra_op_thread_affinities" = "x"),
         class = "tessaly_model_error",
         message = "Processor id must consist of only digits")
  )
  for (case in bad) {
    expect_error(ort_session(model, config = case$config), case$message,
                 fixed = TRUE, class = case$class)
  }
})

test_that("free dims are fixed by denotation as well as by name", {
  skip_if_no_runtime()
  model <- onnx_model(
    list(node("Identity", "x", "y")),
    list(value_info("x", tensor_type("float", list(NA, "time", 2),
                                     c("DATA_BATCH", "DATA_TIME",
                                       "DATA_CHANNEL")))),
    list(value_info("y", tensor_type("float", list(NA, "time", 2)))))
  cases <- list(
    list(args = list(free_dim_denotations = c(DATA_BATCH = 1)),
         shape = c(1L, NA, 2L), text = "[1, time, 2]", x = c(1, 3, 2)),
    # The runtime matches denotations whatever their case.
    list(args = list(free_dim_denotations = c(data_time = 4, DATA_BATCH = 3)),
         shape = c(3L, 4L, 2L), text = "[3, 4, 2]", x = c(3, 4, 2)),
    list(args = list(free_dims = c(time = 5),
                     free_dim_denotations = c(DATA_BATCH = 1)),
         shape = c(1L, 5L, 2L), text = "[1, 5, 2]", x = c(1, 5, 2))
  )
  for (case in cases) {
    s <- do.call(ort_session, c(list(model), case$args))
    expect_identical(ort_signature(s)$shape[[1]], case$shape)
    x <- array(as.numeric(seq_len(prod(case$x))), case$x)
    expect_identical(ort_run(s, x), x)
    expect_error(ort_run(s, array(0, c(6, 6, 2))),
                 paste("takes shape", case$text), fixed = TRUE,
                 class = "tessaly_input_error")
  }
  # A dim the model fixes is not free to override.
  expect_error(ort_session(model, free_dim_denotations = c(DATA_CHANNEL = 3)),
               "Invalid free dimension override", class = "tessaly_model_error")
  # A second size for the same dim is refused, not dropped.
  repeats <- list(
    list(args = list(free_dims = c(time = 5, time = 6)),
         message = '`free_dims` gives "time" more than once'),
    list(args = list(free_dim_denotations = c(DATA_BATCH = 1,
                                              data_batch = 2)),
         message = '`free_dim_denotations` gives "data_batch" more than once')
  )
  for (case in repeats) {
    expect_error(do.call(ort_session, c(list(model), case$args)),
                 case$message, fixed = TRUE, class = "tessaly_bad_argument")
  }
  expect_identical(
    ort_signature(ort_session(model, free_dims = c(time = 5, Time = 6)))$shape[[1]],
    c(NA, 5L, 2L))
  expect_error(ort_session(model, free_dim_denotations = 1),
               paste("`free_dim_denotations` must be a named vector of whole",
                     "numbers of 1 or more, such as c(DATA_BATCH = 1), not",
                     "`1`."), fixed = TRUE, class = "tessaly_bad_argument")
})

test_that("ort_profile_end() ends profiling and gives the trace's path", {
  skip_if_no_runtime()
  prefix <- file.path(withr::local_tempdir(), "negate")
  s <- ort_session(negate_model(), profile = prefix)
  expect_identical(ort_run(s, c(1, 2)), c(-1, -2))
  trace <- ort_profile_end(s)
  expect_true(file.exists(trace))
  expect_true(startsWith(trace, prefix))
  expect_match(basename(trace), "^negate.*\\.json$")
  events <- paste(readLines(trace, warn = FALSE), collapse = "\n")
  # A JSON array of event objects, among them the run of the named node.
  expect_match(events, "^\\s*\\[\\s*\\{.*\\}\\s*\\]\\s*$")
  expect_match(events, '"name" *: *"negate_kernel_time"')
  expect_match(events, '"op_name" *: *"Neg"')
  # Runs go on, unprofiled; the trace is given once.
  expect_identical(ort_run(s, 3), -3)
  expect_identical(readLines(trace, warn = FALSE),
                   strsplit(events, "\n")[[1]])
  expect_error(ort_profile_end(s),
               "This session's profiling has ended already",
               class = "tessaly_bad_argument")
  expect_error(ort_profile_end(ort_session(negate_model())),
               paste("This session does not profile its runs, so it has no",
                     "trace to end. Make it with ort_session(model, profile =",
                     "prefix)"), fixed = TRUE, class = "tessaly_bad_argument")
  expect_error(ort_profile_end("s"), "`session` must be an ort_session",
               class = "tessaly_bad_argument")
})

test_that("run options tag one run and set its log level, and Ctrl-C still stops it", {
  skip_unless_child_r()
  # Reshape fails at run time for these feeds, and the runtime logs that
  # failure (an error) with the run's logger.
  path <- withr::local_tempfile(fileext = ".onnx")
  writeBin(onnx_model(
    list(node("Reshape", c("x", "shape"), "y")),
    list(value_info("x", tensor_type("float", list("n"))),
         value_info("shape", tensor_type("int64", list(1)))),
    list(value_info("y", tensor_type("float", list("m"))))), path)
  s <- ort_session(path)
  feeds <- list(x = c(1, 2, 3, 4), shape = 4)
  expect_identical(ort_run(s, feeds, run_options = list(tag = "a")),
                   list(y = c(1, 2, 3, 4)))
  expect_identical(ort_run(ort_session(negate_model()), c(1, 2),
                           run_options = list(tag = "a", log_level = "fatal")),
                   c(-1, -2))
  bad <- list(
    list(value = "warning", message = "`run_options` must be a named list of tag and log_level, such as list(tag = \"batch 1\", log_level = \"warning\"), not `\"warning\"`."),
    list(value = list("a"), message = "`run_options` must be a named list"),
    list(value = list(level = "info"), message = "`run_options` takes tag and log_level, each once, but has \"level\"."),
    list(value = list(tag = "a", tag = "b"), message = "but has \"tag\" twice."),
    list(value = list(tag = 1), message = "`run_options$tag` must be a single string, not `1`."),
    list(value = list(log_level = "loud"), message = "`run_options$log_level` must be one of \"fatal\", \"error\", \"warning\", \"info\", \"verbose\", not `\"loud\"`.")
  )
  for (case in bad) {
    expect_error(ort_run(s, feeds, run_options = case$value), case$message,
                 fixed = TRUE, class = "tessaly_bad_argument")
  }

  # What the runtime logs goes to the process's standard error.
  code <- c(
    long_run_code(),
    sprintf("r <- ort_session('%s')", path),
    "fail <- function(...) {",
    "  tryCatch(ort_run(r, list(x = c(1, 2, 3), shape = 5), ...),",
    "           tessaly_run_error = function(e) NULL)",
    "}",
    "for (step in c('plain', 'tagged', 'quiet', 'plain')) {",
    "  message('== ', step)",
    "  switch(step, plain = fail(),",
    "         tagged = fail(run_options = list(tag = 'tessaly-tag', log_level = 'error')),",
    "         quiet = fail(run_options = list(tag = 'quiet-tag', log_level = 'fatal')))",
    "}",
    "system(sprintf('(sleep 0.3; kill -INT %d) &', Sys.getpid()))",
    "out <- tryCatch(ort_run(s, list(x = x), run_options = list(tag = 'long')),",
    "                interrupt = function(e) 'interrupted')",
    "cat(if (is.character(out)) out else 'completed', '\\n')",
    "y <- ort_run(s, list(x = matrix(2, 3, 512)), run_options = list(tag = 'after'))",
    "cat(identical(y[[1]], matrix(2, 3, 512)), '\\n')"
  )
  result <- run_r(code, timeout = 60)
  expect_identical(result$status, 0L)
  expect_identical(trimws(result$stdout), c("interrupted", "TRUE"))
  err <- result$stderr
  marks <- grep("^== ", err)
  expect_identical(err[marks], c("== plain", "== tagged", "== quiet", "== plain"))
  logged <- split(err[-marks], findInterval(seq_along(err)[-marks], marks))
  expect_identical(names(logged), "2")
  expect_match(logged[[1]][1],
               "\\[E:onnxruntime:tessaly-tag, .*Non-zero status code returned while running Reshape node")
})

# Compiles custom-op/reverse.cpp into a library of custom operators in a
# temporary folder, against the headers of the runtime tessaly was
# installed with; skips without a compiler or those headers.
custom_op_library <- function() {
  r <- file.path(R.home("bin"), "R")
  cxx <- suppressWarnings(system2(r, c("CMD", "config", "CXX17"),
                                  stdout = TRUE, stderr = FALSE))
  skip_if(length(cxx) == 0L || !nzchar(Sys.which(strsplit(cxx[1], " ")[[1]][1])),
          "no C++17 compiler in R's configuration")
  recorded <- file.path(system.file("libs", package = "tessaly"),
                        .Platform$r_arch, "onnxruntime-include")
  home <- Sys.getenv("ONNXRUNTIME_HOME")
  folders <- c(if (file.exists(recorded)) readLines(recorded, warn = FALSE),
               if (nzchar(home)) file.path(home, "include"))
  folders <- folders[file.exists(file.path(folders, "onnxruntime_lite_custom_op.h"))]
  skip_if(length(folders) == 0L,
          "no ONNX Runtime headers: neither those tessaly was installed with nor ONNXRUNTIME_HOME's")
  dir <- withr::local_tempdir(.local_envir = parent.frame())
  file.copy(test_path("custom-op", "reverse.cpp"), dir)
  writeLines(c("CXX_STD = CXX17",
               sprintf("PKG_CPPFLAGS = -I\"%s\"", folders[1])),
             file.path(dir, "Makevars"))
  library <- file.path(dir, paste0("reverse", .Platform$dynlib.ext))
  out <- withr::with_dir(dir, suppressWarnings(system2(
    r, c("CMD", "SHLIB", "-o", basename(library), "reverse.cpp"),
    stdout = TRUE, stderr = TRUE)))
  if (!file.exists(library)) {
    fail(paste(c("R CMD SHLIB did not build the library:", out), collapse = "\n"))
  }
  library
}

test_that("a library of custom operators serves the model, wherever the session re-opens", {
  skip_if_no_runtime()
  library <- custom_op_library()
  model <- onnx_model(
    list(node("Reverse", "x", "y", domain = "tessaly.example")),
    list(value_info("x", tensor_type("string", list("n", 2)))),
    list(value_info("y", tensor_type("string", list("n", 2)))),
    domains = c(tessaly.example = 1))
  expect_error(ort_session(model), "Reverse", class = "tessaly_model_error")
  s <- ort_session(model, custom_ops = library)
  x <- matrix(c("abc", "tessaly", "", "x y"), 2)
  want <- matrix(c("cba", "ylasset", "", "y x"), 2)
  expect_identical(ort_run(s, x), want)
  expect_identical(s$options$custom_ops, normalizePath(library))
  copy <- unserialize(serialize(s, NULL))
  expect_identical(ort_run(copy, x[2, , drop = FALSE]),
                   want[2, , drop = FALSE])
  if (.Platform$OS.type == "unix") {
    forked <- parallel::mclapply(1:2, function(i) ort_run(s, x),
                                 mc.cores = 2)
    expect_identical(forked, list(want, want))
  }
  # A session restored with options it cannot have refuses to re-open.
  damaged <- unserialize(serialize(s, NULL))
  damaged$options$custom_ops <- NA_character_
  expect_error(ort_run(damaged, x), "This session object is damaged",
               class = "tessaly_model_error")

  missing <- file.path(dirname(library), "missing.so")
  for (path in c(missing, test_path("custom-op", "reverse.cpp"))) {
    expect_error(ort_session(model, custom_ops = c(library, path)),
                 sprintf("Cannot load the custom operator library '%s': ",
                         normalizePath(path, mustWork = FALSE)),
                 fixed = TRUE, class = "tessaly_model_error")
  }
  for (bad in list(1, NA_character_, character(), "")) {
    expect_error(ort_session(model, custom_ops = bad),
                 "`custom_ops` must be the paths of one or more libraries",
                 class = "tessaly_bad_argument")
  }
})

test_that("a trace, an optimised model or metadata the runtime cannot give is an error or NA, never a lie", {
  skip_if_no_runtime()
  dir <- withr::local_tempdir()
  # A trace whose folder is gone when profiling ends was never written.
  gone <- file.path(dir, "gone")
  dir.create(gone)
  s <- ort_session(negate_model(), profile = file.path(gone, "trace"))
  ort_run(s, 1)
  unlink(gone, recursive = TRUE)
  expect_error(ort_profile_end(s), "wrote no trace at", class = "tessaly_run_error")

  # The optimised model written over the model itself.
  path <- file.path(dir, "negate.onnx")
  writeBin(negate_model(), path)
  before <- readBin(path, "raw", 1e5)
  for (target in c(path, file.path(dir, ".", "negate.onnx"))) {
    expect_error(ort_session(path, optimized_model = target),
                 "`optimized_model` is the model's own file",
                 class = "tessaly_bad_argument", info = target)
  }
  expect_identical(readBin(path, "raw", 1e5), before)

  # A metadata key with a NUL byte comes back cut short, without a value.
  key <- c(charToRaw("a"), as.raw(0), charToRaw("b"))
  entry <- pb_field(14, pb_cat(pb_field(1, key), pb_field(2, "v")))
  meta <- ort_metadata(ort_session(c(negate_model(), entry)))
  expect_identical(meta$custom, c(a = NA_character_))
})

test_that("an input or output whose name holds a NUL byte is refused as the model opens", {
  skip_if_no_runtime()
  bad <- c(charToRaw("x"), as.raw(0), charToRaw("y"))
  for (where in c("input", "output")) {
    x <- if (where == "input") bad else charToRaw("x")
    y <- if (where == "output") bad else charToRaw("y")
    model <- onnx_model(list(node("Neg", list(x), list(y))),
                        list(value_info(x, tensor_type("float", list("n")))),
                        list(value_info(y, tensor_type("float", list("n")))))
    expect_error(ort_session(model),
                 sprintf('the name of its %s "x..." holds a NUL byte', where),
                 fixed = TRUE, class = "tessaly_model_error", info = where)
  }
})
