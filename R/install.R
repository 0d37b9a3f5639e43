#' Install ONNX Runtime where tessaly finds it
#'
#' Puts an ONNX Runtime release (its `include/` and `lib/` folders) into a
#' folder that tessaly's `configure` (`configure.win` on Windows) searches,
#' after checking it. Reinstall tessaly from source afterwards so that it is
#' built against the runtime: the install copies the runtime's library into
#' the installed package, which from then on needs neither this folder nor
#' anything else outside it.
#'
#' The archive is checked before anything lands in place: with `sha256` its
#' digest must match; every entry must stay inside the archive's own tree
#' (no absolute path, no `..`, no link that leads out of the tree, alone or
#' through other links, no hard link to anything but a file stored before
#' it, nothing written through a link); it must hold
#' `include/onnxruntime_c_api.h` and the runtime's library for this
#' platform: `lib/libonnxruntime.so*` on Linux, `lib/libonnxruntime*.dylib`
#' on macOS, `lib/onnxruntime.dll` on Windows (where the official archive
#' has its import library `lib/onnxruntime.lib` beside it). The header and
#' every name of the library must be files, a link leading to one inside the
#' tree, as must `VERSION_NUMBER` where there is one, stating the version
#' the library's name gives. A zip archive's
#' entries are checked from its listing before anything is unpacked: each
#' must be a file or a folder (a symbolic link in a zip is refused, as is an
#' encrypted entry or one R's `unzip()` cannot read), and each file is then
#' held to the size and CRC-32 the listing gives. A tar.gz archive is read
#' to the end of its gzip stream, whose trailer's CRC-32 and length must
#' match the data, as GNU tar holds them (an archive of several gzip streams
#' is not read). A file that is none of these, such as the page a proxy or
#' a sign-in service serves in place of the file, is refused with an error
#' of class `tessaly_not_archive` that says what it looks like. It is
#' unpacked into a
#' temporary folder beside the destination and moved into place in one
#' step, so a failure leaves any earlier installation as it was. Nothing
#' from the archive is run.
#'
#' Archives are read as streams, a megabyte at a time, so that whatever
#' their size R's memory grows by no more than its collector lets pile up
#' (some 64 MB). An archive that unpacks to more than 2 GB in all (the
#' release for Linux on x86-64 unpacks to 30 MB), or holds more than
#' 10,000 entries, is refused with an error of class
#' `tessaly_bad_archive` that names the entry that went past the limit,
#' before that entry is unpacked; a tar archive's sizes are read from its
#' headers, a zip's from its listing. `options(tessaly.max_unpacked = )`
#' sets another limit, in bytes.
#'
#' With `source = NULL` the official release archive of ONNX Runtime
#' 1.29.0 for this platform is downloaded from the
#' project's GitHub releases
#' (`https://github.com/microsoft/onnxruntime/releases`):
#' `onnxruntime-linux-x64-1.29.0.tgz` (or `-linux-aarch64-`),
#' `onnxruntime-osx-arm64-1.29.0.tgz` (or `-osx-x86_64-`) or
#' `onnxruntime-win-x64-1.29.0.zip`.
#'
#' A download first asks the server for the file, waiting `timeout` seconds
#' at most for it to connect and answer, and says how large the file is;
#' the transfer itself may then take up to 10 minutes (or
#' `getOption("timeout")` seconds, if more), and shows its progress in an
#' interactive session. It is held to the length the server announced, and
#' to the unpacked limit (2 GB, or `getOption("tessaly.max_unpacked")`)
#' whatever the server announced: a file announced larger is not fetched,
#' and a transfer that sends more, or ends short of what was announced, is
#' stopped and its partial file removed. When it fails, the error (class
#' `tessaly_download_error`) says why: the host name could not be resolved,
#' the connection was refused, the server did not answer in time, or the
#' server's HTTP status; it names the URL to fetch the archive from by other
#' means, and how to install the file then. Folders made for the
#' installation are removed when it fails.
#'
#' On success it says where the runtime went and, in a message of class
#' `tessaly_reinstall_message` that a script reinstalling tessaly itself can
#' muffle, how to reinstall tessaly from its source.
#'
#' @param source A release archive (`.tgz`, `.tar.gz` or `.zip`) holding one
#'   top folder with `include/` and `lib/`; an unpacked folder with that
#'   layout; or a URL (`https://`, `http://` or `file://`) of such an
#'   archive. `NULL` downloads the pinned release.
#' @param dest Where to install: the runtime goes into
#'   `file.path(dest, "onnxruntime")`. The default,
#'   `tools::R_user_dir("tessaly", "data")`, honours `R_USER_DATA_DIR` and is
#'   where `configure` looks.
#' @param sha256 The archive's expected SHA-256, as 64 hexadecimal digits.
#' @param overwrite Replace an existing installation?
#' @param timeout How many seconds to wait, at most, for the server of a
#'   download to connect and answer.
#' @return The installation folder, invisibly.
#' @export
#' @examples
#' \dontrun{
#' ort_install()
#' ort_install("onnxruntime-linux-x64-1.29.0.tgz", sha256 = "...")
#' }
ort_install <- function(source = NULL,
                        dest = tools::R_user_dir("tessaly", "data"),
                        sha256 = NULL, overwrite = FALSE, timeout = 60) {
  if (!is.null(source)) check_string(source, "source")
  check_string(dest, "dest")
  if (!is.null(sha256)) {
    check_string(sha256, "sha256")
    if (!grepl("^[0-9A-Fa-f]{64}$", sha256)) {
      abort(sprintf("`sha256` must be 64 hexadecimal digits, not %s.",
                    describe(sha256)), "tessaly_bad_argument")
    }
  }
  if (!is.logical(overwrite) || length(overwrite) != 1L || is.na(overwrite)) {
    abort("`overwrite` must be TRUE or FALSE.", "tessaly_bad_argument")
  }
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) ||
      timeout <= 0) {
    abort(sprintf("`timeout` must be a number of seconds above 0, not %s.",
                  describe(timeout)), "tessaly_bad_argument")
  }
  limit <- max_unpacked()

  target <- file.path(dest, "onnxruntime")
  if (file.exists(target) && !overwrite) {
    install_error(sprintf(
      "ONNX Runtime is already installed in '%s'. Use overwrite = TRUE to replace it.",
      target))
  }
  made <- missing_folders(dest)
  if (length(made) && !dir.create(dest, recursive = TRUE, showWarnings = FALSE)) {
    install_error(sprintf("Cannot create the folder '%s'.", dest))
  }
  # Everything is staged beside the destination, so the final move is a
  # rename within one file system.
  work <- tempfile("ort-install-", tmpdir = dest)
  dir.create(work)
  on.exit({
    unlink(work, recursive = TRUE, force = TRUE)
    if (!file.exists(target)) remove_if_empty(made)
  }, add = TRUE)

  if (is.null(source)) source <- ort_release_url()
  resolved <- resolve_source(source, sha256, work, timeout, limit)
  runtime <- verify_archive(resolved, sha256, file.path(work, "unpacked"),
                            limit)
  swap_into_place(runtime$root, target, file.path(work, "previous"))

  message(sprintf("Installed ONNX Runtime %s in '%s'.", runtime$version,
                  normalizePath(target)))
  reinstall_message()
  invisible(normalizePath(target))
}

# What to do after ort_install(): tessaly is not on CRAN, so it is rebuilt
# from the folder or tarball it was installed from. Classed, so that a
# script that reinstalls tessaly next (make demo) can muffle it.
reinstall_message <- function() {
  version <- tryCatch(format(utils::packageVersion("tessaly")),
                      error = function(e) "<version>")
  text <- paste0(
    "Next, reinstall tessaly from the source you installed it from, so that ",
    "its configure finds the runtime, then restart R:\n",
    "  R CMD INSTALL path/to/tessaly_", version, ".tar.gz   # a source tarball\n",
    "  R CMD INSTALL path/to/tessaly                # a clone of its repository\n",
    "or, from R, remotes::install_local(\"path/to/tessaly\") with either.\n")
  message(structure(
    class = c("tessaly_reinstall_message", "message", "condition"),
    list(message = text, call = NULL)
  ))
}

# The folders dir.create(recursive = TRUE) would make for `path`, deepest
# first.
missing_folders <- function(path) {
  made <- character()
  while (!dir.exists(path) && !identical(dirname(path), path)) {
    made <- c(made, path)
    path <- dirname(path)
  }
  made
}

# After a failure: the folders made for it go again, each only if nothing
# else has put anything in it meanwhile.
remove_if_empty <- function(folders) {
  for (folder in folders) {
    if (!dir.exists(folder) ||
        length(list.files(folder, all.files = TRUE, no.. = TRUE))) {
      return(invisible())
    }
    unlink(folder, recursive = TRUE)
  }
}

# ort_install(), step 1: what `source` names. A URL is downloaded into
# `work`; a file is an archive; a folder is taken as it stands, which a
# checksum cannot vouch for.
resolve_source <- function(source, sha256, work, timeout = 60,
                           limit = max_unpacked()) {
  resolved <- list(label = source, archive = NULL, folder = NULL,
                   downloaded = FALSE)
  if (grepl("^(https?|file)://", source, ignore.case = TRUE)) {
    resolved$archive <- download_archive(source, file.path(work, "download"),
                                         sha256, timeout, limit)
    resolved$downloaded <- TRUE
  } else if (dir.exists(source)) {
    if (!is.null(sha256)) {
      install_error(sprintf(
        "`sha256` checks an archive, but '%s' is a folder.", source))
    }
    resolved$folder <- source
  } else if (file.exists(source)) {
    resolved$archive <- source
  } else {
    install_error(sprintf("'%s' is neither a file, a folder nor a URL.", source))
  }
  resolved
}

# ort_install(), step 2: the checksum, then every entry through the sandbox
# (R/archive.R) as it is unpacked into `into`, at most `limit` bytes of it,
# then the layout. A folder
# source is copied and gets the layout checks. Returns the unpacked
# runtime's root folder and its version.
verify_archive <- function(resolved, sha256, into, limit = max_unpacked()) {
  label <- resolved$label
  dir.create(into)
  if (is.null(resolved$archive)) {
    copy_tree(resolved$folder, into)
  } else {
    digest <- digest::digest(file = resolved$archive, algo = "sha256")
    if (!is.null(sha256) && !identical(tolower(sha256), digest)) {
      install_error(sprintf(
        "The SHA-256 of '%s' is %s, not the expected %s. Nothing was installed.",
        label, digest, tolower(sha256)), "tessaly_checksum_error")
    }
    if (is.null(sha256) && resolved$downloaded) {
      message(sprintf(paste0(
        "No checksum was given, so the download was not verified. Its SHA-256 ",
        "is %s; compare it with the one the release publishes, and pass it ",
        "next time: ort_install(sha256 = \"%s\")."), digest, digest))
    }
    unpack_archive(resolved$archive, into, label, limit)
  }
  root <- layout_root(into, label)
  list(root = root, version = check_layout(root, label))
}

# ort_install(), step 3: the verified runtime replaces `target` by renames
# only; an earlier installation waits in `aside` and comes back if the new
# one cannot be moved in.
swap_into_place <- function(root, target, aside) {
  if (file.exists(target)) {
    if (!file.rename(target, aside)) {
      install_error(sprintf("Cannot move the existing installation '%s' aside.",
                            target))
    }
    if (!file.rename(root, target)) {
      file.rename(aside, target)
      install_error(sprintf("Cannot move the new runtime into '%s'.", target))
    }
  } else if (!file.rename(root, target)) {
    install_error(sprintf("Cannot move the new runtime into '%s'.", target))
  }
}

ort_release_version <- "1.29.0"

ort_release_url <- function(version = ort_release_version,
                            sysname = Sys.info()[["sysname"]],
                            machine = Sys.info()[["machine"]]) {
  platform <- switch(paste(sysname, machine),
    "Linux x86_64" = "linux-x64.tgz",
    "Linux aarch64" = "linux-aarch64.tgz",
    "Darwin arm64" = "osx-arm64.tgz",
    "Darwin x86_64" = "osx-x86_64.tgz",
    "Windows x86-64" = ,
    "Windows x86_64" = "win-x64.zip",
    install_error(sprintf(
      "No ONNX Runtime release is known for %s on %s; pass `source` an archive or folder.",
      sysname, machine))
  )
  sprintf(
    "https://github.com/microsoft/onnxruntime/releases/download/v%s/onnxruntime-%s-%s.%s",
    version, sub("\\..*$", "", platform), version, sub("^.*\\.", "", platform))
}

# The runtime's library as each platform's release archive has it under
# lib/: what must be there, its name for messages, and the version a
# versioned file name states (NA where names carry none).
runtime_library <- function(sysname = Sys.info()[["sysname"]]) {
  switch(sysname,
    Windows = list(pattern = "^onnxruntime\\.dll$", name = "lib/onnxruntime.dll",
                   version = function(f) rep(NA_character_, length(f))),
    Darwin = list(pattern = "^libonnxruntime(\\..*)?\\.dylib$",
                  name = "lib/libonnxruntime.dylib",
                  version = function(f) {
                    m <- grepl("^libonnxruntime\\.[0-9]+\\.[0-9]+\\.[0-9]+\\.dylib$", f)
                    ifelse(m, sub("^libonnxruntime\\.(.*)\\.dylib$", "\\1", f), NA)
                  }),
    list(pattern = "^libonnxruntime\\.so(\\..*)?$", name = "lib/libonnxruntime.so",
         version = function(f) {
           m <- grepl("^libonnxruntime\\.so\\.[0-9]+\\.[0-9]+\\.[0-9]+$", f)
           ifelse(m, sub("^libonnxruntime\\.so\\.", "", f), NA)
         })
  )
}

install_error <- function(message, class = NULL) {
  abort(message, c(class, "tessaly_install_error"))
}

# R's libcurl method has one timeout for the whole transfer, which a
# release archive of 30 MB to 80 MB needs to be long. So the server is
# first asked for the file's headers alone, under the short `timeout`: a
# server that cannot be reached, refuses, or accepts and never answers
# fails here, within it; the transfer then gets ten minutes.
#
# The transfer is read a chunk at a time and held to the length the server
# announced, and to `limit` bytes whatever it announced: a server that
# sends more, or less, is stopped there, and its partial file removed. A
# file larger than the limit is refused from its announced length, before
# the transfer starts.
download_archive <- function(url, destfile, sha256 = NULL, timeout = 60,
                             limit = max_unpacked()) {
  local <- grepl("^file://", url, ignore.case = TRUE)
  size <- NA_real_
  if (!local) {
    headers <- tryCatch(
      curlGetHeaders(url, redirect = TRUE, timeout = ceiling(timeout)),
      error = function(e) download_error(url, conditionMessage(e), sha256,
                                         timeout)
    )
    # An error page's length is not the archive's: the transfer says what
    # the status was.
    if (attr(headers, "status") < 400L) {
      size <- content_length(headers)
      message(sprintf("Downloading %s%s.", url, if (is.na(size)) "" else
        sprintf(" (%s)", format_bytes(size))))
    }
  }
  too_large <- function(what) {
    sprintf(paste0(
      "%s more than the limit of %s for a download (if you trust the ",
      "source, raise it with options(tessaly.max_unpacked = <bytes>))"),
      what, byte_count(limit))
  }
  if (!is.na(size) && size > limit) {
    download_error(url, character(), sha256, timeout, cause = too_large(
      sprintf("the server announces %s,", byte_count(size))))
  }

  old <- options(timeout = max(600, getOption("timeout")))
  said <- character()
  con <- out <- NULL
  on.exit({
    if (!is.null(out)) close(out)
    if (!is.null(con)) close(con)
    options(old)
  })
  fail <- function(said, cause = NULL) {
    if (!is.null(out)) close(out)
    out <<- NULL
    unlink(destfile)
    download_error(url, said, sha256, timeout, cause)
  }
  # What libcurl and R say as the transfer goes: warnings are kept for the
  # error, if there is one.
  attempt <- function(expr) {
    withCallingHandlers(
      tryCatch(expr, error = function(e) fail(c(said, conditionMessage(e)))),
      warning = function(w) {
        said <<- c(said, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
  }
  con <- attempt(url(url, open = "rb", method = "libcurl"))
  out <- file(destfile, "wb")
  bar <- if (interactive() && !is.na(size) && size > 0) {
    utils::txtProgressBar(max = size, style = 3, file = stderr())
  }
  got <- 0
  repeat {
    chunk <- attempt(readBin(con, "raw", archive_chunk))
    if (!length(chunk)) break
    got <- got + length(chunk)
    if (!is.na(size) && got > size) {
      fail(said, sprintf(
        "the server sent more than the %s it announced, and was stopped there",
        byte_count(size)))
    }
    if (got > limit) {
      fail(said, too_large("the server sent"))
    }
    writeBin(chunk, out)
    if (!is.null(bar)) utils::setTxtProgressBar(bar, got)
  }
  if (!is.null(bar)) close(bar)
  if (!is.na(size) && got < size) {
    fail(said, sprintf("the transfer ended after %s of the %s announced",
                       byte_count(got), byte_count(size)))
  }
  destfile
}

# The length the last response states, if it states one: the responses
# before it are redirects, whose lengths are their own.
content_length <- function(headers) {
  starts <- grep("^HTTP/", headers)
  if (length(starts)) headers <- headers[max(starts):length(headers)]
  lengths <- grep("^content-length:", headers, ignore.case = TRUE, value = TRUE)
  if (!length(lengths)) return(NA_real_)
  suppressWarnings(as.numeric(trimws(sub("^[^:]*:", "", lengths[length(lengths)]))))
}

format_bytes <- function(bytes) {
  if (bytes >= 1e6) sprintf("%.0f MB", bytes / 1e6) else
    if (bytes >= 1e3) sprintf("%.0f kB", bytes / 1e3) else
      sprintf("%.0f bytes", bytes)
}

# The cause, in words, from what libcurl and download.file() said; what
# they said comes after it.
download_cause <- function(said, url, timeout) {
  host <- sub("^[a-z]+://([^/?#]*).*$", "\\1", url, ignore.case = TRUE)
  text <- paste(said, collapse = " ")
  status <- regmatches(text, regexpr("HTTP status was '[^']*'", text))
  if (grepl("error code 6:|resolve host", text, ignore.case = TRUE)) {
    sprintf("the host name in '%s' could not be resolved (DNS failure): check the URL, the network and any proxy",
            host)
  } else if (grepl("error code 7:|refused|couldn't connect", text,
                   ignore.case = TRUE)) {
    sprintf("the connection to %s was refused or could not be made: nothing answers there, or a firewall or proxy is in the way",
            host)
  } else if (grepl("error code 28:|timeout|timed out", text, ignore.case = TRUE)) {
    sprintf("%s did not answer within %s s (timeout)", host, format(timeout))
  } else if (length(status)) {
    sprintf("the server answered with %s", sub("HTTP status was ", "", status))
  } else {
    "the transfer failed"
  }
}

download_error <- function(url, said, sha256, timeout, cause = NULL) {
  said <- unique(trimws(gsub("\\s+", " ", said)))
  said <- said[nzchar(said)]
  file <- sub("[?#].*$", "", basename(url))
  install_error(sprintf(paste0(
    "Could not download '%s': %s%s. Nothing was installed.\n",
    "Fetch the archive another way (a browser, curl, another network) from\n",
    "  %s\n",
    "and install the file: ort_install(\"path/to/%s\", sha256 = \"%s\")"),
    url, cause %||% download_cause(said, url, timeout),
    if (length(said)) sprintf(" (%s)", paste(said, collapse = "; ")) else "",
    url, file,
    sha256 %||% "<its SHA-256, from the release page>"),
    "tessaly_download_error")
}

copy_tree <- function(from, to) {
  entries <- list.files(from, all.files = TRUE, no.. = TRUE)
  ok <- file.copy(file.path(from, entries), to, recursive = TRUE,
                  copy.mode = TRUE)
  if (!all(ok)) install_error(sprintf("Could not copy '%s'.", from))
}

layout_root <- function(unpacked, label) {
  at_root <- file.exists(file.path(unpacked, c("include", "lib")))
  if (any(at_root)) return(unpacked)
  top <- list.files(unpacked, all.files = TRUE, no.. = TRUE, full.names = TRUE)
  if (length(top) == 1L && dir.exists(top) && !is_link(top)) return(top)
  install_error(sprintf(paste0(
    "'%s' does not have ONNX Runtime's layout: expected one top folder ",
    "holding include/ and lib/. Nothing was installed."), label),
    "tessaly_bad_layout")
}

# What `entry`, a path below `root`, is on disk: "file" (a link is followed,
# and must lead to one inside `root`), "missing", or, for anything else,
# what it is in words.
entry_state <- function(root, entry) {
  path <- file.path(root, entry)
  link <- is_link(path)
  if (!file.exists(path)) {
    if (!link) return("missing")
    return(sprintf("a link to '%s', which leads to nothing", Sys.readlink(path)))
  }
  if (link) {
    real <- normalizePath(path, winslash = "/")
    top <- normalizePath(root, winslash = "/")
    if (!startsWith(real, paste0(top, "/"))) {
      return(sprintf("a link to '%s', outside it", Sys.readlink(path)))
    }
  }
  if (dir.exists(path)) return(if (link) "a link to a folder" else "a folder")
  "file"
}

not_a_file <- function(label, entry, state) {
  install_error(sprintf(paste0(
    "'%s' holds %s as %s, not a file: it is not a usable ONNX Runtime. ",
    "Nothing was installed. Install a release archive as published."),
    label, entry, state), "tessaly_bad_layout")
}

check_layout <- function(root, label, sysname = Sys.info()[["sysname"]]) {
  wanted <- runtime_library(sysname)
  missing <- character()
  header <- "include/onnxruntime_c_api.h"
  state <- entry_state(root, header)
  if (state == "missing") missing <- c(missing, header)
  if (!state %in% c("missing", "file")) not_a_file(label, header, state)
  present <- list.files(file.path(root, "lib"))
  libs <- grep(wanted$pattern, present, value = TRUE)
  for (lib in file.path("lib", libs)) {
    state <- entry_state(root, lib)
    if (state != "file") not_a_file(label, lib, state)
  }
  if (!length(libs)) {
    missing <- c(missing, wanted$name)
    others <- grep("^(lib)?onnxruntime(\\..*)?\\.(so|dylib|dll)(\\..*)?$", present,
                   value = TRUE)
    if (length(others)) {
      install_error(sprintf(paste0(
        "'%s' is ONNX Runtime for another platform: it holds lib/%s but not ",
        "%s, which %s needs. Nothing was installed."),
        label, others[1], wanted$name, sysname), "tessaly_bad_layout")
    }
  }
  if (length(missing)) {
    install_error(sprintf(
      "'%s' is not a complete ONNX Runtime: it lacks %s. Nothing was installed.",
      label, paste(missing, collapse = " and ")), "tessaly_bad_layout")
  }
  version <- "of unstated version"
  state <- entry_state(root, "VERSION_NUMBER")
  if (state != "missing") {
    if (state != "file") not_a_file(label, "VERSION_NUMBER", state)
    version <- suppressWarnings(
      readLines(file.path(root, "VERSION_NUMBER"), n = 1L, warn = FALSE))
    version <- trimws(c(version, "")[1])
    if (!nzchar(version)) {
      install_error(sprintf(paste0(
        "'%s' holds an empty VERSION_NUMBER, where a release states its ",
        "version (as %s). Nothing was installed. Install a release archive ",
        "as published."), label, ort_release_version), "tessaly_bad_layout")
    }
    lib_versions <- wanted$version(libs)
    lib_versions <- lib_versions[!is.na(lib_versions)]
    if (!grepl("^[0-9]+\\.[0-9]+\\.[0-9]+", version) ||
        any(lib_versions != version)) {
      install_error(sprintf(
        "'%s' states version '%s' but holds %s. Nothing was installed.",
        label, version, paste(libs, collapse = ", ")), "tessaly_bad_layout")
    }
  }
  version
}
