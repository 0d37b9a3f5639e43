# Installs the R packages tessaly needs to build and to be tested, from CRAN,
# when they are missing. Debian's r-cran-* packages satisfy it as well.
needed <- c("Rcpp", "digest", "testthat", "withr", "processx")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  lib <- .libPaths()[1]
  if (file.access(lib, 2) != 0) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  message("Installing from CRAN: ", paste(missing, collapse = ", "))
  install.packages(missing, lib = lib, repos = "https://cloud.r-project.org")
}
