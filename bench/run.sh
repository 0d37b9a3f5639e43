#!/bin/sh
# Runs tessaly's benchmarks and writes bench/results/*.csv, then
# bench/README.md and bench/ratios.png from them.
#
#   sh bench/run.sh [absent|runtime|outputs|values|convert|predict|workers|opening|batches|report|all]
#                                                        (default: all)
#
# outputs: the six workloads against bare C++ and onnxruntime-node, each
# process pinned to core 0, the collections R makes and the memory left after
# a loop (bench/runtime.R --outputs), and the re-ordering against a plain
# copy (bench/convert.cpp --reorder).
#
# BENCH_REPS (7) sets the fresh-process repetitions of the runtime
# benchmark, BENCH_SCALE (1) scales how much it times; see bench/runtime.R.
# ONNXRUNTIME_HOME, if set, is the runtime to use; else dev/fetch-ort.sh's.
set -eu
cd "$(dirname "$0")/.."
cache="$PWD/.cache/bench"
mkdir -p "$cache" bench/results
ORT="${ONNXRUNTIME_HOME:-$(sh dev/fetch-ort.sh)}"
ORT="$(cd "$ORT" && pwd)"
what="${1:-all}"

Rscript --vanilla -e 'source("dev/install-deps.R"); install_missing(c(needs$demo, "bench"))'

# Installs the package from a copy of the tree (without .cache, .git and
# bench), so that no objects land in src/ and a build going on there does not
# meet this one.
build() {
  rm -rf "$cache/lib-$1" "$cache/tree-$1"; mkdir -p "$cache/lib-$1" "$cache/tree-$1"
  tar -cf - --exclude=./.cache --exclude=./.git --exclude=./bench . |
    tar -xf - -C "$cache/tree-$1"
  TESSALY_BACKEND="$1" ONNXRUNTIME_HOME="$ORT" \
    R CMD INSTALL --preclean --library="$cache/lib-$1" "$cache/tree-$1" \
    > "$cache/install-$1.log" 2>&1 ||
    { tail -n 40 "$cache/install-$1.log" >&2; exit 1; }
  rm -rf "$cache/tree-$1"
}
cxx="$(R CMD config CXX17) $(R CMD config CXX17STD) $(R CMD config CXX17FLAGS)"

run_absent() {
  build absent
  R_LIBS="$cache/lib-absent" Rscript --vanilla bench/absent.R > bench/results/absent.csv
}

# bare.cpp as a program, the clock for R, and onnxruntime-node.
contenders() {
  # shellcheck disable=SC2086
  $cxx -I"$ORT/include" bench/bare.cpp -o "$cache/bare" \
    -L"$ORT/lib" -lonnxruntime -Wl,-rpath,"$ORT/lib"
  # The clock for R (probe.c) and bare.cpp inside R's process, in one
  # library; built from copies so that no objects land in bench/.
  rm -rf "$cache/native"; mkdir -p "$cache/native"
  cp bench/probe.c bench/bare.cpp "$cache/native/"
  (cd "$cache/native" &&
     PKG_CXXFLAGS=-std=gnu++17 PKG_CPPFLAGS="-I$ORT/include -DBARE_R" \
     PKG_LIBS="-L$ORT/lib -lonnxruntime -Wl,-rpath,$ORT/lib" \
     R CMD SHLIB -o bench.so probe.c bare.cpp > build.log 2>&1) ||
    { cat "$cache/native/build.log" >&2; exit 1; }
  if [ ! -d "$cache/node/node_modules/onnxruntime-node" ]; then
    mkdir -p "$cache/node"
    # Its install script would fetch more binaries; the Linux x64 build is
    # already in the package.
    (cd "$cache/node" && npm init -y > /dev/null &&
       npm install --ignore-scripts --no-audit --no-fund \
         onnxruntime-node@1.29.0 > install.log 2>&1)
  fi
}

run_runtime() {
  build ort
  built_ort=yes
  contenders
  BARE="$cache/bare" BENCH_NATIVE="$cache/native/bench.so" \
    NODE_MODULES="$cache/node/node_modules" ORT_LIB="$ORT/lib" \
    R_LIBS="$cache/lib-ort" Rscript --vanilla bench/runtime.R \
    > "$cache/runtime.csv"
  mv "$cache/runtime.csv" bench/results/runtime.csv
}

run_outputs() {
  began=$(date +%s)
  [ "${built_ort:-}" = yes ] || build ort
  built_ort=yes
  contenders
  BARE="$cache/bare" BENCH_NATIVE="$cache/native/bench.so" \
    NODE_MODULES="$cache/node/node_modules" ORT_LIB="$ORT/lib" \
    R_LIBS="$cache/lib-ort" Rscript --vanilla bench/runtime.R --outputs \
    > "$cache/outputs.csv"
  mv "$cache/outputs.csv" bench/results/outputs.csv
  build_convert
  pin=""
  if command -v taskset > /dev/null && [ "$(nproc)" -gt 1 ]; then pin="taskset -c 0"; fi
  $pin "$cache/convert" --reorder > "$cache/reorder.csv"
  mv "$cache/reorder.csv" bench/results/reorder.csv
  # How long this took, builds included, for the page.
  echo "$(( $(date +%s) - began ))" > bench/results/outputs-elapsed.txt
}

run_values() {
  [ "${built_ort:-}" = yes ] || build ort
  R_LIBS="$cache/lib-ort" Rscript --vanilla bench/values.R > "$cache/values.csv"
  mv "$cache/values.csv" bench/results/values.csv
}

# On two cores where taskset can pin it: the workers' figures are those of
# a 2-core machine.
run_batches() {
  build ort
  pin=""
  if command -v taskset > /dev/null && [ "$(nproc)" -gt 2 ]; then pin="taskset -c 0,1"; fi
  R_LIBS="$cache/lib-ort" $pin Rscript --vanilla bench/batches.R > "$cache/batches.csv"
  mv "$cache/batches.csv" bench/results/batches.csv
}

build_convert() {
  # The package's headers bring in Rcpp's, and parallel.h the platform unit.
  rcpp="$(Rscript --vanilla -e 'cat(system.file("include", package = "Rcpp"))')"
  # shellcheck disable=SC2086
  $cxx $(R CMD config --cppflags) -I"$rcpp" -I"$ORT/include" \
    bench/convert.cpp src/ort/platform.cpp -o "$cache/convert" \
    $(R CMD config --ldflags) -Wl,-rpath,"$(R RHOME)/lib" -ldl -lpthread
}

run_convert() {
  build_convert
  "$cache/convert" > bench/results/convert.csv
}

# predict() on one row against ort_run() (bench/predict.R); in a full run,
# on the library the runtime benchmark has just built.
run_predict() {
  if [ "$what" != all ] || [ ! -d "$cache/lib-ort/tessaly" ]; then build ort; fi
  R_LIBS="$cache/lib-ort" Rscript --vanilla bench/predict.R > "$cache/predict.csv"
  mv "$cache/predict.csv" bench/results/predict.csv
}

run_workers() {
  build ort
  R_LIBS="$cache/lib-ort" Rscript --vanilla bench/workers.R tessaly \
    > "$cache/workers.csv"
  mv "$cache/workers.csv" bench/results/workers.csv
}

# Opening a large model, and one and two intra-op threads (bench/opening.R),
# against bare ONNX Runtime (bench/bare-open.cpp).
run_opening() {
  if [ "$what" != all ] || [ ! -d "$cache/lib-ort/tessaly" ]; then build ort; fi
  # shellcheck disable=SC2086
  $cxx -O2 -I"$ORT/include" bench/bare-open.cpp -o "$cache/bare-open" \
    -L"$ORT/lib" -lonnxruntime -Wl,-rpath,"$ORT/lib"
  R_LIBS="$cache/lib-ort" Rscript --vanilla bench/opening.R "$cache/bare-open" "$cache"
}

start=$(date +%s)
step() {
  echo "bench/run.sh: $1 ($(( $(date +%s) - start )) s in)" >&2
  "run_$1"
}
case "$what" in
  # outputs has a section and a time of its own (outputs-elapsed.txt).
  outputs) step outputs ;;
  absent|runtime|values|convert|predict|workers|opening|batches) rm -f bench/results/elapsed.txt; step "$what" ;;
  report) ;;
  all)
    step absent; step runtime; step outputs; step values; step convert; step predict
    step workers; step opening; step batches
    # How long the benchmarks took, for the page.
    echo "$(( $(date +%s) - start ))" > bench/results/elapsed.txt ;;
  *) echo "usage: sh bench/run.sh [absent|runtime|outputs|values|convert|predict|workers|opening|batches|report|all]" >&2; exit 2 ;;
esac
Rscript --vanilla bench/report.R
echo "bench/run.sh: done in $(( $(date +%s) - start )) s" >&2
