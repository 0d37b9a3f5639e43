#!/bin/sh
# Builds tessaly into private libraries and runs its tests in both
# configurations, short runs of the reliability harness, and the set-up
# end to end; prints a closing "N passed, N failed, N skipped" line and exits
# non-zero on any failure. Passing parts print one line each; a failing part
# prints its output.
set -eu
cd "$(dirname "$0")/.."
R="${R_HOME:+$R_HOME/bin/}R"
cache="${TESSALY_CACHE:-$PWD/.cache}"
mkdir -p "$cache"

# apt_install PACKAGE: Debian's PACKAGE, without what it only recommends,
# installed with apt-get where it is missing and this runs as root; its log
# in $cache/apt-PACKAGE.log. Fails where it is missing and cannot be had.
apt_install() {
  dpkg -s "$1" > /dev/null 2>&1 && return 0
  [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null 2>&1 &&
    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
       apt-get install -y -qq --no-install-recommends \
         -o DPkg::Lock::Timeout=600 "$1") > "$cache/apt-$1.log" 2>&1
}

# make demo must pass the first time where Debian's r-cran-knitr is installed:
# knitr 1.42 and xfun 0.37 in the system library, older than litedown and
# CRAN's knitr need. Installed before what make test needs, so that
# install-deps.R meets them too; without the packages it only recommends,
# some hundreds more, Rcpp and future among them.
apt_install r-cran-knitr ||
  echo "could not install Debian's r-cran-knitr; the demo runs without an old knitr and xfun in the system library"

# The plumber test serves a model over HTTP on 127.0.0.1. Debian's
# r-cran-plumber brings plumber with the compiled packages under it (httpuv,
# sodium, curl), which from CRAN would need libsodium's and libcurl's
# headers; installed before install-deps.R, which then finds it.
apt_install r-cran-plumber ||
  echo "could not install Debian's r-cran-plumber; install-deps.R tries CRAN's plumber, which needs libsodium and libcurl headers"

"$R" --vanilla -s -f dev/install-deps.R --args test

# The conformance tests read the ONNX project's backend test data from
# Debian's libonnx-testdata; they skip where it is absent and cannot be had.
if ! dpkg -s libonnx-testdata > /dev/null 2>&1 && [ "$(id -u)" = 0 ] &&
   command -v apt-get > /dev/null 2>&1; then
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
     apt-get install -y -qq -o DPkg::Lock::Timeout=600 libonnx-testdata) \
     > "$cache/apt.log" 2>&1 ||
    echo "could not install libonnx-testdata; conformance tests will skip"
fi

total_pass=0; total_fail=0; total_skip=0
pass() { total_pass=$((total_pass + 1)); }
fail() { echo "$1: FAILED"; total_fail=$((total_fail + 1)); }

# The C++ laid out as .clang-format says (run make format where it is not):
# Debian's clang-format, installed where it is missing and this runs as
# root. Skipped without clang-format, or with another major version than
# the one .clang-format was written for (dev/check-format.sh exits 77).
echo "== format"
apt_install clang-format ||
  echo "could not install Debian's clang-format"
format_status=0
sh dev/check-format.sh > "$cache/check-format.log" 2>&1 || format_status=$?
case $format_status in
  0) cat "$cache/check-format.log"; pass ;;
  77) cat "$cache/check-format.log"; total_skip=$((total_skip + 1)) ;;
  *) cat "$cache/check-format.log"; fail "format (dev/check-format.sh)" ;;
esac

# man/ and NAMESPACE as the roxygen2 DESCRIPTION records writes them from
# R/ (run make document where they are not); install-deps.R above
# installed that roxygen2.
echo "== document"
if sh dev/check-document.sh > "$cache/check-document.log" 2>&1; then
  cat "$cache/check-document.log"; pass
else
  cat "$cache/check-document.log"; fail "document (dev/check-document.sh)"
fi

# self_contained LIB FORBIDDEN...: tessaly installed in LIB loads ONNX
# Runtime from its own libs/ folder and names no folder outside the package:
# its library's run path is $ORIGIN alone, ldd finds the runtime's library
# beside it and every other library, and neither readelf -d nor ldd mentions
# any of the FORBIDDEN folders (the tree it was built from, where the
# runtime was found).
self_contained() {
  libs="$1/tessaly/libs"; shift
  so="$libs/tessaly.so"
  dynamic=$(readelf -d "$so")
  resolved=$(ldd "$so")
  runpath=$(echo "$dynamic" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]$/\1/p')
  if [ "$runpath" != '$ORIGIN' ]; then
    echo "$so has run path '$runpath', not \$ORIGIN alone"; return 1
  fi
  if ! echo "$resolved" | grep -q "libonnxruntime\.so\.1 => $libs/libonnxruntime\.so\.1 "; then
    echo "ldd does not find ONNX Runtime in $libs:"; echo "$resolved"; return 1
  fi
  if echo "$resolved" | grep -q "not found"; then
    echo "ldd finds not every library:"; echo "$resolved"; return 1
  fi
  for folder in "$@"; do
    if echo "$dynamic$resolved" | grep -qF "$folder"; then
      echo "$so names $folder:"; echo "$dynamic"; echo "$resolved"; return 1
    fi
  done
  echo "self-contained: $so, run path \$ORIGIN, ONNX Runtime from $(ls "$libs" | grep "^libonnxruntime") beside it ($(du -m "$libs/libonnxruntime.so.1" | cut -f 1) MB)"
}

run_config() {
  name="$1"
  lib="$cache/lib-$name"
  rm -rf "$lib"; mkdir -p "$lib"
  echo "== tessaly tests: $name configuration"
  if ! "$R" CMD INSTALL --preclean --no-test-load --library="$lib" . \
      > "$cache/install-$name.log" 2>&1; then
    cat "$cache/install-$name.log"
    fail "R CMD INSTALL ($name)"
    return
  fi
  grep '^tessaly:' "$cache/install-$name.log" || true
  # Only R's API: none of the entry points R lists as not for packages.
  if sh dev/check-nonapi.sh "$lib/tessaly/libs/tessaly.so" > "$cache/nonapi-$name.log" 2>&1; then
    cat "$cache/nonapi-$name.log"; pass
  else
    cat "$cache/nonapi-$name.log"; fail "$name: R's non-API entry points"
  fi
  counts="$cache/counts-$name"
  rm -f "$counts"
  R_LIBS="$lib${R_LIBS:+:$R_LIBS}" "$R" --vanilla -s -f dev/testthat-run.R \
    --args "$counts" || true
  if [ ! -s "$counts" ]; then
    fail "tests ($name)"
    return
  fi
  read -r p f s < "$counts"
  total_pass=$((total_pass + p)); total_fail=$((total_fail + f))
  total_skip=$((total_skip + s))

  # Short runs of the reliability harness's fuzzer and stress.
  for check in "fuzz.R 5000" "stress.R 0.05"; do
    log="$cache/reliability-$name-${check%% *}.log"
    # shellcheck disable=SC2086
    if R_LIBS="$lib${R_LIBS:+:$R_LIBS}" "$R" --vanilla -s -f \
        dev/reliability/${check%% *} --args ${check#* } > "$log" 2>&1; then
      echo "dev/reliability/$check: passed"
      pass
    else
      cat "$log"
      fail "$name: dev/reliability/$check"
    fi
  done
}

TESSALY_BACKEND=absent run_config absent

# The ONNX Runtime configuration, against the runtime fetch-ort.sh lays out
# unless ONNXRUNTIME_HOME already points at one.
if [ -z "${ONNXRUNTIME_HOME:-}" ]; then
  ONNXRUNTIME_HOME=$(sh dev/fetch-ort.sh "$cache")
fi
export ONNXRUNTIME_HOME
TESSALY_BACKEND=ort run_config ort
if [ -f "$cache/lib-ort/tessaly/libs/tessaly.so" ]; then
  if self_contained "$cache/lib-ort" "$ONNXRUNTIME_HOME" > "$cache/self-contained.log" 2>&1; then
    cat "$cache/self-contained.log"; pass
  else
    cat "$cache/self-contained.log"; fail "the ONNX Runtime configuration is self-contained"
  fi
fi

# End to end, as a user without the runtime would go: the runtime-absent
# build's ort_install() installs a release-style archive into a fresh
# per-user data folder, and a reinstall with no ONNXRUNTIME_HOME finds it;
# the package then runs with that folder deleted.
install_end_to_end() {
  work=$(mktemp -d "$cache/e2e.XXXXXX")
  top="$work/onnxruntime-linux-x64-1.29.0"
  mkdir -p "$top"
  cp -R "$ONNXRUNTIME_HOME/include" "$ONNXRUNTIME_HOME/lib" \
    "$ONNXRUNTIME_HOME/VERSION_NUMBER" "$top/"
  tar -czf "$work/ort.tgz" -C "$work" onnxruntime-linux-x64-1.29.0
  mkdir -p "$work/lib"
  R_USER_DATA_DIR="$work/data" R_LIBS="$cache/lib-absent" \
    "$R" --vanilla -s -e "tessaly::ort_install('$work/ort.tgz')" &&
  env -u ONNXRUNTIME_HOME R_USER_DATA_DIR="$work/data" \
    "$R" CMD INSTALL --preclean --library="$work/lib" . &&
  rm -rf "$work/data" &&
  R_LIBS="$work/lib" "$R" --vanilla -s -e \
    "v <- tessaly::ort_version(); cat('ort_version(), the ort_install() folder deleted:', v, '\n'); stopifnot(v == '1.29.0')" &&
  self_contained "$work/lib" "$work/data" "$ONNXRUNTIME_HOME" "$PWD/src"
  status=$?
  rm -rf "$work"
  return $status
}

# `make demo` as a new user would run it on a fresh clone: an unprivileged
# user (uid 65534 when this runs as root) with an empty home, who cannot
# write the R library holding what tessaly needs; then the clone and the
# ort_install() folder are deleted, and another user (root, when this runs
# as root; otherwise the same user with another home) must still load the
# package and run a model, its runtime from inside the package. A second copy has no runtime and an unreachable npm
# registry: TESSALY_BACKEND=ort must fail loudly, and without it the demo
# must show npm's error and install the runtime-absent configuration; both
# in the POSIX locale. Each passes the first time, with whatever old knitr
# and xfun the system library holds, and R warns of nothing (make -C gives
# the demo MAKEFLAGS=w).

# new_user WORK: a copy of this tree in WORK/tree, an empty home in
# WORK/home, and in WORK/deps a library the user reads but cannot write,
# holding what make demo needs (Imports, LinkingTo and their dependencies).
# In WORK/site, the site libraries the user sees: the machine's, but for the
# one install-deps.R filled above (root's first library), so that the user
# meets the system library as a fresh machine has it (an old knitr and
# xfun from Debian, say) rather than what make test installed.
new_user() {
  mkdir -p "$1/tree" "$1/home" "$1/deps"
  chmod 755 "$1"
  tar -cf - --exclude=./.git --exclude=./.cache . | tar -xf - -C "$1/tree"
  for pkg in $("$R" --vanilla -s -e '
      source("dev/install-deps.R")
      db <- installed.packages()
      deps <- tools::package_dependencies(needs$demo, db, recursive = TRUE)
      deps <- setdiff(c(needs$demo, unlist(deps)), rownames(installed.packages(.Library)))
      cat(find.package(deps))'); do
    ln -s "$pkg" "$1/deps/"
  done
  chmod 555 "$1/deps"
  "$R" --vanilla -s -e '
      site <- setdiff(normalizePath(.Library.site), .libPaths()[1])
      cat(c(site, .Library), sep = .Platform$path.sep)' > "$1/site"
  if [ "$(id -u)" = 0 ]; then chown -R 65534:65534 "$1/tree" "$1/home"; fi
}

# as_user WORK [NAME=VALUE...] COMMAND...: runs COMMAND as that user, with
# nothing of this environment but PATH and LANG, and WORK's libraries.
as_user() {
  user_home="$1/home"; user_deps="$1/deps"; user_site=$(cat "$1/site"); shift
  if [ "$(id -u)" = 0 ]; then
    set -- setpriv --reuid=65534 --regid=65534 --clear-groups env "$@"
  fi
  env -i PATH="$PATH" LANG="${LANG:-C.UTF-8}" HOME="$user_home" \
    R_LIBS="$user_deps" R_LIBS_SITE="$user_site" "$@"
}

remove_work() {
  chmod 755 "$1/deps"
  rm -rf "$1"
}

# no_warnings LOG: fails, showing them, where R warned in a demo's output.
no_warnings() {
  if grep -q '^Warning' "$1"; then
    echo "R warned in $1:"; grep -A 2 '^Warning' "$1"; return 1
  fi
}

demo_end_to_end() {
  work=$(mktemp -d /tmp/tessaly-demo.XXXXXX)
  new_user "$work"
  # The runtime as fetch-ort.sh leaves it, so that nothing is downloaded.
  mkdir -p "$work/tree/.cache/onnxruntime-1.29.0"
  cp -R "$ONNXRUNTIME_HOME/include" "$ONNXRUNTIME_HOME/lib" \
    "$ONNXRUNTIME_HOME/VERSION_NUMBER" "$work/tree/.cache/onnxruntime-1.29.0/"
  if [ "$(id -u)" = 0 ]; then chown -R 65534:65534 "$work/tree/.cache"; fi

  status=0
  folder="$work/home/.local/share/R/tessaly/onnxruntime"
  if as_user "$work" make -C "$work/tree" R="$R" demo > "$work/demo.log" 2>&1 &&
     grep -q "the ONNX Runtime configuration" "$work/demo.log" &&
     [ -d "$folder" ] && no_warnings "$work/demo.log"; then
    sed -n 's/^Installing from CRAN into [^:]*: /make demo, first run, from CRAN: /p' \
      "$work/demo.log" > "$work/installed.log"
    user_lib=$(sed -n 's/^R library: \(.*\) $/\1/p' "$work/demo.log")
    rm -rf "$work/tree" "$folder"
    mkdir -p "$work/other"
    (cd "$work/other" && env -i PATH="$PATH" LANG="${LANG:-C.UTF-8}" \
      HOME="$work/other" R_LIBS="$user_lib:$work/deps" "$R" --vanilla -s -e '
      library(tessaly)
      y <- ort_run(ort_session(system.file("extdata", "affine.onnx",
                                           package = "tessaly")),
                   matrix(1:6, nrow = 2))
      libs <- file.path(find.package("tessaly"), "libs")
      stopifnot(
        startsWith(find.package("tessaly"), .libPaths()[1]),
        file.exists(file.path(libs, "libonnxruntime.so.1")),
        ort_version() == "1.29.0",
        identical(dim(y), c(2L, 2L)),
        isTRUE(all.equal(as.vector(y), c(6.5, 8.5, -2.5, -2.5)))
      )
      cat("after deleting the clone and the ort_install() folder, user",
          Sys.info()[["effective_user"]], "runs ONNX Runtime", ort_version(),
          "from", libs, "\n")') >> "$work/demo.log" 2>&1 &&
    self_contained "$user_lib" "$work/tree" "$folder" >> "$work/demo.log" 2>&1 ||
      status=1
  else
    status=1
  fi
  if [ $status = 0 ]; then
    cat "$work/installed.log"; tail -n 2 "$work/demo.log"
  else
    cat "$work/demo.log"
  fi
  remove_work "$work"
  return $status
}

demo_without_runtime() {
  work=$(mktemp -d /tmp/tessaly-demo.XXXXXX)
  new_user "$work"
  status=0
  for backend in ort ""; do
    log="$work/demo-${backend:-unset}.log"
    demo_status=0
    as_user "$work" LANG=C TESSALY_BACKEND="$backend" \
      npm_config_registry=http://127.0.0.1:9/ npm_config_fetch_retries=0 \
      make -C "$work/tree" R="$R" demo > "$log" 2>&1 || demo_status=1
    case "$backend" in
      ort) expect="TESSALY_BACKEND=ort, but ONNX Runtime could not be had"
           want_status=1 ;;
      *) expect="the runtime-absent configuration"; want_status=0 ;;
    esac
    if [ $demo_status = $want_status ] && grep -q "ECONNREFUSED" "$log" &&
       grep -q "$expect" "$log" && no_warnings "$log"; then
      echo "make demo, TESSALY_BACKEND=${backend:-(unset)}, npm unreachable, LANG=C: $expect"
    else
      cat "$log"
      status=1
    fi
  done
  remove_work "$work"
  return $status
}

# dev/install-deps.R's version checks, its loading in a fresh process and
# its reading of MAKEFLAGS, on fixtures.
install_deps_helpers() {
  "$R" --vanilla -s -f dev/install-deps-test.R &&
    echo "install-deps.R helpers: versions, loading, MAKEFLAGS as expected"
}

for part in install_deps_helpers install_end_to_end demo_end_to_end \
    demo_without_runtime; do
  echo "== $part"
  part_log="$cache/$part.log"
  if $part > "$part_log" 2>&1; then
    grep -E '^(tessaly:|ort_version|after deleting|self-contained:|make demo,|install-deps.R)' "$part_log" || true
    pass
  else
    cat "$part_log"
    fail "$part"
  fi
done

# Windows x64: both configurations cross-compiled and linked with MinGW-w64,
# and a smoke test of the platform seam and the runtime under wine
# (dev/cross-windows.sh; it exits 77 where its tools cannot be installed).
echo "== cross_windows"
cross_status=0
sh dev/cross-windows.sh "$cache" > "$cache/cross-windows.log" 2>&1 || cross_status=$?
case $cross_status in
  0) grep -E '^(cross-windows|smoke)' "$cache/cross-windows.log"; pass ;;
  77) grep 'skipped' "$cache/cross-windows.log"; total_skip=$((total_skip + 1)) ;;
  *) cat "$cache/cross-windows.log"; fail "cross_windows" ;;
esac

echo "$total_pass passed, $total_fail failed, $total_skip skipped"
[ "$total_fail" -eq 0 ]
