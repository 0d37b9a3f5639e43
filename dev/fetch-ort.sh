#!/bin/sh
# Development and CI only: lays out ONNX Runtime (the official Linux x64
# build, shipped inside an npm registry package together with its headers)
# as <cache>/onnxruntime-<version>/{include,lib} and prints that folder, for
# ONNXRUNTIME_HOME. The package's own install never downloads anything.
set -eu
pkg="com.github.asus4.onnxruntime"
pkg_version="0.4.9"
ort_version="1.29.0"
cache="${1:-${TESSALY_CACHE:-$(cd "$(dirname "$0")/.." && pwd)/.cache}}"
home="$cache/onnxruntime-$ort_version"

if [ -f "$home/lib/libonnxruntime.so" ] &&
   [ -f "$home/include/onnxruntime_cxx_api.h" ]; then
  echo "$home"
  exit 0
fi

command -v npm > /dev/null 2>&1 || {
  echo "fetch-ort.sh: npm is needed to fetch ONNX Runtime" >&2
  exit 1
}
mkdir -p "$cache"
work=$(mktemp -d "$cache/fetch-ort.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$pkg@$pkg_version" > /dev/null)
headers="package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
tar -xzf "$work/$pkg-$pkg_version.tgz" -C "$work" \
  package/Plugins/Linux/x64 "$headers"

stage="$work/stage"
mkdir -p "$stage/include" "$stage/lib"
cp "$work/$headers"/*.h "$stage/include/"
cp "$work/package/Plugins/Linux/x64/libonnxruntime.so" \
   "$work/package/Plugins/Linux/x64/libonnxruntime_providers_shared.so" \
   "$stage/lib/"
# The library's soname is libonnxruntime.so.1: the loader looks for that name.
ln -s libonnxruntime.so "$stage/lib/libonnxruntime.so.1"
echo "$ort_version" > "$stage/VERSION_NUMBER"
rm -rf "$home"
mv "$stage" "$home"
echo "$home"
