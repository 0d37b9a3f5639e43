test_that("hostile model files are R errors naming the file", {
  skip_if_no_runtime()
  dir <- withr::local_tempdir()
  good <- readBin(fixture("matmul"), "raw", 1e5)
  write <- function(name, bytes) {
    path <- file.path(dir, name)
    writeBin(bytes, path)
    path
  }
  set.seed(7)
  folder <- file.path(dir, "folder.onnx")
  dir.create(folder)
  files <- list(
    empty = write("empty.onnx", raw()),
    truncated = write("truncated.onnx", good[seq_len(length(good) %/% 2)]),
    random = write("random.onnx", as.raw(sample(0:255, 4096, TRUE))),
    lfs = write_lfs_pointer(file.path(dir, "lfs.onnx")),
    enormous = fixture("enormous")
  )
  for (name in names(files)) {
    path <- normalizePath(files[[name]])
    err <- expect_error(ort_session(path), class = "tessaly_model_error",
                        info = name)
    expect_true(startsWith(conditionMessage(err),
                           sprintf("Cannot load the model '%s': ", path)),
                info = name)
  }
  expect_error(ort_session(folder),
               sprintf("Cannot load the model '%s': it is a folder.", folder),
               fixed = TRUE, class = "tessaly_model_error")
  expect_error(
    .Call(routine("_tessaly_ort_create_session"), tessaly:::ort_env(), folder,
          "all", "sequential", 0L, 0L),
    sprintf("Cannot load the model '%s': ", folder), fixed = TRUE
  )
})

test_that("a model at a path with non-ASCII characters loads and runs", {
  skip_if_no_runtime()
  skip_if_not(l10n_info()[["UTF-8"]] || .Platform$OS.type == "windows",
              "file names outside ASCII need a UTF-8 locale here")
  dir <- withr::local_tempdir()
  path <- file.path(dir, "mod\u00e8le-\u65e5\u672c.onnx")
  file.copy(fixture("transpose2"), path)
  x <- matrix(as.numeric(1:6), 2)
  expect_identical(ort_run(ort_session(path), x), t(x))
})
