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
  # The init function and two operations' C++ names, which are the same
  # under any Itanium C++ ABI; the nm test below takes every operation's
  # name from the library itself.
  unregistered <- c(
    "R_init_tessaly",
    "_Z14ort_create_envv",
    "_Z23ort_session_input_countP7SEXPREC"
  )
  for (name in unregistered) {
    expect_error(.Call(name, PACKAGE = "tessaly"), "not available",
                 info = name)
  }
})

# The library's defined dynamic symbols, unsorted so that the two listings
# line up: each one's name and its demangled form.
dynamic_symbols <- function() {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- getLoadedDLLs()[["tessaly"]][["path"]]
  list_symbols <- function(...) {
    out <- suppressWarnings(system2(
      nm, c("-D", "-p", "--defined-only", ..., shQuote(so)),
      stdout = TRUE, stderr = FALSE))
    if (!is.null(attr(out, "status"))) character() else out
  }
  plain <- list_symbols()
  demangled <- list_symbols("-C")
  skip_if(!length(plain) || length(plain) != length(demangled),
          "nm cannot list this library's dynamic symbols")
  data.frame(name = sub("^.* ", "", plain),
             demangled = sub("^\\S* *\\S+ ", "", demangled))
}

# Standard-library spellings differ: libstdc++ names std::__cxx11 and tags
# functions [abi:cxx11], its older ABI prints std::string, libc++ names
# std::__1. All become std::string and std::vector<int>.
std_spelling <- function(x) {
  ns <- "std::(?:\\w+::)?"
  x <- gsub("\\[abi:[^]]*\\]", "", x, perl = TRUE)
  x <- gsub(sprintf("%1$sbasic_string<char, %1$schar_traits<char>, %1$sallocator<char> ?>",
                    ns), "std::string", x, perl = TRUE)
  gsub(sprintf("%1$svector<int, %1$sallocator<int> ?>", ns), "std::vector<int>",
       x, perl = TRUE)
}

test_that("the operations stay exported under their typed names", {
  symbols <- dynamic_symbols()
  expect_true(all(c(names(routines), "R_init_tessaly") %in% symbols$name))

  signatures <- c(
    "ort_version()",
    "ort_create_env()",
    "ort_create_session(SEXPREC*, std::string, std::string, std::string, int, int)",
    "ort_session_input_count(SEXPREC*)",
    "ort_session_output_count(SEXPREC*)",
    "ort_session_input_names(SEXPREC*)",
    "ort_session_output_names(SEXPREC*)",
    paste0("ort_run(SEXPREC*, Rcpp::Vector<14, Rcpp::PreserveStorage>, ",
           "std::vector<int>, std::string, std::string)")
  )
  found <- match(signatures, std_spelling(symbols$demangled))
  expect_false(anyNA(found), info = paste(signatures[is.na(found)], collapse = "; "))

  # Their C++ names are in the library, yet .Call cannot reach them.
  for (name in symbols$name[found[!is.na(found)]]) {
    expect_error(.Call(name, PACKAGE = "tessaly"), "not available", info = name)
  }
})

test_that("every standard library's spelling of the string and vector types reads the same", {
  str_at <- function(ns) sprintf(
    "%1$sbasic_string<char, %1$schar_traits<char>, %1$sallocator<char> >", ns)
  cases <- list(
    c(paste0("ort_version[abi:cxx11]()"), "ort_version()"),
    c(sprintf("f(%s, std::vector<int, std::allocator<int> >)",
              str_at("std::__cxx11::")), "f(std::string, std::vector<int>)"),
    c("f(std::string, std::vector<int, std::allocator<int> >)",
      "f(std::string, std::vector<int>)"),
    c(sprintf("f(%s, std::__1::vector<int, std::__1::allocator<int>>)",
              str_at("std::__1::")), "f(std::string, std::vector<int>)")
  )
  for (case in cases) expect_identical(std_spelling(case[[1]]), case[[2]])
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
