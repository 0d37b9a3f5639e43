#!/bin/sh
# Checks that man/ and NAMESPACE are what the roxygen comments in R/ make:
# dev/document.R (make document) runs on a copy of the tree, without .cache
# and .git, in a temporary folder, and the pages it writes are compared
# with the tree's. Nothing is written in the tree. Exits 1, naming the
# files, where they differ.
#
#   sh dev/check-document.sh
set -eu
cd "$(dirname "$0")/.."
R="${R_HOME:+$R_HOME/bin/}R"

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-document.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree"
tar -cf - --exclude=./.cache --exclude=./.git . | tar -xf - -C "$work/tree"

if ! "$R" --vanilla -s -f dev/document.R --args "$work/tree" \
    > "$work/document.log" 2>&1; then
  cat "$work/document.log"
  echo "dev/document.R failed on a copy of the tree"
  exit 1
fi

changed=$(diff -rq man "$work/tree/man" | sed \
  -e "s|^Files man/\([^ ]*\) and .* differ$|man/\1|" \
  -e "s|^Only in man: \(.*\)$|man/\1 (no roxygen comment makes it)|" \
  -e "s|^Only in $work/tree/man: \(.*\)$|man/\1 (missing)|") || true
if ! cmp -s NAMESPACE "$work/tree/NAMESPACE"; then
  changed="${changed:+$changed
}NAMESPACE"
fi
if [ -n "$changed" ]; then
  echo "man/ and NAMESPACE are not what the roxygen comments in R/ make; these differ:"
  echo "$changed" | sed 's/^/  /'
  diff -r -u man "$work/tree/man" | head -n 40
  diff -u NAMESPACE "$work/tree/NAMESPACE" | head -n 20
  echo "run make document, and commit man/ and NAMESPACE with the comments"
  exit 1
fi
echo "man/ and NAMESPACE as roxygen2 $(sed -n 's/^Config\/roxygen2\/version: *//p' DESCRIPTION) writes them from R/"
