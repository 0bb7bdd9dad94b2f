#!/usr/bin/env bash
# The demo: builds the host and the module (quietly: the build's output goes
# to build/demo-build.log and is shown only when the build fails), runs
# cmhost with the module on the shipped example settings and events into a
# fresh SQLite store, and shows what was stored (directly and as a reader
# sees it with qvevents) and where the log is.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
# The setup and the build write to build/demo-build.log, shown only when
# they fail, so that the demo's own lines are all the output.
mkdir -p build
log=$here/build/demo-build.log
echo "== building cmhost, the module and qvevents (output in $log)"
if ! { bash scripts/setup.sh &&
       cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON &&
       cmake --build build -j "$(nproc)" --target cmhost fm_qv qvevents; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo: the build failed; its output is above and in $log" >&2
  exit 1
fi
echo

out="$here/build/demo"
rm -rf "$out"
mkdir -p "$out"
cd "$out"
export QV_PORTAL_PATH="$here/examples"
export QV_EVENT_STORE="sqlite:$out/quorvane_events.db"
export QV_TRACE_FILE="$out/trace.txt"

echo "== cmhost on examples/events.flist (settings from examples/)"
set +e
"$here/build/cmhost" --log "$out/cm.pinlog" --objects "$here/examples/objects.txt" \
  "$here/examples/events.flist" >"$out/module.stdout"
status=$?
set -e
echo "cmhost exit status: $status"
echo
echo "== events stored in $out/quorvane_events.db"
sqlite3 -header -column "$out/quorvane_events.db" \
  "SELECT EVENT_ID, OBJ_NAME, OBJ_KEY, OBJ_VERB, PRIORITY, COMMENT, CREATED_AT
     FROM QUORVANE_EVENTS ORDER BY EVENT_ID;"
echo
echo "== next event id"
sqlite3 "$out/quorvane_events.db" "SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID;"
echo
echo "== the outbox as the integration reads it (qvevents status; qvevents list --format json)"
"$here/build/qvevents" status
"$here/build/qvevents" list --format json
echo
echo "The platform log of the run is $out/cm.pinlog (the decisions of every step are in it);"
echo "the module's own lines on standard output are in $out/module.stdout."
exit "$status"
