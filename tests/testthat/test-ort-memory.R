# Large outputs live in memory tessaly keeps for reuse (src/ort/alloc.cpp)
# and large inputs in the session's arena. Whatever their memory, outputs
# must be ordinary R vectors, outlive the package, and leave R's memory
# bounded; reused input memory must never leak one run into the next.

rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS", status, value = TRUE))) / 1024
}

test_that("large outputs of every kind are ordinary R vectors", {
  skip_if_no_runtime()
  n <- 3e5  # 2.4 MB as doubles: past the size made from the reused blocks
  dims <- c(600L, 500L)
  values <- ((seq_len(n) * 7) %% 1000) / 8
  cases <- list(
    float = list(model = "identity_float", x = array(values, dims)),
    double = list(model = "identity_double", x = array(values, dims)),
    bool = list(model = "identity_bool", x = array(values > 60, dims)),
    int64 = list(model = "identity_int64", x = array(round(values), dims)),
    integer64 = list(model = "identity_int64", x = round(values),
                     int64 = "integer64"),
    string = list(model = "string_in_out", x = as.character(values[1:2000]))
  )
  rds <- withr::local_tempfile(fileext = ".rds")
  for (name in names(cases)) {
    case <- cases[[name]]
    if (identical(case$int64, "integer64")) {
      skip_if_not_installed("bit64")
      case$x <- bit64::as.integer64(case$x)
    }
    session <- fixture_session(case$model)
    y <- ort_run(session, case$x, int64 = case$int64)
    expected <- if (name == "string") toupper(case$x) else case$x
    expect_identical(y, expected, info = name)

    # Copies, attributes, modification in place and on copy.
    z <- y
    z[1] <- z[2]
    expect_identical(y, expected, info = name)
    names(z) <- NULL
    attr(y, "note") <- "kept"
    y[[length(y)]] <- y[[1]]
    expect_identical(attr(y, "note"), "kept", info = name)
    expect_identical(y[[length(y)]], expected[[1]], info = name)
    attr(y, "note") <- NULL
    y[[length(y)]] <- expected[[length(expected)]]

    # Saved, restored, serialized, and after collections.
    saveRDS(y, rds)
    expect_identical(readRDS(rds), expected, info = name)
    expect_identical(unserialize(serialize(y, NULL)), expected, info = name)
    gc()
    gc(full = FALSE)
    expect_identical(y, expected, info = name)
  }
})

test_that("outputs outlive the package's unload and reload", {
  skip_if_no_runtime()
  model <- normalizePath(fixture("identity_float"))
  res <- run_r(c(
    "library(tessaly)",
    sprintf("s <- ort_session('%s')", model),
    "x <- array(seq_len(1e6) / 4, c(1000, 1000))",
    "kept <- lapply(1:3, function(i) ort_run(s, x))",
    "rm(s); invisible(gc())",
    "unloadNamespace('tessaly')",
    "stopifnot(!'tessaly' %in% loadedNamespaces())",
    "invisible(gc()); stopifnot(identical(kept[[2]], x))",
    "kept[[1]][1] <- -1; stopifnot(kept[[1]][1] == -1)",
    "rm(kept); invisible(gc()); invisible(gc())",
    "library(tessaly)",
    sprintf("s <- ort_session('%s')", model),
    "for (i in 1:20) y <- ort_run(s, x)",
    "stopifnot(identical(y, x)); rm(y); invisible(gc())",
    "cat('ok\\n')"
  ))
  expect_identical(res$status, 0L, info = paste(res$stderr, collapse = "\n"))
  expect_identical(res$stdout, "ok")
})

test_that("a loop of 8 MB outputs keeps R's memory bounded", {
  skip_if_no_runtime()
  skip_if_not(file.exists("/proc/self/status"), "needs /proc to read RSS")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")),
          "AddressSanitizer's quarantine holds freed memory")
  session <- fixture_session("identity_float")
  x <- array(seq_len(1e6) / 4, c(1000, 1000))  # 8 MB as doubles
  for (i in 1:50) y <- ort_run(session, x)
  before <- rss_mb()
  peak <- before
  for (i in 1:1000) {
    y <- ort_run(session, x)
    if (i %% 50 == 0) peak <- max(peak, rss_mb())
  }
  expect_identical(y, x)
  # Without counting them for R, 1000 outputs would pile up to 8 GB.
  expect_lt(peak - before, 5 * 8)
})

test_that("reused input memory never carries one run into the next", {
  skip_if_no_runtime()
  # Three inputs per run, each in memory the session reuses, with new values
  # and shapes each time, and runs that fail on their last input between.
  s <- fixture_session("text3")
  words <- fixture_session("string_in_out")
  for (rows in c(3e4, 2, 5e4, 1)) {
    ids <- matrix(seq_len(rows * 4) %% 997, nrow = rows)
    mask <- (ids %% 3 != 0) + 0
    types <- (ids %% 5 == 0) + 0
    bad <- types
    bad[rows, 4] <- 0.5
    expect_error(ort_run(s, list(input_ids = ids, attention_mask = mask,
                                 token_type_ids = bad)),
                 class = "tessaly_input_error")
    out <- ort_run(s, list(token_type_ids = types, input_ids = ids,
                           attention_mask = mask))
    expect_identical(out$scores, ids * mask + 1000 * types)
    expect_identical(out$pooled, rowSums(ids * mask))

    text <- as.character(seq_len(rows * 2) * 7)
    expect_error(ort_run(words, list(words = c(text, NA))),
                 class = "tessaly_input_error")
    expect_identical(ort_run(words, list(words = text))$same, text)
  }
})
