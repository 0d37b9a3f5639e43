# Reading release archives without trusting them: a tar reader (plain or
# gzip-compressed), a zip reader, and the sandbox every entry passes.
# ort_install() is their one caller.
#
# Memory stays bounded whatever the archive: a tar is read as a stream, one
# header at a time, with each file's data copied to disk in chunks; a zip's
# directory is read one record at a time, and R's own unzip copies each
# entry through a fixed buffer. What an archive may ask for is bounded too:
# `archive_max_entries` entries (headers, for a tar), names of
# `archive_max_name` bytes, and max_unpacked() bytes of data in all, so
# that a small archive can neither fill the disk nor keep R busy for long.
archive_chunk <- 1048576       # 1 MiB
archive_max_entries <- 10000L  # a runtime release holds some 40
archive_max_name <- 4096L      # PATH_MAX on Linux
archive_max_record <- 65536    # the data of a long name or a pax header
archive_max_tail <- 1048576    # what may follow a tar's end, GNU tar's 10 kB
                               # of padding and then some

# The most an archive may unpack to, in bytes: 2 GB, or the option
# tessaly.max_unpacked. The release for Linux on x86-64 unpacks to 30 MB.
max_unpacked <- function() {
  limit <- getOption("tessaly.max_unpacked", 2e9)
  if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) ||
      limit <= 0) {
    abort(sprintf(paste0(
      "The option `tessaly.max_unpacked` must be a number of bytes above 0, ",
      "not %s."), describe(limit)), "tessaly_bad_argument")
  }
  limit
}

# What an archive is, from its first bytes: "tar.gz", "zip" or "tar" (one
# whose first block is a tar header, or an empty file or tar, which
# unpack_tar() calls empty). Anything else, such as the page a proxy serves in place of
# the file, is refused here, said for what it looks like.
archive_kind <- function(path, label) {
  start <- readBin(path, "raw", 512L)
  if (length(start) >= 2L && all(start[1:2] == as.raw(c(0x1f, 0x8b)))) {
    return("tar.gz")
  }
  if (length(start) >= 4L &&
      all(start[1:4] == as.raw(c(0x50, 0x4b, 0x03, 0x04)))) {
    return("zip")
  }
  if (!length(start) || all(start == as.raw(0)) || is_tar_header(start)) {
    return("tar")
  }
  not_an_archive(label, start)
}

is_tar_header <- function(block) {
  length(block) == 512L &&
    tar_octal(block[149:156]) == sum(as.integer(block[-(149:156)])) + 8 * 32
}

# What `bytes`, the start of a file that is no archive, looks like.
looks_like <- function(bytes) {
  text <- !any(bytes < as.raw(0x20) & !bytes %in% as.raw(c(9, 10, 12, 13)))
  if (!text) return("its first bytes are those of no tar, gzip or zip file")
  first <- rawToChar(bytes[bytes < as.raw(0x80)])
  line <- substr(trimws(strsplit(first, "[\r\n]+")[[1]][1] %||% ""), 1L, 60L)
  kind <- if (grepl("^\\s*<(!doctype html|html|head|body|\\?xml)", first,
                    ignore.case = TRUE)) {
    "an HTML page (one a proxy or a sign-in service serves in place of the file, perhaps)"
  } else {
    "text"
  }
  sprintf("it looks like %s, beginning '%s'", kind, line)
}

not_an_archive <- function(label, bytes, inside = "") {
  url <- tryCatch(ort_release_url(), error = function(e) {
    "https://github.com/microsoft/onnxruntime/releases"
  })
  install_error(sprintf(paste0(
    "'%s' is not a tar.gz or zip archive%s: %s. Nothing was installed.\n",
    "Install a release archive checked by its SHA-256: ",
    "ort_install(sha256 = \"<its SHA-256>\") downloads\n  %s\n",
    "or fetch that file yourself (a browser, curl) and install it: ",
    "ort_install(\"path/to/%s\", sha256 = \"<its SHA-256>\")"),
    label, inside, looks_like(bytes), url, basename(url)),
    c("tessaly_not_archive", "tessaly_bad_archive"))
}

unpack_archive <- function(archive, into, label, limit = max_unpacked()) {
  budget <- unpack_budget(label, limit)
  kind <- archive_kind(archive, label)
  if (kind == "zip") {
    unpack_zip(archive, into, label, budget)
  } else {
    unpack_tar(archive, into, label, budget, gzip = kind == "tar.gz")
  }
}

# Counts the bytes an archive unpacks, entry by entry, and fails as soon as
# they pass `limit`, before the entry that would pass it is read.
unpack_budget <- function(label, limit) {
  used <- 0
  function(bytes, name) {
    used <<- used + bytes
    if (used > limit) {
      what <- if (used == bytes) sprintf("is %s", byte_count(bytes)) else
        sprintf("(%s) takes it to %s", byte_count(bytes), byte_count(used))
      install_error(sprintf(paste0(
        "The archive '%s' unpacks to more than the limit of %s: its entry ",
        "'%s' %s. Nothing was installed. If you trust the archive, raise the ",
        "limit with options(tessaly.max_unpacked = <bytes>)."),
        label, byte_count(limit), name, what), "tessaly_bad_archive")
    }
  }
}

byte_count <- function(bytes) {
  paste(format(bytes, big.mark = ",", scientific = FALSE, trim = TRUE), "bytes")
}

too_many_entries <- function(label) {
  install_error(sprintf(paste0(
    "The archive '%s' holds more than %s entries, far more than an ONNX ",
    "Runtime release. Nothing was installed."),
    label, format(archive_max_entries, big.mark = ",")), "tessaly_bad_archive")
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
# stored earlier in the archive, reached through no link; nothing lies
# beneath a name the archive makes a link, where it would land wherever the
# link leads. A name that is a link may not come twice: which of its
# entries holds would depend on the order of unpacking.
check_entries <- function(entries, label) {
  keys <- vapply(entries, function(e) {
    paste(entry_parts(e$name, label), collapse = "/")
  }, "")
  types <- vapply(entries, function(e) e$type, "")
  link_entry <- types %in% c("symlink", "hardlink")
  twice <- unique(keys[duplicated(keys) & keys %in% keys[link_entry]])
  if (length(twice)) {
    unsafe(label, sprintf("holds the link '%s' more than once", twice[1]))
  }
  links <- new.env(parent = emptyenv())
  for (i in which(types == "symlink")) links[[keys[i]]] <- entries[[i]]$link

  files <- new.env(parent = emptyenv())  # the files stored so far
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
      if (is.null(files[[target]]) ||
          !identical(paste(through$path, collapse = "/"), target)) {
        unsafe(label, sprintf(paste0(
          "holds a hard link '%s' to '%s', which is not a file stored ",
          "before it, reached through no link"), e$name, e$link))
      }
    } else if (e$type == "file") {
      files[[keys[i]]] <- TRUE
    }
  }
  for (link in keys[types == "symlink"]) {
    beneath <- which(startsWith(keys, paste0(link, "/")))
    if (length(beneath)) {
      unsafe(label, sprintf("writes '%s' through a link",
                            entries[[beneath[1]]]$name))
    }
  }
}

# Fails when any folder on the way to `parts` is a link already on disk.
check_no_link_on_path <- function(root, parts, label, name) {
  for (i in seq_len(length(parts) - 1L)) {
    prefix <- file.path(root, paste(parts[seq_len(i)], collapse = "/"))
    if (is_link(prefix)) {
      unsafe(label, sprintf("writes '%s' through a link", name))
    }
  }
}

is_link <- function(path) {
  target <- Sys.readlink(path)
  !is.na(target) && nzchar(target)
}

odd_kind <- function(label, name, what) {
  install_error(sprintf(paste0(
    "The archive '%s' holds '%s', an entry of a kind it should not (%s). ",
    "Nothing was installed."), label, name, what), "tessaly_unsafe_archive")
}

unreadable_entry <- function(label, name, why) {
  install_error(sprintf(paste0(
    "The archive '%s' holds the entry '%s', which cannot be unpacked: %s. ",
    "Nothing was installed."), label, name, why), "tessaly_bad_archive")
}

file_and_folder <- function(label, name) {
  install_error(sprintf(paste0(
    "The archive '%s' holds '%s' beneath a file, or as a file where it has ",
    "a folder. Nothing was installed."), label, name), "tessaly_bad_archive")
}

cannot_write <- function(label, name, why) {
  install_error(sprintf(
    "Could not write '%s' from the archive '%s' (%s). Nothing was installed.",
    name, label, why))
}

make_folder <- function(path, name, label) {
  dir.create(path, recursive = TRUE, showWarnings = FALSE)
  if (!dir.exists(path)) file_and_folder(label, name)
}

# A connection to write an entry's data to, in a folder made for it.
open_output <- function(path, name, label) {
  make_folder(dirname(path), name, label)
  if (dir.exists(path)) file_and_folder(label, name)
  failed <- function(e) cannot_write(label, name, conditionMessage(e))
  tryCatch(file(path, "wb"), error = failed, warning = failed)
}

# Unpacks a tar archive (plain or gzip-compressed) into `into` in one pass
# over its stream. Files are written, hard links copied from the files they
# name, and folders made as their headers come by; symbolic links are only
# noted, since whether one is safe can depend on entries further on (a chain
# of links, a name that comes twice, a file beneath a link). Once every
# header has been read, check_entries() vets the lot, and only then are the
# symbolic links made. So no link exists while data is written, and a
# refused archive leaves nothing but `into`, which ort_install() removes.
# A gzip-compressed one is read to its end, past the tar's, so that zlib
# checks the CRC-32 in gzip's trailer (R's gzfile() warns where it fails),
# and the length the trailer states is held to what the stream unpacked to:
# a damaged archive is refused, as GNU tar refuses it, before anything from
# it is put in place.
unpack_tar <- function(archive, into, label, budget, gzip = FALSE) {
  bad <- function(why) {
    install_error(sprintf("'%s' is not a readable tar archive: %s.", label, why),
                  "tessaly_bad_archive")
  }
  con <- gzfile(archive, "rb")
  on.exit(close(con))
  unreadable <- function(e) {
    bad(sprintf("its data cannot be read (%s)", conditionMessage(e)))
  }
  if (gzip) {
    unreadable <- function(e) damaged_gzip(label, conditionMessage(e))
  }
  unpacked <- 0  # bytes of the tar stream read so far
  read <- function(n) {
    out <- tryCatch(readBin(con, "raw", n), error = unreadable,
                    warning = unreadable)
    unpacked <<- unpacked + length(out)
    out
  }
  exactly <- function(n) {
    out <- read(n)
    while (length(out) < n) {
      more <- read(n - length(out))
      if (!length(more)) bad("it is truncated")
      out <- c(out, more)
    }
    out
  }
  # Reads an entry's data, `size` bytes, in chunks, writing them to `out`
  # when there is one, then the padding to the next header.
  pass_data <- function(size, out = NULL, name = "") {
    left <- size
    while (left > 0) {
      chunk <- read(min(left, archive_chunk))
      if (!length(chunk)) bad("it is truncated")
      if (!is.null(out)) {
        tryCatch(writeBin(chunk, out), error = function(e) {
          cannot_write(label, name, conditionMessage(e))
        })
      }
      left <- left - length(chunk)
    }
    exactly((512 - size %% 512) %% 512)
  }

  entries <- list()
  written <- new.env(parent = emptyenv())  # each file written so far: its size
  long_name <- long_link <- NULL
  headers <- 0L
  repeat {
    header <- read(512)
    if (length(header) < 512L) {
      bad(if (!headers && !length(header)) "it is empty" else "it is truncated")
    }
    if (all(header == as.raw(0))) break
    headers <- headers + 1L
    if (headers > archive_max_entries) too_many_entries(label)
    if (!is_tar_header(header)) {
      if (headers == 1L && gzip) {
        not_an_archive(label, header, " (it is gzip-compressed, but not a tar)")
      }
      bad("a header's checksum does not match")
    }
    size <- tar_number(header[125:136])
    if (is.na(size)) bad("a header states a negative size")
    type <- rawToChar(header[157])
    if (!nzchar(type)) type <- "0"
    # As GNU tar reads them: links and folders have no data, whatever size
    # the header states (R's own tar gives a link its target's size).
    if (type %in% c("2", "5")) size <- 0
    name <- tar_text(header[1:100])
    ustar <- rawToChar(header[258:262]) == "ustar"
    prefix <- if (ustar) tar_text(header[346:500]) else ""
    if (nzchar(prefix)) name <- paste0(prefix, "/", name)
    link <- tar_text(header[158:257])

    if (type %in% c("L", "K", "x", "g")) {
      if (size > archive_max_record) {
        bad(sprintf("its extended header '%s' is %s long", name,
                    byte_count(size)))
      }
      budget(size, name)
      data <- exactly(size)
      exactly((512 - size %% 512) %% 512)
      if (type == "L") long_name <- tar_text(data)
      if (type == "K") long_link <- tar_text(data)
      if (type == "x") {
        kv <- tar_pax(data)
        if (!is.null(kv$path)) long_name <- kv$path
        if (!is.null(kv$linkpath)) long_link <- kv$linkpath
      }
      next
    }
    if (!is.null(long_name)) name <- long_name
    if (!is.null(long_link)) link <- long_link
    long_name <- long_link <- NULL
    if (max(nchar(c(name, link), "bytes")) > archive_max_name) {
      bad(sprintf("an entry's name or link is longer than %d bytes",
                  archive_max_name))
    }
    kind <- switch(type, "0" = "file", "7" = "file", "5" = "dir",
                   "2" = "symlink", "1" = "hardlink", NA_character_)
    if (is.na(kind)) odd_kind(label, name, sprintf("type '%s'", type))
    key <- paste(entry_parts(name, label), collapse = "/")
    path <- file.path(into, key)
    budget(size, name)

    if (kind == "file") {
      out <- open_output(path, name, label)
      tryCatch(pass_data(size, out, name), finally = close(out))
      written[[key]] <- size
      # Owner-readable, and no set-id bits.
      mode <- tar_octal(header[101:108]) %% 4096
      Sys.chmod(path, as.octmode(bitwAnd(bitwOr(as.integer(mode), 256L), 493L)),
                use_umask = FALSE)
    } else if (kind == "dir") {
      make_folder(path, name, label)
    } else {
      pass_data(size)
    }
    if (kind == "hardlink") {
      # A copy of the file as it stands now; one stored later, or reached
      # through a link, is refused by check_entries().
      from <- paste(entry_parts(link, label), collapse = "/")
      if (!is.null(written[[from]]) && from != key) {
        budget(written[[from]], name)
        make_folder(dirname(path), name, label)
        if (dir.exists(path)) file_and_folder(label, name)
        unlink(path)
        if (!file.copy(file.path(into, from), path)) {
          cannot_write(label, name, sprintf("a copy of '%s'", link))
        }
        written[[key]] <- written[[from]]
      }
    }
    entries[[length(entries) + 1L]] <- list(name = name, type = kind,
                                            link = link)
  }
  if (!length(entries)) bad("it holds no entries")
  if (gzip) {
    # What follows the tar's end is padding: some kilobytes of zeros.
    end <- unpacked
    while (length(read(archive_chunk))) {
      if (unpacked - end > archive_max_tail) {
        bad(sprintf("it holds more than %s after the end of its entries",
                    byte_count(archive_max_tail)))
      }
    }
    check_gzip_length(archive, unpacked, label)
  }
  check_entries(entries, label)
  make_links(entries, into, label)
}

# The archive's symbolic links, once check_entries() has passed them all.
make_links <- function(entries, into, label) {
  root <- normalizePath(into)
  for (e in entries) {
    if (e$type != "symlink") next
    parts <- entry_parts(e$name, label)
    check_no_link_on_path(root, parts, label, e$name)
    path <- file.path(root, paste(parts, collapse = "/"))
    make_folder(dirname(path), e$name, label)
    file.symlink(e$link, path)
  }
}

damaged_gzip <- function(label, why) {
  install_error(sprintf(paste0(
    "'%s' is not a readable tar.gz archive: its compressed data is damaged ",
    "or cut short, and fails gzip's check (%s). Nothing was installed. ",
    "Download it again, and pass `sha256` to check it."), label, why),
    "tessaly_bad_archive")
}

# gzip's trailer ends the file with the unpacked length, modulo 2^32.
check_gzip_length <- function(archive, unpacked, label) {
  con <- file(archive, "rb")
  on.exit(close(con))
  seek(con, file.size(archive) - 4)
  stated <- le_number(readBin(con, "raw", 4L), 0, 4)
  if (!identical(stated, unpacked %% 2^32)) {
    damaged_gzip(label, sprintf(paste0(
      "its trailer states %s unpacked, modulo 2^32, but it unpacks to %s; ",
      "an archive of several gzip streams is not read either"),
      byte_count(stated), byte_count(unpacked)))
  }
}

tar_text <- function(raw) {
  raw <- raw[seq_len(match(as.raw(0), raw, nomatch = length(raw) + 1L) - 1L)]
  rawToChar(raw)
}

tar_octal <- function(raw) {
  s <- trimws(gsub("[^0-7 ]", "", tar_text(raw)))
  if (!nzchar(s)) 0 else sum(as.integer(strsplit(s, "")[[1]]) *
                               8^rev(seq_len(nchar(s)) - 1L))
}

# A numeric field: octal digits, or (GNU tar, for sizes of 8 GiB and more)
# base-256 when the first byte's high bit is set. NA for a negative one.
tar_number <- function(raw) {
  first <- as.integer(raw[1])
  if (first < 128L) return(tar_octal(raw))
  if (first >= 192L) return(NA_real_)
  digits <- c(first - 128, as.numeric(raw[-1]))
  sum(digits * 256^rev(seq_along(digits) - 1L))
}

tar_pax <- function(raw) {
  out <- list()
  s <- rawToChar(raw[raw != as.raw(0)])
  for (rec in regmatches(s, gregexpr("[0-9]+ [^\n]*\n", s))[[1]]) {
    kv <- sub("^[0-9]+ ", "", sub("\n$", "", rec))
    key <- sub("=.*$", "", kv)
    out[[key]] <- sub("^[^=]*=", "", kv)
  }
  out
}

# Unpacks a zip archive once its directory has passed: every name stays in
# the tree, every entry is a file or a folder (a zip's symbolic links are
# not unpacked), no name comes twice, each entry is one R's unzip reads,
# and the listed sizes keep within the budget. R's own unzip then unpacks
# it. It reads the same directory (the listing it gives must agree) and
# stops each entry at its listed size, so no more than the listing lands on
# disk; each file is then held to its listed size and CRC-32, so an entry
# whose data says otherwise is refused rather than silently cut short.
unpack_zip <- function(archive, into, label, budget) {
  listing <- zip_directory(archive, label)
  what <- c(symlink = "a symbolic link", fifo = "a named pipe",
            device = "a device", socket = "a socket",
            unknown = "an unknown kind of file")
  keys <- character(nrow(listing))
  for (i in seq_len(nrow(listing))) {
    name <- listing$name[i]
    keys[i] <- paste(entry_parts(name, label), collapse = "/")
    kind <- listing$kind[i]
    if (!kind %in% c("file", "dir")) odd_kind(label, name, what[[kind]])
    if (listing$encrypted[i]) unreadable_entry(label, name, "it is encrypted")
    if (!listing$method[i] %in% c(0, 8)) {
      unreadable_entry(label, name, sprintf(
        "it is compressed by method %d, which R's unzip does not read",
        listing$method[i]))
    }
    budget(listing$size[i], name)
  }
  twice <- keys[duplicated(keys)]
  if (length(twice)) {
    install_error(sprintf(
      "The archive '%s' holds '%s' more than once. Nothing was installed.",
      label, twice[1]), "tessaly_bad_archive")
  }
  seen <- tryCatch(utils::unzip(archive, list = TRUE), error = function(e) NULL)
  if (is.null(seen) || !identical(as.character(seen$Name), listing$name) ||
      any(seen$Length != listing$size)) {
    install_error(sprintf(paste0(
      "'%s' is not a readable zip archive: R's unzip lists other entries ",
      "than its directory holds."), label), "tessaly_bad_archive")
  }

  said <- character()
  withCallingHandlers(
    tryCatch(utils::unzip(archive, exdir = into, unzip = "internal"),
             error = function(e) said <<- c(said, conditionMessage(e))),
    warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  for (i in which(listing$kind == "file")) {
    path <- file.path(into, keys[i])
    if (!utils::file_test("-f", path) || file.size(path) != listing$size[i] ||
        file_crc32(path) != listing$crc[i]) {
      unreadable_entry(label, listing$name[i], paste0(
        "its data does not match the size and CRC-32 the archive lists for it",
        if (length(said)) {
          sprintf(" (%s)", paste(unique(said), collapse = "; "))
        }))
    }
  }
}

file_crc32 <- function(path) {
  as.numeric(paste0("0x", digest::digest(file = path, algo = "crc32")))
}

# A little-endian unsigned number of `n` bytes at offset `at` (from 0) of
# `raw`; NA past its end.
le_number <- function(raw, at, n) {
  if (at + n > length(raw)) return(NA_real_)
  sum(as.numeric(raw[at + seq_len(n)]) * 256^(seq_len(n) - 1L))
}

# A zip archive's directory, read one record at a time: each entry's name,
# kind, whether it is encrypted, its compression method, CRC-32 and
# unpacked size. The end record says where the directory is and how many
# entries it claims, which are bounded before any is read.
zip_directory <- function(path, label) {
  bad <- function(why) {
    install_error(sprintf("'%s' is not a readable zip archive: %s.", label, why),
                  "tessaly_bad_archive")
  }
  # Whether the record of kind `code` starts at byte `at` of `raw`.
  record_at <- function(raw, at, code) {
    identical(raw[at + 1:4], as.raw(c(0x50, 0x4b, code)))
  }
  size <- file.size(path)
  con <- file(path, "rb")
  on.exit(close(con))
  # The end record is the last 22 bytes, unless a comment of up to 64 kB
  # follows it.
  tail_size <- min(size, 65557)
  seek(con, size - tail_size)
  tail <- readBin(con, "raw", tail_size)
  at <- which(tail[seq_len(max(tail_size - 21, 0))] == as.raw(0x50)) - 1
  at <- at[vapply(at, function(a) record_at(tail, a, c(0x05, 0x06)), TRUE)]
  if (!length(at)) bad("it has no directory")
  end <- max(at)
  count <- le_number(tail, end + 10, 2)
  dir_size <- le_number(tail, end + 12, 4)
  dir_at <- le_number(tail, end + 16, 4)
  if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_at == 0xFFFFFFFF) {
    # Zip64: the locator just before the end record points to the record
    # that holds these.
    if (end < 20 || !record_at(tail, end - 20, c(0x06, 0x07))) {
      bad("its zip64 end record is missing")
    }
    seek(con, le_number(tail, end - 20 + 8, 8))
    record <- readBin(con, "raw", 56)
    if (!record_at(record, 0, c(0x06, 0x06))) {
      bad("its zip64 end record is damaged")
    }
    count <- le_number(record, 32, 8)
    dir_size <- le_number(record, 40, 8)
    dir_at <- le_number(record, 48, 8)
  }
  if (anyNA(c(count, dir_size, dir_at)) || dir_at + dir_size > size) {
    bad("its directory lies past its end")
  }
  if (count > archive_max_entries) too_many_entries(label)

  seek(con, dir_at)
  name <- kind <- character(count)
  encrypted <- logical(count)
  method <- crc <- unpacked <- numeric(count)
  for (i in seq_len(count)) {
    fixed <- readBin(con, "raw", 46)
    if (!record_at(fixed, 0, c(0x01, 0x02))) bad("its directory is damaged")
    name_size <- le_number(fixed, 28, 2)
    if (name_size > archive_max_name) {
      bad(sprintf("an entry's name is longer than %d bytes", archive_max_name))
    }
    name_raw <- readBin(con, "raw", name_size)
    extra <- readBin(con, "raw", le_number(fixed, 30, 2))
    readBin(con, "raw", le_number(fixed, 32, 2))  # the entry's comment
    if (length(name_raw) < name_size || any(name_raw == as.raw(0))) {
      bad("its directory is damaged")
    }
    name[i] <- rawToChar(name_raw)
    flags <- le_number(fixed, 8, 2)
    encrypted[i] <- flags %% 2 == 1
    method[i] <- le_number(fixed, 10, 2)
    crc[i] <- le_number(fixed, 16, 4)
    unpacked[i] <- le_number(fixed, 24, 4)
    if (unpacked[i] == 0xFFFFFFFF) unpacked[i] <- zip64_size(extra)
    if (is.na(unpacked[i])) bad("its directory is damaged")
    kind[i] <- zip_kind(as.integer(fixed[6]), le_number(fixed, 38, 4), name[i])
  }
  data.frame(name = name, kind = kind, encrypted = encrypted, method = method,
             crc = crc, size = unpacked, stringsAsFactors = FALSE)
}

# An entry's unpacked size from its zip64 extra field, which comes first
# there when the directory record's own field is full.
zip64_size <- function(extra) {
  at <- 0
  while (at + 4 <= length(extra)) {
    if (le_number(extra, at, 2) == 1) return(le_number(extra, at + 4, 8))
    at <- at + 4 + le_number(extra, at + 2, 2)
  }
  NA_real_
}

# What an entry is: the type in Unix's file mode, where the archive was
# made on Unix (host 3) and records one (Python's zipfile leaves it out, as
# unzip reads it, a file); otherwise a name ending in "/", or the MS-DOS
# folder attribute, makes a folder.
zip_kind <- function(host, attributes, name) {
  mode <- attributes %/% 65536
  kind <- "file"
  if (host == 3L) {
    kind <- switch(as.character(mode %/% 4096 %% 16),
                   "0" = , "8" = "file", "4" = "dir", "10" = "symlink",
                   "1" = "fifo", "2" = , "6" = "device", "12" = "socket",
                   "unknown")
  }
  if (kind == "file" && (endsWith(name, "/") || attributes %/% 16 %% 2 == 1)) {
    kind <- "dir"
  }
  kind
}
