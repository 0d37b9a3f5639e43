# Sessions kept by the processes they travel to: a worker opens a model
# once whatever the future plan, copies of one session share it and no
# other session does, it is let go when closed where it came from, and a
# worker that cannot run the model says why.

# A model of x[n, 3] %*% w, from its bytes: a MatMul shows a layout mistake.
matmul_model <- function(w) {
  onnx_model(
    list(float_constant("w", w), node("MatMul", c("x", "w"), "y")),
    list(value_info("x", tensor_type("float", list("n", 3)))),
    list(value_info("y", tensor_type("float", list("n", ncol(w)))))
  )
}

copy_of <- function(session) unserialize(serialize(session, NULL))

opens <- function(session) tessaly:::worker_opens(session)

# Which of `ids` this process keeps sessions for.
kept <- function(ids) sort(intersect(tessaly:::worker_kept(), ids))

skip_unless_futures <- function() {
  skip_if_no_runtime()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_not_installed("parallelly")
}

test_that("copies of a session share what the process keeps; other options or models do not", {
  skip_if_no_runtime()
  w <- matrix(c(1, 2, 3, -1, 0, 1, 0.5, 0.25, 0, 4, 5, 6), 3)
  s <- ort_session(matmul_model(w))
  on.exit(ort_close(s), add = TRUE)
  x <- matrix(c(1, 2, 3, 4, 5, 6), 2)
  want <- ort_run(s, x)
  copies <- lapply(1:3, function(i) copy_of(s))
  for (copy in copies) expect_identical(ort_run(copy, x), want)
  expect_identical(opens(s), 1L)
  expect_identical(kept(s$id), s$id)

  # The same id with other options, or with another model, opens its own.
  other_options <- copy_of(s)
  other_options$options$optimization <- "disable"
  other_model <- copy_of(s)
  other_model$bytes <- matmul_model(-w)
  expect_identical(ort_run(other_options, x), want)
  expect_identical(ort_run(other_model, x), -want)
  expect_identical(opens(s), 3L)

  # Closing one copy leaves the others running; the next copy opens again.
  ort_close(copies[[1]])
  expect_identical(kept(s$id), character())
  expect_identical(ort_run(copies[[2]], x), want)
  expect_identical(ort_run(copy_of(s), x), want)
  expect_identical(opens(s), 4L)
})

test_that("forked children make a kept session again rather than use their parent's", {
  # In a process of its own: forks from the test process would meet the
  # SIGCHLD handlers earlier tests left.
  skip_unless_child_r(fork = TRUE)
  code <- c(
    session_code("matmul"),
    "x <- matrix(as.numeric(1:6), 2)",
    "copy <- unserialize(serialize(s, NULL))",
    "want <- lapply(1:4, function(i) ort_run(s, x * i))",
    "stopifnot(identical(ort_run(copy, x), want[[1]]))",
    "got <- list(",
    "  parallel::mclapply(1:4, function(i) ort_run(copy, x * i), mc.cores = 2),",
    "  parallel::mclapply(1:4, function(i) {",
    "    ort_run(unserialize(serialize(s, NULL)), x * i)",
    "  }, mc.cores = 2)",
    ")",
    "cat(identical(got, list(want, want)), tessaly:::worker_opens(s), '\\n')"
  )
  result <- run_r(code, timeout = 120)
  expect_identical(result$status, 0L,
                   info = paste(result$stderr, collapse = "\n"))
  expect_identical(trimws(result$stdout), "TRUE 1")
})

test_that("a session kept for a path serves copies while its file is as it was", {
  skip_if_no_runtime()
  dir <- withr::local_tempdir()
  path <- file.path(dir, "m.onnx")
  w <- matrix(as.numeric(1:12), 3)
  writeBin(matmul_model(w), path)
  s <- ort_session(path)
  on.exit(ort_close(s), add = TRUE)
  x <- matrix(c(1, 0, 0, 1, 1, 1), 2)
  want <- ort_run(s, x)
  expect_identical(ort_run(copy_of(s), x), want)
  expect_identical(ort_run(copy_of(s), x), want)
  expect_identical(opens(s), 1L)
  # Written again with the same content: re-opened, after the hash check.
  writeBin(matmul_model(w), path)
  Sys.setFileTime(path, Sys.time() + 10)
  expect_identical(ort_run(copy_of(s), x), want)
  expect_identical(opens(s), 2L)
  # Another model there: refused as before, though the process keeps one.
  writeBin(matmul_model(w + 1), path)
  expect_error(ort_run(copy_of(s), x), "whose content has changed since",
               fixed = TRUE, class = "tessaly_model_error")
})

test_that("a process keeps at most the sessions and bytes its options allow", {
  skip_if_no_runtime()
  models <- lapply(1:3, function(i) matmul_model(diag(3) * i))
  sessions <- lapply(models, ort_session)
  on.exit(lapply(sessions, ort_close), add = TRUE)
  ids <- vapply(sessions, `[[`, "", "id")
  cases <- list(
    list(options = list(tessaly.kept_sessions = 2), kept = ids[2:3]),
    # Each model alone is over the bound: the latest is kept all the same.
    list(options = list(tessaly.kept_bytes = length(models[[1]]) - 1),
         kept = ids[3]),
    list(options = list(), kept = ids)
  )
  for (case in cases) {
    withr::with_options(case$options, {
      for (s in sessions) ort_run(copy_of(s), diag(3))
    })
    expect_identical(kept(ids), sort(case$kept), info = names(case$options))
    lapply(sessions, tessaly:::let_go)
  }
  withr::with_options(list(tessaly.kept_sessions = 0), {
    expect_error(ort_run(copy_of(sessions[[1]]), diag(3)),
                 "`tessaly.kept_sessions` must be a whole number of 1 or more, not `0`.",
                 fixed = TRUE, class = "tessaly_bad_argument")
  })
})

test_that("future workers open a session once, whatever the plan", {
  skip_unless_futures()
  skip_unless_child_r()
  # In a process of its own, as for forked children above. Each probe is a
  # future of its own, so that every call sends a copy of the session.
  plans <- data.frame(
    name = c("sequential", "multicore", "multisession", "cluster",
             "future.mirai"),
    plan = c(
      "future::plan(future::sequential)",
      "future::plan(future::multicore, workers = 2)",
      "future::plan(future::multisession, workers = 2)",
      # As for other hosts: the library is named to the workers.
      paste("future::plan(future::cluster, workers = cl <-",
            "parallelly::makeClusterPSOCK(rep('127.0.0.1', 2),",
            "rscript_libs = .libPaths()))"),
      "future::plan(future.mirai::mirai_multisession, workers = 2)"
    ),
    # Whether every probe ran here, and how often a worker opened the model.
    here = c(TRUE, FALSE, FALSE, FALSE, FALSE),
    opens = c(0L, 0L, 1L, 1L, 1L)
  )
  if (!parallelly::supportsMulticore()) {
    plans <- plans[plans$name != "multicore", ]
  }
  if (!requireNamespace("future.mirai", quietly = TRUE)) {
    plans <- plans[plans$name != "future.mirai", ]
  }
  code <- c(
    session_code("matmul"),
    "x <- matrix(as.numeric(1:36), 12)",
    "want <- ort_run(s, x)",
    "probe <- function(i, session) {",
    "  list(pid = Sys.getpid(), y = tessaly::ort_run(session, diag(3) * i),",
    "       opens = tessaly:::worker_opens(session))",
    "}",
    "calls <- function() {",
    "  future.apply::future_lapply(1:6, probe, session = s,",
    "                              future.chunk.size = 1)",
    "}",
    "report <- function(name) {",
    "  batches <- ort_run_batches(s, x, batch_size = 3, parallel = TRUE)",
    "  reports <- c(calls(), calls())",
    "  each <- lapply(rep(1:6, 2), function(i) ort_run(s, diag(3) * i))",
    "  right <- identical(lapply(reports, `[[`, 'y'), each)",
    "  here <- all(vapply(reports, `[[`, 0, 'pid') == Sys.getpid())",
    "  opens <- unique(vapply(reports, `[[`, 0L, 'opens'))",
    "  cat(name, identical(batches, want), right, here, opens, '\\n')",
    "}",
    unlist(lapply(seq_len(nrow(plans)), function(i) {
      c(plans$plan[i], sprintf("report('%s')", plans$name[i]),
        "future::plan(future::sequential)")
    }))
  )
  result <- run_r(code, timeout = 240)
  expect_identical(result$status, 0L,
                   info = paste(result$stderr, collapse = "\n"))
  expect_identical(trimws(result$stdout),
                   paste(plans$name, "TRUE TRUE", plans$here, plans$opens))
})

test_that("workers let go of a session closed where it came from", {
  skip_unless_futures()
  cl <- parallelly::makeClusterPSOCK(1)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  oplan <- future::plan(future::cluster, workers = cl)
  on.exit(future::plan(oplan), add = TRUE)
  on_worker <- function(session) {
    future::value(future::future({
      tessaly::ort_run(session, diag(3))
      list(kept = tessaly:::worker_kept(),
           opens = tessaly:::worker_opens(session))
    }, globals = list(session = session)))
  }
  a <- fixture_session("matmul")
  b <- fixture_session("matmul", optimization = "basic")
  on.exit(ort_close(b), add = TRUE)
  expect_identical(on_worker(a), list(kept = a$id, opens = 1L))
  expect_identical(on_worker(a), list(kept = a$id, opens = 1L))
  expect_identical(on_worker(b), list(kept = sort(c(a$id, b$id)), opens = 1L))
  ort_close(a)
  expect_identical(on_worker(b), list(kept = b$id, opens = 1L))
})

test_that("a worker without tessaly, or without the runtime, says so", {
  skip_unless_futures()
  skip_on_os("windows")
  root <- normalizePath(test_path("..", ".."))
  absent <- file.path(Sys.getenv("TESSALY_CACHE", file.path(root, ".cache")),
                      "lib-absent")
  skip_if_not(dir.exists(file.path(absent, "tessaly")),
              "no runtime-absent build in .cache/lib-absent")
  # Every package this process sees but tessaly.
  without <- withr::local_tempdir()
  for (lib in .libPaths()) {
    for (pkg in setdiff(list.files(lib), c("tessaly", list.files(without)))) {
      file.symlink(file.path(lib, pkg), file.path(without, pkg))
    }
  }
  s <- fixture_session("matmul")
  on.exit(ort_close(s), add = TRUE)
  cases <- list(
    list(libs = without, available = NA,
         message = "cannot load tessaly (there is no package called"),
    list(libs = c(absent, without), available = FALSE,
         message = "the tessaly installed here was built without ONNX Runtime")
  )
  oplan <- future::plan()
  on.exit(future::plan(oplan), add = TRUE)
  for (case in cases) {
    cl <- parallelly::makeClusterPSOCK(1, rscript_startup = bquote(
      .libPaths(.(case$libs), include.site = FALSE)
    ))
    available <- parallel::clusterEvalQ(cl, {
      if (requireNamespace("tessaly", quietly = TRUE)) {
        tessaly::ort_available()
      } else {
        NA
      }
    })[[1]]
    expect_identical(available, case$available)
    future::plan(future::cluster, workers = cl)
    expect_error(
      suppressMessages(ort_run_batches(s, diag(3), batch_size = 2,
                                       parallel = TRUE)),
      case$message, fixed = TRUE, class = "tessaly_run_error"
    )
    future::plan(future::sequential)
    parallel::stopCluster(cl)
  }
})
