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
#' has its import library `lib/onnxruntime.lib` beside it). A zip archive's
#' entries are checked from its listing before anything is unpacked. It is
#' unpacked into a temporary
#' folder beside the destination and moved into place in one step, so a
#' failure leaves any earlier installation as it was. Nothing from the
#' archive is run.
#'
#' With `source = NULL` the official release archive of ONNX Runtime
#' 1.29.0 for this platform is downloaded from the
#' project's GitHub releases
#' (`https://github.com/microsoft/onnxruntime/releases`):
#' `onnxruntime-linux-x64-1.29.0.tgz` (or `-linux-aarch64-`),
#' `onnxruntime-osx-arm64-1.29.0.tgz` (or `-osx-x86_64-`) or
#' `onnxruntime-win-x64-1.29.0.zip`.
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
#' @return The installation folder, invisibly.
#' @export
#' @examples
#' \dontrun{
#' ort_install()
#' ort_install("onnxruntime-linux-x64-1.29.0.tgz", sha256 = "...")
#' }
ort_install <- function(source = NULL,
                        dest = tools::R_user_dir("tessaly", "data"),
                        sha256 = NULL, overwrite = FALSE) {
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

  target <- file.path(dest, "onnxruntime")
  if (file.exists(target) && !overwrite) {
    install_error(sprintf(
      "ONNX Runtime is already installed in '%s'. Use overwrite = TRUE to replace it.",
      target))
  }
  created_dest <- !dir.exists(dest)
  if (created_dest && !dir.create(dest, recursive = TRUE, showWarnings = FALSE)) {
    install_error(sprintf("Cannot create the folder '%s'.", dest))
  }
  # Everything is staged beside the destination, so the final move is a
  # rename within one file system.
  work <- tempfile("ort-install-", tmpdir = dest)
  dir.create(work)
  on.exit({
    unlink(work, recursive = TRUE, force = TRUE)
    if (created_dest && !file.exists(target)) unlink(dest, recursive = TRUE)
  }, add = TRUE)

  if (is.null(source)) source <- ort_release_url()
  resolved <- resolve_source(source, sha256, work)
  runtime <- verify_archive(resolved, sha256, file.path(work, "unpacked"))
  swap_into_place(runtime$root, target, file.path(work, "previous"))

  message(sprintf(paste0(
    "Installed ONNX Runtime %s in '%s'.\n",
    "Next, reinstall tessaly from source so that configure finds it, e.g.\n",
    "  install.packages(\"tessaly\", type = \"source\")\n",
    "or, from a source tree: R CMD INSTALL <path to tessaly>"),
    runtime$version, normalizePath(target)))
  invisible(normalizePath(target))
}

# ort_install(), step 1: what `source` names. A URL is downloaded into
# `work`; a file is an archive; a folder is taken as it stands, which a
# checksum cannot vouch for.
resolve_source <- function(source, sha256, work) {
  resolved <- list(label = source, archive = NULL, folder = NULL,
                   downloaded = FALSE)
  if (grepl("^(https?|file)://", source, ignore.case = TRUE)) {
    resolved$archive <- download_archive(source, file.path(work, "download"))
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
# (R/archive.R) as it is unpacked into `into`, then the layout. A folder
# source is copied and gets the layout checks. Returns the unpacked
# runtime's root folder and its version.
verify_archive <- function(resolved, sha256, into) {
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
    unpack_archive(resolved$archive, into, label)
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

download_archive <- function(url, destfile) {
  old <- options(timeout = max(600, getOption("timeout")))
  on.exit(options(old))
  status <- tryCatch(
    suppressWarnings(utils::download.file(url, destfile, mode = "wb",
                                          quiet = TRUE, method = "libcurl")),
    error = function(e) conditionMessage(e)
  )
  if (!identical(status, 0L) || !file.exists(destfile)) {
    install_error(sprintf("Could not download '%s'%s. Nothing was installed.",
                          url, if (is.character(status)) paste0(": ", status) else ""),
                  "tessaly_download_error")
  }
  destfile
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

check_layout <- function(root, label, sysname = Sys.info()[["sysname"]]) {
  wanted <- runtime_library(sysname)
  missing <- character()
  if (!file.exists(file.path(root, "include", "onnxruntime_c_api.h"))) {
    missing <- c(missing, "include/onnxruntime_c_api.h")
  }
  present <- list.files(file.path(root, "lib"))
  libs <- grep(wanted$pattern, present, value = TRUE)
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
  version_file <- file.path(root, "VERSION_NUMBER")
  if (file.exists(version_file)) {
    version <- trimws(readLines(version_file, n = 1L, warn = FALSE))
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
