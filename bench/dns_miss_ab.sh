#!/usr/bin/env bash
# A/B of two builds of the bench program dns_proxy_server on cache misses:
# processor time per answered query and queries answered, the two builds
# taking turns (3 rounds each) against one unbound, so that other work on
# the machine weighs on both alike. See bench/README-dns.md.
#
#   bench/dns_miss_ab.sh BUILD_A BUILD_B [OPTION...]
#
# OPTIONs go to build B only: with one build twice and --pinned, the A/B
# is the proxy unpinned against the same proxy with its upstream sockets
# through the physical-interface hook of a session pinned to en0.
#
# PROXY_CORES (default 3) are the cores the proxy may use; LOAD the dnsperf
# rate option (default "-Q 15000", a fixed rate; "-q 200" for as fast as it
# goes: CPU-bound). RT_PRIO (default 20): the proxy, unbound and dnsperf run
# under SCHED_FIFO at that priority, so that the builds' turns are not
# decided by other work on the machine; RT_PRIO=0 runs them at nice -10. Runs as root in a private network namespace with only loopback;
# unbound answers names under miss.test from a local zone and refuses all
# others, so nothing is looked up outside.
set -euo pipefail
. "$(dirname "$0")/unbound_conf.sh"
[ $# -ge 2 ] || { echo "usage: $0 BUILD_A BUILD_B [OPTION...]" >&2; exit 2; }
A=$1 B=$2
shift 2
b_options=("$@")
for bin in "$A" "$B"; do [ -x "$bin" ] || { echo "$bin is not executable" >&2; exit 1; }; done
cores=${PROXY_CORES:-3}
rt=${RT_PRIO:-20}
if [ "$rt" -gt 0 ]; then prio=(chrt -f "$rt"); else prio=(nice -n -10); fi
read -r -a load <<<"${LOAD:--Q 15000}"
ns=tessaro-dnsab-$$
work=$(mktemp -d /tmp/tessaro-dnsab.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
unbound_conf 5403 "$work" >"$work/unbound.conf"
# start PIDFILE CORES COMMAND...: in the namespace, in the background.
start() {
  local pidfile=$1 on=$2
  shift 2
  ip netns exec "$ns" bash -c 'echo $$ >"$0"; exec taskset -c "$1" "${@:2}"' "$pidfile" "$on" "${prio[@]}" "$@" \
    >/dev/null 2>&1 &
  for _ in $(seq 1 100); do [ -s "$pidfile" ] && break; sleep 0.05; done
  sleep 0.5
}
start "$work/unbound.pid" 5 unbound -d -c "$work/unbound.conf"
pids+=("$(cat "$work/unbound.pid")")
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system ticks
n=0
for round in 1 2 3; do
  for side in A B; do
    bin=${!side} options=()
    [ "$side" = B ] && options=("${b_options[@]}")
    n=$((n + 1))
    awk -v n=$n 'BEGIN { for (i = 1; i <= 400000; i++) printf "m%d-%d.miss.test A\n", n, i }' >"$work/q.txt"
    rm -f "$work/proxy.pid"
    start "$work/proxy.pid" "$cores" "$bin" 127.0.0.1:5401 127.0.0.1:5403 4096 "${options[@]}"
    pid=$(cat "$work/proxy.pid")
    t0=$(cpu "$pid")
    # dnsperf at real-time priority has been seen to spin without ending:
    # a round that outlives its 5 s by a minute is cut off and counts nothing.
    done_q=$(ip netns exec "$ns" timeout -s KILL 60 "${prio[@]}" taskset -c 6-7 dnsperf -s 127.0.0.1 -p 5401 -d "$work/q.txt" -c 8 -T 2 \
      -l 5 "${load[@]}" 2>&1 | awk '/Queries completed/ {print $3}' || true)
    t1=$(cpu "$pid")
    kill -TERM "$pid"
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    if [ -z "$done_q" ] || [ "$done_q" -eq 0 ]; then
      echo "$side: $bin ${options[*]} round $round: dnsperf was cut off or answered nothing; not counted"
      continue
    fi
    awk -v b="$side: $bin ${options[*]}" -v r=$round -v q="$done_q" -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "%s round %d: %d answered (%.0f qps), %.1f us of processor time per query\n", b, r, q, q / 5, t * 1e6 / hz / q }'
  done
done
