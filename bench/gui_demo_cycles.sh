#!/usr/bin/env bash
# Drives the window the way a newcomer would: scripts/run --demo (on a
# virtual display unless DISPLAY is set), nothing typed, Connect pressed on
# the "Local test server" profile; after "connected" a screenshot and a ping
# to the server's side of the tunnel, then Disconnect. With --cycles N it
# connects and disconnects N times and prints the window process's resident
# memory after start, after each cycle and after the cycles, and the growth
# per cycle after the first ten, when the process's own caches have filled
# (the goal: no growth). Each figure also gives the process's anonymous
# memory (its heaps, stacks and caches): the resident figure includes the
# X server's shared image memory, which grows in steps of about a megabyte
# as the window draws and is bounded by its 32 MB segment.
#
#   bench/gui_demo_cycles.sh [--cycles N] [--out DIR]
#
# Output: DIR (default build/artefacts/demo) holds trace.jsonl (the page's
# calls, events and states), demo-connected.png and rss.txt. The demo's
# server runs in a namespace and folder of this run (DEMO_NETNS, DEMO_STATE)
# and the window keeps its single-instance lock in DIR, so that a demo or
# window of someone else on the machine is neither used nor disturbed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cycles=1
out=$root/build/artefacts/demo
while [ $# -gt 0 ]; do
  case $1 in
    --cycles) cycles=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--cycles N] [--out DIR]" >&2; exit 2 ;;
  esac
done
[[ $cycles =~ ^[1-9][0-9]*$ ]] || { echo "--cycles wants a positive number" >&2; exit 2; }
mkdir -p "$out"
rm -f "$out/trace.jsonl" "$out/demo-connected.png" "$out/rss.txt"

cat >"$out/drive.js" <<JS
(() => {
  const T = (r) => window.__tessaro.trace(r);
  const cycles = $cycles;
  let done = 0;
  let want = 'connected';
  const press = (why) => {
    const b = document.getElementById('connection-action');
    if (!b || b.disabled) return setTimeout(() => press(why), 200);
    T({ step: 'press', why, label: document.getElementById('connection-action-label').textContent });
    b.click();
  };
  window.runtime.EventsOn('vpn:state', (s) => {
    T({ step: 'state', status: String(s.status), bytesIn: String(s.bytesIn), bytesOut: String(s.bytesOut),
        ip: String(s.assignedIP), error: String(s.error) });
    if (s.status === 'connected' && want === 'connected') {
      want = 'disconnected';
      T({ step: 'connected', n: String(done + 1) });
      // The first time the harness looks at the window and pings before the disconnect.
      setTimeout(() => press('disconnect'), done > 0 ? 1500 : 12000);
    } else if (s.status === 'disconnected' && want === 'disconnected') {
      done += 1;
      T({ step: 'cycle', n: String(done) });
      if (done < cycles) { want = 'connected'; setTimeout(() => press('connect'), 1000); }
      else T({ step: 'cycles-done' });
    } else if (s.status === 'error') {
      T({ step: 'failed', error: String(s.error) });
    }
  });
  window.__demo = { press };
  setInterval(() => T({ step: 'shown', bytesIn: document.getElementById('bytes-in').textContent }), 1000);
  setTimeout(() => press('connect'), 3000);
})();
JS
trace=$out/trace.jsonl
# The window with the test programs' diagnostics (the page script and the
# trace), in the optimised bench build (build/bench, as the other
# benchmarks) apart from scripts/run's release build; the demo runs it.
# TESSARO_DEMO_PROGRAM names another build of it (then nothing is built).
bench_build=$root/build/bench
if [ -z "${TESSARO_DEMO_PROGRAM:-}" ]; then
  cmake -S "$root" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARO_BENCH=ON -DTESSARO_TESTS=ON >/dev/null
  cmake --build "$bench_build" -j "$(nproc)" --target harborline-gui-test x11_window_tool
  export TESSARO_DEMO_PROGRAM=$bench_build/harborline-gui-test
fi
export TESSARO_SHELL_TRACE=$trace TESSARO_SHELL_TEST_SCRIPT=$out/drive.js
# The demo server of this run alone: a second run beside it starts and tears
# down a namespace and state of its own. The run's window and server go
# with it however it ends (the demo stops its server as it leaves).
own_state=
[ -n "${DEMO_STATE:-}" ] || own_state=/tmp/tessaro-demo-bench-$$
export DEMO_NETNS=${DEMO_NETNS:-tessaro-demo-bench-$$} DEMO_STATE=${DEMO_STATE:-$own_state}
run_pid=
finish() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then kill "$run_pid" 2>/dev/null; wait "$run_pid" 2>/dev/null; fi
  [ -z "$own_state" ] || rm -rf "$own_state"
}
trap finish EXIT
mkdir -p -m 700 "$out/instance"
export TESSARO_SHELL_INSTANCE_DIR=$out/instance
xvfb=()
[ -n "${DISPLAY:-}" ] || xvfb=(--xvfb)
scripts/run --demo "${xvfb[@]}" >"$out/run.log" 2>&1 &
run_pid=$!

wait_trace() {  # pattern seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -q "$1" "$trace" 2>/dev/null && return 0
    kill -0 "$run_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# The window of this run: the process under scripts/run that runs the demo
# program. Another run of the same build (the newest process of that path
# may be its window) is never measured.
window_pid() {
  local program queue pid child
  program=$(readlink -f "$TESSARO_DEMO_PROGRAM")
  queue=("$run_pid")
  while [ ${#queue[@]} -gt 0 ]; do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    for child in $(pgrep -P "$pid"); do
      if [ "$(readlink -f "/proc/$child/exe" 2>/dev/null)" = "$program" ]; then
        echo "$child"
        return 0
      fi
      queue+=("$child")
    done
  done
  return 1
}
status_kb() {  # field
  local pid
  pid=$(window_pid) || { echo "?"; return; }
  awk -v f="$1:" '$1 == f {print $2}' "/proc/$pid/status"
}
rss() { echo "$(status_kb VmRSS) kB (anonymous $(status_kb RssAnon) kB)"; }
display_of_run() { grep -o 'virtual display :[0-9]*' "$out/run.log" | head -1 | awk '{print $3}'; }

wait_trace '"dom-ready"' 900 || { tail -20 "$out/run.log"; echo "the window did not come up" >&2; exit 1; }
sleep 2
echo "rss after start: $(rss)" | tee "$out/rss.txt"
if ! wait_trace '"step":"connected"' 120; then
  grep '"failed"\|"error":"[^"]' "$trace" | tail -3
  echo "the page did not reach connected" >&2
  kill "$run_pid" 2>/dev/null; wait "$run_pid" 2>/dev/null; exit 1
fi
export DISPLAY=${DISPLAY:-$(display_of_run)}
tool=$bench_build/x11_window_tool
"$tool" shot Tessaro "$out/demo-connected.png" || echo "(no screenshot)"
tun=$(ip -n "$DEMO_NETNS" -o link show | awk -F': ' '$2 ~ /tun/ {print $2; exit}')
if [ -n "$tun" ]; then
  ip -n "$DEMO_NETNS" route replace 192.168.30.1/32 dev "$tun" 2>/dev/null || true
  ip netns exec "$DEMO_NETNS" ping -c 3 -W 2 192.168.30.1 | tail -2 || true
else
  echo "(no tunnel device in the namespace: nothing to ping through)"
fi
sleep 3
grep '"step":"shown"' "$trace" | tail -1
declare -a after anon
for ((n = 1; n <= cycles; n++)); do
  wait_trace "\"step\":\"cycle\",\"n\":\"$n\"}" 120 || { echo "cycle $n did not finish" >&2; break; }
  after[n]=$(status_kb VmRSS)
  anon[n]=$(status_kb RssAnon)
  echo "rss after cycle $n: ${after[n]} kB (anonymous ${anon[n]} kB)" >>"$out/rss.txt"
done
wait_trace '"cycles-done"' 60 || echo "the cycles did not finish" >&2
sleep 2
echo "rss after $cycles connect/disconnect cycles: $(rss)" | tee -a "$out/rss.txt"
if [ "$cycles" -gt 11 ] && [ -n "${after[10]:-}" ] && [ -n "${after[cycles]:-}" ]; then
  awk -v a="${after[10]}" -v b="${after[cycles]}" -v aa="${anon[10]}" -v ab="${anon[cycles]}" -v n=$((cycles - 10)) \
    'BEGIN { printf "growth from cycle 10 to %d: %.1f kB per cycle (anonymous %.1f kB per cycle)\n", n + 10, (b - a) / n, (ab - aa) / n }' |
    tee -a "$out/rss.txt"
fi
"$tool" close Tessaro
wait "$run_pid" || true
echo "trace: $trace"
