#!/usr/bin/env bash
# Runs scripts/setup against stand-ins for the machine and checks what it
# decides to install. The stand-ins: a PATH holding only basic tools plus
# whichever of node, npm and chromium a case says are present, a package
# query that answers from a list, an apt that records its command lines (and
# "installs" node, npm and chromium by putting them on the PATH), and an npm
# that records its command lines. Nothing on this machine is installed.
set -uo pipefail

source_root=$(cd "$(dirname "$0")/../.." && pwd)
bash_path=$(command -v bash)
chmod_path=$(command -v chmod)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL [$case_name]: $*"
  failures=$((failures + 1))
}

# What the tests, the e2e peer and the page tests call, by the Debian package
# that provides it.
needed_packages=(
  iproute2 iptables procps psmisc mount python3 openssl xvfb xauth dbus dbus-x11
  softether-vpnserver softether-vpncmd libgtest-dev libgmock-dev cmake ninja-build
)

# new_case NAME : a fresh copy of the tree's setup script and an empty machine.
new_case() {
  case_name=$1
  root="$work/$case_name"
  mkdir -p "$root/scripts" "$root/frontend" "$root/bin" "$root/standin"
  cp "$source_root/scripts/setup" "$root/scripts/setup"
  for tool in bash dirname grep mktemp cat rm mkdir id env sleep; do
    ln -s "$(command -v "$tool")" "$root/bin/$tool"
  done
  : >"$root/installed" # Debian packages dpkg knows as installed
  : >"$root/apt.log"
  : >"$root/npm.log"
  : >"$root/apt.fails" # packages whose installation fails
  echo 0 >"$root/apt.locked" # how many more apt-get runs find the lock held ("always": every one)

  cat >"$root/standin/dpkg-query" <<STANDIN
#!$bash_path
# dpkg-query -W -f=\${Status} PACKAGE
package=\${!#}
while IFS= read -r known; do
  if [ "\$known" = "\$package" ]; then echo "install ok installed"; exit 0; fi
done <"$root/installed"
echo "dpkg-query: no packages found matching \$package" >&2
exit 1
STANDIN
  cat >"$root/standin/apt-get" <<STANDIN
#!$bash_path
echo "\$*" >>"$root/apt.log"
locked=\$(<"$root/apt.locked")
if [ "\$locked" != 0 ]; then
  [ "\$locked" = always ] || echo \$((locked - 1)) >"$root/apt.locked"
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)"
  echo "E: Unable to lock directory /var/lib/apt/lists/"
  exit 100
fi
[ "\$1" = install ] || exit 0
while IFS= read -r failing; do
  for package in "\$@"; do
    if [ "\$package" = "\$failing" ]; then
      echo "E: Unable to correct problems, you have held broken packages."
      exit 100
    fi
  done
done <"$root/apt.fails"
for package in "\$@"; do
  case "\$package" in
    nodejs) printf '#!$bash_path\necho v18.19.0\n' >"$root/bin/node"; $chmod_path +x "$root/bin/node" ;;
    npm) printf '#!$bash_path\nexit 0\n' >"$root/bin/npm"; $chmod_path +x "$root/bin/npm" ;;
    chromium) printf '#!$bash_path\nexit 0\n' >"$root/bin/chromium"; $chmod_path +x "$root/bin/chromium" ;;
  esac
done
STANDIN
  cat >"$root/standin/npm" <<STANDIN
#!$bash_path
echo "\$*" >>"$root/npm.log"
STANDIN
  # sudo is only reached when the test does not run as root.
  printf '#!%s\nexec "$@"\n' "$bash_path" >"$root/bin/sudo"
  chmod +x "$root/standin/"* "$root/bin/sudo"
  # Under their own names too: a call that bypasses the replaceable commands
  # is recorded, never run for real.
  ln -s "$root/standin/dpkg-query" "$root/bin/dpkg-query"
  ln -s "$root/standin/apt-get" "$root/bin/apt-get"
}

all_debian_packages_installed() {
  sed -n '/^packages=(/,/^)/p' "$source_root/scripts/setup" | sed '1d;$d' | tr -s ' \t' '\n' | grep . >"$root/installed"
}

# present TOOL... : puts node (with the version in NODE_VERSION), npm or chromium on the PATH.
present() {
  for tool in "$@"; do
    case "$tool" in
      node) printf '#!%s\necho %s\n' "$bash_path" "${NODE_VERSION:-v20.11.1}" >"$root/bin/node" ;;
      *) printf '#!%s\nexit 0\n' "$bash_path" >"$root/bin/$tool" ;;
    esac
    chmod +x "$root/bin/$tool"
  done
}

page_packages_present() {
  mkdir -p "$root/frontend/node_modules/.bin" "$root/frontend/node_modules/playwright-core" \
    "$root/.deps/ipdb/node_modules/@ip-location-db/geo-whois-asn-country-mmdb"
  printf '#!%s\n' "$bash_path" >"$root/frontend/node_modules/.bin/esbuild"
  chmod +x "$root/frontend/node_modules/.bin/esbuild"
  : >"$root/.deps/ipdb/node_modules/@ip-location-db/geo-whois-asn-country-mmdb/geo-whois-asn-country.mmdb"
}

# run_setup : runs the copy of setup on the stand-ins; $status is its exit
# status, $root/out its output and $root/installs the packages of every
# "apt-get install", one a line.
run_setup() {
  PATH="$root/bin" SETUP_DPKG_QUERY="$root/standin/dpkg-query" SETUP_APT="$root/standin/apt-get" \
    SETUP_NPM="$root/standin/npm" "$bash_path" "$root/scripts/setup" >"$root/out" 2>&1
  status=$?
  local word line
  : >"$root/installs"
  while read -r -a line; do
    [ "${line[0]:-}" = install ] || continue
    for word in "${line[@]:1}"; do
      [[ "$word" == -* ]] || echo "$word" >>"$root/installs"
    done
  done <"$root/apt.log"
}

expect_installed() {
  for package in "$@"; do
    grep -qx -- "$package" "$root/installs" || fail "expected apt-get to install $package; apt-get ran: $(cat "$root/apt.log")"
  done
}

expect_not_installed() {
  for package in "$@"; do
    if grep -qx -- "$package" "$root/installs"; then fail "apt-get installed $package: $(grep '^install ' "$root/apt.log")"; fi
  done
}

expect_status() {
  if [ "$1" = zero ] && [ "$status" -ne 0 ]; then fail "setup exited $status:"$'\n'"$(cat "$root/out")"; fi
  if [ "$1" = nonzero ] && [ "$status" -eq 0 ]; then fail "setup exited 0:"$'\n'"$(cat "$root/out")"; fi
}

expect_output() {
  grep -qF -- "$1" "$root/out" || fail "output lacks \"$1\":"$'\n'"$(cat "$root/out")"
}

# (a) node and npm from another package source, chromium missing: only
# chromium comes from Debian; Debian's node and npm would conflict.
new_case node_and_npm_present
all_debian_packages_installed
present node npm
run_setup
expect_status zero
expect_installed chromium
expect_not_installed nodejs npm
[ "$(grep -c '^install ' "$root/apt.log")" -eq 1 ] || fail "expected one apt-get install: $(cat "$root/apt.log")"
grep -q '^ci ' "$root/npm.log" || fail "the page packages were not installed: $(cat "$root/npm.log")"
grep -q '@ip-location-db/geo-whois-asn-country-mmdb@' "$root/npm.log" || fail "the country table was not installed"

# (b) a bare machine: every Debian package, then node, npm and chromium, the
# page packages and the country table.
new_case nothing_present
run_setup
expect_status zero
expect_installed "${needed_packages[@]}" nodejs npm chromium
grep -q '^update' "$root/apt.log" || fail "apt-get update did not run"
[ "$(grep -c '^update' "$root/apt.log")" -eq 1 ] || fail "apt-get update ran more than once: $(cat "$root/apt.log")"
grep -q '^ci ' "$root/npm.log" || fail "the page packages were not installed"
grep -q '@ip-location-db/geo-whois-asn-country-mmdb@' "$root/npm.log" || fail "the country table was not installed"

# (c) everything present: nothing is installed, apt and npm never run.
new_case everything_present
all_debian_packages_installed
present node npm chromium
page_packages_present
run_setup
expect_status zero
[ ! -s "$root/apt.log" ] || fail "apt-get ran: $(cat "$root/apt.log")"
[ ! -s "$root/npm.log" ] || fail "npm ran: $(cat "$root/npm.log")"
expect_output "setup: all dependencies present"

# (d) a node too old for the page tools is named, kept, and setup fails.
new_case node_too_old
all_debian_packages_installed
NODE_VERSION=v16.20.2 present node npm chromium
page_packages_present
run_setup
expect_status nonzero
expect_output "setup: the page tools need node 18 or later; found v16.20.2 at $root/bin/node"
expect_not_installed nodejs npm

# (e) a failing install names the package and shows apt's own message.
new_case install_fails
all_debian_packages_installed
present node npm
echo chromium >"$root/apt.fails"
run_setup
expect_status nonzero
expect_output "setup: failed to install chromium:"
expect_output "E: Unable to correct problems, you have held broken packages."
[ ! -s "$root/npm.log" ] || fail "setup went on after the failed install: $(cat "$root/npm.log")"

# (f) another package manager holds apt's lock for a while: setup says it
# waits, tries again and installs.
new_case lock_held_for_a_while
all_debian_packages_installed
present node npm
echo 2 >"$root/apt.locked"
run_setup
expect_status zero
expect_output "setup: another package manager holds apt's lock; waiting up to 600s"
expect_installed chromium
[ "$(grep -c '^update' "$root/apt.log")" -eq 3 ] || fail "expected update to be tried 3 times: $(cat "$root/apt.log")"

# (g) the lock is never released: setup gives up after the bounded wait and
# says why, with apt's own message.
new_case lock_never_released
all_debian_packages_installed
present node npm
echo always >"$root/apt.locked"
SETUP_APT_LOCK_WAIT=3 run_setup
expect_status nonzero
expect_output "setup: gave up after waiting 3s for another package manager to release its lock"
expect_output "E: Could not get lock /var/lib/apt/lists/lock."
expect_not_installed chromium

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "setup decisions: all cases passed"
