#!/bin/sh
# Builds tessaly in both configurations and runs one reliability tool on each.
#
#   sh dev/reliability/run.sh fuzz [CALLS]     the fuzzer (default 10^5 calls)
#   sh dev/reliability/run.sh stress [SCALE]   stress (1: 10^4 sessions, 10^5 runs)
#   sh dev/reliability/run.sh gctorture        the gctorture run
#   sh dev/reliability/run.sh valgrind         the test suite under valgrind
#
# The sanitizer run has its own script, dev/reliability/sanitize.sh.
set -eu
cd "$(dirname "$0")/../.."
tool="$1"; shift
cache="${TESSALY_CACHE:-$PWD/.cache}/reliability"
mkdir -p "$cache"
# A runtime that cannot be had stops the run here, with fetch-ort.sh's reason.
if [ -z "${ONNXRUNTIME_HOME:-}" ]; then
  ONNXRUNTIME_HOME=$(sh dev/fetch-ort.sh)
fi
export ONNXRUNTIME_HOME

status=0
for config in absent ort; do
  lib="$cache/lib-$config"
  rm -rf "$lib"; mkdir -p "$lib"
  TESSALY_BACKEND=$config R CMD INSTALL --preclean --library="$lib" . \
    > "$cache/install-$config.log" 2>&1 ||
    { cat "$cache/install-$config.log"; exit 1; }
  case "$tool" in
    fuzz) R_LIBS="$lib" Rscript --vanilla dev/reliability/fuzz.R "$@" || status=1 ;;
    stress) R_LIBS="$lib" Rscript --vanilla dev/reliability/stress.R "$@" || status=1 ;;
    gctorture) R_LIBS="$lib" Rscript --vanilla dev/reliability/gctorture.R || status=1 ;;
    valgrind)
      log="$cache/valgrind-$config.log"
      R_LIBS="$lib" R -d "valgrind --leak-check=full --show-leak-kinds=definite" \
        --vanilla -s -f dev/testthat-run.R --args "$cache/valgrind-counts-$config" \
        > "$log" 2>&1 || true
      Rscript --vanilla dev/reliability/valgrind-summary.R "$log" "$config" || status=1
      ;;
    *) echo "unknown tool: $tool" >&2; exit 2 ;;
  esac
done
exit $status
