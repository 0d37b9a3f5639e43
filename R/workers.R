# Sessions kept by the processes they travel to.
#
# A session object that reaches another R process (a future or PSOCK
# worker, or readRDS() anywhere) re-opens itself there on first use. Every
# future sends its own copy, so a worker would open the model again for
# every call. Instead a process keeps the runtime sessions it opened for
# such copies, keyed by the session's identity: the id ort_session() gave
# it, its options and its model (path, size and hash, or the bytes' own
# hash). A later copy with the same key takes a handle of its own on the
# session kept; a copy whose options or model differ never does.
#
# A process lets a kept session go when the session is closed there, when
# a session arrives saying it was closed where it came from (every session
# carries the ids of those closed in its process: `released`, one
# environment shared by all the process's sessions, travels with each), to
# make room for another (the least recently used first, within a count and
# a size of models), and when it ends. Letting go closes the kept handle
# only: copies still using the session keep it, the runtime frees it with
# the last of them.

# Kept sessions by key, each an environment that its handle keeps alive:
# `id`, `handle`, `bytes` (what a forked child makes the session again
# from), `size` (the model's bytes), `file` (a path's size and time of
# change when it was opened) and `used` (a tick, for the order of use).
the$kept <- new.env(parent = emptyenv())
the$tick <- 0
# Runtime sessions opened for copies that arrived, by session id (of the
# 256 sessions first opened last).
the$opens <- integer()
# Ids of the 256 sessions last closed in this process, the latest last.
the$released <- new.env(parent = emptyenv())
the$released$ids <- character()
# Sessions made here, for their ids.
the$made <- 0

released_most <- 256L

# Gives a new session its identity, and this process's list of sessions
# closed, which travels with it.
identify_session <- function(session) {
  the$made <- the$made + 1
  session$id <- digest::digest(
    list(Sys.info()[["nodename"]], Sys.getpid(), Sys.time(), the$made),
    algo = "sha1"
  )
  session$released <- the$released
}

# Makes the handle of a session that arrived here (sent from another
# process, or restored from a file): a share of the runtime session this
# process keeps for it, or a new runtime session, kept for later copies.
open_here <- function(session) {
  # reopen() says why a closed or damaged session cannot open.
  if (isTRUE(session$closed) || !restorable(session)) return(reopen(session))
  check_runtime_here()
  id <- session$id
  if (!is_string_in(id, id)) return(reopen(session))
  forget_released(session$released)
  key <- session_key(session)
  entry <- the$kept[[key]]
  if (!is.null(entry) && !same_file(entry, session)) {
    drop_kept(key)
    entry <- NULL
  }
  if (is.null(entry)) {
    size <- model_size(session)
    make_room(size)
    # Taken before reopen() checks the file's content, so that a change
    # after the check shows as a change.
    file <- file_stamp(session)
    reopen(session)
    entry <- new.env(parent = emptyenv())
    entry$id <- id
    entry$bytes <- session$bytes
    entry$size <- size
    entry$file <- file
    entry$handle <- share_handle(session$handle, entry)
    the$kept[[key]] <- entry
    the$opens[[id]] <- worker_opens(session) + 1L
    the$opens <- utils::tail(the$opens, released_most)
  } else {
    session$handle <- share_handle(entry$handle, session)
    session$owner <- the$owner
  }
  the$tick <- the$tick + 1
  entry$used <- the$tick
  # Sent on from here, the session carries this process's list, where it
  # is live now.
  session$released <- the$released
  the$released$ids <- setdiff(the$released$ids, id)
  invisible(session)
}

# The runtime is what opens a session: without it the process says so,
# rather than fail in the library.
check_runtime_here <- function() {
  if (ort_available()) return(invisible())
  abort(sprintf(paste(
    "Cannot open this session in this R process (%s): the tessaly",
    "installed here was built without ONNX Runtime. Install tessaly with",
    "ONNX Runtime in the library this process reads (ort_install(), then",
    "reinstall tessaly), on every worker the session is sent to."),
    where_here()), "tessaly_run_error")
}

where_here <- function() {
  sprintf("process %d on %s", Sys.getpid(), Sys.info()[["nodename"]])
}

session_key <- function(session) {
  bytes <- session$bytes
  model <- if (is.null(bytes)) {
    list(session$model, session$size, session$hash)
  } else {
    list(length(bytes), digest::digest(bytes, "xxhash64", serialize = FALSE))
  }
  paste(session$id, digest::digest(list(session$options, model)))
}

model_size <- function(session) {
  if (!is.null(session$bytes)) return(as.numeric(length(session$bytes)))
  size <- session$size
  if (is.numeric(size) && length(size) == 1L && !is.na(size)) {
    as.numeric(size)
  } else {
    0
  }
}

# A path's size and time of change: a kept session serves copies while its
# file is as it was, so that a changed file is checked as reopen() checks
# it, and refused the same way.
file_stamp <- function(session) {
  if (!is.null(session$bytes)) return(NULL)
  info <- file.info(session$model, extra_cols = FALSE)
  list(size = info$size, mtime = info$mtime, isdir = info$isdir)
}

same_file <- function(entry, session) {
  if (is.null(entry$file)) return(TRUE)
  identical(file_stamp(session), entry$file) &&
    file.access(session$model, 4L) == 0L
}

share_handle <- function(handle, owner) {
  send_request(list(share = handle, owner = owner))
}

# Drops kept sessions, the least recently used first, until one of `size`
# bytes fits: at most getOption("tessaly.kept_sessions", 4) sessions, and
# models of getOption("tessaly.kept_bytes", 2^30) bytes in all. A session
# larger than that alone is kept all the same, alone.
make_room <- function(size) {
  most <- getOption("tessaly.kept_sessions", 4)
  most_bytes <- getOption("tessaly.kept_bytes", 2^30)
  check_count(most, "tessaly.kept_sessions", least = 1, most = Inf)
  check_count(most_bytes, "tessaly.kept_bytes", most = Inf)
  dropped <- FALSE
  repeat {
    entries <- as.list(the$kept)
    if (length(entries) == 0L) break
    total <- sum(vapply(entries, `[[`, numeric(1), "size"))
    if (length(entries) < most && total + size <= most_bytes) break
    used <- vapply(entries, `[[`, numeric(1), "used")
    drop_kept(names(entries)[which.min(used)])
    dropped <- TRUE
  }
  # Copies of a dropped session that past calls left behind still hold it;
  # collected now, they let it go.
  if (dropped) gc(verbose = FALSE)
}

drop_kept <- function(key) {
  entry <- the$kept[[key]]
  if (is.null(entry)) return(invisible())
  rm(list = key, envir = the$kept)
  send_request(list(close = entry$handle))
  invisible()
}

drop_kept_id <- function(id) {
  for (key in names(the$kept)) {
    if (identical(the$kept[[key]]$id, id)) drop_kept(key)
  }
}

# What a session that arrived says was closed where it comes from: let go
# here too, and passed on with the sessions sent from here.
forget_released <- function(released) {
  if (!is.environment(released) || identical(released, the$released)) {
    return(invisible())
  }
  ids <- released$ids
  if (!is.character(ids) || length(ids) == 0L) return(invisible())
  for (key in names(the$kept)) {
    if (the$kept[[key]]$id %in% ids) drop_kept(key)
  }
  the$released$ids <- utils::tail(unique(c(the$released$ids, ids)),
                                  released_most)
  invisible()
}

# ort_close(): the process lets go of what it keeps for the session, and
# the next sessions it sends tell the processes they reach to do the same.
let_go <- function(session) {
  id <- session$id
  if (!is_string_in(id, id)) return(invisible())
  drop_kept_id(id)
  the$released$ids <- utils::tail(c(setdiff(the$released$ids, id), id),
                                  released_most)
  invisible()
}

# How many times this process opened a runtime session for copies of
# `session` that arrived here, and the ids of the sessions it keeps: what
# the tests read on workers.
worker_opens <- function(session) {
  id <- session$id
  if (id %in% names(the$opens)) the$opens[[id]] else 0L
}

worker_kept <- function() {
  sort(vapply(as.list(the$kept), `[[`, character(1), "id", USE.NAMES = FALSE))
}

# What ort_run_batches() has future workers run for their part of the
# rows. Its environment is base R's, not the package's, so that a worker
# without tessaly can read it and say so: with the package's, future would
# fail to attach the package there first.
worker_batch <- function(part, session, job, batch_size, report = NULL) {
  tessaly <- tryCatch(loadNamespace("tessaly"), error = function(e) e)
  if (inherits(tessaly, "error")) {
    stop(structure(class = c("tessaly_run_error", "tessaly_error", "error",
                             "condition"), list(message = sprintf(paste(
      "The future worker (process %d on %s) cannot load tessaly (%s), so",
      "it cannot run the model. Install tessaly with ONNX Runtime in a",
      "library the workers read (on other hosts: install it there, or",
      "name its library when making the workers, as with the",
      "`rscript_libs` of parallelly::makeClusterPSOCK())."),
      Sys.getpid(), Sys.info()[["nodename"]], conditionMessage(tessaly)),
      call = NULL)))
  }
  tessaly$run_part(part, session, job, batch_size, report)
}
environment(worker_batch) <- baseenv()
