# Every kind of value a model takes or gives: strings, 16-bit floats, exact
# 64-bit integers, NA through floats, sequences and maps.

test_that("character vectors and factors feed string inputs", {
  skip_if_no_runtime()
  s <- fixture_session("label_encoder")
  words <- c("cat", "bird", "fish", "dog")
  expect_identical(ort_run(s, words), c(1, 3, -1, 2))
  expect_identical(ort_run(s, factor(words)), c(1, 3, -1, 2))
  expect_identical(ort_run(s, list(text = factor(words))), list(id = c(1, 3, -1, 2)))
  expect_error(ort_run(s, c("cat", NA)),
               'Input "text" has element type string, which cannot hold x[["text"]][2] = NA.',
               fixed = TRUE, class = "tessaly_input_error")
  expect_error(ort_run(s, list(text = 1:2)),
               'Input "text" has element type string and takes a character vector or factor, not a numeric vector.',
               fixed = TRUE, class = "tessaly_input_error")
  u <- fixture_session("string_in_out")
  x <- c("abc", "d\u00e9j\u00e0", strrep("long ", 20000))
  out <- ort_run(u, list(words = x))
  expect_identical(out$same, x)
  # R's own toupper() knows only ASCII in the C locale; the runtime's
  # StringNormalizer upper-cases the accented letters all the same.
  expect_identical(out$upper,
                   c("ABC", "D\u00c9J\u00c0", strrep("LONG ", 20000)))
  expect_identical(Encoding(out$same[2]), "UTF-8")
})

test_that("texts reach the model as UTF-8, or are refused, whatever they are marked", {
  skip_if_no_runtime()
  s <- fixture_session("string_in_out")
  marked <- function(x, encoding) {
    Encoding(x) <- encoding
    x
  }
  convert <- paste(
    'convert it from the encoding it is in, as with iconv(x, from = "latin1",',
    'to = "UTF-8"), or read the data with that encoding (read.csv(...,',
    'fileEncoding = "latin1")).')
  not_utf8 <- "is marked as UTF-8 and is not valid UTF-8"
  cases <- list(
    list(marked("Z\u00fcrich", "UTF-8"), same = "Z\u00fcrich"),
    list(marked("caf\xe9", "latin1"), same = "caf\u00e9"),
    # latin1 as R reads it, and as enc2utf8() translates it: Windows-1252.
    list(marked("\x80 5", "latin1"), same = "\u20ac 5"),
    list(marked("caf\xe9", "bytes"), why = "is marked as bytes",
         shown = "caf<e9>",
         fix = paste(
           'give it its encoding with Encoding(x) <- "UTF-8" (or "latin1")',
           "where that is what it holds, or convert it with iconv(x, from =",
           '<its encoding>, to = "UTF-8").')),
    list(marked("Z\xfcrich", "UTF-8"), why = not_utf8, shown = "Z<fc>rich",
         fix = convert),
    # A surrogate, a code point above U+10FFFF, an overlong "/", and a text
    # shown cut short.
    list(marked("\xed\xa0\x80", "UTF-8"), why = not_utf8,
         shown = "<ed><a0><80>", fix = convert),
    list(marked("\xf4\x90\x80\x80", "UTF-8"), why = not_utf8,
         shown = "<f4><90><80><80>", fix = convert),
    list(marked("\xc0\xaf", "UTF-8"), why = not_utf8, shown = "<c0><af>",
         fix = convert),
    list(marked(paste0(strrep("a", 39), '\xe9"'), "UTF-8"), why = not_utf8,
         shown = paste0(strrep("a", 39), "<e9>..."), fix = convert),
    list(marked('a\x81"b', "latin1"),
         why = paste("is marked as latin1 and holds a byte that R's latin1",
                     "(Windows-1252) leaves undefined"),
         shown = 'a<81>\\"b',
         fix = paste(
           'convert it with iconv(x, from = "ISO-8859-1", to = "UTF-8") if',
           "those bytes are control characters, or mark it with the encoding",
           "it is in."))
  )
  for (case in cases) {
    x <- c("ok", case[[1]])
    if (!is.null(case$same)) {
      out <- ort_run(s, list(words = x))$same
      expect_identical(out, c("ok", case$same))
      expect_identical(Encoding(out[2]), "UTF-8")
    } else {
      expect_error(ort_run(s, list(words = x)), sprintf(paste(
        'Input "words" has element type string, which takes UTF-8 text, but',
        'x[["words"]][2] %s ("%s"). Nothing is replaced: %s'),
        case$why, case$shown, case$fix),
        fixed = TRUE, class = "tessaly_input_error")
    }
  }
})

test_that("texts in the native encoding of a locale that is not UTF-8 are refused, never escaped", {
  skip_unless_child_r()
  # What read.csv() without `encoding` gives in the C locale (cron, a
  # container): native strings whose bytes are UTF-8. R's translation
  # would hand the model "Z<c3><bc>rich", which no category matches.
  dir <- withr::local_tempdir()
  model <- file.path(dir, "cities.onnx")
  writeBin(onnx_model(
    list(node("LabelEncoder", "city", "id",
              list(attr_strings("keys_strings",
                                c("Bern", "Z\u00fcrich", "Gen\u00e8ve")),
                   attr_ints("values_int64s", 1:3),
                   attr_int("default_int64", -1)),
              domain = "ai.onnx.ml")),
    list(value_info("city", tensor_type("string", list("N")))),
    list(value_info("id", tensor_type("int64", list("N"))))
  ), model)
  csv <- file.path(dir, "cities.csv")
  writeBin(charToRaw(enc2utf8("city\nBern\nZ\u00fcrich\nGen\u00e8ve\n")), csv)
  code <- c(
    "library(tessaly)",
    sprintf("s <- ort_session('%s')", model),
    "tell <- function(x) tryCatch(cat(x, '\\n'),",
    "  tessaly_input_error = function(e) cat(conditionMessage(e), '\\n'))",
    sprintf("tell(ort_run(s, read.csv('%s'))$id)", csv),
    sprintf("tell(ort_run(s, read.csv('%s', encoding = 'UTF-8'))$id)", csv),
    sprintf("tell(predict(s, read.csv('%s'))$.pred)", csv)
  )
  refused <- function(at) {
    paste0(
      'Input "city" has element type string, which takes UTF-8 text, but ',
      at, " is in the native encoding of this session's locale (C) and ",
      'cannot be made UTF-8 without loss ("Z<c3><bc>rich"). Nothing is ',
      'replaced: its bytes are UTF-8, so read the data with encoding = ',
      '"UTF-8" (read.csv(), readLines(), scan()) or fileEncoding = "UTF-8", ',
      'mark it with Encoding(x) <- "UTF-8", or run R in a UTF-8 locale ',
      "(LANG=C.UTF-8). ")
  }
  expected <- list(
    C = c(refused('x[2, "city"]'), "1 2 3 ", refused('newdata[2, "city"]')),
    `C.UTF-8` = rep("1 2 3 ", 3)
  )
  for (locale in names(expected)) {
    result <- run_r(code, env = paste0("LC_ALL=", locale))
    expect_identical(result$status, 0L, info = locale)
    expect_identical(result$stdout, expected[[locale]], info = locale)
  }
})

test_that("float16 and bfloat16 come in from numbers and go out as doubles", {
  skip_if_no_runtime()
  x <- matrix(c(1.5, -2, 0.25, 65504, NaN, -Inf), 2)
  out <- ort_run(fixture_session("half"), list(x = x))
  expect_identical(out$transposed, t(x))
  expect_identical(out$doubled, replace(x * 2, 4, Inf))  # beyond float16
  expect_equal(ort_run(fixture_session("half"), matrix(0.1, 2, 3), output = "doubled"),
               matrix(0.2, 2, 3), tolerance = 1e-3)
  cases <- list(list(70000, "70000"), list(-1e5, "-100000"), list(1e39, "1e+39"))
  for (case in cases) {
    bad <- matrix(c(0, case[[1]], 0, 0, 0, 0), 2)
    expect_error(ort_run(fixture_session("half"), bad),
                 sprintf("float16, which cannot hold data[2, 1] = %s. Nothing is cast silently: float16 takes numbers within about 65504.", case[[2]]),
                 fixed = TRUE, class = "tessaly_input_error")
  }
  b <- ort_run(fixture_session("bfloat16"), list(x = x))
  expect_identical(b$same, b$as_float)
  expect_identical(b$same[c(1:3, 5:6)], x[c(1:3, 5:6)])
  expect_identical(b$same[4], 65536)  # bfloat16 keeps 8 bits of precision
  expect_identical(ort_run(fixture_session("to_bfloat16"), matrix(c(1, 2, 4, 8, 0.5, 3), 2)),
                   matrix(c(1, 2, 4, 8, 0.5, 3), 2))
})

test_that("NA through a float input comes back as NaN", {
  skip_if_no_runtime()
  out <- ort_run(fixture_session("identity_float"), c(1, NA, NaN))
  expect_identical(out, c(1, NaN, NaN))
  expect_false(anyNA(out) && any(is.na(out) & !is.nan(out)))
  # double keeps R's NA, which is one of its NaNs.
  expect_identical(ort_run(fixture_session("identity_double"), c(1, NA)), c(1, NA))
})

test_that("64-bit integers never lose precision silently", {
  skip_if_no_runtime()
  s64 <- fixture_session("identity_int64")
  u64 <- fixture_session("identity_uint64")
  expect_identical(ort_run(s64, c(-2^53, 2^53, 2^62)), c(-2^53, 2^53, 2^62))
  skip_if_not_installed("bit64")
  odd <- bit64::as.integer64(c("5", "9007199254740993", "-9223372036854775807"))
  expect_error(ort_run(s64, list(x = odd)),
               'Output "y" holds 9007199254740993 at element 2, which a double cannot hold exactly. Ask for exact 64-bit integers with ort_run(..., int64 = "integer64")',
               fixed = TRUE, class = "tessaly_output_error")
  exact <- ort_run(s64, list(x = odd), int64 = "integer64")$y
  expect_s3_class(exact, "integer64")
  expect_identical(as.character(exact), as.character(odd))
  withr::with_options(list(tessaly.int64 = "integer64"), {
    expect_identical(as.character(ort_run(s64, odd)), as.character(odd))
    expect_s3_class(ort_run(s64, matrix(c(1, 2), 1)), "integer64")
    expect_identical(dim(ort_run(s64, matrix(c(1, 2), 1))), c(1L, 2L))
  })
  # uint64 beyond integer64's range, and integer64's NA, are refused.
  expect_error(ort_run(u64, 2^63, int64 = "integer64"),
               'Output "y" holds 9223372036854775808 at element 1, which integer64 cannot hold',
               fixed = TRUE, class = "tessaly_output_error")
  expect_error(ort_run(s64, list(x = bit64::as.integer64(c(1, NA)))),
               'cannot hold x[["x"]][2] = NA', fixed = TRUE,
               class = "tessaly_input_error")
  expect_error(ort_run(s64, 1, int64 = "int"), '`int64` must be "double" or "integer64"',
               class = "tessaly_bad_argument")
})

test_that("classifiers give probabilities as a matrix or as a list of maps", {
  skip_if_no_runtime()
  x <- rbind(c(3, 0, 0), c(0, 3, 0), c(0, 0, 3), c(0, 0, 0))
  classes <- c("setosa", "versicolor", "virginica")
  plain <- ort_run(fixture_session("classifier"), list(X = x))
  zipped <- ort_run(fixture_session("classifier_zipmap"), list(X = x))
  expect_identical(plain$label, c(classes, "versicolor"))
  expect_identical(zipped$label, plain$label)
  expect_length(zipped$probabilities, 4L)
  expect_identical(names(zipped$probabilities[[1]]), classes)
  probs <- do.call(rbind, zipped$probabilities)
  expect_identical(colnames(probs), classes)
  expect_identical(unname(probs), plain$probabilities)
  expect_equal(rowSums(probs), rep(1, 4), tolerance = 1e-6)
})

test_that("a sequence of tensors comes back as a list of arrays", {
  skip_if_no_runtime()
  x <- matrix(as.numeric(1:6), 3)
  parts <- ort_run(fixture_session("sequence_out"), x)
  expect_identical(parts, lapply(1:3, function(i) x[i, , drop = FALSE]))
})
