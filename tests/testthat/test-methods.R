# What R's generics show of a session: the model, never the package's state.

test_that("format(), str() and names() show the model, not the state", {
  skip_if_no_runtime()
  s <- fixture_session("text3")
  expect_identical(format(s), "<ort_session> text3.onnx")
  expect_output(print(s), "<ort_session> text3.onnx\n  inputs (3):", fixed = TRUE)
  # One line, as much of the signature as the console's width takes.
  widths <- list(
    list(width = 250, line = paste0(
      "input_ids <int64 [batch, sequence]>, ",
      "attention_mask <int64 [batch, sequence]>, ",
      "token_type_ids <int64 [batch, sequence]> -> ",
      "scores <int64 [batch, sequence]>, pooled <float [batch]>")),
    list(width = 100, line = "input_ids, attention_mask, token_type_ids -> scores, pooled"),
    list(width = 40, line = "3 inputs -> 2 outputs")
  )
  for (case in widths) {
    withr::local_options(width = case$width)
    expect_identical(capture.output(str(list(model = s))), c(
      "List of 1", paste0(" $ model:Class 'ort_session' text3.onnx: ", case$line)))
  }
  expect_identical(names(s), character())
  expect_identical(utils::.DollarNames(s, ""), character())
  # The package's own reads are unaffected.
  expect_identical(ort_inputs(s), c("input_ids", "attention_mask", "token_type_ids"))
  ort_close(s)
  expect_identical(format(s), "<ort_session> text3.onnx (closed)")
  expect_match(capture.output(str(s)), "^Class 'ort_session' text3.onnx \\(closed\\): ")
})

test_that("summary() tells where the model came from, its options and metadata", {
  skip_if_no_runtime()
  path <- fixture("metadata")
  bytes <- readBin(path, "raw", file.size(path))
  cases <- list(
    list(session = ort_session(path, intra_threads = 2, free_dims = c(n = 4)),
         source = "file", model = normalizePath(path)),
    list(session = ort_session(path, embed = TRUE), source = "embedded file",
         model = normalizePath(path)),
    list(session = ort_session(bytes), source = "bytes", model = NA_character_)
  )
  for (case in cases) {
    sm <- summary(case$session)
    expect_s3_class(sm, "summary.ort_session")
    expect_identical(sm$source, case$source)
    expect_identical(sm$model, case$model)
    expect_identical(sm$size, as.numeric(length(bytes)))
    expect_identical(sm$metadata, ort_metadata(case$session))
    expect_identical(sm$signature, ort_signature(case$session))
    expect_identical(sm$options$log_level, "fatal")
  }
  text <- capture.output(print(summary(cases[[1]]$session)))
  expect_identical(text[1], "<ort_session> metadata.onnx")
  expect_match(text[2], "^Model from the file '.*metadata.onnx' \\([0-9,]+ bytes\\)$")
  for (line in c("producer_version +1.2.3", "author +tessaly", "version +7",
                 "intra_threads +2", "inter_threads +runtime's choice",
                 "free_dims +n = 4", "1 input +x +float +\\[4\\]")) {
    expect_true(any(grepl(paste0("^ *", line, " *$"), text)), label = line)
  }
  expect_match(capture.output(print(summary(cases[[3]]$session)))[2],
               sprintf("^Model from a raw vector \\(%s bytes\\)$",
                       format(length(bytes), big.mark = ",")))
  # A model inside an installed package, by its place there: the same on
  # every machine, as the vignette shows it.
  iris_path <- system.file("extdata", "iris.onnx", package = "tessaly")
  for (embed in c(FALSE, TRUE)) {
    shown <- capture.output(print(summary(ort_session(iris_path, embed = embed))))
    expect_identical(shown[2], sprintf(
      "Model from %s 'extdata/iris.onnx' in the installed package tessaly (%s bytes)%s",
      if (embed) "the bytes of" else "the file", file.size(iris_path),
      if (embed) ", carried in the session" else ""))
  }
  # A closed session and a restored one, not yet re-opened here, still tell.
  restored <- unserialize(serialize(cases[[2]]$session, NULL))
  expect_identical(summary(restored)$signature, sm$signature)
  closed <- summary(ort_close(cases[[1]]$session))
  expect_true(closed$closed)
  expect_match(tail(capture.output(print(closed)), 1), "Closed with ort_close")
})

test_that("batches on workers report their progress through progressr", {
  skip_if_no_runtime()
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  oplan <- future::plan("sequential")
  on.exit(future::plan(oplan), add = TRUE)
  steps <- list()
  counter <- function(...) {
    progressr::make_progression_handler("counter", reporter = list(
      update = function(config, state, progression, ...) {
        steps[[length(steps) + 1L]] <<- c(state$step, config$max_steps)
      }
    ), ...)
  }
  # progressr's handlers are on in interactive sessions only, by default.
  withr::local_options(progressr.handlers = list(counter),
                       progressr.enable = TRUE)
  s <- fixture_session("matmul")
  x <- matrix(as.numeric(1:30), 10, 3)
  y <- ort_run_batches(s, x, batch_size = 3, progress = TRUE, parallel = TRUE)
  expect_identical(y, ort_run(s, x))
  expect_equal(steps, lapply(1:4, function(i) c(i, 4)))
  steps <- list()
  ort_run_batches(s, x, batch_size = 3, progress = FALSE, parallel = TRUE)
  expect_identical(steps, list())
})

test_that("printing a session copes with long names and names that are not UTF-8", {
  skip_if_no_runtime()
  long <- strrep("probability_", 12)
  bad <- as.raw(c(0x79, 0xff, 0x7a))  # "y", a byte no UTF-8 text has, "z"
  type <- tensor_type("float", list(2))
  s <- ort_session(onnx_model(
    list(node("Identity", "x", long), node("Identity", "x", list(bad))),
    list(value_info("x", type)),
    list(value_info(long, type), value_info(bad, type))))
  out <- capture.output(print(s))
  # Columns as wide as the other names need, not the long one.
  expect_identical(out[3], "    x       float  [2]")
  expect_true(any(grepl(long, out, fixed = TRUE)))
  expect_true(any(startsWith(out, "    y<ff>z")))
  expect_no_error(capture.output(print(ort_signature(s)), str(s), summary(s)))

  # A metadata key and value that are not UTF-8 print with the byte shown
  model <- onnx_model(list(node("Identity", "x", "y")),
                      list(value_info("x", type)), list(value_info("y", type)))
  meta <- ort_session(c(model, pb_field(14, pb_cat(pb_field(1, bad),
                                                   pb_field(2, c(bad, bad))))))
  out <- capture.output(print(summary(meta)))
  expect_true(any(grepl("^  y<ff>z +y<ff>zy<ff>z$", out)))
})

