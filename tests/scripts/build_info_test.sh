#!/usr/bin/env bash
# Configuring the build again at the same source revision (every scripts/run
# does) leaves the build's identity untouched, so build_info.cpp is not
# recompiled and the program not relinked; a new revision rewrites it.
set -uo pipefail

source_root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
header=$work/build/generated/base/build_info_values.h
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

configure() {
  if ! cmake -S "$source_root" -B "$work/build" -G Ninja -DTESSARO_TESTS=OFF -DTESSARO_GUI=OFF \
      >"$work/configure.log" 2>&1; then
    cat "$work/configure.log"
    echo "FAIL: cmake could not configure the build"
    exit 1
  fi
}

configure
[ -f "$header" ] || { echo "FAIL: no $header"; exit 1; }
revision=$(git -C "$source_root" rev-parse --short HEAD 2>/dev/null || echo unknown)
grep -q "^#define TESSARO_GIT_COMMIT \"$revision" "$header" || fail "the header does not name revision $revision: $(cat "$header")"
grep -q '^#define TESSARO_BUILD_TIME "[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T[0-9:]\{8\}Z"$' "$header" ||
  fail "the header has no build time: $(cat "$header")"

before=$(stat -c '%y' "$header")
content=$(cat "$header")
sleep 1.1  # a rewrite would carry another time
configure
[ "$(stat -c '%y' "$header")" = "$before" ] || fail "configuring again at the same revision rewrote the header"
[ "$(cat "$header")" = "$content" ] || fail "the header changed: $(cat "$header")"

# Another revision: the header follows it.
sed -i 's/^#define TESSARO_GIT_COMMIT .*/#define TESSARO_GIT_COMMIT "0000000"/' "$header"
configure
grep -q "^#define TESSARO_GIT_COMMIT \"$revision" "$header" || fail "a new revision did not rewrite the header"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "build identity: rewritten only for a new revision"
