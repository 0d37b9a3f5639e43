# Package state: the runtime environment every session shares, made on
# first use.
the <- new.env(parent = emptyenv())
# Stands for this R process: a session whose owner is not this very object
# was restored from a file or sent from another process.
the$owner <- new.env(parent = emptyenv())
# Sessions opened, and their models' bytes, since R last collected.
the$opened <- 0L
the$opened_bytes <- 0

`%||%` <- function(x, y) if (is.null(x)) y else x

abort <- function(message, class = NULL, call = NULL) {
  stop(structure(
    class = c(class, "tessaly_error", "error", "condition"),
    list(message = message, call = call)
  ))
}

check_string <- function(x, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x) ||
      Encoding(x) == "bytes") {
    abort(sprintf("`%s` must be a single string, not %s.", arg, describe(x)),
          "tessaly_bad_argument")
  }
}

check_count <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 0 ||
      x != trunc(x) || x > .Machine$integer.max) {
    abort(sprintf("`%s` must be a whole number of 0 or more, not %s.", arg,
                  describe(x)), "tessaly_bad_argument")
  }
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && length(x) == 1L) {
    return(paste0("`", deparse(x, width.cutoff = 60L)[1], "`"))
  }
  sprintf("an object of class <%s> and length %d",
          paste(class(x), collapse = "/"), length(x))
}
