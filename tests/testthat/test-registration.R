test_that("exactly the eight .Call routines are registered, in order", {
  reg <- getDLLRegisteredRoutines("tessaly")
  calls <- reg$.Call
  expect_identical(names(calls), names(routines))
  expect_identical(
    vapply(calls, function(r) r$numParameters, integer(1)),
    routines
  )
  expect_length(reg$.C, 0)
  expect_length(reg$.Fortran, 0)
  expect_length(reg$.External, 0)
})

test_that("dynamic lookup is off: only registered names resolve", {
  dll <- getLoadedDLLs()[["tessaly"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
  unregistered <- c(
    "R_init_tessaly",
    "_Z11ort_versionB5cxx11v",
    "_Z14ort_create_envv",
    "_Z23ort_session_input_countP7SEXPREC"
  )
  for (name in unregistered) {
    expect_error(.Call(name, PACKAGE = "tessaly"), "not available",
                 info = name)
  }
})

test_that("the operations stay exported under their typed names", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- getLoadedDLLs()[["tessaly"]][["path"]]
  dump <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  plain <- sub("^.* ", "", dump)
  expect_true(all(c(names(routines), "R_init_tessaly") %in% plain))

  demangled <- system2(nm, c("-D", "-C", "--defined-only", shQuote(so)),
                       stdout = TRUE)
  demangled <- gsub("\\[abi:cxx11\\]", "", sub("^\\S+ \\S+ ", "", demangled))
  str_t <- "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"
  signatures <- c(
    "ort_version()",
    "ort_create_env()",
    paste0("ort_create_session(SEXPREC*, ", str_t, ", ", str_t, ", ", str_t,
           ", int, int)"),
    "ort_session_input_count(SEXPREC*)",
    "ort_session_output_count(SEXPREC*)",
    "ort_session_input_names(SEXPREC*)",
    "ort_session_output_names(SEXPREC*)",
    paste0("ort_run(SEXPREC*, Rcpp::Vector<14, Rcpp::PreserveStorage>, ",
           "std::vector<int, std::allocator<int> >, ", str_t, ", ", str_t, ")")
  )
  for (sig in signatures) expect_true(sig %in% demangled, info = sig)
})

test_that("R refuses a call with the wrong number of arguments", {
  for (name in names(routines)) {
    args <- rep(list(NULL), routines[[name]] + 1L)
    expect_error(
      do.call(.Call, c(list(routine(name)), args)),
      sprintf("Incorrect number of arguments (%d), expecting %d for '%s'",
              routines[[name]] + 1L, routines[[name]], name),
      fixed = TRUE
    )
  }
  expect_error(.Call(routine("_tessaly_ort_run")), "expecting 5",
               fixed = TRUE)
})
