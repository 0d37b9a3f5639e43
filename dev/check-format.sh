#!/bin/sh
# Checks that tessaly's C++ is laid out as .clang-format says; with --fix
# (make format), lays it out so.
#
#   sh dev/check-format.sh [--fix | --files]
#
# The files: the package's sources (src/, src/absent/, src/ort/), tools/,
# the benchmarks' programs (bench/), the C++ the tests compile
# (tests/testthat/, its custom-op/) and the Windows smoke test (dev/cross/).
# --files prints them. src/exports.cpp is left as it is written: the
# routines, their table and their call shell are kept byte for byte, and its
# registration macro is one that clang-format lays out badly.
#
# .clang-format was written for clang-format 14, and other major versions
# lay out the same code differently: where only another one is found, or
# none, this says so and exits 77 (skipped). CLANG_FORMAT names the program;
# otherwise clang-format-14, then clang-format, on PATH. Exits 1 where a file
# differs, naming each.
set -eu
cd "$(dirname "$0")/.."
major=14

files() {
  for f in src/*.cpp src/*.h src/absent/*.cpp src/absent/*.h \
      src/ort/*.cpp src/ort/*.h tools/*.cpp bench/*.c bench/*.cpp \
      tests/testthat/*.cpp tests/testthat/custom-op/*.cpp dev/cross/*.cpp; do
    [ -f "$f" ] && [ "$f" != src/exports.cpp ] && echo "$f"
  done
  return 0
}

mode="${1:-check}"
case "$mode" in
  --files) files; exit 0 ;;
  --fix|check) ;;
  *) echo "usage: sh dev/check-format.sh [--fix | --files]" >&2; exit 2 ;;
esac

clang_format="${CLANG_FORMAT:-}"
if [ -z "$clang_format" ]; then
  for candidate in "clang-format-$major" clang-format; do
    if command -v "$candidate" > /dev/null 2>&1; then
      clang_format="$candidate"; break
    fi
  done
fi
if [ -z "$clang_format" ] || ! command -v "$clang_format" > /dev/null 2>&1; then
  echo "format check skipped: clang-format is not installed (Debian: apt-get install clang-format-$major)"
  exit 77
fi
version=$("$clang_format" --version)
found=$(echo "$version" | sed -n 's/.*version \([0-9][0-9]*\)\..*/\1/p')
if [ "$found" != "$major" ]; then
  echo "format check skipped: .clang-format is written for clang-format $major, and $clang_format is '$version'; set CLANG_FORMAT to a clang-format $major"
  exit 77
fi

list=$(files)
if [ "$mode" = --fix ]; then
  # shellcheck disable=SC2086
  "$clang_format" -i --style=file $list
  echo "formatted $(echo "$list" | wc -l) files with $version"
  exit 0
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
differ=0
for f in $list; do
  if ! "$clang_format" --dry-run --Werror --style=file "$f" > "$out" 2>&1; then
    if [ $differ = 0 ]; then
      echo "These files are not laid out as .clang-format says ($version):"
    fi
    differ=$((differ + 1))
    echo "  $f: $(grep -c 'error:' "$out") places, the first at line $(grep -m 1 'error:' "$out" | cut -d: -f2)"
  fi
done
if [ $differ -gt 0 ]; then
  echo "$differ of $(echo "$list" | wc -l) files differ: run make format, and commit the result on its own."
  exit 1
fi
echo "format: $(echo "$list" | wc -l) files as .clang-format says ($version)"
