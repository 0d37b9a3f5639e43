test_that("every element type carries representable values both ways", {
  skip_if_no_runtime()
  cases <- list(
    float = c(-1.5, 0, 3.25, 2^100, Inf, NaN),
    double = c(-1e300, 0.1, NA, NaN, -Inf),
    int8 = c(-128, 0, 127),
    int16 = c(-32768, 32767),
    int32 = c(-2147483648, 2147483647),
    int64 = c(-2^63, 2^53, 2^62),
    uint8 = c(0, 255),
    uint16 = c(0, 65535),
    uint32 = c(0, 4294967295),
    uint64 = c(0, 2^63, 2^64 - 2048)
  )
  for (type in names(cases)) {
    x <- matrix(rep(cases[[type]], 2), 2, byrow = TRUE)
    out <- ort_run(fixture_session(paste0("identity_", type)), x)
    expect_identical(out, x, info = type)
  }
  b <- matrix(c(TRUE, FALSE, FALSE, TRUE, TRUE, FALSE), 2)
  expect_identical(ort_run(fixture_session("identity_bool"), b), b)
  expect_identical(ort_run(fixture_session("identity_bool"), c(1, 0)),
                   c(TRUE, FALSE))
})

test_that("a value the input type cannot hold is an error naming it", {
  skip_if_no_runtime()
  cases <- list(
    list("int32", c(1, 2.5), 2, "2.5"),
    list("int8", c(0, 0, NA), 3, "NA"),
    list("int16", c(NaN), 1, "NaN"),
    list("int8", c(127, 128), 2, "128"),
    list("uint8", c(-1), 1, "-1"),
    list("int64", c(0, 2^63), 2, "9.22337203685478e\\+18"),
    list("uint64", c(2^64), 1, "1.84467440737096e\\+19"),
    list("uint32", c(1, Inf), 2, "Inf"),
    list("bool", c(0, 1, 2), 3, "2"),
    list("bool", c(NA, 1), 1, "NA"),
    list("float", c(1, 1e39), 2, "1e\\+39")
  )
  for (case in cases) {
    type <- case[[1]]
    # Laid out so that the bad value is not first in the tensor's order.
    x <- matrix(c(case[[2]], rep(0, 2 * 3 - length(case[[2]]))), 2)
    expect_error(
      ort_run(fixture_session(paste0("identity_", type)), x),
      # Its place as R indexes the 2 x 3 matrix.
      sprintf("Input \"x\" has element type %s, which cannot hold data\\[%d, %d\\] = %s\\.",
              type, (case[[3]] - 1) %% 2 + 1, (case[[3]] - 1) %/% 2 + 1,
              case[[4]]),
      class = "tessaly_input_error", info = type
    )
  }
})

test_that("out-of-range floats are caught in blocks and edges alike", {
  skip_if_no_runtime()
  s <- fixture_session("identity_float")
  # Large enough for the vector paths: 4 x 4 squares, and runs of 4.
  x <- matrix(0, 19, 21)
  x[5, 6] <- -1e39  # inside a 4 x 4 block
  x[7, 2] <- 1e39   # also in a block, but first in R's order
  expect_error(ort_run(s, x), "data[7, 2] = 1e+39", fixed = TRUE)
  x[7, 2] <- 0
  expect_error(ort_run(s, x), "data[5, 6] = -1e+39", fixed = TRUE)
  x[5, 6] <- 0
  x[19, 21] <- 1e300  # the ragged edge
  expect_error(ort_run(s, x), "data[19, 21] = 1e+300", fixed = TRUE)
  x[19, 21] <- Inf
  expect_identical(ort_run(s, x), x)
  v <- numeric(301)
  for (i in c(150, 301)) {  # in a run of 4, and in the tail
    v[i] <- -1e39
    expect_error(ort_run(s, v), sprintf("data[%d] = -1e+39", i), fixed = TRUE)
    v[i] <- -Inf
    expect_identical(ort_run(s, v), v)
  }
})

test_that("string outputs come back as character arrays", {
  skip_if_no_runtime()
  x <- matrix(c(1, 2.5, -3, 4), 2)
  out <- ort_run(fixture_session("to_string"), x)
  expect_type(out, "character")
  expect_identical(dim(out), c(2L, 2L))
  expect_equal(as.numeric(out), as.vector(x))
})
