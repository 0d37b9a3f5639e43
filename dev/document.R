# Writes man/ and NAMESPACE from the roxygen comments in R/, with the
# roxygen2 version DESCRIPTION records (Config/roxygen2/version) and no
# other: another version may write the same comments differently.
#
#   R --vanilla -s -f dev/document.R [--args DIR]     (DIR: the package's root)
#
# make document runs it on the tree; dev/check-document.sh on a copy.
#
# The R code is sourced (roxygen2::load_source) rather than built and
# loaded: nothing is compiled, so no build products are left in src/, and
# the pages do not wait on the C++ compiling. Sourced, tessaly is no
# package roxygen2 can ask for its own topics, and it says of each link to
# one that it could not resolve it; the link it writes is the same. Those
# notes are dropped for topics the written pages hold; the rest are shown.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[[1]] else "."

wanted <- read.dcf(file.path(dir, "DESCRIPTION"),
                   fields = "Config/roxygen2/version")[1, 1]
if (is.na(wanted)) {
  stop("DESCRIPTION records no Config/roxygen2/version.", call. = FALSE)
}
have <- tryCatch(as.character(utils::packageVersion("roxygen2")),
                 error = function(e) "not installed")
if (!identical(have, unname(wanted))) {
  stop("DESCRIPTION records roxygen2 ", wanted, ", and roxygen2 here is ",
       have, ": run R --vanilla -f dev/install-deps.R --args test to ",
       "install it.", call. = FALSE)
}

unresolved <- "Could not resolve link to topic[[:space:]]+\"([^\"]+)\""
held <- list()
withCallingHandlers(
  roxygen2::roxygenise(dir, roclets = c("rd", "namespace"),
                       load_code = roxygen2::load_source),
  # Sourcing attaches the Imports, which greet as they load.
  packageStartupMessage = function(m) invokeRestart("muffleMessage"),
  message = function(m) {
    if (grepl(unresolved, conditionMessage(m))) {
      held[[length(held) + 1L]] <<- m
      invokeRestart("muffleMessage")
    }
  }
)

aliases <- unlist(lapply(
  list.files(file.path(dir, "man"), "\\.Rd$", full.names = TRUE),
  function(rd) {
    lines <- readLines(rd, warn = FALSE)
    sub("^\\\\alias\\{(.*)\\}$", "\\1", grep("^\\\\alias\\{", lines,
                                               value = TRUE))
  }
))
for (m in held) {
  topic <- regmatches(conditionMessage(m),
                      regexec(unresolved, conditionMessage(m)))[[1]][2]
  if (!topic %in% aliases) message(m)
}
