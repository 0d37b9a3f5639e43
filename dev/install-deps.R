# Installs the R packages a set-up command needs, from CRAN, where they are
# missing or older than a DESCRIPTION asks (Debian's r-cran-* packages
# satisfy it as well), into the first library the user can write; for the
# tests, roxygen2 too, at the version DESCRIPTION records.
#
#   R --vanilla -s -f dev/install-deps.R --args demo|test
#
# dev/demo.R sources it for user_library(), install_missing() and
# compile_jobs(), dev/run-tests.sh for needs.
#
# Nothing here loads the packages it looks at: a package loaded before a
# newer version of one of its dependencies is installed keeps the old one
# for the rest of the session (knitr loads xfun 0.37; litedown, installed
# after it, needs xfun >= 0.55 and fails to load). Versions are read from
# DESCRIPTION files, and what was installed is loaded in a fresh R process.

dependency_fields <- c("Depends", "Imports", "LinkingTo")

# Dependency fields as a table: one row per package named, with the version
# requirement when there is one (op and version NA otherwise).
parse_deps <- function(fields) {
  entries <- trimws(unlist(strsplit(fields[!is.na(fields)], ",")))
  entries <- entries[nzchar(entries)]
  parts <- regmatches(entries, regexec(paste0(
    "^([[:alnum:].]+)[[:space:]]*",
    "(\\([[:space:]]*([<>=!]+)[[:space:]]*([^)[:space:]]+)[[:space:]]*\\))?$"
  ), entries))
  bad <- lengths(parts) == 0L
  if (any(bad)) stop("Cannot read the dependency '", entries[bad][1], "'.")
  part <- function(i) {
    x <- vapply(parts, `[`, "", i)
    ifelse(nzchar(x), x, NA_character_)
  }
  data.frame(package = part(2L), op = part(4L), version = part(5L),
             stringsAsFactors = FALSE)
}

# What DESCRIPTION asks for, with version requirements.
description_deps <- function(fields, path = "DESCRIPTION") {
  dcf <- read.dcf(path, fields = fields)
  deps <- parse_deps(dcf[!is.na(dcf)])
  deps[deps$package != "R", , drop = FALSE]
}

# What DESCRIPTION asks for, without version requirements.
description_needs <- function(fields, path = "DESCRIPTION") {
  unique(description_deps(fields, path)$package)
}

# The roxygen2 that wrote man/ and NAMESPACE, which DESCRIPTION records as
# Config/roxygen2/version: make document and its check run that version and
# no other, since another may write the same comments differently. A table
# as description_deps() gives; no rows when DESCRIPTION records none.
roxygen_deps <- function(path = "DESCRIPTION") {
  version <- read.dcf(path, fields = "Config/roxygen2/version")[1, 1]
  if (is.na(version)) version <- character()
  data.frame(package = rep("roxygen2", length(version)),
             op = rep("==", length(version)), version = unname(version),
             stringsAsFactors = FALSE)
}

needs <- list(
  # To build and load tessaly: Imports and LinkingTo.
  demo = description_needs(c("Imports", "LinkingTo")),
  # For its tests, vignettes, R CMD check and the man pages' check as well:
  # Suggests and roxygen2.
  test = c(description_needs(c("Imports", "LinkingTo", "Suggests")),
           "roxygen2")
)

# Suggests that need system headers only root can add (libcurl's for curl,
# libsodium's for plumber's sodium): where CRAN's cannot be built, one line
# says so and the tests that need them skip.
optional <- c(curl = "libcurl's headers (Debian's libcurl4-openssl-dev)",
              plumber = "libsodium's headers (Debian's libsodium-dev)")

# The first library on the search path when the user can write it, as
# install.packages() would take; otherwise R_LIBS_USER, made if missing and
# put first on the search path.
user_library <- function() {
  lib <- .libPaths()[1]
  if (file.access(lib, 2) == 0) return(lib)
  user <- strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1]]
  user <- path.expand(user[nzchar(user)][1])
  if (is.na(user)) {
    stop("Cannot write to the R library '", lib, "' and R_LIBS_USER is ",
         "not set: set R_LIBS_USER to a folder you can write.", call. = FALSE)
  }
  if (!dir.exists(user)) {
    message("Cannot write to the R library '", lib, "'; making the ",
            "personal library R_LIBS_USER '", user, "' and using it.")
    dir.create(user, recursive = TRUE, showWarnings = FALSE)
  }
  if (file.access(user, 2) != 0) {
    stop("Cannot write to the R library '", lib, "' nor to R_LIBS_USER '",
         user, "'.", call. = FALSE)
  }
  .libPaths(c(user, .libPaths()))
  user
}

# The DESCRIPTION of `package` as R would load it, its first copy on
# `lib_paths` (loaded namespaces are not consulted), and the library it is
# in; NULL when it is not installed.
installed_description <- function(package, lib_paths = .libPaths()) {
  path <- find.package(package, lib.loc = lib_paths, quiet = TRUE)
  if (!length(path)) return(NULL)
  desc <- read.dcf(file.path(path[1], "DESCRIPTION"),
                   fields = c("Version", "Priority", dependency_fields))[1, ]
  c(desc, Library = dirname(path[1]))
}

version_satisfies <- function(version, op, wanted) {
  is.na(op) ||
    isTRUE(do.call(op, list(package_version(version), package_version(wanted))))
}

# Which of `packages`, and of what they need (Depends, Imports and LinkingTo,
# all the way down), is not on `lib_paths` in a version every DESCRIPTION
# asks for, the first copy on the path counting, as R loads it:
# `requirements` (a table from description_deps()) adds the caller's own.
# Returns the reasons, named by package. A missing package's own needs are
# left to install.packages(); base packages come with R.
unmet_needs <- function(packages, requirements = NULL,
                        lib_paths = .libPaths()) {
  queue <- rbind(
    data.frame(package = packages, op = NA_character_, version = NA_character_,
               by = NA_character_, stringsAsFactors = FALSE),
    if (!is.null(requirements)) {
      wanted <- requirements[requirements$package %in% packages, , drop = FALSE]
      if (nrow(wanted)) cbind(wanted, by = "tessaly", stringsAsFactors = FALSE)
    }
  )
  found <- list()
  walked <- character()
  unmet <- character()
  while (nrow(queue)) {
    want <- queue[1, ]
    queue <- queue[-1, , drop = FALSE]
    name <- want$package
    if (name == "R" || name %in% names(unmet)) next
    if (!name %in% names(found)) {
      found[name] <- list(installed_description(name, lib_paths))
    }
    desc <- found[[name]]
    if (is.null(desc)) {
      unmet[name] <- if (is.na(want$by)) "not installed" else
        paste("not installed; needed by", want$by)
      next
    }
    if (identical(unname(desc["Priority"]), "base")) next
    if (!version_satisfies(desc[["Version"]], want$op, want$version)) {
      unmet[name] <- sprintf("%s in %s; %s needs %s %s", desc[["Version"]],
                             desc[["Library"]], want$by, want$op, want$version)
      next
    }
    if (!name %in% walked) {
      walked <- c(walked, name)
      deps <- parse_deps(desc[dependency_fields])
      if (nrow(deps)) queue <- rbind(queue, cbind(deps, by = name))
    }
  }
  unmet
}

# Which of `packages` a fresh R process cannot load from `lib_paths`, with
# the error it gives. A process of its own, so that this one loads nothing
# (see the top); it catches what versions do not: a package kept from
# another library may not load with a dependency installed since (Debian's
# knitr 1.42 imports xfun::attr, which xfun 0.62 no longer exports).
not_loading <- function(packages, lib_paths = .libPaths()) {
  r <- file.path(R.home("bin"), "R")
  env <- paste0("R_LIBS=",
                shQuote(paste(lib_paths, collapse = .Platform$path.sep)))
  errors <- vapply(packages, function(package) {
    code <- sprintf(paste0(
      "tryCatch(invisible(loadNamespace(%s)), error = function(e) {",
      "cat(conditionMessage(e)); quit(status = 1)})"), deparse(package))
    out <- suppressWarnings(system2(r, c("--vanilla", "-s", "-e", shQuote(code)),
                                    stdout = TRUE, stderr = FALSE, env = env))
    if (is.null(attr(out, "status"))) "" else
      if (length(out)) paste(out, collapse = " ") else "does not load"
  }, "")
  errors[nzchar(errors)]
}

describe_reasons <- function(reasons) {
  paste0(names(reasons), " (", reasons, ")", collapse = ", ")
}

# Installs from CRAN into `lib` the packages `unmet` names (as unmet_needs()
# gives them), then what is still unmet: install.packages() leaves a
# dependency in place when any installed copy of it is recent enough, even
# one that an older copy earlier on the path hides.
install_unmet <- function(unmet, packages, lib, requirements) {
  tried <- character()
  while (length(unmet)) {
    again <- intersect(names(unmet), tried)
    left <- setdiff(again, names(optional))
    if (length(left)) {
      stop("Could not install ", describe_reasons(unmet[left]),
           " from CRAN (see the messages above).", call. = FALSE)
    }
    if (length(again)) {
      skip_optional(again)
      return(invisible(setdiff(packages, again)))
    }
    message("Installing from CRAN into '", lib, "': ", describe_reasons(unmet))
    install.packages(names(unmet), lib = lib,
                     repos = "https://cloud.r-project.org")
    tried <- c(tried, names(unmet))
    unmet <- unmet_needs(packages, requirements)
  }
  invisible(packages)
}

skip_optional <- function(skipped) {
  message("Could not install ", paste0(skipped, " (it needs ",
                                       optional[skipped], ")",
                                       collapse = " and "),
          " from CRAN, which root can add (or Debian's r-cran-plumber):",
          " the tests that need them are skipped.")
}

# Makes `packages` loadable from `lib` and the libraries after it: installs
# what is missing or of another version than asked (`requirements`, from
# description_deps() and roxygen_deps(), gives versions the caller asks
# for) and, once, anything that still does not load in a fresh R process,
# then checks them all there.
install_missing <- function(packages, lib = user_library(),
                            requirements = rbind(
                              description_deps(
                                c("Imports", "LinkingTo", "Suggests")),
                              roxygen_deps())) {
  # What is installed into lib must be what R finds.
  .libPaths(c(lib, .libPaths()))
  packages <- install_unmet(unmet_needs(packages, requirements), packages,
                            lib, requirements)
  broken <- not_loading(packages)
  if (length(broken)) {
    packages <- install_unmet(
      setNames(paste("does not load:", broken), names(broken)), packages, lib,
      requirements)
    broken <- not_loading(packages)
    if (length(broken)) {
      stop("Could not install ", describe_reasons(broken),
           " from CRAN (see the messages above).", call. = FALSE)
    }
  }
  invisible(lib)
}

# How many jobs R CMD INSTALL's make runs, and MAKEFLAGS to give it. A count
# the user or a parent make gave (-jN, --jobs=N) stands; otherwise one job a
# core. A parent make's jobserver does not reach this process (the recipe
# that runs R is not a $(MAKE) line), and make told of one it cannot reach
# warns and runs one job: its descriptors go, as does a -j with no count,
# which would start every compile at once. Other flags (w, which make -C
# adds) stay.
compile_jobs <- function(makeflags = Sys.getenv("MAKEFLAGS"),
                         cores = parallel::detectCores()) {
  words <- strsplit(trimws(makeflags), "[[:space:]]+")[[1]]
  words <- words[!grepl("^--jobserver-(auth|fds)=", words)]
  flags <- paste(words, collapse = " ")
  count <- regmatches(flags, regexec(
    "(^|[[:space:]])(-j|--jobs=?)[[:space:]]*([0-9]+)", flags))[[1]]
  jobs <- if (length(count)) as.integer(count[4L]) else NA_integer_
  if (!is.na(jobs) && jobs > 0L) return(list(jobs = jobs, makeflags = flags))
  jobs <- max(1L, cores, na.rm = TRUE)
  words <- words[!grepl("^(-j|--jobs)(=?0*)?$", words)]
  list(jobs = jobs, makeflags = paste(c(words, paste0("-j", jobs)),
                                      collapse = " "))
}

# Run as a script rather than sourced.
if (sys.nframe() == 0L) {
  set <- commandArgs(trailingOnly = TRUE)[1]
  if (is.na(set) || !set %in% names(needs)) {
    stop("usage: R -f dev/install-deps.R --args ",
         paste(names(needs), collapse = "|"), call. = FALSE)
  }
  install_missing(needs[[set]])
}
