#!/usr/bin/env bash
# Side-by-side DNS benchmark: the proxy (bench program dns_proxy_server, a
# Release build), dnsdist with its packet cache, and unbound, measured with
# dnsperf in the same run; on cache misses also the floor of the proxy's
# design (bench program dns_miss_floor: a fresh socket per upstream query and
# nothing else) and unbound as a real forwarder to the proxy's upstream.
# See bench/README-dns.md.
#
#   bench/dns_compare.sh [--seconds N] [--rounds N] [--out DIR]
#
# Everything runs in a private network namespace that has only loopback,
# so no packet can leave the machine: unbound answers only from local zones
# and refuses everything else (no recursion), dnsdist has its security-status
# lookups off and forwards only to that unbound, the proxy's one upstream is
# that unbound. Each server is pinned to a core of its own (proxy 3, dnsdist
# 4, unbound 5; DNS_BENCH_CORES changes them), dnsperf to cores 6-7; cores
# 0-1 are never used. All of them run at nice -10, so that builds sharing
# those cores add less noise; during the fixed-rate rounds, which take
# little processor time, the three servers and dnsperf run under the
# real-time FIFO policy at priority 10 (the kernel's real-time throttling
# still leaves other work at least 5% of each core).
#
# Needs root (network namespace), bench/setup (dnsdist, unbound, dnsperf)
# and the bench build:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARO_BENCH=ON -DTESSARO_GUI=OFF
#   taskset -c 2-7 cmake --build build/bench --target dns_proxy_server dns_miss_floor -j3
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/unbound_conf.sh
root=$(pwd)
seconds=10
rounds=3
out=$root/build/artefacts/dns-bench
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--rounds N] [--out DIR]" >&2; exit 2 ;;
  esac
done
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "--seconds wants a positive number" >&2; exit 2; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "--rounds wants a positive number" >&2; exit 2; }
# DNS_PROXY_BIN measures another build of the same program (an older commit).
proxy_bin=${DNS_PROXY_BIN:-$root/build/bench/bench/dns_proxy_server}
floor_bin=$root/build/bench/bench/dns_miss_floor
for tool in dnsdist unbound dnsperf; do
  command -v "$tool" >/dev/null || { echo "$tool missing: run bench/setup" >&2; exit 1; }
done
for bin in "$proxy_bin" "$floor_bin"; do
  [ -x "$bin" ] || { echo "$bin missing: build the bench targets dns_proxy_server dns_miss_floor (see the top of this file)" >&2; exit 1; }
done

# The floor shares the proxy's core and the forwarding unbound dnsdist's:
# each is measured while the other is idle.
read -r core_proxy core_dnsdist core_unbound cores_load <<<"${DNS_BENCH_CORES:-3 4 5 6-7}"
port_proxy=5301 port_dnsdist=5302 port_unbound=5303 port_floor=5304 port_forwarder=5305
mkdir -p "$out"
work=$(mktemp -d /tmp/tessaro-dnsbench.XXXXXX)
ns=tessaro-dnsbench-$$
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

in_ns() { ip netns exec "$ns" "$@"; }
# spawn NAME LOG CORE COMMAND...: starts COMMAND in the namespace on CORE in
# the background and sets $spawned to its own process id (ip netns exec
# forks, so $! would be the wrong process to signal).
spawn() {
  local name=$1 log=$2 core=$3
  shift 3
  rm -f "$work/$name.pid"
  ip netns exec "$ns" bash -c 'echo $$ >"$0"; exec nice -n -10 taskset -c "$1" "${@:2}"' "$work/$name.pid" "$core" "$@" \
    >"$log" 2>&1 &
  for _ in $(seq 1 100); do [ -s "$work/$name.pid" ] && break; sleep 0.05; done
  spawned=$(cat "$work/$name.pid")
  pids+=("$spawned")
}

ip netns add "$ns"
ip -n "$ns" link set lo up

# ---- query files ----
hits=$work/hits.txt fill=$work/fill.txt
for i in $(seq 1 100); do echo "h$i.bench.test A"; done >"$hits"
awk 'BEGIN { for (i = 1; i <= 10000; i++) printf "r%d.miss.test A\n", i }' >"$fill"

# ---- unbound: local data only ----
bench_names=('local-zone: "bench.test." static')
for i in $(seq 1 100); do bench_names+=("local-data: \"h$i.bench.test. 300 IN A 10.0.0.$i\""); done
unbound_conf "$port_unbound" "$work" "${bench_names[@]}" >"$work/unbound.conf"
mkdir -p "$work/forwarder"
unbound_forwarder_conf "$port_forwarder" "$work/forwarder" "$port_unbound" >"$work/forwarder.conf"

# ---- dnsdist: packet cache in front of that unbound ----
cat >"$work/dnsdist.conf" <<EOF
setSecurityPollSuffix("")
setLocal("127.0.0.1:$port_dnsdist")
newServer({address="127.0.0.1:$port_unbound", checkName="h1.bench.test.", checkInterval=60})
pc = newPacketCache(100000, {maxTTL=86400, minTTL=0})
getPool(""):setCache(pc)
EOF

wait_port() {  # wait_port PORT: until something answers a query there
  for _ in $(seq 1 100); do
    if in_ns dnsperf -s 127.0.0.1 -p "$1" -d "$hits" -n 1 -t 1 2>/dev/null | grep -q 'Queries completed: *[1-9]'; then return 0; fi
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

start_proxy() {  # start_proxy CACHE_SIZE
  spawn "proxy-$1" "$out/proxy-$1.log" "$core_proxy" "$proxy_bin" "127.0.0.1:$port_proxy" "127.0.0.1:$port_unbound" "$1"
  proxy_pid=$spawned
  wait_port "$port_proxy"
}

stop_proxy() {
  kill -TERM "$proxy_pid"
  for _ in $(seq 1 100); do kill -0 "$proxy_pid" 2>/dev/null || return 0; sleep 0.05; done
  echo "the proxy did not stop" >&2
  return 1
}

spawn unbound "$out/unbound.log" "$core_unbound" unbound -d -c "$work/unbound.conf"
wait_port "$port_unbound"
spawn dnsdist "$out/dnsdist.log" "$core_dnsdist" dnsdist --supervised --disable-syslog -C "$work/dnsdist.conf"
wait_port "$port_dnsdist"
spawn floor "$out/floor.log" "$core_proxy" "$floor_bin" "127.0.0.1:$port_floor" "127.0.0.1:$port_unbound"
floor_pid=$spawned
wait_port "$port_floor"
spawn forwarder "$out/forwarder.log" "$core_dnsdist" unbound -d -c "$work/forwarder.conf"
forwarder_pid=$spawned
wait_port "$port_forwarder"
start_proxy 4096

# perf NAME PORT FILE [dnsperf options...]: one dnsperf run, output kept.
perf() {
  local name=$1 port=$2 file=$3
  shift 3
  in_ns nice -n -10 taskset -c "$cores_load" dnsperf -s 127.0.0.1 -p "$port" -d "$file" -c 8 -T 2 "$@" >"$out/$name.txt" 2>&1
}
qps() { awk '/Queries per second:/ { printf "%d", $4 }' "$1"; }
lost() { awk '/Queries lost:/ { print $3 " " $4 }' "$1"; }
# PCT of the per-query latencies that -v prints ("> RCODE name type seconds"), in ms.
pct() {
  awk '$1 == ">" { print $NF * 1000 }' "$2" | sort -n | awk -v p="$1" '{ v[NR] = $1 } END {
    if (NR == 0) { print "n/a"; exit }
    i = int(NR * p); if (i < 1) i = 1
    printf "%.3f", v[i] }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%s", v[int((NR + 1) / 2)] }'; }
# "p50 A ms, p99 B ms (rounds: p99 ...)" over the rounds of the fixed-rate run: medians.
fixed_summary() {
  local s=$1 p50s=() p99s=()
  for r in $(seq 1 "$rounds"); do
    p50s+=("$(pct 0.50 "$out/fixed-$s-$r.txt")")
    p99s+=("$(pct 0.99 "$out/fixed-$s-$r.txt")")
  done
  printf 'p50 %s ms, p99 %s ms (p99 of each: %s)' "$(printf '%s\n' "${p50s[@]}" | median)" \
    "$(printf '%s\n' "${p99s[@]}" | median)" "${p99s[*]}"
}
fixed_lost() {
  local s=$1 total=0
  for r in $(seq 1 "$rounds"); do
    total=$((total + $(awk '/Queries lost:/ { print $3 }' "$out/fixed-$s-$r.txt")))
  done
  echo "$total"
}

declare -A port=([proxy]=$port_proxy [dnsdist]=$port_dnsdist [unbound]=$port_unbound [floor]=$port_floor
  [forwarder]=$port_forwarder)
servers=(proxy dnsdist unbound)

# 1. Cache hits: 100 names, asked once to warm, then as fast as dnsperf can,
#    in rounds with the servers taking turns, as the other figures are, so
#    that other work on the machine weighs on all of them alike.
for s in "${servers[@]}"; do perf "warm-$s" "${port[$s]}" "$hits" -n 1; done
for r in $(seq 1 "$rounds"); do
  for s in "${servers[@]}"; do perf "hits-$s-$r" "${port[$s]}" "$hits" -l "$seconds" -q 200; done
done
# 2. The same names at a fixed 2,000 queries per second: latency and loss.
#    The latency tail is where other work on the machine shows most, so
#    this runs in rounds, the servers taking turns, and reports medians.
server_pids=("${pids[@]}")
for pid in "${server_pids[@]}"; do chrt -a -f -p 10 "$pid" >/dev/null; done
for r in $(seq 1 "$rounds"); do
  for s in "${servers[@]}"; do
    in_ns chrt -f 10 taskset -c "$cores_load" dnsperf -s 127.0.0.1 -p "${port[$s]}" -d "$hits" -c 8 -T 2 \
      -l "$seconds" -Q 2000 -v >"$out/fixed-$s-$r.txt" 2>&1
  done
done
for pid in "${server_pids[@]}"; do chrt -a -o -p 0 "$pid" >/dev/null; done
# 3. Cache misses: every name new, forwarded to unbound (unbound itself
#    answers them from its local zone). The proxy, its floor and unbound as
#    a forwarder take turns for --rounds rounds, each run with names no run
#    asked before, so that other work on the machine weighs on all of them
#    alike; dnsdist and unbound run once.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system
declare -A pid_of=([proxy]=$proxy_pid [floor]=$floor_pid [forwarder]=$forwarder_pid)
# miss_run NAME SERVER: one run on names no run asked before (enough for
# 100,000 queries a second, so that no run comes back to a name); records
# its answers and the server's processor time.
miss_run() {
  local name=$1 s=$2 t0 t1
  awk -v p="$name" -v n=$((100000 * seconds)) 'BEGIN { for (i = 1; i <= n; i++) printf "%s-%d.miss.test A\n", p, i }' \
    >"$work/misses-$name.txt"
  [ -n "${pid_of[$s]:-}" ] && t0=$(cpu_ticks "${pid_of[$s]}")
  perf "misses-$name" "${port[$s]}" "$work/misses-$name.txt" -l "$seconds" -q 200
  if [ -n "${pid_of[$s]:-}" ]; then
    t1=$(cpu_ticks "${pid_of[$s]}")
    awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v q="$(awk '/Queries completed:/ { print $3 }' "$out/misses-$name.txt")" \
      'BEGIN { printf "%.1f", q ? t * 1e6 / hz / q : 0 }' >"$out/misses-$name.cpu"
  fi
}
for r in $(seq 1 "$rounds"); do
  for s in proxy floor forwarder; do miss_run "$s-$r" "$s"; done
done
for s in dnsdist unbound; do miss_run "$s" "$s"; done
stop_proxy

# 4. Resident memory of a fresh proxy holding 10,000 cached names.
start_proxy 10000
perf fill "$port_proxy" "$fill" -n 1 -Q 5000 -q 100
rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$proxy_pid/status")
stop_proxy

# hits_median SERVER: the median over the rounds of its cache-hit qps.
hits_median() {
  local r
  for r in $(seq 1 "$rounds"); do qps "$out/hits-$1-$r.txt"; echo; done | median
}
# miss_median SERVER FIELD: the median over the rounds of qps ("qps") or of
# processor time per answer ("cpu").
miss_median() {
  local s=$1 field=$2 r
  for r in $(seq 1 "$rounds"); do
    if [ "$field" = qps ]; then qps "$out/misses-$s-$r.txt"; else cat "$out/misses-$s-$r.cpu"; fi
    echo
  done | median
}
# miss_ratio SERVER: the median over the rounds of SERVER's qps over the floor's in the same round.
miss_ratio() {
  local r
  for r in $(seq 1 "$rounds"); do
    awk -v a="$(qps "$out/misses-$1-$r.txt")" -v b="$(qps "$out/misses-floor-$r.txt")" 'BEGIN { printf "%.2f\n", b ? a / b : 0 }'
  done | median
}
{
  echo "DNS benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), ${seconds}s per run, $rounds rounds of hits, at 2,000 qps and of misses; proxy and floor core $core_proxy, dnsdist and forwarding unbound core $core_dnsdist, unbound core $core_unbound, dnsperf cores $cores_load; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-8s | %-10s | %-62s | %-13s | %-10s | %s\n' server "hits qps" "at 2,000 qps" "lost at 2,000" "misses qps" "lost (misses)"
  for s in "${servers[@]}"; do
    if [ "$s" = proxy ]; then misses_qps=$(miss_median proxy qps); misses_lost=$(lost "$out/misses-proxy-1.txt"); else
      misses_qps=$(qps "$out/misses-$s.txt"); misses_lost=$(lost "$out/misses-$s.txt"); fi
    printf '%-8s | %-10s | %-62s | %-13s | %-10s | %s\n' "$s" "$(hits_median "$s")" "$(fixed_summary "$s")" \
      "$(fixed_lost "$s")" "$misses_qps" "$misses_lost"
  done
  printf 'cache hits, medians of %d interleaved rounds; each round (qps):' "$rounds"
  for s in "${servers[@]}"; do
    printf ' %s %s;' "$s" "$(for r in $(seq 1 "$rounds"); do printf '%s ' "$(qps "$out/hits-$s-$r.txt")"; done)"
  done
  echo
  echo "cache misses, medians of $rounds interleaved rounds (processor time of the server per answered query):"
  for s in proxy floor forwarder; do
    printf '  %-9s %7s qps  %6s us/answer  %s of the floor (qps, median of the rounds'"'"' ratios); each round: %s\n' "$s" \
      "$(miss_median "$s" qps)" "$(miss_median "$s" cpu)" "$(miss_ratio "$s")" \
      "$(for r in $(seq 1 "$rounds"); do printf '%s ' "$(qps "$out/misses-$s-$r.txt")"; done)"
  done
  echo "  (floor: dns_miss_floor, a fresh socket per upstream query and nothing else; forwarder: unbound forwarding to the same upstream)"
  echo "proxy counters after the runs: $(tail -n 1 "$out/proxy-4096.log")"
  echo "proxy with 10,000 cached names: RSS $((rss_kb / 1024)).$(((rss_kb % 1024) * 10 / 1024)) MB ($rss_kb kB); $(tail -n 1 "$out/proxy-10000.log")"
} | tee "$out/summary.txt"
