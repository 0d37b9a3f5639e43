#!/bin/sh
# Runs tessaly's benchmarks and writes bench/results/*.csv, then
# bench/README.md and bench/ratios.png from them.
#
#   sh bench/run.sh [absent|runtime|convert|report|all]     (default: all)
set -eu
cd "$(dirname "$0")/.."
cache="$PWD/.cache/bench"
mkdir -p "$cache" bench/results
ORT="${ONNXRUNTIME_HOME:-$(sh dev/fetch-ort.sh)}"
what="${1:-all}"

Rscript --vanilla -e 'source("dev/install-deps.R"); install_missing(c(needs$demo, "bench"))'

build() {
  rm -rf "$cache/lib-$1"; mkdir -p "$cache/lib-$1"
  TESSALY_BACKEND="$1" ONNXRUNTIME_HOME="$ORT" \
    R CMD INSTALL --preclean --library="$cache/lib-$1" . \
    > "$cache/install-$1.log" 2>&1
}
cxx="$(R CMD config CXX17) $(R CMD config CXX17STD) $(R CMD config CXX17FLAGS)"

run_absent() {
  build absent
  R_LIBS="$cache/lib-absent" Rscript --vanilla bench/absent.R > bench/results/absent.csv
}

run_runtime() {
  build ort
  # shellcheck disable=SC2086
  $cxx -I"$ORT/include" bench/bare.cpp -o "$cache/bare" \
    -L"$ORT/lib" -lonnxruntime -Wl,-rpath,"$ORT/lib"
  if [ ! -d "$cache/node/node_modules/onnxruntime-node" ]; then
    mkdir -p "$cache/node"
    # Its install script would fetch more binaries; the Linux x64 build is
    # already in the package.
    (cd "$cache/node" && npm init -y > /dev/null &&
       npm install --ignore-scripts --no-audit --no-fund \
         onnxruntime-node@1.29.0 > install.log 2>&1)
  fi
  BARE="$cache/bare" NODE_MODULES="$cache/node/node_modules" ORT_LIB="$ORT/lib" \
    R_LIBS="$cache/lib-ort" Rscript --vanilla bench/runtime.R \
    > bench/results/runtime.csv
  # The same, with glibc keeping freed memory for reuse instead of handing it
  # back to the system (which makes each fresh R vector fault in its pages).
  GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456 \
    BARE="$cache/bare" NODE_MODULES="$cache/node/node_modules" ORT_LIB="$ORT/lib" \
    R_LIBS="$cache/lib-ort" Rscript --vanilla bench/runtime.R \
    > bench/results/runtime-malloc-kept.csv
}

run_convert() {
  # shellcheck disable=SC2086
  $cxx bench/convert.cpp -o "$cache/convert"
  "$cache/convert" > bench/results/convert.csv
}

case "$what" in
  absent) run_absent ;;
  runtime) run_runtime ;;
  convert) run_convert ;;
  report) ;;
  all) run_absent; run_runtime; run_convert ;;
  *) echo "usage: sh bench/run.sh [absent|runtime|convert|report|all]" >&2; exit 2 ;;
esac
Rscript --vanilla bench/report.R
