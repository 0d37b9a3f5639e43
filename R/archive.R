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

unsafe <- function(label, what) {
  install_error(sprintf("The archive '%s' %s. Nothing was installed.",
                        label, what), "tessaly_unsafe_archive")
}

is_absolute <- function(path) {
  startsWith(path, "/") || grepl("^[A-Za-z]:|\\\\", path)
}

# Where `parts`, a path from the tree's root, leads once every link the
# archive makes is followed, each to wherever it leads in turn: the path
# from the root, or why it has none ("outside" the tree, or round a "loop").
# A chain of links can leave the tree though each link, read alone, stays
# inside it (a -> "..", b -> "a/.."); only the whole chain tells.
resolve_in_tree <- function(parts, links) {
  out <- character()
  hops <- 0L
  while (length(parts)) {
    p <- parts[1L]
    parts <- parts[-1L]
    if (p == "." || !nzchar(p)) next
    if (p == "..") {
      if (!length(out)) return(list(problem = "outside"))
      out <- out[-length(out)]
      next
    }
    out <- c(out, p)
    target <- links[[paste(out, collapse = "/")]]
    if (!is.null(target)) {
      hops <- hops + 1L
      if (hops > 40L) return(list(problem = "loop"))
      if (is_absolute(target)) return(list(problem = "outside"))
      out <- out[-length(out)]
      parts <- c(strsplit(target, "/+")[[1]], parts)
    }
  }
  list(path = out)
}

# Every entry's path stays in the tree; every symbolic link, followed through
# all the links the archive makes, ends inside it; a hard link names a file
# stored earlier in the archive, reached through no link, since unpacking
# copies that file. A name that is a link may not come twice: which of its
# entries holds would depend on the order of unpacking.
check_entries <- function(entries, label) {
  keys <- vapply(entries, function(e) {
    paste(entry_parts(e$name, label), collapse = "/")
  }, "")
  types <- vapply(entries, function(e) e$type, "")
  is_link <- types %in% c("symlink", "hardlink")
  twice <- unique(keys[duplicated(keys) & keys %in% keys[is_link]])
  if (length(twice)) {
    unsafe(label, sprintf("holds the link '%s' more than once", twice[1]))
  }
  links <- lapply(entries[types == "symlink"], function(e) e$link)
  names(links) <- keys[types == "symlink"]

  files <- character()
  for (i in seq_along(entries)) {
    e <- entries[[i]]
    parts <- strsplit(keys[i], "/", fixed = TRUE)[[1]]
    if (e$type == "symlink") {
      target <- if (is_absolute(e$link)) list(problem = "outside") else
        resolve_in_tree(c(parts[-length(parts)], strsplit(e$link, "/+")[[1]]),
                        links)
      if (identical(target$problem, "outside")) {
        unsafe(label, sprintf(
          "holds a link '%s' -> '%s' that points outside its own tree",
          e$name, e$link))
      }
      if (identical(target$problem, "loop")) {
        unsafe(label, sprintf(
          "holds a link '%s' -> '%s' that goes round a loop of links",
          e$name, e$link))
      }
    } else if (e$type == "hardlink") {
      target <- paste(entry_parts(e$link, label), collapse = "/")
      through <- resolve_in_tree(strsplit(target, "/", fixed = TRUE)[[1]], links)
      if (!target %in% files ||
          !identical(paste(through$path, collapse = "/"), target)) {
        unsafe(label, sprintf(paste0(
          "holds a hard link '%s' to '%s', which is not a file stored ",
          "before it, reached through no link"), e$name, e$link))
      }
    } else if (e$type == "file") {
      files <- c(files, keys[i])
    }
  }
}

# Fails when any folder on the way to `parts` is a link already on disk:
# nothing is written, nor read for a hard link, through a link.
check_no_link_on_path <- function(root, parts, label, name) {
  for (i in seq_len(length(parts) - 1L)) {
    prefix <- file.path(root, paste(parts[seq_len(i)], collapse = "/"))
    if (is_link(prefix)) {
      unsafe(label, sprintf("writes '%s' through a link", name))
    }
  }
}

write_entries <- function(entries, into, label) {
  root <- normalizePath(into)
  for (e in entries) {
    parts <- entry_parts(e$name, label)
    # Nothing is written through a link the archive made, wherever it points.
    check_no_link_on_path(root, parts, label, e$name)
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
      # check_entries() vouched for the source; this holds it to that on disk.
      from_parts <- entry_parts(e$link, label)
      check_no_link_on_path(root, from_parts, label, e$link)
      from <- file.path(root, paste(from_parts, collapse = "/"))
      if (is_link(from) || !utils::file_test("-f", from) || !file.copy(from, path)) {
        unsafe(label, sprintf("holds a hard link '%s' to '%s', which is not a file",
                              e$name, e$link))
      }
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
    # As GNU tar reads them: links and folders have no data, whatever size
    # the header states (R's own tar gives a link its target's size).
    if (type %in% c("2", "5")) size <- 0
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
