# Tests of dev/install-deps.R's helpers, on fixture libraries; nothing is
# downloaded. Run from the repository root (dev/run-tests.sh does):
#
#   R --vanilla -s -f dev/install-deps-test.R
source("dev/install-deps.R")
library(testthat)
local_edition(3)

# A library folder per name, each package in it a DESCRIPTION only: enough
# for the version checks, which read nothing else. `fields` are extra
# DESCRIPTION fields.
fixture_libraries <- function(packages) {
  root <- tempfile("libs-")
  for (lib in names(packages)) {
    for (pkg in packages[[lib]]) {
      dir.create(file.path(root, lib, pkg$Package), recursive = TRUE)
      writeLines(paste0(names(pkg), ": ", unlist(pkg)),
                 file.path(root, lib, pkg$Package, "DESCRIPTION"))
    }
  }
  root
}

# An installed package that loads, or whose load fails.
install_fixture <- function(lib, name, fails = FALSE) {
  src <- file.path(tempfile("src-"), name)
  dir.create(file.path(src, "R"), recursive = TRUE)
  writeLines(c(paste("Package:", name), "Version: 1.0", "Title: Fixture",
               "Description: Fixture.", "License: MIT",
               "Author: tessaly developers",
               "Maintainer: tessaly developers <dev@tessaly.invalid>"),
             file.path(src, "DESCRIPTION"))
  writeLines("", file.path(src, "NAMESPACE"))
  writeLines(if (fails) {
    ".onLoad <- function(libname, pkgname) stop(\"cannot start here\")"
  } else {
    "answer <- function() 42"
  }, file.path(src, "R", "code.R"))
  dir.create(lib, showWarnings = FALSE)
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "INSTALL", "--no-test-load",
                   paste0("--library=", shQuote(lib)), shQuote(src)),
                 stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) stop(paste(out, collapse = "\n"))
}

test_that("unmet_needs() reads versions down the dependency tree, first copy on the path counting", {
  root <- fixture_libraries(list(
    first = list(
      # Wrapped as CRAN's DESCRIPTION files wrap a long Imports.
      list(Package = "app", Version = "1.0",
           Imports = "dep (>=\n    2.0), utils", LinkingTo = "headers"),
      list(Package = "top", Version = "1.0", Depends = "R (>= 3.0), app")
    ),
    old = list(list(Package = "dep", Version = "1.0")),
    new = list(list(Package = "dep", Version = "2.5"),
               list(Package = "headers", Version = "0.1"))
  ))
  lib <- function(...) file.path(root, c(...))
  tessaly_wants_app_1.1 <- data.frame(package = "app", op = ">=",
                                      version = "1.1")
  cases <- list(
    list(packages = "app", libs = lib("first", "new"),
         unmet = character()),
    # install.packages() takes dep 2.5 as enough; R would load 1.0.
    list(packages = "app", libs = lib("first", "old", "new"),
         unmet = c(dep = paste0("1.0 in ", lib("old"), "; app needs >= 2.0"))),
    list(packages = "top", libs = lib("first", "old", "new"),
         unmet = c(dep = paste0("1.0 in ", lib("old"), "; app needs >= 2.0"))),
    list(packages = "app", libs = lib("first"),
         unmet = c(dep = "not installed; needed by app",
                   headers = "not installed; needed by app")),
    list(packages = "app", libs = lib("first", "new"),
         requirements = tessaly_wants_app_1.1,
         unmet = c(app = paste0("1.0 in ", lib("first"),
                                "; tessaly needs >= 1.1"))),
    list(packages = c("nothere", "app"), libs = lib("first", "new"),
         unmet = c(nothere = "not installed"))
  )
  for (case in cases) {
    expect_identical(
      unmet_needs(case$packages, case$requirements, lib_paths = case$libs),
      case$unmet, info = paste(case$packages, collapse = ", "))
  }
})

test_that("not_loading() loads in a fresh process, and install_missing() loads nothing here", {
  lib <- tempfile("lib-")
  install_fixture(lib, "fixtureok")
  install_fixture(lib, "fixturefails", fails = TRUE)
  paths <- c(lib, .libPaths())
  broken <- not_loading(c("fixtureok", "fixturefails"), paths)
  expect_identical(names(broken), "fixturefails")
  expect_match(broken[["fixturefails"]], "cannot start here", fixed = TRUE)

  before <- loadedNamespaces()
  expect_silent(install_missing("fixtureok", lib, requirements = NULL))
  expect_identical(loadedNamespaces(), before)
})

test_that("compile_jobs() keeps a job count and otherwise gives one a core", {
  cases <- data.frame(stringsAsFactors = FALSE, rbind(
    # MAKEFLAGS,                               jobs, MAKEFLAGS for R CMD INSTALL
    c("",                                      "3",  "-j3"),
    c("w",                                     "3",  "w -j3"),  # make -C
    c("-w",                                    "3",  "-w -j3"),
    c(" --no-print-directory",                 "3",  "--no-print-directory -j3"),
    c(" -j2 --jobserver-auth=3,4",             "2",  "-j2"),
    c("w -j4 --jobserver-auth=fifo:/tmp/GMfifo", "4", "w -j4"),
    c(" --jobserver-fds=3,4 -j",               "3",  "-j3"),  # make 4.1
    c(" -j --no-print-directory",              "3",  "--no-print-directory -j3"),
    c("-j 5",                                  "5",  "-j 5"),
    c("--jobs=6",                              "6",  "--jobs=6"),
    c("-j0",                                   "3",  "-j3")
  ))
  names(cases) <- c("makeflags", "jobs", "out")
  for (i in seq_len(nrow(cases))) {
    got <- expect_silent(compile_jobs(cases$makeflags[i], cores = 3L))
    expect_identical(got, list(jobs = as.integer(cases$jobs[i]),
                               makeflags = cases$out[i]),
                     info = cases$makeflags[i])
  }
  expect_identical(compile_jobs("", cores = NA)$jobs, 1L)
})
