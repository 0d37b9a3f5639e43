#!/bin/sh
# Builds tessaly into a private library and runs its tests there; prints a
# closing "N passed, N failed" line and exits non-zero on any failure.
set -eu
cd "$(dirname "$0")/.."
R="${R_HOME:+$R_HOME/bin/}R"
cache="${TESSALY_CACHE:-$PWD/.cache}"
mkdir -p "$cache"

"$R" --vanilla -s -f dev/install-deps.R

# The conformance tests read the ONNX project's backend test data from
# Debian's libonnx-testdata; they skip where it is absent and cannot be had.
if ! dpkg -s libonnx-testdata > /dev/null 2>&1 && [ "$(id -u)" = 0 ] &&
   command -v apt-get > /dev/null 2>&1; then
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
     apt-get install -y -qq libonnx-testdata) > "$cache/apt.log" 2>&1 ||
    echo "could not install libonnx-testdata; conformance tests will skip"
fi

total_pass=0; total_fail=0; total_skip=0
run_config() {
  name="$1"
  lib="$cache/lib-$name"
  rm -rf "$lib"; mkdir -p "$lib"
  echo "== tessaly tests: $name configuration"
  if ! "$R" CMD INSTALL --preclean --no-test-load --library="$lib" . \
      > "$cache/install-$name.log" 2>&1; then
    cat "$cache/install-$name.log"
    total_fail=$((total_fail + 1))
    return
  fi
  grep '^tessaly:' "$cache/install-$name.log" || true
  counts="$cache/counts-$name"
  rm -f "$counts"
  R_LIBS="$lib${R_LIBS:+:$R_LIBS}" "$R" --vanilla -s -f dev/testthat-run.R \
    --args "$counts" || true
  if [ ! -s "$counts" ]; then
    total_fail=$((total_fail + 1))
    return
  fi
  read -r p f s < "$counts"
  total_pass=$((total_pass + p)); total_fail=$((total_fail + f))
  total_skip=$((total_skip + s))

  # Short runs of the reliability harness's fuzzer and stress.
  for check in "fuzz.R 5000" "stress.R 0.05"; do
    # shellcheck disable=SC2086
    if R_LIBS="$lib${R_LIBS:+:$R_LIBS}" "$R" --vanilla -s -f \
        dev/reliability/${check%% *} --args ${check#* }; then
      total_pass=$((total_pass + 1))
    else
      echo "$name: dev/reliability/$check FAILED"
      total_fail=$((total_fail + 1))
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

# End to end, as a user without the runtime would go: the runtime-absent
# build's ort_install() installs a release-style archive into a fresh
# per-user data folder, and a reinstall with no ONNXRUNTIME_HOME finds it.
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
    "$R" CMD INSTALL --preclean --library="$work/lib" . \
    > "$work/install.log" 2>&1 &&
  grep '^tessaly:' "$work/install.log" &&
  R_LIBS="$work/lib" "$R" --vanilla -s -e \
    "v <- tessaly::ort_version(); cat('ort_version():', v, '\n'); stopifnot(v == '1.29.0')"
  status=$?
  rm -rf "$work"
  return $status
}
echo "== ort_install() end to end"
if install_end_to_end; then
  total_pass=$((total_pass + 1))
else
  echo "ort_install() end to end: FAILED"
  total_fail=$((total_fail + 1))
fi

echo "$total_pass passed, $total_fail failed, $total_skip skipped"
[ "$total_fail" -eq 0 ]
