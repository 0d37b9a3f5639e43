test_that("release archives and folders install, and say what comes next", {
  src <- withr::local_tempdir()
  top <- make_runtime_tree(src)
  tgz <- tar_tree(top, file.path(src, "ort.tgz"))
  sources <- c(tgz, top)
  if (nzchar(Sys.which("zip"))) {
    zip <- file.path(src, "ort.zip")
    withr::with_dir(src, utils::zip(zip, basename(top), flags = "-rq9X"))
    sources <- c(sources, zip)
  }

  for (source in sources) {
    dest <- withr::local_tempdir()
    sha <- if (dir.exists(source)) NULL else sha256_of(source)
    expect_message(
      expect_message(path <- ort_install(source, dest = dest, sha256 = sha),
                     "^Installed ONNX Runtime 1.2.3 in '.*'"),
      "Next, reinstall tessaly from the source", class = "tessaly_reinstall_message"
    )
    expect_identical(path, normalizePath(file.path(dest, "onnxruntime")))
    expect_true(file.exists(file.path(path, "include", "onnxruntime_c_api.h")))
    # The library, and each name that leads to it (a chain on Linux).
    lib <- runtime_files("1.2.3")
    for (name in c(lib$file, names(lib$links))) {
      expect_identical(readBin(file.path(path, "lib", name), "raw", 1000),
                       as.raw(0:255), info = name)
    }
    expect_identical(list.files(dest), "onnxruntime")
  }
  # tessaly is not on CRAN: the way back is the tarball or the clone.
  advice <- conditionMessage(tryCatch(tessaly:::reinstall_message(),
                                      message = identity))
  expect_match(advice, "R CMD INSTALL path/to/tessaly_[0-9.]+\\.tar\\.gz")
  expect_match(advice, "R CMD INSTALL path/to/tessaly ")
  expect_no_match(advice, "install.packages")
})

test_that("the default folder is the per-user data folder configure searches", {
  data <- withr::local_tempdir()
  withr::local_envvar(R_USER_DATA_DIR = data)
  src <- withr::local_tempdir()
  tgz <- tar_tree(make_runtime_tree(src), file.path(src, "ort.tgz"))
  path <- suppressMessages(ort_install(tgz))
  expect_identical(path, normalizePath(file.path(data, "R", "tessaly",
                                                 "onnxruntime")))
})

test_that("overwrite is needed to replace an installation, and works", {
  src <- withr::local_tempdir()
  old <- tar_tree(make_runtime_tree(file.path(src, "a"), "1.0.0"),
                  file.path(src, "old.tgz"))
  new <- tar_tree(make_runtime_tree(file.path(src, "b"), "2.0.0"),
                  file.path(src, "new.tgz"))
  dest <- withr::local_tempdir()
  suppressMessages(ort_install(old, dest = dest))
  before <- contents(dest)
  expect_error(ort_install(new, dest = dest), "already installed .*overwrite = TRUE",
               class = "tessaly_install_error")
  expect_identical(contents(dest), before)
  expect_match(capture_messages(ort_install(new, dest = dest, overwrite = TRUE)),
               "^Installed ONNX Runtime 2.0.0", all = FALSE)
  expect_identical(readLines(file.path(dest, "onnxruntime", "VERSION_NUMBER")),
                   "2.0.0")
  lib_dir <- file.path(dest, "onnxruntime", "lib")
  expect_true(file.exists(file.path(lib_dir, runtime_files("2.0.0")$file)))
  for (old_only in setdiff(runtime_files("1.0.0")$file,
                           runtime_files("2.0.0")$file)) {
    expect_false(file.exists(file.path(lib_dir, old_only)))
  }
  expect_identical(list.files(dest, all.files = TRUE, no.. = TRUE),
                   "onnxruntime")
})

test_that("unsafe, broken and incomplete archives are refused, leaving nothing", {
  skip_if_not(file.exists("/usr/bin/python3"), "python3 writes the hostile zip")
  src <- withr::local_tempdir()
  good_files <- runtime_entries()
  arch <- function(name, extra = list(), base = good_files) {
    write_tar_gz(c(base, extra), file.path(src, name))
  }
  outside <- file.path(src, "escaped")
  evil_zip <- file.path(src, "evil.zip")
  processx::run("/usr/bin/python3", c("-c", paste0(
    "import zipfile; z = zipfile.ZipFile('", evil_zip, "', 'w'); ",
    "z.writestr('ort/include/onnxruntime_c_api.h', 'h'); ",
    "z.writestr('../escaped', 'x'); z.close()")))
  good <- arch("good.tgz")
  truncated <- file.path(src, "truncated.tgz")
  whole <- gzfile(good, "rb")
  head <- readBin(whole, "raw", 700)
  close(whole)
  con <- gzfile(truncated, "wb")
  writeBin(head, con)
  close(con)
  incomplete <- withr::local_tempdir()
  make_runtime_tree(incomplete, header = FALSE)
  # The good archive with one byte changed, `from_end` bytes before its end:
  # gzip's trailer is the CRC-32 and then the length.
  damaged <- function(name, from_end) {
    bytes <- readBin(good, "raw", file.size(good))
    at <- length(bytes) - from_end
    bytes[at] <- xor(bytes[at], as.raw(0x20))
    writeBin(bytes, file.path(src, name))
    file.path(src, name)
  }
  page <- "<!DOCTYPE html>\n<html><body>Sign in to continue</body></html>\n"
  html <- file.path(src, "login.tgz")
  writeLines(page, html)
  html_gz <- file.path(src, "login.html.tgz")
  con <- gzfile(html_gz, "wb")
  writeLines(strrep(page, 20), con)
  close(con)
  junk <- file.path(src, "junk.zip")
  writeBin(as.raw(c(0, 1, 2, 200:255)), junk)

  cases <- list(
    list(arch("abs.tgz", list(list(name = paste0(outside, "/x"), data = "x"))),
         "tessaly_unsafe_archive", "points outside its own tree"),
    list(arch("dotdot.tgz", list(list(name = "ort/../../escaped", data = "x"))),
         "tessaly_unsafe_archive", "'ort/../../escaped', which points outside"),
    list(arch("link-out.tgz", list(list(name = "ort/lib/out", type = "2",
                                        link = "../../../escaped"))),
         "tessaly_unsafe_archive", "a link 'ort/lib/out' -> '../../../escaped'"),
    list(arch("link-abs.tgz", list(list(name = "ort/lib/etc", type = "2",
                                        link = "/etc"))),
         "tessaly_unsafe_archive", "points outside its own tree"),
    list(arch("through.tgz", list(
           list(name = "ort/lib/here", type = "2", link = "."),
           list(name = "ort/lib/here/libonnxruntime.so.9", data = "x"))),
         "tessaly_unsafe_archive", "through a link"),
    list(arch("device.tgz", list(list(name = "ort/lib/dev", type = "3"))),
         "tessaly_unsafe_archive", "an entry of a kind it should not"),
    list(arch("no-header.tgz", base = good_files[-2]),
         "tessaly_bad_layout", "lacks include/onnxruntime_c_api.h"),
    list(arch("no-top.tgz", base = list(list(name = "readme", data = "x"))),
         "tessaly_bad_layout", "expected one top folder"),
    # What is installed must be files, links followed inside the tree.
    list(arch("lib-dangling.tgz", base = good_files[-3], list(
           list(name = good_files[[3]]$name, type = "2", link = "gone.so"))),
         "tessaly_bad_layout", sprintf(paste0(
           "'.*lib-dangling.tgz' holds lib/%s as a link to 'gone.so', which ",
           "leads to nothing, not a file: .* Nothing was installed"),
           basename(good_files[[3]]$name))),
    list(arch("lib-folder.tgz", base = good_files[-3], list(
           list(name = paste0(good_files[[3]]$name, "/"), type = "5"))),
         "tessaly_bad_layout", "holds lib/libonnxruntime[^ ]* as a folder, not a file"),
    list(arch("header-folder.tgz", base = good_files[-2], list(
           list(name = "ort/include/onnxruntime_c_api.h/", type = "5"))),
         "tessaly_bad_layout",
         "holds include/onnxruntime_c_api.h as a folder, not a file"),
    list(arch("version-folder.tgz", list(
           list(name = "ort/VERSION_NUMBER/", type = "5"))),
         "tessaly_bad_layout", "'.*version-folder.tgz' holds VERSION_NUMBER as a folder, not a file"),
    list(arch("version-empty.tgz", list(
           list(name = "ort/VERSION_NUMBER", data = ""))),
         "tessaly_bad_layout", "'.*version-empty.tgz' holds an empty VERSION_NUMBER"),
    list(arch("version.tgz", list(
           list(name = "ort/VERSION_NUMBER", data = "1.2.4\n"))),
         "tessaly_bad_layout", "states version '1.2.4'"),
    list(truncated, "tessaly_bad_archive", "is not a readable tar archive"),
    list(damaged("crc.tgz", 5), "tessaly_bad_archive",
         "'.*crc.tgz' is not a readable tar.gz archive: .* fails gzip's check \\(invalid or incomplete compressed data\\)\\. .*Download it again"),
    list(damaged("length.tgz", 1), "tessaly_bad_archive",
         "fails gzip's check \\(its trailer states [0-9,]+ bytes unpacked, modulo 2\\^32, but it unpacks to 3,584 bytes"),
    list(html, "tessaly_not_archive", paste0(
      "'.*login.tgz' is not a tar.gz or zip archive: it looks like an HTML ",
      "page .*, beginning '<!DOCTYPE html>'\\. Nothing was installed\\.\n",
      "Install a release archive checked by its SHA-256: .*downloads\n  https://.*\n",
      "or fetch that file yourself .*: ort_install\\(\"path/to/onnxruntime-")),
    list(html_gz, "tessaly_not_archive",
         "is not a tar.gz or zip archive \\(it is gzip-compressed, but not a tar\\): it looks like an HTML page"),
    list(junk, "tessaly_not_archive",
         "'.*junk.zip' is not a tar.gz or zip archive: its first bytes are those of no tar, gzip or zip file"),
    list(evil_zip, "tessaly_unsafe_archive", "'../escaped'"),
    list(incomplete, "tessaly_bad_layout", "lacks include/onnxruntime_c_api.h"),
    list(file.path(src, "missing.tgz"), "tessaly_install_error",
         "is neither a file, a folder nor a URL")
  )
  for (case in cases) {
    for (existing in c(FALSE, TRUE)) {
      dest <- withr::local_tempdir()
      if (existing) suppressMessages(ort_install(good, dest = dest))
      before <- contents(dest)
      expect_error(ort_install(case[[1]], dest = dest, overwrite = TRUE),
                   case[[3]], class = case[[2]], info = case[[1]])
      expect_identical(contents(dest), before, info = case[[1]])
    }
    # Into a destination not there yet: the folders made for it go again.
    fresh <- file.path(withr::local_tempdir(), "not-yet", "deeper")
    expect_error(ort_install(case[[1]], dest = fresh), case[[3]],
                 class = case[[2]], info = case[[1]])
    expect_false(dir.exists(dirname(fresh)), info = case[[1]])
    expect_false(file.exists(outside))
  }
})

test_that("bombs and entries that cannot be unpacked are refused, leaving nothing", {
  src <- withr::local_tempdir()
  base <- runtime_entries()
  arch <- function(name, extra) write_tar_gz(c(base, extra), file.path(src, name))
  zip_of <- function(name, extra) {
    write_zip(c(list(list(name = "ort/"), list(name = base[[2]]$name, data = "h")),
                extra), file.path(src, name))
  }
  limit <- function(bytes, total, entry, size) {
    sprintf(paste0("unpacks to more than the limit of %s bytes: its entry '%s' ",
                   "\\(%s bytes\\) takes it to %s bytes\\. Nothing was installed\\. ",
                   "If you trust the archive, raise the limit with ",
                   "options\\(tessaly\\.max_unpacked = <bytes>\\)"),
            bytes, entry, size, total)
  }
  cases <- list(
    # Small archives that hold more than the lowered limit: refused from
    # the header, or the zip's listing, before the entry is unpacked.
    list(arch("bomb.tgz", list(list(name = "ort/lib/zeros", zeros = 2e6))),
         1e6, "tessaly_bad_archive",
         limit("1,000,000", "2,000,016", "ort/lib/zeros", "2,000,000")),
    list(arch("copies.tgz", list(
           list(name = "ort/lib/big", zeros = 4e5),
           list(name = "ort/lib/h1", type = "1", link = "ort/lib/big"),
           list(name = "ort/lib/h2", type = "1", link = "ort/lib/big"))),
         1e6, "tessaly_bad_archive",
         limit("1,000,000", "1,200,016", "ort/lib/h2", "400,000")),
    list(zip_of("bomb.zip", list(list(name = "ort/lib/zeros", data = raw(2e6),
                                      deflate = TRUE))),
         1e6, "tessaly_bad_archive",
         limit("1,000,000", "2,000,001", "ort/lib/zeros", "2,000,000")),
    # The default limit: the headers state more than it, and the data
    # that would follow is not there to be read.
    list(arch("huge.tgz", list(list(name = "ort/lib/huge", size = 3e9))),
         NULL, "tessaly_bad_archive",
         limit("2,000,000,000", "3,000,000,016", "ort/lib/huge", "3,000,000,000")),
    list(zip_of("huge.zip", list(list(name = "ort/lib/huge", data = "x",
                                      size = 3e9))),
         NULL, "tessaly_bad_archive",
         limit("2,000,000,000", "3,000,000,001", "ort/lib/huge", "3,000,000,000")),
    # Zip entries that are not files or folders, or cannot be read.
    list(zip_of("link.zip", list(list(name = "ort/lib/libonnxruntime.so",
                                      data = "libonnxruntime.so.1.2.3",
                                      kind = "symlink"))),
         NULL, "tessaly_unsafe_archive",
         "holds 'ort/lib/libonnxruntime.so', an entry of a kind it should not \\(a symbolic link\\)"),
    list(zip_of("fifo.zip", list(list(name = "ort/lib/pipe", kind = "fifo"))),
         NULL, "tessaly_unsafe_archive",
         "holds 'ort/lib/pipe', an entry of a kind it should not \\(a named pipe\\)"),
    list(zip_of("bzip2.zip", list(list(name = "ort/lib/x", data = "x",
                                       method = 12))),
         NULL, "tessaly_bad_archive",
         "holds the entry 'ort/lib/x', which cannot be unpacked: it is compressed by method 12"),
    # Holds more than its listing states: cut at the listed size, then
    # refused by the CRC-32.
    list(zip_of("short.zip", list(list(name = "ort/lib/x", data = raw(100),
                                       size = 10))),
         NULL, "tessaly_bad_archive",
         "holds the entry 'ort/lib/x', which cannot be unpacked: its data does not match the size and CRC-32")
  )
  for (case in cases) {
    withr::local_options(tessaly.max_unpacked = case[[2]])
    root <- withr::local_tempdir()
    expect_error(ort_install(case[[1]], dest = file.path(root, "made")),
                 case[[4]], class = case[[3]], info = case[[1]])
    expect_identical(list.files(root, all.files = TRUE, no.. = TRUE),
                     character(), info = case[[1]])
  }

  # Up to the limit, a file larger than the chunks it is copied in.
  big <- list(name = "ort/lib/zeros", data = as.raw(1:3), zeros = 9e6)
  tgz <- arch("big.tgz", list(big))
  total <- 7 + 9 + 3 + 9e6
  withr::local_options(tessaly.max_unpacked = total - 1)
  expect_error(ort_install(tgz, dest = withr::local_tempdir()),
               "its entry 'ort/lib/zeros'", class = "tessaly_bad_archive")
  withr::local_options(tessaly.max_unpacked = total)
  path <- suppressMessages(ort_install(tgz, dest = withr::local_tempdir()))
  zeros <- file.path(path, "lib", "zeros")
  expect_identical(file.size(zeros), 3 + 9e6)
  con <- file(zeros, "rb")
  expect_identical(readBin(con, "raw", 4), as.raw(c(1:3, 0)))
  seek(con, 9e6)
  expect_identical(readBin(con, "raw", 10), raw(3))
  close(con)

  withr::local_options(tessaly.max_unpacked = "2 GB")
  expect_error(ort_install(tgz, dest = withr::local_tempdir()),
               "The option `tessaly.max_unpacked` must be a number of bytes above 0, not `\"2 GB\"`",
               class = "tessaly_bad_argument")
})

test_that("a checksum mismatch installs nothing", {
  src <- withr::local_tempdir()
  tgz <- tar_tree(make_runtime_tree(src), file.path(src, "ort.tgz"))
  dest <- withr::local_tempdir()
  wrong <- strrep("0", 64)
  expect_error(ort_install(tgz, dest = dest, sha256 = wrong),
               sprintf("The SHA-256 of '.*' is %s, not the expected %s",
                       sha256_of(tgz), wrong),
               class = "tessaly_checksum_error")
  expect_identical(contents(dest), character())
  expect_error(ort_install(tgz, dest = dest, sha256 = "abc"),
               "must be 64 hexadecimal digits", class = "tessaly_bad_argument")
  expect_error(ort_install(src, dest = dest, sha256 = sha256_of(tgz)),
               "is a folder", class = "tessaly_install_error")
})

test_that("archives download over HTTP from a local server", {
  served <- withr::local_tempdir()
  tgz <- tar_tree(make_runtime_tree(served), file.path(served, "ort.tgz"))
  url <- paste0(local_http_server(served), "/ort.tgz")

  dest <- withr::local_tempdir()
  said <- capture_messages(ort_install(url, dest = dest, sha256 = sha256_of(tgz)))
  expect_match(said[1], sprintf("^Downloading %s \\(%.0f bytes\\)\\.", url,
                                file.size(tgz)))
  expect_match(said[2], "^Installed ONNX Runtime 1.2.3 in ")
  expect_identical(contents(file.path(dest, "onnxruntime")),
                   contents(dirname(list.files(served, "VERSION_NUMBER",
                                               recursive = TRUE,
                                               full.names = TRUE))))
  # Without a checksum it says what the download's is.
  said <- capture_messages(ort_install(url, dest = withr::local_tempdir()))
  expect_match(said, sprintf(
    "No checksum was given.*ort_install\\(sha256 = \"%s\"\\)",
    sha256_of(tgz)), all = FALSE)
})

test_that("a download is held to the length announced and to the limit, leaving no partial file", {
  base <- local_lying_server()
  cases <- list(
    list("head=285&body=3000000", NULL,
         "the server sent more than the 285 bytes it announced, and was stopped there"),
    list("body=3000000", 1e6, paste0(
      "the server sent more than the limit of 1,000,000 bytes for a download ",
      "\\(if you trust the source, raise it with options\\(tessaly\\.max_unpacked = <bytes>\\)\\)")),
    list("head=5000000&body=10", 1e6,
         "the server announces 5,000,000 bytes, more than the limit of 1,000,000 bytes"),
    list("head=5000&body=100", NULL,
         "the transfer ended after 100 bytes of the 5,000 bytes announced")
  )
  for (case in cases) {
    withr::local_options(tessaly.max_unpacked = case[[2]])
    url <- sprintf("%s/ort.tgz?%s", base, case[[1]])
    root <- withr::local_tempdir()
    err <- expect_error(suppressMessages(
      ort_install(url, dest = file.path(root, "made"), sha256 = strrep("a", 64))),
      class = "tessaly_download_error", info = case[[1]])
    msg <- conditionMessage(err)
    expect_true(startsWith(msg, sprintf("Could not download '%s': ", url)),
                info = msg)
    expect_match(msg, paste0(case[[3]], ".*\\. Nothing was installed\\."),
                 info = case[[1]])
    expect_identical(list.files(root, all.files = TRUE, no.. = TRUE),
                     character(), info = case[[1]])
  }
})

test_that("a failed download says why and where else to get the archive", {
  served <- withr::local_tempdir()
  silent <- local_silent_server()
  cases <- list(
    list(paste0(local_http_server(served), "/missing.tgz"),
         "the server answered with '404 "),
    list(paste0(refused_url(), "/onnxruntime-linux-x64-1.29.0.tgz"),
         "the connection to 127\\.0\\.0\\.1:[0-9]+ was refused or could not be made"),
    list(paste0(silent, "/onnxruntime-linux-x64-1.29.0.tgz?x=1"),
         "127\\.0\\.0\\.1:[0-9]+ did not answer within 1 s \\(timeout\\)")
  )
  for (case in cases) {
    for (sha in list(NULL, strrep("a", 64))) {
      # The folders made for the install go again.
      root <- withr::local_tempdir()
      dest <- file.path(root, "made", "for", "it")
      err <- expect_error(ort_install(case[[1]], dest = dest, sha256 = sha,
                                      timeout = 1),
                          class = "tessaly_download_error", info = case[[1]])
      msg <- conditionMessage(err)
      expect_true(startsWith(msg, sprintf("Could not download '%s': ", case[[1]])),
                  info = msg)
      expect_match(msg, case[[2]], info = case[[1]])
      expect_match(msg, paste0("from\n  ", case[[1]], "\n"), fixed = TRUE)
      expect_match(msg, sprintf(
        "ort_install(\"path/to/%s\", sha256 = \"%s\")",
        sub("[?].*$", "", basename(case[[1]])),
        sha %||% "<its SHA-256, from the release page>"), fixed = TRUE)
      expect_identical(list.files(root, all.files = TRUE, no.. = TRUE),
                       character(), info = case[[1]])
    }
  }
  expect_error(ort_install(cases[[1]][[1]], timeout = 0),
               "`timeout` must be a number of seconds above 0, not `0`",
               class = "tessaly_bad_argument")
})

test_that("links are followed through one another; hard links copy only files", {
  src <- withr::local_tempdir()
  base <- runtime_entries()
  lib <- base[[3]]$name
  arch <- function(name, extra) {
    write_tar_gz(c(base, extra), file.path(src, name))
  }
  # Each link alone stays in the tree; followed through one another, "esc"
  # is two folders above it, where the hard link would copy from.
  cases <- list(
    list(arch("chain.tgz", list(
           list(name = "ort/up", type = "2", link = ".."),
           list(name = "ort/esc", type = "2", link = "up/../.."),
           list(name = "ort/lib/stolen", type = "1", link = "ort/esc/secret"))),
         "a link 'ort/esc' -> 'up/../..' that points outside its own tree"),
    list(arch("loop.tgz", list(
           list(name = "ort/lib/a", type = "2", link = "b"),
           list(name = "ort/lib/b", type = "2", link = "a"))),
         "a link 'ort/lib/a' -> 'b' that goes round a loop of links"),
    list(arch("hard-to-link.tgz", list(
           list(name = "ort/lib/l", type = "2", link = basename(lib)),
           list(name = "ort/lib/h", type = "1", link = "ort/lib/l"))),
         "a hard link 'ort/lib/h' to 'ort/lib/l', which is not a file stored before it"),
    list(arch("hard-through.tgz", list(
           list(name = "ort/inc", type = "2", link = "include"),
           list(name = "ort/lib/h", type = "1",
                link = "ort/inc/onnxruntime_c_api.h"))),
         "a hard link 'ort/lib/h' to 'ort/inc/onnxruntime_c_api.h', which is not"),
    list(arch("hard-ahead.tgz", list(
           list(name = "ort/lib/h", type = "1", link = "ort/lib/later"),
           list(name = "ort/lib/later", data = "x"))),
         "a hard link 'ort/lib/h' to 'ort/lib/later', which is not"),
    list(arch("twice.tgz", list(
           list(name = "ort/lib/x", type = "2", link = basename(lib)),
           list(name = "ort/lib/x", type = "2", link = "../include"))),
         "holds the link 'ort/lib/x' more than once")
  )
  for (case in cases) {
    dest <- withr::local_tempdir()
    writeLines("s3cret", file.path(dest, "secret"))
    expect_error(ort_install(case[[1]], dest = dest), case[[2]],
                 class = "tessaly_unsafe_archive", info = case[[1]])
    # Not recursive: an install that let the chain through would leave a
    # link to a folder above, which a recursive listing would go round.
    expect_identical(list.files(dest, all.files = TRUE, no.. = TRUE), "secret",
                     info = case[[1]])
  }

  skip_on_os("windows")  # symbolic links need a privilege there
  dest <- withr::local_tempdir()
  suppressMessages(ort_install(arch("fine.tgz", list(
    list(name = "ort/lib/soft", type = "2", link = basename(lib)),
    list(name = "ort/lib/chain", type = "2", link = "../lib/soft"),
    list(name = "ort/lib/hard", type = "1", link = lib))), dest = dest))
  for (name in c("soft", "chain", "hard")) {
    expect_identical(readBin(file.path(dest, "onnxruntime", "lib", name),
                             "raw", 100), as.raw(1:9), info = name)
  }
  expect_identical(Sys.readlink(file.path(dest, "onnxruntime", "lib", "hard")), "")
})

test_that("the layout check asks for this platform's library", {
  platforms <- c("Linux", "Darwin", "Windows")
  for (tree in platforms) {
    top <- make_runtime_tree(withr::local_tempdir(), sysname = tree)
    for (on in platforms) {
      if (tree == on) {
        expect_identical(tessaly:::check_layout(top, "ort", on), "1.2.3")
      } else {
        expect_error(tessaly:::check_layout(top, "ort", on),
                     sprintf("'ort' is ONNX Runtime for another platform: .* but not %s, which %s needs",
                             tessaly:::runtime_library(on)$name, on),
                     class = "tessaly_bad_layout", info = paste(tree, on))
      }
    }
  }
  for (on in c("Linux", "Darwin")) {
    top <- make_runtime_tree(withr::local_tempdir(), stated_version = "1.2.4",
                             sysname = on)
    expect_error(tessaly:::check_layout(top, "ort", on),
                 "states version '1.2.4'", class = "tessaly_bad_layout")
  }
})

test_that("the pinned release is named for each platform", {
  base <- "https://github.com/microsoft/onnxruntime/releases/download/v1.29.0/"
  cases <- list(
    c("Linux", "x86_64", "onnxruntime-linux-x64-1.29.0.tgz"),
    c("Linux", "aarch64", "onnxruntime-linux-aarch64-1.29.0.tgz"),
    c("Darwin", "arm64", "onnxruntime-osx-arm64-1.29.0.tgz"),
    c("Darwin", "x86_64", "onnxruntime-osx-x86_64-1.29.0.tgz"),
    c("Windows", "x86-64", "onnxruntime-win-x64-1.29.0.zip")
  )
  for (case in cases) {
    expect_identical(tessaly:::ort_release_url("1.29.0", case[1], case[2]),
                     paste0(base, case[3]))
  }
  expect_error(tessaly:::ort_release_url("1.29.0", "Plan9", "mips"),
               "No ONNX Runtime release is known for Plan9 on mips",
               class = "tessaly_install_error")
})
