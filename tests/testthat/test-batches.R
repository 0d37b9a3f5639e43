# ort_run_batches(): the result of one run over the whole input, whatever the
# batches, and refusals for models whose outputs do not keep the rows.

# A model of `nodes` from a float input "x" to a float output "y", of the
# dims given as tensor_type() takes them.
batch_model <- function(nodes, x_dims, y_dims) {
  ort_session(onnx_model(nodes,
                         list(value_info("x", tensor_type("float", x_dims))),
                         list(value_info("y", tensor_type("float", y_dims)))))
}
sum_nodes <- function(keepdims) {
  keep <- pb_cat(pb_field(1, "keepdims"), pb_field(3, keepdims),
                 pb_field(20, 2))
  list(node("ReduceSum", "x", "y", list(keep)))
}
transpose_nodes <- list(node("Transpose", "x", "y"))
# x %*% t(x): one row and one column for each row of x.
gram_nodes <- list(node("Transpose", "x", "t"),
                   node("MatMul", c("x", "t"), "y"))

# A model that moves the last dim of `x` [n, d2, ..., dk] to second,
# [n, dk, d2, ...]: each batch keeps its rows first, and a value read from
# the wrong place comes out in the wrong place.
turn_model <- function(dims, elem = "float") {
  k <- length(dims) + 1
  perm <- c(0, k - 1, seq_len(k - 2))
  ort_session(onnx_model(
    list(node("Transpose", "x", "y", list(attr_ints("perm", perm)))),
    list(value_info("x", tensor_type(elem, c(list("n"), as.list(dims))))),
    list(value_info("y", tensor_type(elem, NULL)))))
}
# One input per column, as scikit-learn's converters write a mixed-type
# pipeline: a string [N] and two floats [N, 1].
columns_model <- function() {
  ort_session(onnx_model(
    list(node("Identity", "word", "word_out"),
         node("Concat", c("size", "weight"), "features",
              list(attr_int("axis", 1)))),
    list(value_info("word", tensor_type("string", list("N"))),
         value_info("size", tensor_type("float", list("N", 1))),
         value_info("weight", tensor_type("float", list("N", 1)))),
    list(value_info("word_out", tensor_type("string", list("N"))),
         value_info("features", tensor_type("float", list("N", 2))))))
}
# A table of two text columns, [N, 2], turned to [2, N] and back.
text_table_model <- function() {
  ort_session(onnx_model(
    list(node("Transpose", "x", "t"), node("Transpose", "t", "y")),
    list(value_info("x", tensor_type("string", list("N", 2)))),
    list(value_info("y", tensor_type("string", list("N", 2))))))
}

test_that("batches are cut from every kind of value where its rows lie", {
  skip_if_no_runtime()
  n <- 12
  values <- function(per_row) (seq_len(n * per_row) - 20) / 4
  words <- c("ant", "bee", "cat", "émeu", "elk", "fox")
  ids <- matrix(as.numeric(1:(n * 5)), n)
  cases <- list(
    "a vector, lent where it lies" =
      list(fixture_session("identity_double"), values(1)),
    "an n x 1 matrix, lent where it lies" =
      list(fixture_session("identity_double"), matrix(values(1), n)),
    "doubles re-ordered" =
      list(fixture_session("identity_double"), array(values(32), c(n, 4, 8))),
    "a matrix" = list(fixture_session("matmul"), matrix(values(3), n)),
    "rank 3" = list(turn_model(c(3, 4)), array(values(12), c(n, 3, 4))),
    "rank 4" = list(turn_model(c(3, 4, 5)), array(values(60), c(n, 3, 4, 5))),
    "integers" = list(fixture_session("identity_int64"),
                      array(seq_len(n * 6) - 30L, c(n, 2, 3))),
    "logicals" = list(fixture_session("identity_bool"),
                      matrix(seq_len(n * 2) %% 3 == 0, n)),
    "strings" = list(turn_model(c(2, 3), "string"),
                     array(rep(words, length.out = n * 6), c(n, 2, 3))),
    "a factor" = list(fixture_session("string_in_out"),
                      factor(rep(words, 2), levels = rev(words))),
    "a list of inputs" = list(fixture_session("text3"), list(
      input_ids = ids, attention_mask = ids * 0 + 1,
      token_type_ids = ids %% 2)),
    "a data frame, one input per column" = list(columns_model(), data.frame(
      weight = 1:n, id = n:1, size = values(1),
      word = factor(rep(words, 2))[c(2:n, 1)])),
    "a data frame as one table" = list(fixture_session("matmul"), data.frame(
      a = 1:n, b = seq_len(n) %% 2 == 0, c = values(1))),
    "a data frame of texts as one table" = list(text_table_model(), data.frame(
      a = rep(words, 2), b = factor(rep(rev(words), 2))))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    whole <- ort_run(case[[1]], case[[2]])
    for (size in c(1, 4, 5, n)) {
      expect_identical(ort_run_batches(case[[1]], case[[2]], batch_size = size),
                       whole, info = paste(name, size))
    }
  }
  # The bound outputs are the model's: a batch in the wrong rows, or read
  # in the wrong order, would not give these.
  x4 <- cases[["rank 4"]][[2]]
  expect_identical(ort_run_batches(cases[["rank 4"]][[1]], x4, batch_size = 5),
                   aperm(x4, c(1, 4, 2, 3)))
  frame <- cases[["a data frame, one input per column"]][[2]]
  expect_identical(
    ort_run_batches(cases[["a data frame, one input per column"]][[1]], frame,
                    batch_size = 5),
    list(word_out = as.character(frame$word),
         features = cbind(frame$size, frame$weight)))
  skip_if_not_installed("bit64")
  big <- bit64::as.integer64(2)^60 + 0:(n - 1)
  expect_identical(
    ort_run_batches(fixture_session("identity_int64"), big, batch_size = 5,
                    int64 = "integer64"),
    big)
})

test_that("a value a batch cannot hold is named where the caller holds it", {
  skip_if_no_runtime()
  x <- matrix(as.numeric(1:24), 12)
  x[9, 2] <- 2.5
  cases <- list(
    list(fixture_session("identity_int64"), x,
         'cannot hold x[["x"]][9, 2] = 2.5.'),
    list(fixture_session("matmul"),
         data.frame(a = 1, b = c(1:8, 1e39, 1:3), c = 0),
         'cannot hold x[["x"]][9, 2] = 1e+39.'),
    list(fixture_session("string_in_out"),
         factor(c(letters[1:9], NA, "a", "b")),
         'cannot hold x[["words"]][10] = NA.')
  )
  for (case in cases) {
    expect_error(ort_run_batches(case[[1]], case[[2]], batch_size = 4),
                 case[[3]], fixed = TRUE, class = "tessaly_input_error")
  }
  expect_error(ort_run_batches(fixture_session("matmul"), x, 4, shape = 3),
               "passes `input` and `int64` on to ort_run(), not `shape`",
               fixed = TRUE, class = "tessaly_bad_argument")
  # A table for an input of one value per row has one column.
  vector <- tensor_type("float", list("N"))
  one <- ort_session(onnx_model(list(node("Identity", "x", "y")),
                                list(value_info("x", vector)),
                                list(value_info("y", vector))))
  expect_error(ort_run_batches(one, data.frame(a = 1:4, b = 1:4)),
               "runs in batches with one column, not 2", fixed = TRUE,
               class = "tessaly_input_error")
  expect_identical(ort_run_batches(one, data.frame(a = 1:4), 3),
                   ort_run(one, data.frame(a = 1:4)))
})

test_that("the serial path makes no copy of a batch of the input", {
  skip_if_no_runtime()
  skip_if_not(capabilities("profmem"), "R built without memory profiling")
  # 2,000 rows of 256 doubles (4 MB), in batches of 100 rows (200 kB each);
  # the outputs are 16 kB each. Rprofmem logs every vector of 100 kB or
  # more that R makes: a batch cut by R, or a matrix made of the frame,
  # would be.
  s <- fixture_session("trunk")
  x <- matrix(runif(2000 * 256), 2000)
  frame <- as.data.frame(x)
  expected <- ort_run(s, list(x = x))
  log <- withr::local_tempfile()
  utils::Rprofmem(log, threshold = 1e5)
  from_matrix <- ort_run_batches(s, x, batch_size = 100)
  from_frame <- ort_run_batches(s, frame, batch_size = 100)
  utils::Rprofmem(NULL)
  expect_identical(from_matrix, expected$total)
  expect_identical(from_frame, expected)
  # (It logs the pages of small vectors as well.)
  large <- grep("^new page", readLines(log), value = TRUE, invert = TRUE)
  expect_identical(large, character())
})

test_that("batches give the result of one run, for every kind of output", {
  skip_if_no_runtime()
  x <- matrix(as.numeric(1:30), 10)
  s <- fixture_session("matmul")
  expect_identical(ort_run_batches(s, x, batch_size = 3), ort_run(s, x))
  z <- fixture_session("classifier_zipmap")
  expect_identical(ort_run_batches(z, list(X = x), batch_size = 4),
                   ort_run(z, list(X = x)))
  ids <- matrix(as.numeric(1:60), 20)
  feeds <- list(input_ids = ids, attention_mask = ids * 0 + 1,
                token_type_ids = ids %% 2)
  text <- fixture_session("text3")
  expect_identical(ort_run_batches(text, feeds, batch_size = 7),
                   ort_run(text, feeds))
  # A first dim free under another name than the input's is left to the
  # batches to judge.
  renamed <- batch_model(list(node("Identity", "x", "y")), list("n", 3),
                         list("rows", 3))
  expect_identical(ort_run_batches(renamed, x, batch_size = 4), x)
  expect_error(ort_run_batches(s, list(x = x, y = x[1:2, ])), "same number of rows",
               class = "tessaly_bad_argument")
  # A batch larger than the rows is all of them, however large.
  expect_identical(ort_run_batches(s, x, batch_size = 1e12), ort_run(s, x))
  for (size in list(0, -1, 2.5, NA, "8", c(2, 3))) {
    expect_error(ort_run_batches(s, x, batch_size = size),
                 "`batch_size` must be a whole number of 1 or more, not ",
                 fixed = TRUE, class = "tessaly_bad_argument",
                 info = deparse(size))
  }
})

test_that("ort_values and classed batch sizes are refused before any run", {
  skip_if_no_runtime()
  x <- matrix(as.numeric(1:30), 10)
  s <- fixture_session("matmul")
  value <- ort_value(x, type = ort_signature(s)$type[1])
  listed <- list(value)
  names(listed) <- s$inputs[1]
  cases <- list(
    list(value, "`x` is an ort_value"),
    list(ort_value(3), "`x` is an ort_value"),
    list(listed, sprintf('`x[["%s"]]` is an ort_value', s$inputs[1])),
    list(list(value), "`x[[1]]` is an ort_value")
  )
  for (case in cases) {
    expect_error(ort_run_batches(s, case[[1]], batch_size = 3),
                 paste0(case[[2]], ", which ort_run_batches() cannot cut ",
                        "into batches: give the R array instead, such as ",
                        "as.array() of the value"),
                 fixed = TRUE, class = "tessaly_bad_argument")
  }
  # as the message says
  expect_identical(ort_run_batches(s, as.array(value), batch_size = 3),
                   ort_run(s, x))
  skip_if_not_installed("bit64")
  expect_error(ort_run_batches(s, x, batch_size = bit64::as.integer64(2)),
               paste("`batch_size` must be a plain whole number of 1 or more,",
                     "such as 1024, not an object of class <integer64>: give",
                     "as.numeric(batch_size)."),
               fixed = TRUE, class = "tessaly_bad_argument")
})

test_that("outputs that do not keep the rows first are refused", {
  skip_if_no_runtime()
  x <- matrix(as.numeric(1:40), 10)
  # Shapes the model leaves open (an input of any shape) are judged on the
  # batches: the rows of each, and the dims after them.
  cases <- list(
    list(batch_model(sum_nodes(0), list("n", 4), NULL), x,
         "it is declared a scalar, with no rows"),
    list(batch_model(sum_nodes(1), list("n", 4), NULL), x,
         "it is declared [1, 1], its first dim fixed at 1"),
    list(fixture_session("transpose2"), x,
         "it is declared [m, n], with the input's rows (`n`) as dim 2"),
    list(batch_model(gram_nodes, list("n", 4), NULL), x,
         "it is declared [n, n], with the input's rows (`n`) as dim 2"),
    list(fixture_session("reshape"), array(1, c(4, 3, 4)),
         "it is declared [4, 6], its first dim fixed at 4"),
    list(batch_model(sum_nodes(1), NULL, NULL), x,
         "a batch of 3 rows gave dims [1, 1]"),
    list(batch_model(transpose_nodes, NULL, NULL), x,
         "a batch of 3 rows gave dims [4, 3]"),
    list(batch_model(gram_nodes, NULL, NULL), x,
         "a batch of 1 row gave dims [1, 1], and the first batch dims [3, 3]"),
    list(batch_model(sum_nodes(1), NULL, NULL), x[0, ],
         "a batch of 0 rows gave dims [1, 1]")
  )
  for (case in cases) {
    expect_error(ort_run_batches(case[[1]], case[[2]], batch_size = 3),
                 sprintf('Output "y" cannot be run in batches: %s.',
                         case[[3]]),
                 fixed = TRUE, class = "tessaly_output_error")
  }
  # Outputs that keep the rows can still be had on their own.
  trunk <- fixture_session("trunk")
  wide <- matrix(runif(2560), 10)
  expect_identical(ort_run_batches(trunk, wide, 4, output = "peak"),
                   ort_run(trunk, wide, output = "peak"))
})

test_that("an input of 0 rows runs once, as it is", {
  skip_if_no_runtime()
  none <- matrix(numeric(), 0, 4)
  cases <- list(
    list(fixture_session("matmul"), matrix(numeric(), 0, 3)),
    list(fixture_session("identity_float"), numeric()),
    list(fixture_session("identity_float"), array(numeric(), c(0, 3, 2))),
    list(fixture_session("classifier_zipmap"), list(X = none[, 1:3])),
    list(fixture_session("text3"),
         list(input_ids = none, attention_mask = none, token_type_ids = none))
  )
  for (case in cases) {
    expect_identical(ort_run_batches(case[[1]], case[[2]]),
                     ort_run(case[[1]], case[[2]]))
  }
  # A model that takes a fixed number of rows says so, as ort_run() does.
  expect_error(ort_run_batches(fixture_session("sequence_out"), none[, 1:2]),
               'Input "x" takes shape [3, 2]', fixed = TRUE,
               class = "tessaly_input_error")
})

test_that("future workers are sent their own batches, not the whole input", {
  skip_if_no_runtime()
  skip_if_not_installed("future.apply")
  ids <- matrix(as.numeric(1:60), 20)
  feeds <- list(input_ids = ids, attention_mask = ids * 0 + 1,
                token_type_ids = ids %% 2)
  text <- fixture_session("text3")
  s <- fixture_session("matmul")
  x <- matrix(runif(3e5), ncol = 3)
  # future refuses to send more than this. The batches come below it; a
  # worker function that enclosed the input (and the list of inputs made of
  # it) would carry it to every worker, above it.
  x4 <- array(as.numeric(1:(11 * 60)), c(11, 3, 4, 5))
  frame <- data.frame(size = 1:11, word = factor(letters[11:1]),
                      weight = (1:11) / 2)
  table <- data.frame(a = 1:11, b = 11:1, c = (1:11) / 4)
  cases <- list(list(text, feeds, 6), list(s, x, 5000),
                list(turn_model(c(3, 4, 5)), x4, 3),
                list(columns_model(), frame, 2), list(s, table, 4))
  # future refuses to send more than this. The batches come below it; a
  # worker function that enclosed the input (and the list of inputs made of
  # it) would carry it to every worker, above it.
  withr::local_options(future.globals.maxSize = 1.5 * object.size(x))
  withr::local_envvar(R_FUTURE_PLAN = NA)
  oplan <- future::plan("sequential")
  on.exit(future::plan(oplan), add = TRUE)
  # Workers of their own are sent their rows, cut by the routine from every
  # kind of value; forked ones read them where they are.
  plans <- list(future::multisession)
  if (future::supportsMulticore()) plans <- c(plans, future::multicore)
  for (plan in plans) {
    future::plan(plan, workers = 2)
    for (case in cases) {
      expect_identical(
        ort_run_batches(case[[1]], case[[2]], case[[3]], parallel = TRUE),
        ort_run(case[[1]], case[[2]]))
    }
  }
})

test_that("Ctrl-C stops a run in batches and leaves the session usable", {
  skip_if_no_runtime()
  skip_on_os("windows")
  skip_if_not_installed("processx")
  # 40 batches of 400 chained products each, some seconds in all.
  p <- start_r(c(
    "library(tessaly)",
    sprintf("s <- ort_session('%s', intra_threads = 1)",
            normalizePath(fixture("chain"))),
    "x <- matrix(runif(4000 * 512), 4000)",
    "system(sprintf('(sleep 1; kill -INT %d) &', Sys.getpid()))",
    "r <- tryCatch(ort_run_batches(s, x, 100),",
    "              interrupt = function(e) 'interrupted')",
    "cat(if (is.character(r)) r else 'finished', '\\n')",
    "small <- x[1:3, ]",
    "cat(identical(ort_run_batches(s, small, 2), ort_run(s, small)), '\\n')",
    "cat('done\\n')"
  ))
  lines <- trimws(read_until(p, "done", timeout = 120))
  expect_identical(lines, c("interrupted", "TRUE", "done"))
})
