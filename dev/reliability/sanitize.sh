#!/bin/sh
# Builds tessaly with AddressSanitizer and UndefinedBehaviorSanitizer (flags
# through a private Makevars, so nothing in the package changes) in both
# configurations, runs the test suite with the sanitizer runtimes preloaded
# into R, and fails on any report.
#
#   sh dev/reliability/sanitize.sh
set -eu
cd "$(dirname "$0")/../.."
cache="${TESSALY_CACHE:-$PWD/.cache}"
mkdir -p "$cache/asan"
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined"
cat > "$cache/asan/Makevars" <<MAKEVARS
CXXFLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MAKEVARS
preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
# A runtime that cannot be had stops the run here, with fetch-ort.sh's reason.
if [ -z "${ONNXRUNTIME_HOME:-}" ]; then
  ONNXRUNTIME_HOME=$(sh dev/fetch-ort.sh "$cache")
fi
export ONNXRUNTIME_HOME

status=0
for config in absent ort; do
  lib="$cache/asan/lib-$config"
  rm -rf "$lib"; mkdir -p "$lib"
  TESSALY_BACKEND=$config R_MAKEVARS_USER="$cache/asan/Makevars" \
    R CMD INSTALL --preclean --no-test-load --library="$lib" . \
    > "$cache/asan/install-$config.log" 2>&1 ||
    { cat "$cache/asan/install-$config.log"; exit 1; }
  log="$cache/asan/tests-$config.log"
  # R keeps much of its memory until exit by design: leaks are valgrind's
  # part of the harness; here every other report counts.
  LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 \
    UBSAN_OPTIONS=print_stacktrace=1 R_LIBS="$lib" \
    R --vanilla -s -f dev/testthat-run.R --args "$cache/asan/counts-$config" \
    > "$log" 2>&1 || true
  reports=$(grep -c -E "ERROR: AddressSanitizer|runtime error:" "$log" || true)
  counts=$(cat "$cache/asan/counts-$config" 2>/dev/null || echo "no results")
  echo "sanitizers ($config): tests passed/failed/skipped: $counts; reports: $reports"
  if [ "$reports" != 0 ] || [ ! -s "$cache/asan/counts-$config" ]; then
    grep -A30 -E "ERROR: AddressSanitizer|runtime error:" "$log" | head -60
    status=1
  fi
done
exit $status
