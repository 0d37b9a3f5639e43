# Sourced by dev/fetch-ort.sh and dev/cross-windows.sh, which define say().
#
#   npm_pack DIR PACKAGE VERSION SHA256
#
# fetches the npm registry's tarball of PACKAGE@VERSION into DIR, as
# DIR/PACKAGE-VERSION.tgz, and checks its SHA-256; exits the script with 1
# when it cannot be had or is not the tarball expected.
npm_pack() {
  if ! (cd "$1" && npm pack --loglevel=error --no-update-notifier "$2@$3" > /dev/null); then
    say "npm could not fetch $2@$3; its error is above"
    exit 1
  fi
  npm_pack_sum=$(sha256sum "$1/$2-$3.tgz" | cut -d ' ' -f 1)
  if [ "$npm_pack_sum" != "$4" ]; then
    say "$2@$3 has SHA-256 $npm_pack_sum, not the expected $4"
    exit 1
  fi
}
