#!/bin/sh
# Lists the R entry points an installed tessaly library calls that R does
# not offer to packages: the undefined symbols of its shared library (nm -D
# --undefined-only) that are on R's non-API list, kept beside this script
# (dev/r-nonapi.txt, from tools/R/sotools.R in R-devel's sources, the
# symbols R 4.6's checks warn about marked '# WARNING'). Exits 1 when
# there is any, 77 when nm is missing.
#
#   sh dev/check-nonapi.sh <library>/tessaly/libs/tessaly.so
set -eu
so="$1"
list="$(dirname "$0")/r-nonapi.txt"
if ! command -v nm > /dev/null 2>&1; then
  echo "non-API check skipped: nm (binutils) is not installed"
  exit 77
fi
undefined=$(mktemp)
trap 'rm -f "$undefined"' EXIT
nm -D --undefined-only "$so" | awk '{ sub(/@.*/, "", $NF); print $NF }' |
  sort -u > "$undefined"
# A line is a symbol, perhaps followed by a comment ('# WARNING').
found=$(grep -v '^#' "$list" | awk '{ print $1 }' | sort -u | comm -12 - "$undefined")
if [ -n "$found" ]; then
  echo "$so calls entry points R does not offer to packages (dev/r-nonapi.txt):"
  echo "$found" | sed 's/^/  /'
  exit 1
fi
echo "non-API check: $so calls none of the $(grep -vc '^#' "$list") entry points on R's non-API list ($(grep -c '^R_\|^Rf_' "$undefined") of R's it calls)"
