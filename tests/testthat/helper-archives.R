# Builders for the small runtime-like trees and archives the install tests
# use; the archives are written byte by byte so that hostile ones can be too.

make_runtime_tree <- function(root, version = "1.2.3", header = TRUE,
                              lib = TRUE, stated_version = version) {
  top <- file.path(root, paste0("onnxruntime-linux-x64-", version))
  dir.create(file.path(top, "include"), recursive = TRUE)
  dir.create(file.path(top, "lib"))
  if (header) {
    writeLines("/* test header */", file.path(top, "include",
                                              "onnxruntime_c_api.h"))
  }
  if (lib) {
    so <- paste0("libonnxruntime.so.", version)
    writeBin(as.raw(0:255), file.path(top, "lib", so))
    file.symlink(so, file.path(top, "lib", "libonnxruntime.so"))
  }
  writeLines(stated_version, file.path(top, "VERSION_NUMBER"))
  top
}

# entries: list of list(name, type = "0" file / "5" dir / "2" symlink,
# data = raw or text, link = target).
write_tar_gz <- function(entries, path) {
  field <- function(x, width) {
    raw <- charToRaw(x)
    c(raw, raw(width - length(raw)))
  }
  octal <- function(x, width) field(sprintf("%0*o", width - 1L, x), width)
  blocks <- list()
  for (e in entries) {
    data <- e$data %||% raw()
    if (is.character(data)) data <- charToRaw(data)
    type <- e$type %||% "0"
    header <- c(
      field(e$name, 100), octal(if (type == "5") 493L else 420L, 8),
      octal(0L, 8), octal(0L, 8), octal(length(data), 12), octal(0L, 12),
      charToRaw("        "), charToRaw(type), field(e$link %||% "", 100),
      c(charToRaw("ustar"), as.raw(0)), charToRaw("00"), raw(247)
    )
    sum <- sum(as.integer(header))
    header[149:156] <- c(charToRaw(sprintf("%06o", sum)), as.raw(c(0, 32)))
    padding <- raw((512 - length(data) %% 512) %% 512)
    blocks[[length(blocks) + 1L]] <- c(header, data, padding)
  }
  con <- gzfile(path, "wb")
  on.exit(close(con))
  writeBin(c(do.call(c, blocks), raw(1024)), con)
  path
}

`%||%` <- function(x, y) if (is.null(x)) y else x

# A valid release-style archive of a tree, built by the system's tar.
tar_tree <- function(top, path) {
  processx::run("tar", c("-czf", path, "-C", dirname(top), basename(top)))
  path
}

sha256_of <- function(path) digest::digest(file = path, algo = "sha256")

# What an install leaves in `dest`: its entries, recursively.
contents <- function(dest) {
  sort(list.files(dest, recursive = TRUE, all.files = TRUE,
                  include.dirs = TRUE))
}
