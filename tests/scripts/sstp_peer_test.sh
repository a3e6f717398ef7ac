#!/usr/bin/env bash
# The project's SSTP test peer (scripts/sstp-peer) in a namespace of its
# own: it starts ready to answer through its front, says when it is broken,
# a start clears what a killed run left behind, and a stop leaves nothing.
set -uo pipefail

source_root=$(cd "$(dirname "$0")/../.." && pwd)
peer=$source_root/scripts/sstp-peer
if [ "$(id -u)" -ne 0 ] || [ ! -x /usr/libexec/softether/vpnserver/vpnserver ]; then
  echo "skipped: needs root and softether-vpnserver (scripts/setup installs it)"
  exit 0
fi
export SSTP_NETNS=tessaro-peertest-$$ SSTP_STATE_DIR=$(mktemp -d)
trap 'bash "$peer" stop >/dev/null 2>&1; rm -rf "$SSTP_STATE_DIR"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
status() {
  bash "$peer" status >/dev/null 2>&1
  echo $?
}

bash "$peer" start >"$SSTP_STATE_DIR/start.out" 2>&1 || fail "start: $(cat "$SSTP_STATE_DIR/start.out")"
[ "$(status)" = 0 ] || fail "status after start is $(status), not 0"
[ "$(stat -c %a "$SSTP_STATE_DIR/password")" = 600 ] || fail "the password file is not private"

# A run killed half-way: the server gone, front and namespace left.
kill -KILL "$(cat "$SSTP_STATE_DIR/vpnserver.pid")"
for _ in $(seq 50); do [ "$(status)" = 1 ] && break; sleep 0.1; done
[ "$(status)" = 1 ] || fail "status with the server killed is $(status), not 1 (broken)"
bash "$peer" start >"$SSTP_STATE_DIR/start.out" 2>&1 || fail "start over leftovers: $(cat "$SSTP_STATE_DIR/start.out")"
[ "$(status)" = 0 ] || fail "status after the second start is $(status), not 0"

bash "$peer" stop >/dev/null 2>&1 || fail "stop failed"
[ "$(status)" = 3 ] || fail "status after stop is $(status), not 3"
[ ! -e "/run/netns/$SSTP_NETNS" ] || fail "stop left the namespace behind"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "sstp peer: starts ready, recovers from a killed run, stops clean"
