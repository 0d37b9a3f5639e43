# Installs the R packages a set-up command needs, from CRAN, where they are
# missing (Debian's r-cran-* packages satisfy it as well), into the first
# library the user can write.
#
#   R --vanilla -s -f dev/install-deps.R --args demo|test
#
# dev/demo.R sources it for user_library() and install_missing().

# What DESCRIPTION asks for, without version requirements.
description_needs <- function(fields, path = "DESCRIPTION") {
  dcf <- read.dcf(path, fields = fields)
  packages <- trimws(sub("\\(.*$", "", unlist(strsplit(dcf[!is.na(dcf)], ","))))
  unique(setdiff(packages[nzchar(packages)], "R"))
}

needs <- list(
  # To build and load tessaly: Imports and LinkingTo.
  demo = description_needs(c("Imports", "LinkingTo")),
  # For its tests, vignettes and R CMD check as well: Suggests.
  test = description_needs(c("Imports", "LinkingTo", "Suggests"))
)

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

install_missing <- function(packages, lib = user_library()) {
  here <- vapply(packages, requireNamespace, logical(1), quietly = TRUE)
  missing <- packages[!here]
  if (length(missing)) {
    message("Installing from CRAN into '", lib, "': ",
            paste(missing, collapse = ", "))
    install.packages(missing, lib = lib, repos = "https://cloud.r-project.org")
    failed <- missing[!vapply(missing, requireNamespace, logical(1),
                              quietly = TRUE)]
    if (length(failed)) {
      stop("Could not install ", paste(failed, collapse = ", "),
           " from CRAN (see the messages above).", call. = FALSE)
    }
  }
  invisible(lib)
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
