# Package state: the runtime environment every session shares, made on
# first use.
the <- new.env(parent = emptyenv())
# Stands for this R process: a session whose owner is not this very object
# was restored from a file or sent from another process.
the$owner <- new.env(parent = emptyenv())
# Sessions opened, and their models' bytes, since R last collected.
the$opened <- 0L
the$opened_bytes <- 0
# Whether a young collection may be due (collect_if_due(), R/memory.R).
the$collect <- FALSE
# The feeds of runs in batches left for workers that share this process's
# memory, by key (see run_on_workers()).
the$shared <- new.env(parent = emptyenv())
the$shared_runs <- 0L

`%||%` <- function(x, y) if (is.null(x)) y else x

# Every routine enters Rcpp's RNG scope, which writes .Random.seed on its way
# out and so makes one where there was none: running a model would look like
# drawing random numbers (future warns of exactly that for every future). Where
# R had no seed before the call, the one the call made goes again.
native <- function(call) {
  if (!is.null(.GlobalEnv$.Random.seed)) return(call)
  on.exit(drop_seed())
  call
}

# rlang's env_unbind() rather than rm(), whose match.call() alone costs more
# than a small model's run (10 us against 1).
drop_seed <- function() env_unbind(.GlobalEnv, ".Random.seed")

# A path as the native side takes it: UTF-8 on Windows, where the runtime is
# given wide characters, and the bytes the file system takes elsewhere.
native_path <- function(path) {
  if (.Platform$OS.type == "windows") enc2utf8(path) else enc2native(path)
}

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

check_count <- function(x, arg, least = 0, most = .Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < least ||
      x != trunc(x) || x > most) {
    abort(sprintf("`%s` must be a whole number of %d or more, not %s.", arg,
                  least, describe(x)), "tessaly_bad_argument")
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

check_flag <- function(x, arg) {
  if (!isTRUE(x) && !isFALSE(x)) {
    abort(sprintf("`%s` must be TRUE or FALSE, not %s.", arg, describe(x)),
          "tessaly_bad_argument")
  }
}

is_string_in <- function(x, choices) {
  is.character(x) && length(x) == 1L && !is.na(x) && x %in% choices
}

match_choice <- function(x, arg) {
  choices <- eval(formals(sys.function(-1L))[[arg]])
  if (identical(x, choices)) return(choices[[1]])
  if (!is.character(x) || length(x) != 1L || !x %in% choices) {
    abort(sprintf("`%s` must be one of %s, not %s.", arg,
                  paste0('"', choices, '"', collapse = ", "), describe(x)),
          "tessaly_bad_argument")
  }
  x
}
