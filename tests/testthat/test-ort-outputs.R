# Large outputs live in blocks tessaly reuses once R has collected the
# vector holding them (src/ort/output_memory.h). Outputs of 256 kB or more
# are pooled: 300 x 300 doubles are.
output_memory <- function() {
  tessaly:::send_request(list(output_memory = NULL))
}

big <- function(i) matrix(i + seq_len(300 * 300) / 1e6, 300, 300)

test_that("a live output's block is never given to another output", {
  skip_if_no_runtime()
  session <- fixture_session("identity_double")
  kept <- list()
  for (i in 1:90) {
    y <- ort_run(session, big(i))
    if (i %% 3 == 0) kept[[length(kept) + 1]] <- list(i = i, y = y)
    # Collections in between bring blocks back for the next outputs.
    if (i %% 10 == 0) gc(full = FALSE)
  }
  expect_gt(output_memory()[["live"]], 0)
  for (k in kept) expect_identical(k$y, big(k$i), info = k$i)
})

test_that("pooled outputs behave as R's own vectors", {
  skip_if_no_runtime()
  session <- fixture_session("identity_double")
  x <- big(1)
  y <- ort_run(session, x)
  expect_identical(y, x)
  expect_identical(dim(y), c(300L, 300L))
  expect_identical(unserialize(serialize(y, NULL)), x)
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(y, path)
  expect_identical(readRDS(path), x)
  # A copy changed leaves the output as it was; the output changed in place
  # changes itself only.
  z <- y
  z[1] <- -1
  expect_identical(y, x)
  expect_identical(z[1], -1)
  y[2, 2] <- -2
  expect_identical(y[2, 2], -2)
  expect_identical(z[2, 2], x[2, 2])
  attr(y, "note") <- "kept"
  expect_identical(attr(y, "note"), "kept")
  expect_identical(sum(ort_run(session, x)), sum(x))
  expect_identical(rev(ort_run(session, x))[1], x[300, 300])
})

test_that("pooled outputs survive gctorture and fork", {
  skip_if_no_runtime()
  session <- fixture_session("identity_double")
  x <- matrix(seq_len(256 * 128) / 7, 256, 128)
  gctorture(TRUE)
  outs <- lapply(1:3, function(i) ort_run(session, x * i))
  gctorture(FALSE)
  for (i in 1:3) expect_identical(outs[[i]], x * i)

  skip_on_os("windows")  # no fork()
  y <- ort_run(session, x)
  job <- parallel::mcparallel({
    rm(outs)
    gc()
    list(same = identical(y, x), again = identical(ort_run(session, x), x))
  })
  got <- parallel::mccollect(job)[[1]]
  expect_identical(got, list(same = TRUE, again = TRUE))
  expect_identical(y, x)
})

test_that("the pool stays bounded over many large outputs, and empties", {
  skip_if_no_runtime()
  session <- fixture_session("identity_double")
  x <- matrix(seq_len(256 * 128) / 7, 256, 128)
  gc()
  before <- output_memory()
  kept <- list()
  for (i in 1:10000) {
    y <- ort_run(session, x)
    if (i %% 100 == 0) kept[[length(kept) + 1]] <- y
    if (i %% 2500 == 0) kept <- list()
  }
  mem <- output_memory()
  # Each block is 256 kB: at most what the pool keeps and the collections
  # let through, not one per output.
  expect_lt(mem[["blocks"]] - before[["blocks"]], 1000)
  expect_lte(mem[["free_bytes"]], max(64 * 2^20, mem[["live_bytes"]] * 2))
  rm(y, kept)
  ort_close(session)
  gc()
  gc()
  after <- output_memory()
  expect_lte(after[["live"]], before[["live"]])
  expect_identical(after[["free"]], 0)
})
