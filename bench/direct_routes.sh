#!/usr/bin/env bash
# A direct-route list of real size installed by a connect and removed by a
# disconnect of the program's own session, against the scripted in-process
# SSTP server that answers each step at once: runs the bench program
# direct_routes in a network namespace of its own (loopback only) and prints
# the time of each part and per route for lists of 0, 1,000 and 10,000
# prefixes (or the sizes given).
#
#   bench/direct_routes.sh [prefixes ...] [--runs N]
#
# Needs root and the bench build:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARO_BENCH=ON -DTESSARO_GUI=OFF
#   cmake --build build/bench --target direct_routes
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(pwd)/build/bench/bench/direct_routes
[ -x "$bin" ] || { echo "$bin missing: build the bench target direct_routes (see the top of this file)" >&2; exit 1; }
# The session's own log lines go to standard error: to build/bench/direct_routes.log.
unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$bin" "$@" 2>"$(pwd)/build/bench/direct_routes.log"
