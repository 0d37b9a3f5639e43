# How much R's memory high-water mark rises while `expr` runs, in MB.
peak_growth_mb <- function(expr) {
  gc(reset = TRUE)
  before <- gc()[2, 6]  # Vcells, "max used" (Mb)
  force(expr)
  gc()[2, 6] - before
}

test_that("double data is handed on without a copy; other types are coerced", {
  n <- 3e7  # 229 MB of doubles
  x <- numeric(n)
  run <- routine("_tessaly_ort_run")
  expect_lt(peak_growth_mb(catch_condition(.Call(run, NULL, x, 1L, "a", "b"))),
            20)
  # The same measurement does see a copy when one is made.
  xi <- integer(n)
  expect_gt(peak_growth_mb(catch_condition(.Call(run, NULL, xi, 1L, "a", "b"))),
            200)
})

test_that("the caller's objects are never modified", {
  data <- structure(c(1.5, NA, NaN, Inf, -Inf, 0), dim = 2:3,
                    names = letters[1:6], class = "mine")
  shape <- c(2.7, 3)
  input <- "in"
  output <- NA_character_
  # A copy of its own, taken before the call: the list of the objects
  # themselves would share their memory and change with them.
  snapshot <- unserialize(serialize(list(data, shape, input, output), NULL))
  tracemem(data)
  on.exit(untracemem(data))
  expect_silent(catch_condition(
    call_routine("_tessaly_ort_run", NULL, data, shape, input, output)
  ))
  expect_identical(list(data, shape, input, output), snapshot)
})

test_that("calls leave the random-number stream untouched", {
  set.seed(20261216)
  expected <- runif(5)
  set.seed(20261216)
  for (name in names(routines)) {
    args <- rep(list(NULL), routines[[name]])
    catch_condition(do.call(call_routine, c(name, args)))
  }
  expect_identical(runif(5), expected)
})

test_that("thousands of failing calls leave R's memory flat", {
  churn <- function(times) {
    for (i in seq_len(times)) {
      catch_condition(call_routine("_tessaly_ort_create_env"))
      catch_condition(call_routine("_tessaly_ort_version"))
      catch_condition(call_routine("_tessaly_ort_session_input_names", i))
      catch_condition(
        call_routine("_tessaly_ort_create_session", NULL, "m", "a", "b", 1, 2)
      )
      catch_condition(call_routine("_tessaly_ort_run", NULL, 1, 2L, "a", "b"))
      catch_condition(call_routine("_tessaly_ort_run", NULL, NULL, 2L, "a", 1))
    }
  }
  churn(500)  # warm every cache first
  before <- gc()[, 1]
  churn(5000)
  after <- gc()[, 1]
  # 30000 calls: anything a call kept would add at least that many cells.
  expect_lt(after[["Ncells"]] - before[["Ncells"]], 5000)
  expect_lt(after[["Vcells"]] - before[["Vcells"]], 5000)
})

test_that("a coercion that R turns into an error leaks nothing", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc to read RSS")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")),
          "AddressSanitizer's quarantine holds freed memory")
  rss_mb <- function() {
    gc()
    status <- readLines("/proc/self/status")
    as.numeric(gsub("[^0-9]", "", grep("^VmRSS", status, value = TRUE))) / 1024
  }
  long <- strrep("x", 1e5)
  run <- routine("_tessaly_ort_run")
  withr::local_options(warn = 2)
  # Both texts are converted before the complex data's coercion warns.
  expect_error(.Call(run, NULL, 1i, 1L, long, long),
               "(converted from warning) imaginary parts discarded in coercion",
               fixed = TRUE)
  before <- rss_mb()
  for (i in 1:2000) try(.Call(run, NULL, 1i, 1L, long, long), silent = TRUE)
  expect_lt(rss_mb() - before, 50)  # 2000 x 200 kB would be 400 MB
})
