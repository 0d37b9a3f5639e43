# Sessions that turn up without a live handle, restored from a file or sent
# from another process, open again on first use: open_here() (R/workers.R)
# shares a runtime session the process keeps for them, or has reopen() make
# one after checking that the object and its model are as they were.

# The live handle of a session, re-opened first where the object was
# restored from a file or sent from another process, or shared with the
# runtime session this process keeps for it (R/workers.R). (A forked child
# keeps the handle; the library makes the runtime session again there.)
live_handle <- function(session) {
  if (!identical(session$owner, the$owner)) {
    open_here(session)
  }
  session$handle
}

reopen <- function(session) {
  if (isTRUE(session$closed)) {
    abort("This session was closed with ort_close(); make a new one with ort_session().",
          "tessaly_bad_argument")
  }
  if (!restorable(session)) {
    abort(paste(
      "This session object is damaged: it does not hold what a session",
      "needs to re-open. Make a new one with ort_session()."),
      "tessaly_model_error")
  }
  if (is.null(session$bytes)) {
    path <- session$model
    info <- file.info(path, extra_cols = FALSE)
    if (is.na(info$size)) {
      abort(sprintf(paste(
        "This session was made from '%s', which is not there now, so it",
        "cannot re-open here. Make a portable session with",
        "ort_session(path, embed = TRUE), which carries the model's bytes."),
        path), "tessaly_model_error")
    }
    # The size first: what is no longer a file of that size (a folder, a
    # FIFO, a device) is never opened. The library then checks what it
    # reads, the model and its external data files, against their hashes.
    if (info$isdir || !identical(info$size, session$size %||% info$size) ||
        file.access(path, 4L) != 0L) {
      abort(sprintf(paste(
        "This session was made from '%s', whose content has changed since,",
        "so it cannot re-open here. Make a new session, or a portable one",
        "with ort_session(path, embed = TRUE)."), path),
        "tessaly_model_error")
    }
  }
  open_session(session)
}

# Whether a session object restored from elsewhere holds what open_session()
# passes on: checked as strictly as ort_session() checks its arguments.
restorable <- function(session) {
  o <- session$options
  is_int <- function(x) is.integer(x) && length(x) == 1L && !is.na(x) && x >= 0L
  is_path <- function(x) is.null(x) || is.character(x) && length(x) == 1L && !is.na(x)
  is_sizes <- function(x) is.null(x) || is.integer(x) && !is.null(names(x))
  is.list(o) && is_string_in(o$optimization, c("all", "extended", "basic", "disable")) &&
    is_string_in(o$execution_mode, c("sequential", "parallel")) &&
    is_int(o$intra_threads) && is_int(o$inter_threads) &&
    is_int(o$log_level) && o$log_level <= 4L &&
    is_path(o$profile) && is_path(o$optimized_model) &&
    is_sizes(o$free_dims) && is_sizes(o$free_dim_denotations) &&
    (is.null(o$allow_spinning) || isTRUE(o$allow_spinning) ||
       isFALSE(o$allow_spinning)) &&
    (is.null(o$config) || is.character(o$config) && !anyNA(o$config) &&
       !is.null(names(o$config))) &&
    (is.null(o$custom_ops) || is.character(o$custom_ops) &&
       length(o$custom_ops) > 0L && !anyNA(o$custom_ops)) &&
    is_string_in(session$label, session$label) &&
    (is.null(session$external) || is.character(session$external) &&
       !anyNA(session$external) && length(names(session$external)) ==
         length(session$external)) &&
    (is.null(session$size) || is.numeric(session$size) && length(session$size) == 1L) &&
    (is.raw(session$bytes) && length(session$bytes) > 0L ||
       is.null(session$bytes) && is_path(session$model) && !is.null(session$model) &&
       is_string_in(session$hash, session$hash))
}
