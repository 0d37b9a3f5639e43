# Writing outputs into arrays the caller gives, in place.

test_that("outputs are written into the array given, which is returned invisibly", {
  skip_if_no_runtime()
  s <- fixture_session("transpose3")
  x <- array(as.numeric(seq_len(24)), c(2, 3, 4))
  y <- array(0, c(4, 2, 3))
  # testthat's expectations keep a reference to what they look at, which
  # makes it shared: they see copies.
  ort_run(s, x, into = y)
  first <- y + 0
  # A loop over batches writes into the same array every time.
  for (k in 1:3) ort_run(s, x * k, into = y)
  expect_identical(first, aperm(x, c(3, 1, 2)))
  expect_identical(y + 0, aperm(x * 3, c(3, 1, 2)))
  # Last: what withVisible() returns holds a reference to the array.
  expect_false(withVisible(ort_run(s, x, into = y))$visible)
  # Inside a function, into a variable of its own.
  f <- function() {
    z <- logical(2)
    ort_run(fixture_session("identity_bool"), c(TRUE, FALSE), into = z)
    z
  }
  expect_identical(f(), c(TRUE, FALSE))
  # A variable of an enclosing function, found as R finds it.
  g <- function() {
    w <- array(0, c(4, 2, 3))
    h <- function() ort_run(s, x, into = w)
    h()
    w
  }
  expect_identical(g(), aperm(x, c(3, 1, 2)))
})

test_that("a named list of arrays takes the outputs it names", {
  skip_if_no_runtime()
  s <- fixture_session("two_outputs")
  out <- list(absolute = numeric(3), negated = numeric(3))
  ort_run(s, list(x = c(1, -2, 3)), into = out)
  expect_identical(lapply(out, `+`, 0),
                   list(absolute = c(1, 2, 3), negated = c(-1, 2, -3)))
  some <- list(absolute = numeric(3))
  ort_run(s, list(x = c(-4, 5, -6)), into = some)
  expect_identical(some$absolute + 0, c(4, 5, 6))
})

test_that("arrays that cannot be written into are refused, and left as they were", {
  skip_if_no_runtime()
  s <- fixture_session("transpose3")
  x <- array(as.numeric(seq_len(24)), c(2, 3, 4))
  wrong_dims <- array(0, c(2, 3, 4))
  wrong_type <- array(0L, c(4, 2, 3))
  compact <- as.numeric(1:24)
  dim_less <- numeric(24)
  shared <- array(0, c(4, 2, 3))
  other <- shared
  held <- list(z = array(0, c(4, 2, 3)))
  locked <- array(0, c(4, 2, 3))
  lockBinding("locked", environment())
  through_argument <- function(a) ort_run(s, x, into = a)
  fresh <- array(0, c(4, 2, 3))
  cases <- list(
    list(quote(ort_run(s, x, into = wrong_dims)),
         "must be a double array with dims c(4, 2, 3)"),
    list(quote(ort_run(s, x, into = wrong_type)),
         "must be a double or logical vector or array"),
    list(quote(ort_run(s, x, into = dim_less)),
         "it is double with dims none (a vector of length 24)"),
    list(quote(ort_run(s, x, into = compact)), "ALTREP"),
    list(quote(ort_run(s, x, into = shared)), "is shared with another"),
    list(quote(ort_run(s, x, into = held$z)),
         "must be the name of a variable"),
    list(quote(through_argument(fresh)), "an argument of the calling"),
    list(quote(ort_run(s, x, into = nowhere)), "which does not exist"),
    list(quote(ort_run(s, x, into = locked)), "a locked binding"),
    list(quote(ort_run(s, x, into = held)), "no output named \"z\""),
    list(quote(ort_run(fixture_session("string_in_out"), "a",
                       into = dim_less)),
         "comes back as a new vector only")
  )
  for (case in cases) {
    err <- catch_condition(eval(case[[1]]))
    expect_s3_class(err, "tessaly_error")
    expect_true(inherits(err, c("tessaly_bad_argument", "tessaly_output_error")),
                info = deparse1(case[[1]]))
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE,
                 info = deparse1(case[[1]]))
    expect_true(all(wrong_dims == 0) && all(shared == 0) && all(fresh == 0) &&
                  all(locked == 0))
  }
})

test_that("a 64-bit output a double cannot hold leaves the array unwritten", {
  skip_if_no_runtime()
  s <- fixture_session("identity_int64")
  y <- c(7, 7)
  skip_if_not_installed("bit64")
  x <- bit64::as.integer64(c("1", "9007199254740993"))
  expect_error(ort_run(s, x, into = y), "cannot hold\\s+exactly",
               class = "tessaly_output_error")
  expect_identical(y + 0, c(7, 7))
})
