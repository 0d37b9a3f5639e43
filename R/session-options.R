# ort_session()'s options, checked and made what the library takes; what a
# restored session holds of them is checked by restorable() (R/reopen.R).

check_profile <- function(profile) {
  check_string(profile, "profile")
  folder <- dirname(path.expand(profile))
  if (!dir.exists(folder) || file.access(folder, 2L) != 0L) {
    abort(sprintf(paste(
      "`profile` must be a file name prefix in a folder you can write, but",
      "'%s' is not one, and the runtime would lose the trace. Give a prefix",
      "such as file.path(tempdir(), \"tessaly\")."), folder),
      "tessaly_bad_argument")
  }
}

log_levels <- c("verbose", "info", "warning", "error", "fatal")

check_free_dims <- function(free_dims, arg = "free_dims", example = "batch") {
  if (is.null(free_dims)) return(NULL)
  nm <- names(free_dims)
  if (!is.numeric(free_dims) || length(free_dims) == 0L || is.null(nm) ||
      anyNA(nm) || any(nm == "") || anyNA(free_dims) ||
      any(free_dims < 1 | free_dims != trunc(free_dims) |
            free_dims > .Machine$integer.max)) {
    abort(sprintf(paste(
      "`%s` must be a named vector of whole numbers of 1 or more,",
      "such as c(%s = 1), not %s."), arg, example, describe(free_dims)),
      "tessaly_bad_argument")
  }
  nm <- enc2utf8(nm)
  # The runtime matches denotations whatever their case, and names as they
  # are; a second size for the same dim would be dropped.
  key <- if (arg == "free_dim_denotations") toupper(nm) else nm
  twice <- nm[duplicated(key)]
  if (length(twice)) {
    abort(sprintf(paste(
      "`%s` gives \"%s\" more than once: give one size for each %s."),
      arg, twice[1L], if (arg == "free_dims") "dim" else "denotation"),
      "tessaly_bad_argument")
  }
  stats::setNames(as.integer(free_dims), nm)
}

# Session configuration entries as a named character vector: each entry
# named once, each value a single string.
check_config <- function(config) {
  if (is.null(config) ||
      (is.list(config) || is.character(config)) && length(config) == 0L) {
    return(NULL)
  }
  if (!(is.list(config) || is.character(config)) || is.object(config)) {
    abort(sprintf(paste(
      "`config` must be a named list of strings, such as",
      'list("session.intra_op.allow_spinning" = "0"), not %s.'),
      describe(config)), "tessaly_bad_argument")
  }
  keys <- names(config) %||% rep("", length(config))
  unnamed <- which(is.na(keys) | keys == "")
  if (length(unnamed)) {
    abort(sprintf(paste(
      "`config` must name every entry after its key, such as",
      'list("session.intra_op.allow_spinning" = "0"); entry %d has no name.'),
      unnamed[1]), "tessaly_bad_argument")
  }
  twice <- keys[duplicated(keys)]
  if (length(twice)) {
    abort(sprintf("`config` gives the entry \"%s\" more than once.",
                  twice[1]), "tessaly_bad_argument")
  }
  for (key in keys) {
    value <- config[[key]]
    if (!is.character(value) || length(value) != 1L || is.na(value) ||
        Encoding(value) == "bytes") {
      abort(sprintf("`config` entry \"%s\" must be a single string, not %s.",
                    key, describe(value)), "tessaly_bad_argument")
    }
  }
  stats::setNames(enc2utf8(vapply(config, identity, "", USE.NAMES = FALSE)),
                  enc2utf8(keys))
}

# The paths of custom operator libraries, made absolute where they name a
# file, so that a session re-opening elsewhere finds the same ones; any
# other name goes to the system's library search as it is.
check_custom_ops <- function(custom_ops) {
  if (is.null(custom_ops)) return(NULL)
  if (!is.character(custom_ops) || length(custom_ops) == 0L ||
      anyNA(custom_ops) || any(custom_ops == "") ||
      any(Encoding(custom_ops) == "bytes")) {
    abort(sprintf(paste(
      "`custom_ops` must be the paths of one or more libraries of custom",
      "operators, not %s."), describe(custom_ops)), "tessaly_bad_argument")
  }
  paths <- path.expand(custom_ops)
  found <- file.exists(paths)
  paths[found] <- normalizePath(paths[found])
  enc2utf8(paths)
}
