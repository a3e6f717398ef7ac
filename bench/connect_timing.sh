#!/usr/bin/env bash
# Connect to connected against the project's SSTP test peer: starts the peer
# in a network namespace of its own (the way the e2e tests start it), runs
# the bench program connect_timing inside that namespace (N connects, the
# median and the time of each phase, and the first echo through each
# connect's tunnel with the session's message loop running), and stops the
# peer again.
#
#   bench/connect_timing.sh [connects, default 20] [--trace]
#
# Needs root and the bench build:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARO_BENCH=ON -DTESSARO_GUI=OFF
#   cmake --build build/bench --target connect_timing
# SSTP_PEER_SCRIPT names another copy of the peer script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=$root/build/bench/bench/connect_timing
[ -x "$bin" ] || { echo "$bin missing: build the bench target connect_timing (see the top of this file)" >&2; exit 1; }
peer_script=${SSTP_PEER_SCRIPT:-$root/scripts/sstp-peer}
[ -f "$peer_script" ] || { echo "the SSTP peer script $peer_script is missing (set SSTP_PEER_SCRIPT)" >&2; exit 1; }

# The peer's namespace and state are this run's alone, so that two runs on
# one machine never stop each other's peer.
export SSTP_NETNS=tessaro-connect-timing-$$ SSTP_STATE_DIR=$root/build/bench/sstp-peer-$$ SSTP_IDENTITY=HarborNode
export SSTP_USER=vpnuser SSTP_PASSWORD=vpnpass SSTP_PORT=443 SSTP_FRONT_PORT=8443
export E2E_SSTP_FRONT_PORT=8443 E2E_SSTP_DIRECT_PORT=443
# The run's simulated Mac and state live in a temporary folder that goes
# with the peer however the run ends.
work=$(mktemp -d /tmp/tessaro-connect-timing.XXXXXX)
cleanup() {
  bash "$peer_script" stop >/dev/null 2>&1 || true
  rm -rf "$work" "$SSTP_STATE_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
bash "$peer_script" stop >/dev/null 2>&1 || true
bash "$peer_script" start >/dev/null
# The session's own log lines go to standard error: to build/bench/connect_timing.log.
CONNECT_TIMING_DIR=$work ip netns exec "$SSTP_NETNS" "$bin" "$@" 2>"$root/build/bench/connect_timing.log"
