# Models whose output depends on where each value sits: any mix-up between
# R's column-major and the tensors' row-major order shows here.

test_that("each element keeps its position (index grid)", {
  skip_if_no_runtime()
  out <- ort_run(fixture_session("index_grid"), array(0, c(2, 3, 4)))
  expected <- outer(outer(100 * 0:1, 10 * 0:2, "+"), 0:3, "+")
  expect_identical(out, expected)
})

test_that("transposes match aperm() with the same permutation", {
  skip_if_no_runtime()
  x3 <- array(as.numeric(seq_len(24)), c(2, 3, 4))
  expect_identical(ort_run(fixture_session("transpose3"), x3),
                   aperm(x3, c(3, 1, 2)))
  x4 <- array(as.numeric(seq_len(120)), c(2, 3, 4, 5))
  expect_identical(ort_run(fixture_session("transpose4"), x4),
                   aperm(x4, c(4, 2, 1, 3)))
  s2 <- fixture_session("transpose2")
  for (dims in list(c(3, 5), c(1, 4), c(5, 1), c(37, 70), c(300, 21),
                    c(21, 300))) {
    x <- matrix(as.numeric(seq_len(prod(dims))), dims[1])
    expect_identical(ort_run(s2, x), t(x), info = toString(dims))
  }
})

test_that("matmul with constant weights matches %*%", {
  skip_if_no_runtime()
  w <- (matrix(0:11, 3, 4, byrow = TRUE) - 5) / 4
  s <- fixture_session("matmul")
  for (n in c(1, 2, 7)) {
    x <- matrix(seq_len(3 * n) / 8, n, 3)
    expect_equal(ort_run(s, x), x %*% w, info = n)
  }
})

test_that("reshape follows the tensor's row-major order", {
  skip_if_no_runtime()
  x <- array(as.numeric(seq_len(24)), c(2, 3, 4))
  row_major <- as.vector(aperm(x, 3:1))
  expect_identical(ort_run(fixture_session("reshape"), x),
                   from_row_major(row_major, c(4, 6)))
})

test_that("ranks 0 to 4 and dims of 1 round-trip unchanged", {
  skip_if_no_runtime()
  for (model in c("identity_double", "identity_float")) {
    s <- fixture_session(model)
    expect_identical(ort_run(s, 2.5, shape = integer()), 2.5)
    expect_identical(ort_run(s, c(1, 2, 3)), c(1, 2, 3))
    expect_identical(ort_run(s, numeric()), numeric())
    for (dims in list(c(2, 3), c(1, 3, 1, 2), c(3, 1), c(2, 3, 4),
                      c(2, 1, 4, 3), c(0, 3))) {
      x <- array(seq_len(prod(dims)) / 4, dims)
      expect_identical(ort_run(s, x), x, info = paste(model, toString(dims)))
    }
  }
})

test_that("the caller's array is not modified by a run", {
  skip_if_no_runtime()
  x <- matrix(as.numeric(1:6), 2)
  copy <- x + 0
  ort_run(fixture_session("transpose2"), x)
  ort_run(fixture_session("identity_double"), x)
  expect_identical(x, copy)
})
