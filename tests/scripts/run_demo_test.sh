#!/usr/bin/env bash
# scripts/run --demo as a newcomer meets it, on virtual displays, with the
# test build's window (TESSARO_DEMO_PROGRAM) and a demo namespace, state
# directory and home of this test's own:
#  - the window opens the profile the run's words tell the user to connect,
#    also when the demo's store holds another that sorts first (one the
#    user made in an earlier demo);
#  - a second start while the first demo runs (its server up, its window
#    connected) ends at once, says it only showed the running window, and
#    leaves the first one's server, namespace and connection alone;
#  - stopping the demo server makes the window reconnect by itself, as a
#    user's profile does, instead of ending in an error;
#  - closing the window ends the first run, which stops the server it started.
set -uo pipefail

source_root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${TESSARO_BINARY_DIR:-$source_root/build/test}
program=$bin/harborline-gui-test
tool=$bin/x11_window_tool
if [ "$(id -u)" -ne 0 ] || [ ! -x /usr/libexec/softether/vpnserver/vpnserver ] || ! command -v Xvfb >/dev/null; then
  echo "skipped: needs root, softether-vpnserver and Xvfb (scripts/setup installs them)"
  exit 0
fi
if [ ! -x "$program" ] || [ ! -x "$tool" ]; then
  echo "FAIL: $program or $tool is not built"
  exit 1
fi

work=$(mktemp -d /tmp/tessaro-run-demo-XXXXXX)
export DEMO_NETNS=tessaro-rundemo-$$ DEMO_STATE=$work/server DEMO_HOME=$work/demo
export TESSARO_DEMO_PROGRAM=$program TESSARO_SHELL_INSTANCE_DIR=$work/instance
export TESSARO_SHELL_TEST_SCRIPT=$work/drive.js
# GTK and WebKit keep process-lifetime allocations the leak checker would report.
export ASAN_OPTIONS=detect_leaks=0 GTK_A11Y=none NO_AT_BRIDGE=1
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
unset DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -m 700 "$work/instance" "$work/home"
# A profile the user saved in an earlier demo, first by name.
mkdir -p -m 700 "$DEMO_HOME/config/harborline"
(umask 077; cat >"$DEMO_HOME/config/harborline/gui-profiles.json" <<'JSON'
{"version": 1, "profiles": [{"id": "another-server", "name": "Another server", "server": "10.9.9.9", "port": 443,
 "username": "someone", "language": "en"}]}
JSON
)

first_pid=
window_pid=
finish() {
  # Whatever a failure left running: the first window (its run then ends
  # and stops the server it started), then anything of the demo server.
  if [ -n "$window_pid" ] && [ "$(readlink "/proc/$window_pid/exe" 2>/dev/null)" = "$program" ]; then
    kill -TERM "$window_pid" 2>/dev/null
  fi
  if [ -n "$first_pid" ]; then
    for _ in $(seq 100); do ended "$first_pid" && break; sleep 0.1; done
    kill -TERM "$first_pid" 2>/dev/null
    wait "$first_pid" 2>/dev/null
  fi
  "$source_root/scripts/demo-server" stop >/dev/null 2>&1
  rm -rf "$work"
}
trap finish EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# until_true SECONDS COMMAND...: runs COMMAND until it succeeds, for at most SECONDS.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# What the user sees on the status card, each change a trace record; and
# Connect pressed once the demo's profile is painted.
cat >"$work/drive.js" <<'JS'
(() => {
  const T = (r) => window.__tessaro.trace(r);
  const q = (id) => document.getElementById(id);
  let last = '';
  const card = () => {
    if (!q('status-card')) return;
    const r = { step: 'card', status: q('status-card').dataset.status, title: q('status-title').textContent };
    const key = JSON.stringify(r);
    if (key !== last) { last = key; T(r); }
  };
  new MutationObserver(card).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  let painted = false;
  const connect = () => {
    const app = q('app'), button = q('connection-action');
    if (!painted && app && !app.classList.contains('is-loading') && q('server') && q('server').value) {
      painted = true;
      T({ step: 'painted', name: q('profile-name').value });
    }
    if (!app || app.classList.contains('is-loading') || !q('server') || q('server').value !== '127.0.0.1' ||
        !button || button.disabled) {
      setTimeout(connect, 100);
      return;
    }
    T({ step: 'connect' });
    button.click();
  };
  connect();
})();
JS
first_trace=$work/first.jsonl
# The card's states in the first window, in order, one per line.
cards() {
  python3 - "$first_trace" <<'PY'
import json, sys
try:
    lines = open(sys.argv[1]).read().splitlines()
except OSError:
    lines = []
for line in lines:
    try:
        r = json.loads(line)
    except ValueError:
        continue  # a line still being written
    record = r.get("record") or {}
    if r.get("t") == "page" and record.get("step") == "card":
        print(record.get("status", ""))
PY
}
cards_since() { cards | tail -n +"$(($1 + 1))"; }
card_count() { cards | wc -l; }
shown_since() { cards_since "$1" | grep -qx "$2"; }
# The process has ended (a child not yet waited for stays as a zombie).
ended() { [ ! -d "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
display_of() { grep -o 'virtual display :[0-9]*' "$1" 2>/dev/null | head -1 | awk '{print $3}'; }

echo "first start"
TESSARO_SHELL_TRACE=$first_trace "$source_root/scripts/run" --demo --xvfb >"$work/first.log" 2>&1 &
first_pid=$!
until_true 120 grep -qs '"t":"dom-ready"' "$first_trace" || {
  tail -20 "$work/first.log"
  fail "the first window did not come up"
  exit 1
}
# The profile the window painted first is the one the run's words name.
painted_name() {
  python3 - "$first_trace" <<'PY'
import json, sys
for line in open(sys.argv[1]).read().splitlines():
    try:
        r = json.loads(line)
    except ValueError:
        continue  # a line still being written
    record = r.get("record") or {}
    if r.get("t") == "page" and record.get("step") == "painted":
        print(record.get("name", ""))
        break
PY
}
named=$(sed -n 's/.*press Connect on "\(.*\)".*/\1/p' "$work/first.log" | head -1)
[ -n "$named" ] || fail "the run did not say which profile to connect: $(tail -5 "$work/first.log")"
has_painted() { [ -n "$(painted_name)" ]; }
if until_true 120 has_painted; then
  [ "$(painted_name)" = "$named" ] || fail "the window opened \"$(painted_name)\"; the run said to connect \"$named\""
else
  fail "the first window painted no profile"
fi
display=$(display_of "$work/first.log")
window_pid=$(ip netns pids "$DEMO_NETNS" 2>/dev/null | while read -r pid; do
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ] && echo "$pid"
done | head -1)
# The window in front with the focus is in use, so the page follows the state.
DISPLAY=$display "$tool" wait Tessaro 60000 >/dev/null && DISPLAY=$display "$tool" focus Tessaro >/dev/null ||
  fail "the first window is not on $display"
if ! until_true 120 shown_since 0 connected; then
  fail "the first window never connected: $(cards | tr '\n' ' ')"
  tail -20 "$work/first.log"
  exit 1
fi
connected_at=$(card_count)

echo "second start while the first runs"
TESSARO_SHELL_TRACE=$work/second.jsonl timeout 180 "$source_root/scripts/run" --demo --xvfb >"$work/second.log" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the second start ended with $status: $(tail -5 "$work/second.log")"
grep -q "already running" "$work/second.log" || fail "the second start did not say the demo already runs: $(tail -5 "$work/second.log")"
# It says what it did (showed the running window) and nothing of a window
# it did not open or a session it did not have.
grep -q "showed its window and opened none" "$work/second.log" ||
  fail "the second start did not say it only showed the running window: $(tail -5 "$work/second.log")"
for untrue in "opening the window" "as the session left it"; do
  grep -q "$untrue" "$work/second.log" && fail "the second start said \"$untrue\": $(tail -5 "$work/second.log")"
done
until_true 10 grep -qs '"t":"second-instance"' "$first_trace" || fail "the first window was not asked to show itself"
ended "$first_pid" && fail "the first run ended"
"$source_root/scripts/demo-server" status >/dev/null 2>&1 || fail "the first one's demo server no longer runs"
[ -e "/run/netns/$DEMO_NETNS" ] || fail "the demo namespace is gone"
if [ -n "$(cards_since "$connected_at")" ]; then
  fail "the first window left connected: $(cards_since "$connected_at" | tr '\n' ' ')"
fi
# The first one's tunnel still carries traffic to the server's side.
tun=$(ip -n "$DEMO_NETNS" -o link show 2>/dev/null | awk -F': ' '$2 ~ /^tun/ {print $2; exit}')
if [ -z "$tun" ] || ! ip netns exec "$DEMO_NETNS" ping -c 2 -W 5 -I "$tun" 192.168.30.1 >/dev/null 2>&1; then
  fail "no ping through the first window's tunnel (device '${tun}')"
fi

echo "the demo server stops"
before_stop=$(card_count)
"$source_root/scripts/demo-server" stop >/dev/null 2>&1
if until_true 60 shown_since "$before_stop" reconnecting; then
  cards_since "$before_stop" | sed '/^reconnecting$/q' | grep -qx error &&
    fail "an error was shown before the reconnect: $(cards_since "$before_stop" | tr '\n' ' ')"
else
  fail "the window did not reconnect by itself: $(cards_since "$before_stop" | tr '\n' ' ')"
fi

echo "the first window closes"
DISPLAY=$display "$tool" close Tessaro >/dev/null || fail "could not close the first window"
if until_true 90 ended "$first_pid"; then
  wait "$first_pid"
  status=$?
  first_pid=
  [ "$status" -eq 0 ] || fail "the first run ended with $status: $(tail -5 "$work/first.log")"
  [ ! -e "$DEMO_STATE/run.pid" ] || fail "the first run left its claim on the demo server"
else
  fail "the first run did not end after its window closed"
fi

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "run --demo: a second start leaves the first alone; a stopped server is reconnected to; the first run cleans up"
