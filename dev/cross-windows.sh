#!/bin/sh
# Builds tessaly's native code for Windows x64 on Linux, with Debian's
# MinGW-w64 cross-compiler, against a Windows build of ONNX Runtime 1.29.0;
# then, with wine, runs a smoke test of the back-end's platform seam and the
# runtime (dev/cross/smoke.cpp) on the bundled model.
#
#   sh dev/cross-windows.sh [CACHE]       (CACHE: $TESSALY_CACHE or .cache)
#
# It compiles every unit of both configurations, with the object lists
# configure and src/Makevars.win give, and links each into a DLL as R CMD
# INSTALL would: the ONNX Runtime configuration against onnxruntime.dll,
# both against R.dll. R's headers are this machine's, with Windows' own
# Rconfig.h; R.dll's import library lists only the symbols the objects use,
# taken from this machine's libR.so. What differs from Rtools: Debian's
# toolchain links against msvcrt rather than the UCRT, and R.dll is not
# here, so the package's DLL is linked but not loaded.
#
# The Windows runtime comes from the npm registry package onnxruntime-node
# (its bin/napi-v6/win32/x64/onnxruntime.dll, the official Windows x64
# build, 28 MB), pinned by version and SHA-256; its headers are those of
# dev/fetch-ort.sh, the same on every platform. gendef and dlltool make the
# import library the package ships without.
#
# As root it installs what it lacks with apt-get (g++-mingw-w64-x86-64-posix,
# mingw-w64-tools, wine64); otherwise it says what is missing and exits 77
# (skipped). Exits 1 on a failure.
set -eu
cd "$(dirname "$0")/.."
R="${R_HOME:+$R_HOME/bin/}R"
cache="${1:-${TESSALY_CACHE:-$PWD/.cache}}"
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

pkg="onnxruntime-node"
pkg_version="1.29.0"
# The SHA-256 of the registry's tarball of that version (111735068 bytes).
pkg_sha256="cfdfb45ec4044b1fdca43e5d2e180fb6817e649ff8ad1e0dfc90e18e51b67037"
ort_version="1.29.0"
win_home="$cache/onnxruntime-win-x64-$ort_version"

say() { echo "cross-windows.sh: $*" >&2; }
. dev/npm-pack.sh

triplet=x86_64-w64-mingw32
CXX="$triplet-g++-posix"
DLLTOOL="$triplet-dlltool"
NM="$triplet-nm"
OBJDUMP="$triplet-objdump"
WINE=/usr/lib/wine/wine64

# The toolchain: the posix thread model, as Rtools', for std::thread.
need=""
command -v "$CXX" > /dev/null 2>&1 || need="$need g++-mingw-w64-x86-64-posix"
command -v gendef > /dev/null 2>&1 || need="$need mingw-w64-tools"
[ -x "$WINE" ] || need="$need wine64"
if [ -n "$need" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null 2>&1; then
    say "installing$need with apt-get"
    # shellcheck disable=SC2086
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install \
        -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 $need; } \
      > "$cache/apt-cross.log" 2>&1 || { cat "$cache/apt-cross.log"; exit 1; }
  elif ! command -v "$CXX" > /dev/null 2>&1 || ! command -v gendef > /dev/null 2>&1; then
    say "skipped: the cross-compiler needs$need (Debian packages), which only root can install here"
    exit 77
  fi
fi

# The Windows runtime, laid out as the official onnxruntime-win-x64 archive.
if [ ! -f "$win_home/lib/onnxruntime.lib" ] ||
   [ ! -f "$win_home/include/onnxruntime_cxx_api.h" ]; then
  headers=$(sh dev/fetch-ort.sh "$cache")/include
  work=$(mktemp -d "$cache/fetch-win.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  say "downloading ONNX Runtime $ort_version for Windows x64: the npm registry package $pkg@$pkg_version, 112 MB; keeping its 28 MB onnxruntime.dll in $win_home"
  npm_pack "$work" "$pkg" "$pkg_version" "$pkg_sha256"
  dll=package/bin/napi-v6/win32/x64/onnxruntime.dll
  tar -xzf "$work/$pkg-$pkg_version.tgz" -C "$work" "$dll"
  mkdir -p "$work/stage/lib"
  cp -R "$headers" "$work/stage/include"
  cp "$work/$dll" "$work/stage/lib/"
  (cd "$work/stage/lib" && gendef onnxruntime.dll > /dev/null 2>&1 &&
     "$DLLTOOL" -d onnxruntime.def -D onnxruntime.dll -l onnxruntime.lib &&
     rm onnxruntime.def)
  echo "$ort_version" > "$work/stage/VERSION_NUMBER"
  rm -rf "$win_home"
  mv "$work/stage" "$win_home"
fi

out="$cache/cross-windows"
rm -rf "$out"
mkdir -p "$out/obj/absent" "$out/obj/ort" "$out/R/include" "$out/smoke"

# R's headers as Windows R has them: the same files, but its own Rconfig.h.
r_include=$("$R" --vanilla -s -e 'cat(R.home("include"))')
rcpp_include=$("$R" --vanilla -s -e 'cat(system.file("include", package = "Rcpp"))')
cp -R "$r_include"/. "$out/R/include/"
cat > "$out/R/include/Rconfig.h" <<'EOF'
/* Rconfig.h as R for Windows x64 installs it */
#ifndef R_RCONFIG_H
#define R_RCONFIG_H
#ifndef R_CONFIG_H
#define HAVE_F77_UNDERSCORE 1
#define IEEE_754 1
#define SUPPORT_UTF8 1
#define SUPPORT_MBCS 1
#define ENABLE_NLS 1
#ifdef USE_FC_LEN_T
#define FC_LEN_T size_t
#endif
#define SIZEOF_SIZE_T 8
#define HAVE_UINTPTR_T 1
#endif
#endif
EOF

# configure.win as Rtools' sh runs it, in a copy of what it reads, with a
# stand-in for R.exe that answers R CMD config for the cross toolchain: it
# must find the runtime in ONNXRUNTIME_HOME (its link test links, though
# the test program cannot run here) and, told to, leave it out.
conf="$out/configure-win"
mkdir -p "$conf/src" "$conf/tools" "$conf/R/bin"
cp configure configure.win "$conf/"
cp src/Makevars.in "$conf/src/"
cp tools/ort-check.cpp "$conf/tools/"
{
  echo '#!/bin/sh'
  echo 'case "$1 $2 $3" in'
  echo "  'CMD config CXX17') echo '$CXX' ;;"
  echo "  'CMD config CXX17FLAGS') echo '-O2 -Wall -mfpmath=sse -msse2 -mstackrealign' ;;"
  echo "  'CMD config CXX17STD') echo '-std=gnu++17' ;;"
  echo "  'CMD config CPPFLAGS'|'CMD config LDFLAGS') echo '' ;;"
  echo "  *) exec '$R' \"\$@\" ;;"
  echo 'esac'
} > "$conf/R/bin/R.exe"
chmod +x "$conf/R/bin/R.exe"
for backend in ort absent; do
  (cd "$conf" && R_HOME="$conf/R" TESSALY_BACKEND=$backend \
     ONNXRUNTIME_HOME="$win_home" sh configure.win) > "$conf/$backend.out" 2>&1 ||
    { cat "$conf/$backend.out"; say "configure.win failed (TESSALY_BACKEND=$backend)"; exit 1; }
  case $backend in
    ort) want="ORT_RUNTIME = $win_home/lib/onnxruntime.dll" ;;
    *) want="BACKEND_OBJECTS = absent/" ;;
  esac
  grep -q "^$want" "$conf/src/Makevars.ucrt" ||
    { cat "$conf/$backend.out" "$conf/src/Makevars.ucrt"; say "configure.win wrote no '$want'"; exit 1; }
done
echo "cross-windows: configure.win finds the runtime in ONNXRUNTIME_HOME and writes src/Makevars.ucrt; it says $(grep '^tessaly:' "$conf/ort.out")"

# The object lists the package builds: configure's for the runtime,
# Makevars.win's for the runtime-absent fallback.
ort_objects=$(cd src && for f in ort/*.cpp; do printf "%s " "${f%.cpp}.o"; done)
absent_objects=$(sed -n 's/^BACKEND_OBJECTS = //p' src/Makevars.win)
[ -n "$ort_objects" ] && [ -n "$absent_objects" ] || {
  say "could not read the object lists from configure and src/Makevars.win"
  exit 1
}

# Rtools' flags for R packages, warnings on.
flags="-std=gnu++17 -O2 -Wall -mfpmath=sse -msse2 -mstackrealign -DNDEBUG"
flags="$flags -I$out/R/include -I$rcpp_include -I$win_home/include"
log="$out/build.log"
: > "$log"
echo "exports.o $ort_objects $absent_objects" | tr ' ' '\n' | sort -u |
  sed -n 's/\.o$//p' |
  xargs -P 2 -I{} sh -c "$CXX $flags -c src/{}.cpp -o $out/obj/{}.o >> $log 2>&1 || { echo 'failed: src/{}.cpp' >> $log; exit 255; }" ||
  { cat "$log"; say "compiling for Windows failed"; exit 1; }

# R.dll's import library: the symbols the objects take from R, found in
# this machine's libR.so (Windows' R.dll exports the same API); data are
# marked DATA, as R's headers import them with __declspec(dllimport).
libR=$("$R" --vanilla -s -e 'cat(file.path(R.home("lib"), "libR.so"))')
[ -f "$libR" ] || { say "no $libR to take R's symbols from"; exit 1; }
(cd "$out/obj" && "$NM" -u exports.o ort/*.o absent/*.o) |
  awk 'NF == 2 { print $2 }' | sed 's/^__imp_//' | sort -u > "$out/undefined"
nm -D --defined-only "$libR" |
  awk '{ print $3, ($2 ~ /^[TtWiI]$/) ? "" : "DATA" }' | sort -u > "$out/libR"
{
  echo "LIBRARY R.dll"
  echo "EXPORTS"
  awk 'NR == FNR { used[$1] = 1; next } ($1 in used) { print "  " $0 }' \
    "$out/undefined" "$out/libR"
} > "$out/R.def"
"$DLLTOOL" -d "$out/R.def" -D R.dll -l "$out/libR.dll.a"

# Each configuration's DLL, as R CMD INSTALL links it (Rtools links its C++
# runtime statically). An unresolved symbol fails the link.
link() {
  dll="$1"; shift
  # shellcheck disable=SC2086
  (cd "$out/obj" && "$CXX" -shared -static -o "$out/$dll" "$@" \
    "$out/libR.dll.a" -Wl,--no-undefined) >> "$log" 2>&1 ||
    { cat "$log"; say "linking $dll failed"; exit 1; }
}
# shellcheck disable=SC2086
link tessaly.dll exports.o $ort_objects -L"$win_home/lib" -lonnxruntime
# shellcheck disable=SC2086
link tessaly-absent.dll exports.o $absent_objects
imports=$("$OBJDUMP" -p "$out/tessaly.dll" | sed -n 's/^.*DLL Name: //p' | tr '\n' ' ')
"$OBJDUMP" -p "$out/tessaly.dll" | grep -q "R_init_tessaly" ||
  { say "tessaly.dll does not export R_init_tessaly"; exit 1; }
echo "cross-windows: tessaly.dll ($(du -k "$out/tessaly.dll" | cut -f 1) kB) and tessaly-absent.dll link for Windows x64; tessaly.dll imports: $imports"

# The smoke test: the platform seam and the runtime, run under wine.
"$CXX" $flags -Wextra -Isrc/ort dev/cross/smoke.cpp src/ort/platform.cpp \
  -o "$out/smoke/smoke.exe" -static -L"$win_home/lib" -lonnxruntime \
  >> "$log" 2>&1 || { cat "$log"; say "building the smoke test failed"; exit 1; }
if [ ! -x "$WINE" ]; then
  say "wine64 is not installed: the smoke test was built, not run"
  exit 0
fi
cp "$win_home/lib/onnxruntime.dll" "$out/smoke/"
cp inst/extdata/affine.onnx "$out/smoke/"
cp inst/extdata/affine.onnx "$out/smoke/$(printf 'affin\303\251-\346\250\241\345\236\213.onnx')"
# wine's drive Z: is the Unix root, a link in its prefix: the prefix lives
# outside the tree, lest anything that copies the tree (R CMD build copies
# it whole, .cache included) follow that link into the whole file system.
rm -rf "$cache/wine-prefix"  # where earlier versions of this script kept it
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-wine.XXXXXX")
status=0
# wine writes Windows' file names to Unix in the locale's character set:
# in the POSIX locale the smoke test's non-ASCII names would not survive.
LC_ALL=C.UTF-8 WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
  "$WINE" "$out/smoke/smoke.exe" "Z:$out/smoke" > "$out/smoke.log" 2>&1 ||
  status=1
rm -rf "$prefix"
[ $status = 0 ] ||
  { cat "$out/smoke.log"; say "the smoke test failed under wine"; exit 1; }
grep '^smoke:' "$out/smoke.log"
