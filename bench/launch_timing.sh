#!/usr/bin/env bash
# Launch to the window's first painted state, step by step, beside a bare
# WebKitGTK window in the same runs: the desktop program started N times on
# a virtual display (Xvfb), each time as a first start (a home directory of
# its own, no saved profile), and quit from its own page once painted;
# before each start of the program, its floor: bare_webkit_window (bench/),
# a window of the same size and drawing policy opening a small page and
# nothing else. Both are timed from exec to the same event: the first frame
# the window draws on the screen after its page shows its state (the
# program's first state and profile; the small page's content). Both run
# under dbus-run-session alike, and they take turns, so that other work on
# the machine weighs on both alike.
#
#   bench/launch_timing.sh [runs, default 5]
#
# Steps, from the moment the program is executed:
#   process start     exec to main and the program's own set-up before the
#                     toolkit: measured apart, as the time the same program
#                     takes to give up without a display (it stops at GTK's
#                     first call)
#   GTK and WebKit    the rest until the web view starts loading the page
#                     (the page's performance.timeOrigin)
#   document          to the page's document read (domInteractive: its
#                     script, inside it, runs next)
#   first state       to the page showing its first state and profile (it
#                     drops its is-loading class)
#   painted           to the first frame the view draws on the screen from
#                     then on (the view's draws are in the trace): window
#                     ready
# The page's times come from a script the program runs in the page
# (TESSARO_SHELL_TEST_SCRIPT), which also presses the page's own Quit.
# The last lines give the medians, the points both windows pass (asking
# for the page, the load's start, the state shown, the painted frame) side
# by side, and the ratio of the program's median to the bare window's. Each run's trace (the program's loads, calls, events
# and draws with their times, "ms") stays in build/artefacts/launch.
#
# Needs root (the program runs as root) and Xvfb. It measures the optimised
# bench build (build/bench, as the other benchmarks) of the program with the
# test programs' diagnostics (the page script and the trace; the program
# people run reads neither); TESSARO_GUI_BIN and TESSARO_BARE_BIN name other
# binaries.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${1:-5}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [runs]" >&2; exit 2; }
gui=${TESSARO_GUI_BIN:-}
bare=${TESSARO_BARE_BIN:-}
if [ -z "$gui" ] || [ -z "$bare" ]; then
  bench_build=$root/build/bench
  cmake -S "$root" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARO_BENCH=ON -DTESSARO_TESTS=ON >/dev/null
  cmake --build "$bench_build" -j "$(nproc)" --target harborline-gui-test bare_webkit_window >/dev/null
  gui=${gui:-$bench_build/harborline-gui-test}
  bare=${bare:-$bench_build/bench/bare_webkit_window}
fi
for bin in "$gui" "$bare"; do [ -x "$bin" ] || { echo "$bin missing" >&2; exit 1; }; done
work=$(mktemp -d /tmp/tessaro-launch.XXXXXX)
out=$root/build/artefacts/launch
mkdir -p "$out"
rm -f "$out"/trace-*.jsonl
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fifo=$work/display
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
pids+=($!)
read -r -t 20 number <"$fifo" || { echo "Xvfb did not start" >&2; exit 1; }
display=":$number"

cat >"$work/page.js" <<'JS'
(() => {
  const T = (r) => window.__tessaro.trace(r);
  const timing = performance.timing;
  const poll = () => {
    // The page marks the moment it showed its first state; this script runs
    // only once the window has seen the document ready, which may be later.
    const ready = performance.getEntriesByName('tessaro-ready')[0];
    if (!ready) return setTimeout(poll, 2);
    T({ step: 'launch', origin: String(Math.round(performance.timeOrigin)),
        parsed: String(timing.domInteractive), ready: String(Math.round(performance.timeOrigin + ready.startTime)) });
    setTimeout(() => document.getElementById('exit-client').click(), 200);
  };
  poll();
})();
JS

now_ms() { date +%s%3N; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%d", v[int((NR + 1) / 2)] }'; }

field() { sed "s/.*\"$1\":\"\([0-9]*\)\".*/\\1/" <<<"$2"; }
# The time (ms) of the trace's first record matching PATTERN.
trace_at() { grep -h -m1 "$2" "$1" | sed 's/.*"ms":\([0-9]*\).*/\1/'; }
# The first "draw" record of the trace at or after FROM (ms).
first_draw() { grep -h '"t":"draw"' "$1" | sed 's/.*"ms":\([0-9]*\).*/\1/' | awk -v from="$2" '$1 >= from { print; exit }'; }

declare -a startup toolkit page state paint total asked_at started_at shown_at floor floor_asked floor_started floor_shown floor_loaded
for r in $(seq 1 "$runs"); do
  # The floor: a bare WebKitGTK window opening a page, to its first frame
  # drawn once the page's content is there.
  home=$work/home-floor-$r
  mkdir -p "$home"
  t0=$(now_ms)
  said=$(DISPLAY=$display HOME=$home timeout 60 dbus-run-session -- "$bare" 2>/dev/null || true)
  painted=$(sed -n 's/^painted //p' <<<"$said")
  loaded=$(sed -n 's/^loaded //p' <<<"$said")
  asked=$(sed -n 's/^load-page //p' <<<"$said")
  started=$(sed -n 's/^started //p' <<<"$said")
  shown=$(sed -n 's/^shown //p' <<<"$said")
  [ -n "$painted" ] || { echo "run $r: the bare window did not paint its page: $said" >&2; exit 1; }
  floor+=($((painted - t0)))
  floor_loaded+=($((loaded - t0)))
  floor_asked+=($((asked - t0)))
  floor_started+=($((started - t0)))
  floor_shown+=($((shown - t0)))

  # The program on its own, without a display: it ends at the toolkit's start.
  home=$work/home-nodisplay-$r
  mkdir -p -m 700 "$home" "$home/instance"
  t0=$(now_ms)
  env -u DISPLAY -u WAYLAND_DISPLAY HOME=$home TESSARO_SHELL_INSTANCE_DIR=$home/instance "$gui" >/dev/null 2>&1 || true
  startup+=($(($(now_ms) - t0)))

  home=$work/home-$r
  # The single-instance lock of this run alone: a window another run or
  # builder keeps open elsewhere on the machine is not asked to show itself.
  mkdir -p -m 700 "$home" "$home/instance"
  trace=$work/trace-$r.jsonl
  t0=$(now_ms)
  # In the foreground, as the bare window: a loop that looked for the trace
  # line meanwhile would start processes while only the program is timed.
  # The page quits the program itself once it is ready.
  DISPLAY=$display HOME=$home TESSARO_SHELL_TRACE=$trace TESSARO_SHELL_TEST_SCRIPT=$work/page.js \
    TESSARO_SHELL_INSTANCE_DIR=$home/instance \
    timeout 60 dbus-run-session -- "$gui" >"$work/run-$r.log" 2>&1 || true
  line=$(grep -h '"step":"launch"' "$trace" 2>/dev/null || true)
  [ -n "$line" ] || { tail -20 "$work/run-$r.log" >&2; echo "run $r: the window did not come up" >&2; exit 1; }
  cp "$trace" "$out/" 2>/dev/null || true
  origin=$(field origin "$line")
  parsed=$(field parsed "$line")
  ready=$(field ready "$line")
  painted=$(first_draw "$trace" "$ready")
  [ -n "$painted" ] || { echo "run $r: no frame drawn after the first state (trace $out/trace-$r.jsonl)" >&2; exit 1; }
  toolkit+=($((origin - t0 - ${startup[-1]})))
  page+=($((parsed - origin)))
  state+=($((ready - parsed)))
  paint+=($((painted - ready)))
  total+=($((painted - t0)))
  asked_at+=($(($(trace_at "$trace" '"t":"load-page"') - t0)))
  started_at+=($(($(trace_at "$trace" '"event":"started"') - t0)))
  shown_at+=($((ready - t0)))
  printf 'run %d: %5d ms to the first painted state (process start %d, GTK and WebKit %d, document %d, first state %d, painted %d); bare window %d ms (asks for its page at %d, load started %d, content shown %d, loaded %d)\n' \
    "$r" "${total[-1]}" "${startup[-1]}" "${toolkit[-1]}" "${page[-1]}" "${state[-1]}" "${paint[-1]}" "${floor[-1]}" \
    "${floor_asked[-1]}" "${floor_started[-1]}" "${floor_shown[-1]}" "${floor_loaded[-1]}"
done
ours=$(printf '%s\n' "${total[@]}" | median)
theirs=$(printf '%s\n' "${floor[@]}" | median)
printf 'median of %d launches: %d ms to the first painted state; process start %d, GTK and WebKit %d, document %d, first state %d, painted %d (ms)\n' \
  "$runs" "$ours" "$(printf '%s\n' "${startup[@]}" | median)" \
  "$(printf '%s\n' "${toolkit[@]}" | median)" "$(printf '%s\n' "${page[@]}" | median)" \
  "$(printf '%s\n' "${state[@]}" | median)" "$(printf '%s\n' "${paint[@]}" | median)"
med() { printf '%s\n' "$@" | median; }
printf 'side by side, medians in ms from exec (the window / the bare window): asks for its page %d / %d, load started %d / %d, state shown %d / %d, painted %d / %d\n' \
  "$(med "${asked_at[@]}")" "$(med "${floor_asked[@]}")" "$(med "${started_at[@]}")" "$(med "${floor_started[@]}")" \
  "$(med "${shown_at[@]}")" "$(med "${floor_shown[@]}")" "$ours" "$theirs"
awk -v o="$ours" -v b="$theirs" -v l="$(cut -d' ' -f1-3 /proc/loadavg)" \
  'BEGIN { printf "bare WebKitGTK window: median %d ms to its first painted page; the window at %.2f times the bare window; load average %s\n", b, o / b, l }'
