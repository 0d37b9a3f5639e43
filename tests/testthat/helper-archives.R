# Builders for the small runtime-like trees and archives the install tests
# use; the archives are written byte by byte so that hostile ones can be too.

# The runtime's library as a release archive for `sysname` lays it out
# under lib/: the file, and the links to it (name -> target) in the order a
# link's target must exist. Linux's official archives chain two links.
runtime_files <- function(version, sysname = Sys.info()[["sysname"]]) {
  switch(sysname,
    Windows = list(file = "onnxruntime.dll", links = character(),
                   also = "onnxruntime.lib"),
    Darwin = list(file = sprintf("libonnxruntime.%s.dylib", version),
                  links = c("libonnxruntime.dylib" =
                              sprintf("libonnxruntime.%s.dylib", version)),
                  also = character()),
    list(file = paste0("libonnxruntime.so.", version),
         links = c("libonnxruntime.so.1" = paste0("libonnxruntime.so.", version),
                   "libonnxruntime.so" = "libonnxruntime.so.1"),
         also = character())
  )
}

make_runtime_tree <- function(root, version = "1.2.3", header = TRUE,
                              lib = TRUE, stated_version = version,
                              sysname = Sys.info()[["sysname"]]) {
  top <- file.path(root, paste0("onnxruntime-test-", version))
  dir.create(file.path(top, "include"), recursive = TRUE)
  dir.create(file.path(top, "lib"))
  if (header) {
    writeLines("/* test header */", file.path(top, "include",
                                              "onnxruntime_c_api.h"))
  }
  if (lib) {
    files <- runtime_files(version, sysname)
    writeBin(as.raw(0:255), file.path(top, "lib", files$file))
    for (also in files$also) writeBin(as.raw(1:3), file.path(top, "lib", also))
    # Where links cannot be made (Windows without the privilege), copies.
    for (name in names(files$links)) {
      to <- file.path(top, "lib", name)
      if (!suppressWarnings(file.symlink(files$links[[name]], to))) {
        file.copy(file.path(top, "lib", files$links[[name]]), to)
      }
    }
  }
  writeLines(stated_version, file.path(top, "VERSION_NUMBER"))
  top
}

# The entries of a small archive that ort_install() accepts: one top folder,
# `ort`, with a header and the runtime's library (version 1.2.3), the
# library last.
runtime_entries <- function() {
  list(
    list(name = "ort/", type = "5"),
    list(name = "ort/include/onnxruntime_c_api.h", data = "/* h */"),
    list(name = paste0("ort/lib/", runtime_files("1.2.3")$file), data = as.raw(1:9))
  )
}

# entries: list of list(name, type = "0" file / "5" dir / "2" symlink /
# "1" hard link, data = raw or text, link = target). An entry's `zeros`
# bytes of zeros follow its data, written a chunk at a time so that a large
# entry makes a small archive; `size` states another size in its header.
write_tar_gz <- function(entries, path) {
  field <- function(x, width) {
    raw <- charToRaw(x)
    c(raw, raw(width - length(raw)))
  }
  octal <- function(x, width) {
    digits <- ""
    repeat {
      digits <- paste0(x %% 8, digits)
      x <- x %/% 8
      if (x == 0) break
    }
    field(paste0(strrep("0", width - 1L - nchar(digits)), digits), width)
  }
  con <- gzfile(path, "wb")
  on.exit(close(con))
  for (e in entries) {
    data <- e$data %||% raw()
    if (is.character(data)) data <- charToRaw(data)
    zeros <- e$zeros %||% 0
    type <- e$type %||% "0"
    header <- c(
      field(e$name, 100), octal(if (type == "5") 493L else 420L, 8),
      octal(0L, 8), octal(0L, 8), octal(e$size %||% (length(data) + zeros), 12),
      octal(0L, 12), charToRaw("        "), charToRaw(type),
      field(e$link %||% "", 100), c(charToRaw("ustar"), as.raw(0)),
      charToRaw("00"), raw(247)
    )
    sum <- sum(as.integer(header))
    header[149:156] <- c(charToRaw(sprintf("%06o", sum)), as.raw(c(0, 32)))
    writeBin(c(header, data), con)
    left <- zeros
    while (left > 0) {
      writeBin(raw(min(left, 2^20)), con)
      left <- left - 2^20
    }
    writeBin(raw((512 - (length(data) + zeros) %% 512) %% 512), con)
  }
  writeBin(raw(1024), con)
  path
}

# A zip archive written byte by byte, every entry stored unless `deflate`
# is TRUE, made on Unix. entries: list of list(name, data = raw or text,
# kind = "file" / "dir" / "symlink" / "fifo" (by default a name ending in
# "/" is a folder), method = the one the directory states, size = the
# unpacked size it states).
write_zip <- function(entries, path) {
  u16 <- function(x) as.raw(c(x %% 256, x %/% 256 %% 256))
  u32 <- function(x) as.raw(x %/% 256^(0:3) %% 256)
  modes <- c(file = 0x81a4, dir = 0x41ed, symlink = 0xa1ff, fifo = 0x11a4)
  locals <- centrals <- list()
  offset <- 0
  for (e in entries) {
    data <- e$data %||% raw()
    if (is.character(data)) data <- charToRaw(data)
    kind <- e$kind %||% if (endsWith(e$name, "/")) "dir" else "file"
    crc <- as.numeric(paste0("0x", digest::digest(data, algo = "crc32",
                                                  serialize = FALSE)))
    stored <- data
    if (isTRUE(e$deflate)) {
      # memCompress() gives a zlib stream: a raw deflate stream between a
      # 2-byte header and a 4-byte checksum.
      z <- memCompress(data, "gzip")
      stored <- z[3:(length(z) - 4L)]
    }
    method <- e$method %||% if (isTRUE(e$deflate)) 8 else 0
    name <- charToRaw(e$name)
    common <- c(u16(20), u16(0), u16(method), u16(0), u16(33), u32(crc),
                u32(length(stored)), u32(e$size %||% length(data)),
                u16(length(name)), u16(0))
    locals[[length(locals) + 1L]] <- c(as.raw(c(0x50, 0x4b, 3, 4)), common,
                                       name, stored)
    centrals[[length(centrals) + 1L]] <- c(
      as.raw(c(0x50, 0x4b, 1, 2)), u16(0x031e), common, u16(0), u16(0), u16(0),
      u32(modes[[kind]] * 65536), u32(offset), name)
    offset <- offset + length(locals[[length(locals)]])
  }
  directory <- do.call(c, centrals)
  n <- length(entries)
  writeBin(c(do.call(c, locals), directory, as.raw(c(0x50, 0x4b, 5, 6)),
             u16(0), u16(0), u16(n), u16(n), u32(length(directory)),
             u32(offset), u16(0)), path)
  path
}

`%||%` <- function(x, y) if (is.null(x)) y else x

# A valid release-style archive of a tree, built by the system's tar; on
# Windows, whose trees here hold no links, by R's own (which drops a link
# to a link).
tar_tree <- function(top, path) {
  if (.Platform$OS.type == "windows") {
    withr::with_dir(dirname(top), utils::tar(path, basename(top),
                                             compression = "gzip",
                                             tar = "internal"))
  } else {
    processx::run("tar", c("-czf", path, "-C", dirname(top), basename(top)))
  }
  path
}

sha256_of <- function(path) digest::digest(file = path, algo = "sha256")

# What an install leaves in `dest`: its entries, recursively.
contents <- function(dest) {
  sort(list.files(dest, recursive = TRUE, all.files = TRUE,
                  include.dirs = TRUE))
}

# A python3 program on 127.0.0.1 that prints "port N" once it listens,
# stopped when the calling test ends; its base URL. Port 0 lets each take a
# free port.
local_server <- function(args, env = parent.frame()) {
  testthat::skip_if_not(file.exists("/usr/bin/python3"), "python3 is not available")
  server <- processx::process$new("/usr/bin/python3", c("-u", args),
                                  stdout = "|", stderr = NULL)
  withr::defer(server$kill(), envir = env)
  for (i in 1:100) {
    server$poll_io(100)
    line <- grep("port [0-9]+", server$read_output_lines(), value = TRUE)
    if (length(line)) {
      return(sprintf("http://127.0.0.1:%s",
                     sub("^.*port ([0-9]+).*$", "\\1", line[1])))
    }
  }
  testthat::skip("the local server did not start")
}

# Serves the files in `dir`.
local_http_server <- function(dir, env = parent.frame()) {
  local_server(c("-m", "http.server", "0", "--bind", "127.0.0.1",
                 "--directory", dir), env)
}

# Accepts connections and never answers.
local_silent_server <- function(env = parent.frame()) {
  local_server(c("-c", paste(
    "import socket",
    "s = socket.socket()",
    "s.bind(('127.0.0.1', 0))",
    "s.listen(16)",
    "print('port', s.getsockname()[1])",
    "held = []",
    "while True: held.append(s.accept())",
    sep = "\n")), env)
}

# A port on 127.0.0.1 that nothing listens on: taken, then let go.
refused_url <- function() {
  port <- processx::run("/usr/bin/python3", c("-c", paste(
    "import socket", "s = socket.socket()", "s.bind(('127.0.0.1', 0))",
    "print(s.getsockname()[1])", sep = "\n")))$stdout
  sprintf("http://127.0.0.1:%s", trimws(port))
}

# Answers a HEAD request for /?head=N&body=M with a length of N bytes (none
# where N is missing), and a GET with M zeros and no length, as a server
# whose headers do not tell what it sends.
local_lying_server <- function(env = parent.frame()) {
  local_server(c("-c", paste(
    "import http.server, urllib.parse",
    "class H(http.server.BaseHTTPRequestHandler):",
    "    protocol_version = 'HTTP/1.0'",
    "    def log_message(self, *args): pass",
    "    def asked(self):",
    "        q = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)",
    "        return q.get('head', [None])[0], int(q.get('body', ['0'])[0])",
    "    def do_HEAD(self):",
    "        head, body = self.asked()",
    "        self.send_response(200)",
    "        if head is not None: self.send_header('Content-Length', head)",
    "        self.end_headers()",
    "    def do_GET(self):",
    "        head, body = self.asked()",
    "        self.send_response(200)",
    "        self.end_headers()",
    "        try:",
    "            while body > 0:",
    "                n = min(body, 65536)",
    "                self.wfile.write(bytes(n))",
    "                body -= n",
    "        except OSError: pass",
    "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)",
    "print('port', s.server_address[1])",
    "s.serve_forever()",
    sep = "\n")), env)
}
