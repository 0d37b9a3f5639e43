# Installs tessaly's library and, in the ONNX Runtime configuration, a copy
# of the runtime's library beside it, so that the installed package needs no
# folder outside itself: not the tree it was built from, not the
# ort_install() folder, not whatever ONNXRUNTIME_HOME named. tessaly's
# library looks in its own folder: through $ORIGIN (Linux) and @loader_path
# (macOS), which configure puts in its link flags, and on Windows because R
# loads a package's DLL with that DLL's folder first in the search path.
#
# R runs this in src/ in place of its own copy step, with R_PACKAGE_DIR,
# R_ARCH, SHLIB_EXT and WINDOWS set.

dest <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(dest, recursive = TRUE, showWarnings = FALSE)

install_fail <- function(...) {
  stop("tessaly: ", ..., call. = FALSE)
}

run <- function(command, args) {
  out <- suppressWarnings(system2(command, shQuote(args), stdout = TRUE,
                                  stderr = TRUE))
  if (!is.null(attr(out, "status"))) {
    install_fail(command, " ", paste(args, collapse = " "), " failed:\n",
                 paste(out, collapse = "\n"))
  }
  out
}

# R's own copy step, which install.libs.R replaces: the library, stripped as
# R would strip it, and its symbol tables for R CMD check.
shlibs <- Sys.glob(paste0("*", SHLIB_EXT))
if (!all(file.copy(shlibs, dest, overwrite = TRUE))) {
  install_fail("could not copy ", paste(shlibs, collapse = ", "), " to ", dest)
}
strip_cmd <- Sys.getenv("R_STRIP_SHARED_LIB")
if (tolower(Sys.getenv("_R_SHLIB_STRIP_", "false")) %in% c("1", "yes", "true") &&
    nzchar(strip_cmd)) {
  system(paste(c(strip_cmd, shQuote(file.path(dest, shlibs))), collapse = " "))
}
if (!WINDOWS) Sys.chmod(file.path(dest, shlibs), "755")
if (file.exists("symbols.rds")) file.copy("symbols.rds", dest, overwrite = TRUE)

# configure's choice: the library the package was linked against.
makevars <- if (!WINDOWS) "Makevars" else if (file.exists("Makevars.ucrt"))
  "Makevars.ucrt" else "Makevars.win"
runtime <- sub("^ORT_RUNTIME *= *", "",
               grep("^ORT_RUNTIME *=", readLines(makevars), value = TRUE))
runtime <- trimws(c(runtime, "")[1])
include <- sub("^ORT_INCLUDE *= *", "",
               grep("^ORT_INCLUDE *=", readLines(makevars), value = TRUE))
include <- trimws(c(include, "")[1])

# Linux and other ELF systems: tessaly's library asks the loader for the
# name it recorded (libonnxruntime.so.1, the runtime's soname); the file
# that name leads to is copied under it. A copy that still carries a symbol
# table or debug information is stripped of what loading does not need.
install_elf_runtime <- function(runtime, shlib) {
  needed <- if (nzchar(Sys.which("readelf"))) {
    out <- run("readelf", c("-d", shlib))
    sub("^.*\\[(.*)\\].*$", "\\1", grep("\\(NEEDED\\)", out, value = TRUE))
  } else if (nzchar(Sys.which("objdump"))) {
    out <- run("objdump", c("-p", shlib))
    sub("^ *NEEDED +", "", grep("^ *NEEDED ", out, value = TRUE))
  } else {
    install_fail("readelf or objdump (binutils) is needed to install the ",
                 "ONNX Runtime configuration")
  }
  name <- grep("onnxruntime", needed, value = TRUE)[1]
  if (is.na(name)) install_fail(shlib, " does not link ONNX Runtime")
  from <- file.path(dirname(runtime), name)
  if (!file.exists(from)) from <- runtime
  target <- file.path(dest, name)
  if (!file.copy(normalizePath(from), target, overwrite = TRUE)) {
    install_fail("could not copy ", from, " to ", target)
  }
  Sys.chmod(target, "755")
  if (nzchar(Sys.which("readelf")) && nzchar(Sys.which("strip"))) {
    sections <- run("readelf", c("-S", "-W", target))
    if (any(grepl("\\.(symtab|debug_[a-z]+) ", sections))) {
      run("strip", c("--strip-unneeded", target))
    }
  }
  target
}

# macOS: the copy is named for the runtime's install name
# (libonnxruntime.1.29.0.dylib) and answers to @rpath/<that name>, as the
# official builds already do; tessaly's library asks for that, and its
# rpath is @loader_path. A runtime with an absolute install name (Homebrew)
# is changed to that, and what was changed is signed again (ad hoc), as
# arm64 requires of a changed binary.
install_macos_runtime <- function(runtime, shlib) {
  real <- normalizePath(runtime)
  id <- run("otool", c("-D", real))[-1L]
  name <- basename(if (length(id)) id[1] else real)
  target <- file.path(dest, name)
  if (!file.copy(real, target, overwrite = TRUE)) {
    install_fail("could not copy ", real, " to ", target)
  }
  Sys.chmod(target, "755")
  wanted <- paste0("@rpath/", name)
  changed <- character()
  if (!identical(id[1], wanted)) {
    run("install_name_tool", c("-id", wanted, target))
    changed <- target
  }
  linked <- trimws(sub(" \\(compatibility.*$", "",
                       run("otool", c("-L", shlib))[-1L]))
  for (o in setdiff(linked[basename(linked) == name], wanted)) {
    run("install_name_tool", c("-change", o, wanted, shlib))
    changed <- c(changed, shlib)
  }
  # Only what was changed: the runtime's own signature stays when it can.
  if (nzchar(Sys.which("codesign"))) {
    for (f in unique(changed)) run("codesign", c("--force", "--sign", "-", f))
  }
  target
}

if (nzchar(runtime)) {
  shlib <- file.path(dest, paste0(R_PACKAGE_NAME, SHLIB_EXT))
  copied <- if (WINDOWS) {
    target <- file.path(dest, basename(runtime))
    if (!file.copy(runtime, target, overwrite = TRUE)) {
      install_fail("could not copy ", runtime, " to ", target)
    }
    target
  } else if (Sys.info()[["sysname"]] == "Darwin") {
    install_macos_runtime(runtime, shlib)
  } else {
    install_elf_runtime(runtime, shlib)
  }
  # Where the runtime's headers were at install time, for building against
  # the very runtime the package carries (the tests' custom operators): not
  # needed to run, and perhaps gone later.
  if (nzchar(include)) {
    writeLines(include, file.path(dest, "onnxruntime-include"))
  }
  message("tessaly: ONNX Runtime's library installed with the package as ",
          file.path(paste0("libs", R_ARCH), basename(copied)), " (",
          format(structure(file.size(copied), class = "object_size"),
                 units = "MB"), ")")
}
