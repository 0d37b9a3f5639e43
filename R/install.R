#' Install ONNX Runtime where tessaly finds it
#'
#' Puts an ONNX Runtime release (its `include/` and `lib/` folders) into a
#' folder that tessaly's `configure` searches, after checking it. Reinstall
#' tessaly from source afterwards so that it is built against the runtime.
#'
#' The archive is checked before anything lands in place: with `sha256` its
#' digest must match; every entry must stay inside the archive's own tree
#' (no absolute path, no `..`, no link pointing out of the tree, nothing
#' written through a link); it must hold `include/onnxruntime_c_api.h` and
#' `lib/libonnxruntime.so*` (or `.dylib`). It is unpacked into a temporary
#' folder beside the destination and moved into place in one step, so a
#' failure leaves any earlier installation as it was. Nothing from the
#' archive is run.
#'
#' With `source = NULL` the official release archive of ONNX Runtime
#' 1.29.0 for this platform is downloaded from the
#' project's GitHub releases
#' (`https://github.com/microsoft/onnxruntime/releases`).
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
  work <- tempfile("ort-install-", tmpdir = dest)
  dir.create(work)
  on.exit({
    unlink(work, recursive = TRUE, force = TRUE)
    if (created_dest && !file.exists(target)) unlink(dest, recursive = TRUE)
  }, add = TRUE)

  downloaded <- FALSE
  if (is.null(source)) source <- ort_release_url()
  if (grepl("^(https?|file)://", source, ignore.case = TRUE)) {
    archive <- download_archive(source, file.path(work, "download"))
    downloaded <- TRUE
  } else if (dir.exists(source)) {
    if (!is.null(sha256)) {
      install_error(sprintf(
        "`sha256` checks an archive, but '%s' is a folder.", source))
    }
    archive <- NULL
  } else if (file.exists(source)) {
    archive <- source
  } else {
    install_error(sprintf("'%s' is neither a file, a folder nor a URL.", source))
  }

  unpacked <- file.path(work, "unpacked")
  dir.create(unpacked)
  if (is.null(archive)) {
    copy_tree(source, unpacked)
  } else {
    digest <- digest::digest(file = archive, algo = "sha256")
    if (!is.null(sha256) && !identical(tolower(sha256), digest)) {
      install_error(sprintf(
        "The SHA-256 of '%s' is %s, not the expected %s. Nothing was installed.",
        source, digest, tolower(sha256)), "tessaly_checksum_error")
    }
    if (is.null(sha256) && downloaded) {
      message(sprintf(paste0(
        "No checksum was given, so the download was not verified. Its SHA-256 ",
        "is %s; compare it with the one the release publishes, and pass it ",
        "next time: ort_install(sha256 = \"%s\")."), digest, digest))
    }
    unpack_archive(archive, unpacked, source)
  }

  root <- layout_root(unpacked, source)
  version <- check_layout(root, source)
  if (file.exists(target)) {
    old <- file.path(work, "previous")
    if (!file.rename(target, old)) {
      install_error(sprintf("Cannot move the existing installation '%s' aside.",
                            target))
    }
    if (!file.rename(root, target)) {
      file.rename(old, target)
      install_error(sprintf("Cannot move the new runtime into '%s'.", target))
    }
  } else if (!file.rename(root, target)) {
    install_error(sprintf("Cannot move the new runtime into '%s'.", target))
  }

  message(sprintf(paste0(
    "Installed ONNX Runtime %s in '%s'.\n",
    "Next, reinstall tessaly from source so that configure finds it, e.g.\n",
    "  install.packages(\"tessaly\", type = \"source\")\n",
    "or, from a source tree: R CMD INSTALL <path to tessaly>"),
    version, normalizePath(target)))
  invisible(normalizePath(target))
}

ort_release_version <- "1.29.0"

ort_release_url <- function(version = ort_release_version,
                            sysname = Sys.info()[["sysname"]],
                            machine = Sys.info()[["machine"]]) {
  platform <- switch(paste(sysname, machine),
    "Linux x86_64" = "linux-x64",
    "Linux aarch64" = "linux-aarch64",
    "Darwin arm64" = "osx-arm64",
    "Darwin x86_64" = "osx-x86_64",
    install_error(sprintf(
      "No ONNX Runtime release is known for %s on %s; pass `source` an archive or folder.",
      sysname, machine))
  )
  sprintf(
    "https://github.com/microsoft/onnxruntime/releases/download/v%s/onnxruntime-%s-%s.tgz",
    version, platform, version)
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

archive_kind <- function(path) {
  magic <- readBin(path, "raw", 4L)
  if (length(magic) >= 2L && all(magic[1:2] == as.raw(c(0x1f, 0x8b)))) return("tar")
  if (length(magic) == 4L && all(magic == as.raw(c(0x50, 0x4b, 0x03, 0x04)))) return("zip")
  "tar"  # an uncompressed tar; read_tar() says so if it is not one
}

unpack_archive <- function(archive, into, label) {
  if (archive_kind(archive) == "zip") {
    unpack_zip(archive, into, label)
  } else {
    entries <- read_tar(archive, label)
    check_entries(entries, label)
    write_entries(entries, into, label)
  }
}

# Splits an archive path into its components, refusing what could leave the
# tree: absolute paths, drive letters, backslashes and `..`.
entry_parts <- function(name, label) {
  clean <- sub("/+$", "", sub("^(\\./)+", "", name))
  parts <- strsplit(clean, "/+")[[1]]
  parts <- parts[parts != "."]
  if (!nzchar(clean) || startsWith(name, "/") || grepl("^[A-Za-z]:", name) ||
      grepl("\\\\", name) || any(parts == "..") || length(parts) == 0L) {
    install_error(sprintf(
      "The archive '%s' holds the entry '%s', which points outside its own tree. Nothing was installed.",
      label, name), "tessaly_unsafe_archive")
  }
  parts
}

check_entries <- function(entries, label) {
  for (e in entries) {
    parts <- entry_parts(e$name, label)
    if (e$type == "symlink") {
      target <- e$link
      inside <- !startsWith(target, "/") && !grepl("^[A-Za-z]:|\\\\", target)
      depth <- length(parts) - 1L
      for (p in strsplit(target, "/+")[[1]]) {
        if (p == "..") depth <- depth - 1L
        else if (p != "." && nzchar(p)) depth <- depth + 1L
        if (depth < 0L) inside <- FALSE
      }
      if (!inside) {
        install_error(sprintf(
          "The archive '%s' holds a link '%s' -> '%s' that points outside its own tree. Nothing was installed.",
          label, e$name, target), "tessaly_unsafe_archive")
      }
    } else if (e$type == "hardlink") {
      entry_parts(e$link, label)
    }
  }
}

write_entries <- function(entries, into, label) {
  root <- normalizePath(into)
  for (e in entries) {
    parts <- entry_parts(e$name, label)
    # Nothing is written through a link the archive made, wherever it points.
    for (i in seq_len(length(parts) - 1L)) {
      prefix <- file.path(root, paste(parts[seq_len(i)], collapse = "/"))
      if (is_link(prefix)) {
        install_error(sprintf(
          "The archive '%s' writes '%s' through a link. Nothing was installed.",
          label, e$name), "tessaly_unsafe_archive")
      }
    }
    path <- file.path(root, paste(parts, collapse = "/"))
    if (e$type == "dir") {
      dir.create(path, recursive = TRUE, showWarnings = FALSE)
      next
    }
    dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
    if (file.exists(path) || is_link(path)) unlink(path)
    if (e$type == "file") {
      writeBin(e$data, path)
      # Owner-readable, and no set-id bits.
      Sys.chmod(path, as.octmode(bitwAnd(bitwOr(as.integer(e$mode), 256L), 493L)),
                use_umask = FALSE)
    } else if (e$type == "symlink") {
      file.symlink(e$link, path)
    } else if (e$type == "hardlink") {
      file.copy(file.path(root, paste(entry_parts(e$link, label), collapse = "/")),
                path)
    }
  }
}

is_link <- function(path) {
  target <- Sys.readlink(path)
  !is.na(target) && nzchar(target)
}

unpack_zip <- function(archive, into, label) {
  listing <- tryCatch(utils::unzip(archive, list = TRUE),
                      error = function(e) NULL)
  if (is.null(listing)) {
    install_error(sprintf("'%s' is not a readable zip archive.", label),
                  "tessaly_bad_archive")
  }
  for (name in listing$Name) entry_parts(name, label)
  # R's own unzip writes links as plain files, so none can lead elsewhere.
  files <- utils::unzip(archive, exdir = into, unzip = "internal")
  if (length(files) < nrow(listing[!endsWith(listing$Name, "/"), , drop = FALSE])) {
    install_error(sprintf("Could not unpack '%s'.", label), "tessaly_bad_archive")
  }
}

# Reads a tar archive (plain or gzip-compressed) into a list of entries:
# name, type (file, dir, symlink, hardlink), link target, mode and data.
read_tar <- function(path, label) {
  bad <- function(why) {
    install_error(sprintf("'%s' is not a readable tar archive: %s.", label, why),
                  "tessaly_bad_archive")
  }
  con <- gzfile(path, "rb")
  bytes <- tryCatch({
    chunks <- list()
    repeat {
      chunk <- readBin(con, "raw", 1e7)
      if (!length(chunk)) break
      chunks[[length(chunks) + 1L]] <- chunk
    }
    do.call(c, chunks)
  }, error = function(e) NULL, finally = close(con))
  if (is.null(bytes) || length(bytes) < 512L) bad("it is empty or truncated")

  text <- function(raw) {
    raw <- raw[seq_len(match(as.raw(0), raw, nomatch = length(raw) + 1L) - 1L)]
    rawToChar(raw)
  }
  octal <- function(raw) {
    s <- trimws(gsub("[^0-7 ]", "", text(raw)))
    if (!nzchar(s)) 0 else sum(as.integer(strsplit(s, "")[[1]]) *
                                 8^rev(seq_len(nchar(s)) - 1L))
  }
  pax <- function(raw) {
    out <- list()
    s <- rawToChar(raw[raw != as.raw(0)])
    for (rec in regmatches(s, gregexpr("[0-9]+ [^\n]*\n", s))[[1]]) {
      kv <- sub("^[0-9]+ ", "", sub("\n$", "", rec))
      key <- sub("=.*$", "", kv)
      out[[key]] <- sub("^[^=]*=", "", kv)
    }
    out
  }

  entries <- list()
  pos <- 0
  long_name <- NULL
  long_link <- NULL
  n <- length(bytes)
  ended <- FALSE
  while (pos + 512 <= n) {
    header <- bytes[pos + seq_len(512)]
    if (all(header == as.raw(0))) {
      ended <- TRUE
      break
    }
    stored <- octal(header[149:156])
    check <- sum(as.integer(header[-(149:156)])) + 8 * 32
    if (stored != check) bad("a header's checksum does not match")
    size <- octal(header[125:136])
    type <- rawToChar(header[157])
    if (!nzchar(type)) type <- "0"
    if (pos + 512 + size > n) bad("it is truncated")
    data <- bytes[pos + 512 + seq_len(size)]
    pos <- pos + 512 + ceiling(size / 512) * 512
    name <- text(header[1:100])
    prefix <- if (rawToChar(header[258:262]) == "ustar") text(header[346:500]) else ""
    if (nzchar(prefix)) name <- paste0(prefix, "/", name)
    link <- text(header[158:257])
    if (type == "L") { long_name <- text(data); next }
    if (type == "K") { long_link <- text(data); next }
    if (type == "x") {
      kv <- pax(data)
      if (!is.null(kv$path)) long_name <- kv$path
      if (!is.null(kv$linkpath)) long_link <- kv$linkpath
      next
    }
    if (type == "g") next
    if (!is.null(long_name)) name <- long_name
    if (!is.null(long_link)) link <- long_link
    long_name <- long_link <- NULL
    kind <- switch(type, "0" = "file", "7" = "file", "5" = "dir",
                   "2" = "symlink", "1" = "hardlink", NA_character_)
    if (is.na(kind)) {
      install_error(sprintf(
        "The archive '%s' holds '%s', an entry of a kind it should not (type '%s'). Nothing was installed.",
        label, name, type), "tessaly_unsafe_archive")
    }
    entries[[length(entries) + 1L]] <- list(
      name = name, type = kind, link = link, mode = octal(header[101:108]),
      data = if (kind == "file") data else raw()
    )
  }
  if (!ended) bad("it is truncated")
  if (!length(entries)) bad("it holds no entries")
  entries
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

check_layout <- function(root, label) {
  missing <- character()
  if (!file.exists(file.path(root, "include", "onnxruntime_c_api.h"))) {
    missing <- c(missing, "include/onnxruntime_c_api.h")
  }
  libs <- list.files(file.path(root, "lib"),
                     "^libonnxruntime(\\.so.*|.*\\.dylib)$")
  if (!length(libs)) missing <- c(missing, "lib/libonnxruntime.so")
  if (length(missing)) {
    install_error(sprintf(
      "'%s' is not a complete ONNX Runtime: it lacks %s. Nothing was installed.",
      label, paste(missing, collapse = " and ")), "tessaly_bad_layout")
  }
  version <- "of unstated version"
  version_file <- file.path(root, "VERSION_NUMBER")
  if (file.exists(version_file)) {
    version <- trimws(readLines(version_file, n = 1L, warn = FALSE))
    lib_versions <- sub("^libonnxruntime\\.so\\.", "",
                        grep("^libonnxruntime\\.so\\.[0-9]+\\.[0-9]+\\.[0-9]+$",
                             libs, value = TRUE))
    if (!grepl("^[0-9]+\\.[0-9]+\\.[0-9]+", version) ||
        any(lib_versions != version)) {
      install_error(sprintf(
        "'%s' states version '%s' but holds %s. Nothing was installed.",
        label, version, paste(libs, collapse = ", ")), "tessaly_bad_layout")
    }
  }
  version
}
