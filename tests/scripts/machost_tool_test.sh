#!/usr/bin/env bash
# tools/machost, as a user meets it on state files of every age:
#  - `seed SCENARIO` writes this release's format, its en0 following the
#    machine's default route (the scenario's unplugged en0 stays unplugged);
#  - a file of the release before shows en0 following the machine;
#  - an empty, torn or absurdly deep file, or a FIFO, is kept aside and
#    seeded anew, and the tool says so, instead of failing (or crashing, or
#    hanging) on every call.
set -uo pipefail

source_root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${TESSARO_BINARY_DIR:-$source_root/build/test}
tool=$bin/tools/machost
if [ ! -x "$tool" ]; then
  echo "FAIL: $tool is not built"
  exit 1
fi
work=$(mktemp -d /tmp/tessaro-machost-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The file's format and en0's follow flag, in the file and as the tool shows it.
en0_of() {
  python3 -c '
import json, sys
state = json.load(sys.stdin)
en0 = [i for i in state["interfaces"] if i["name"] == "en0"][0]
print(state.get("format"), en0.get("follows_default_route", False))'
}
in_file() { en0_of <"$1"; }
shown() { "$tool" --state "$1" json | en0_of; }

"$tool" --state "$work/seeded.json" seed wifi-dhcp >/dev/null || fail "seed wifi-dhcp"
[ "$(in_file "$work/seeded.json")" = "2 True" ] || fail "a seeded en0 does not follow: $(in_file "$work/seeded.json")"
"$tool" --state "$work/unplugged.json" seed no-network >/dev/null || fail "seed no-network"
[ "$(in_file "$work/unplugged.json")" = "2 False" ] ||
  fail "the unplugged en0 of no-network follows: $(in_file "$work/unplugged.json")"

# The release before wrote no format and no follow flag.
python3 -c '
import json, sys
state = json.load(open(sys.argv[1]))
del state["format"]
for i in state["interfaces"]:
    i.pop("follows_default_route", None)
json.dump(state, open(sys.argv[2], "w"), indent=2)' "$work/seeded.json" "$work/previous.json"
[ "$(in_file "$work/previous.json")" = "None False" ] || fail "the previous release's file was not made right"
[ "$(shown "$work/previous.json")" = "2 True" ] ||
  fail "en0 of the release before does not follow: $(shown "$work/previous.json")"

printf '' >"$work/empty.json"
head -c 300 "$work/seeded.json" >"$work/torn.json"
python3 -c 'print("{\"services\": " + "[" * 10000 + "]" * 10000 + "}")' >"$work/deep.json"
for name in empty torn deep; do
  file=$work/$name.json
  cp "$file" "$work/$name.original"
  if ! "$tool" --state "$file" show >"$work/$name.out" 2>"$work/$name.err"; then
    fail "show on the $name file failed: $(cat "$work/$name.err")"
    continue
  fi
  grep -q "^Network services" "$work/$name.out" || fail "show on the $name file printed no state"
  kept=$(ls "$file".unreadable-* 2>/dev/null)
  { [ -n "$kept" ] && cmp -s "$kept" "$work/$name.original"; } || fail "the $name file was not kept as it was: '$kept'"
  grep -qF "kept it as $kept and seeded a new state" "$work/$name.err" ||
    fail "the tool did not say what it did with the $name file: $(cat "$work/$name.err")"
done

# A FIFO in the state file's place: the tool neither hangs nor fails; the
# FIFO is kept aside as it is and a new state seeded.
mkfifo "$work/fifo.json"
if ! timeout 120 "$tool" --state "$work/fifo.json" show >"$work/fifo.out" 2>"$work/fifo.err"; then
  fail "show on a FIFO failed or hung: $(cat "$work/fifo.err")"
else
  grep -q "^Network services" "$work/fifo.out" || fail "show on a FIFO printed no state"
  kept=$(ls -d "$work/fifo.json".unreadable-* 2>/dev/null)
  { [ -n "$kept" ] && [ -p "$kept" ] && [ -f "$work/fifo.json" ]; } ||
    fail "the FIFO was not kept aside with a state in its place: '$kept'"
  grep -qF "$work/fifo.json is not a regular file (a FIFO); kept it as $kept and seeded a new state" "$work/fifo.err" ||
    fail "the tool did not say what it found: $(cat "$work/fifo.err")"
fi

[ "$failures" -eq 0 ] || exit 1
echo "ok"
