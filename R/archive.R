# Reading release archives without trusting them: a tar reader (plain or
# gzip-compressed) and a zip lister, and the sandbox every entry passes
# before anything is written. ort_install() is their one caller.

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
