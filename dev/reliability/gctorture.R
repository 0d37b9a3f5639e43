# A representative run under gctorture(TRUE): every routine, its refusals and
# conversion errors and, with ONNX Runtime, sessions (from a file and from
# bytes), queries, runs of every element type, runs of several named feeds,
# texts in and out, 64-bit integers out, a sequence of maps out, and the run
# errors, those the library raises among them. A collection at every
# allocation makes any R object the package forgets to protect show up as a
# crash or a wrong value.
#
#   Rscript dev/reliability/gctorture.R
suppressPackageStartupMessages(library(tessaly))
fixtures <- normalizePath("tests/testthat/fixtures")
runtime <- ort_available()
sym <- function(name) getFromNamespace(name, "tessaly")
checks <- 0L
check <- function(ok, what) {
  checks <<- checks + 1L
  if (!isTRUE(ok)) stop("gctorture check failed: ", what, call. = FALSE)
}
msg <- function(expr) tryCatch({ expr; NA_character_ },
                               error = conditionMessage)

gctorture(TRUE)
check(identical(
  msg(.Call(sym("_tessaly_ort_create_session"), NULL, NULL, "a", "b", 1, 2)),
  "Expecting a single string value: [type=NULL; extent=0]."), "text conversion")
check(identical(msg(.Call(sym("_tessaly_ort_run"), NULL, 1:3, list(1), "a", "b")),
                "Not compatible with requested type: [type=list; target=integer]."),
      "integer-list conversion")
if (!runtime) {
  for (name in c("_tessaly_ort_create_env", "_tessaly_ort_session_input_count",
                 "_tessaly_ort_session_output_names")) {
    args <- if (name == "_tessaly_ort_create_env") list() else list(NULL)
    check(identical(msg(do.call(.Call, c(list(sym(name)), args))),
                    tessaly:::not_installed),
          name)
  }
  check(identical(msg(ort_version()), tessaly:::version_unavailable), "version")
} else {
  check(identical(ort_version(), "1.29.0"), "version")
  s <- ort_session(file.path(fixtures, "two_outputs.onnx"))
  check(identical(ort_outputs(s), c("negated", "absolute")), "output names")
  check(identical(.Call(sym("_tessaly_ort_session_input_count"), s$handle), 1L),
        "input count")
  check(identical(ort_run(s, c(-1, 2), output = "absolute"), c(1, 2)), "run")
  t3 <- ort_session(file.path(fixtures, "transpose3.onnx"))
  x <- array(as.numeric(1:24), c(2, 3, 4))
  check(identical(ort_run(t3, x), aperm(x, c(3, 1, 2))), "transpose")
  for (type in c("float", "double", "int8", "int64", "uint16", "bool")) {
    m <- ort_session(file.path(fixtures, paste0("identity_", type, ".onnx")))
    check(identical(as.numeric(ort_run(m, matrix(c(0, 1, 1, 0), 2))),
                    c(0, 1, 1, 0)), type)
    check(grepl("cannot hold", msg(ort_run(m, c(0.5, NA)))) || type %in%
            c("float", "double"), paste(type, "bad value"))
  }
  ts <- ort_session(file.path(fixtures, "to_string.onnx"))
  check(is.character(ort_run(ts, c(1, 2))), "string output")
  check(grepl("no input named", msg(ort_run(s, 1, input = "q"))), "bad name")
  check(grepl("prod\\(shape\\)", msg(ort_run(s, 1, shape = c(2, 2)))), "shape")
  check(grepl("no longer valid",
              msg(.Call(sym("_tessaly_ort_run"), unserialize(serialize(s$handle, NULL)),
                        1, 1L, "x", "negated"))), "stale handle")
  check(identical(ort_run(unserialize(serialize(s, NULL)), 1), -1),
        "restored session")
  closed <- ort_session(file.path(fixtures, "two_outputs.onnx"))
  ort_close(closed)
  check(grepl("was closed", msg(ort_run(closed, 1))), "closed session")
  check(grepl("Cannot load the model",
              msg(ort_session(file.path(fixtures, "enormous.onnx")))), "model")

  path <- file.path(fixtures, "transpose2.onnx")
  from_bytes <- ort_session(readBin(path, "raw", file.size(path)))
  check(identical(ort_run(from_bytes, matrix(1:6, 2)), t(matrix(1:6, 2)) + 0),
        "session from bytes")
  text <- ort_session(file.path(fixtures, "text3.onnx"))
  ids <- matrix(c(101, 7592, 102, 101, 2088, 102), 2, byrow = TRUE)
  types <- matrix(rep(0:1, each = 3), 2, byrow = TRUE)
  feeds <- list(token_type_ids = types, input_ids = ids,
                attention_mask = ids * 0 + 1)
  out <- ort_run(text, feeds)
  check(identical(out, list(scores = ids + 1000 * types,
                            pooled = c(7795, 2291))), "several feeds")
  out <- ort_run(text, feeds, output = "scores", int64 = "integer64")
  check(inherits(out$scores, "integer64") &&
          identical(as.character(out$scores),
                    as.character(ids + 1000 * types)), "integer64 output")
  check(grepl("has no value for input \"attention_mask\"",
              msg(ort_run(text, feeds[-3]))), "input left out")
  i64 <- ort_session(file.path(fixtures, "identity_int64.onnx"))
  big <- bit64::as.integer64("4611686018427387905")
  check(grepl("which a double cannot hold exactly", msg(ort_run(i64, big))),
        "int64 output a double cannot hold")
  check(identical(as.character(ort_run(i64, big, int64 = "integer64")),
                  "4611686018427387905"), "int64 output kept exactly")
  words <- ort_session(file.path(fixtures, "string_in_out.onnx"))
  check(identical(ort_run(words, list(words = c("cat", "Dog", "\u00e9t\u00e9"))),
                  list(upper = c("CAT", "DOG", "\u00c9T\u00c9"),
                       same = c("cat", "Dog", "\u00e9t\u00e9"))), "strings")
  zipmap <- ort_session(file.path(fixtures, "classifier_zipmap.onnx"))
  out <- ort_run(zipmap, list(X = diag(3) * 3))
  species <- c("setosa", "versicolor", "virginica")
  check(identical(out$label, species) &&
          all(vapply(out$probabilities, function(p) identical(names(p), species),
                     logical(1))) &&
          identical(unname(vapply(out$probabilities, which.max, integer(1))),
                    1:3), "sequence of maps")
  # Batches: cut where the rows lie, bound into outputs made once and held
  # by a binder between batches; a data frame as one table, a factor, and
  # the cut and bind requests of batches sent to workers.
  fixed <- ort_session(file.path(fixtures, "sequence_out.onnx"))
  check(grepl("its first dim fixed at 3",
              msg(ort_run_batches(fixed, matrix(1, 3, 2), 2))),
        "batches of a fixed first dim")
  mm <- ort_session(file.path(fixtures, "matmul.onnx"))
  xm <- matrix(as.numeric(1:15), 5)
  check(identical(ort_run_batches(mm, xm, 2), ort_run(mm, xm)), "batches")
  frame <- data.frame(a = 1:5, b = 1:5 %% 2 == 0, c = (1:5) / 2)
  check(identical(ort_run_batches(mm, frame, 2), ort_run(mm, frame)),
        "batches of a data frame")
  f <- factor(c("b", "a", "c"))
  check(identical(ort_run_batches(words, f, 2), ort_run(words, f)),
        "batches of a factor")
  check(identical(ort_run_batches(zipmap, list(X = diag(3) * 3), 2),
                  ort_run(zipmap, list(X = diag(3) * 3))),
        "batches of a sequence of maps")
  parts <- lapply(list(c(0, 2), c(2, 3)), function(w) {
    sym("cut_rows")(list(x = xm, f = frame), w[1], w[2])
  })
  check(identical(parts[[2]]$x, xm[3:5, ]) &&
          identical(parts[[2]]$f$c, frame$c[3:5]), "cut request")
  bound <- .Call(sym("_tessaly_ort_run"),
                 list(bind = lapply(parts, function(p) list(y = p$x)),
                      rows = c(2, 3)), numeric(), integer(), "", "")
  check(identical(bound, list(y = xm)), "bind request")
  rm(s, t3, m, ts, from_bytes, text, out, i64, words, zipmap, mm, parts, fixed)
  invisible(gc())
}
gctorture(FALSE)
cat(sprintf("gctorture (%s): %d checks passed\n",
            if (runtime) "ONNX Runtime" else "runtime-absent", checks))
