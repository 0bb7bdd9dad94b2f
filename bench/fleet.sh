#!/usr/bin/env bash
# The PostgreSQL store at fleet scale: 1, 4 and 16 hosts (processes storing
# through the module and libdatabase, qv_bench_store) on one throwaway
# server, directly and over links of 0.5 ms and 1 ms round trip
# (qv_delay_proxy, on Unix sockets). Each figure stands beside the bound of
# a fleet whose event lock is held for one round trip and the commit's
# flush, 1/(RTT + flush), with the flush and the round trips measured in
# the same run (pgbench). Writes the section "PostgreSQL fleet" of
# bench/RESULTS.md (other sections stay as they are).
#
#   bench/fleet.sh [--before REV] [--events N] [--repetitions R]
#                  [--build-dir DIR] [--no-build] [--out FILE]
#
# --before REV measures the store of git revision REV too, built from a
# copy of it, in turn with the work tree's on the same server and links,
# so that the two stand side by side. Each host stores N events (default
# 200) a run; figures are the median of R runs (default 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
before=
events=200
repetitions=3
nobuild=0
out=$root/bench/RESULTS.md
while [ $# -gt 0 ]; do
  case $1 in
    --before) before=$2; shift ;;
    --events) events=$2; shift ;;
    --repetitions) repetitions=$2; shift ;;
    --build-dir) build=$2; shift ;;
    --no-build) nobuild=1 ;;
    --out) out=$2; shift ;;
    *) echo "fleet.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
hosts=1,4,16
links="0.5 1" # round trips in ms, beside the direct path

release=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON
         "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG")
if [ "$nobuild" -eq 0 ]; then
  bash "$root/scripts/setup.sh"
  cmake -S "$root" -B "$build" "${release[@]}" >/dev/null
  cmake --build "$build" --target qv_bench_store qv_delay_proxy
  git -C "$root" describe --always --dirty >"$build/fleet-revision" 2>/dev/null || true
fi
builds=(after)
declare -A bench=([after]=$build/qv_bench_store)
revision_after=$(cat "$build/fleet-revision" 2>/dev/null || echo "the work tree")
if [ -n "$before" ]; then
  # The earlier store from a copy of its revision, built beside the other.
  # (With --no-build, the copy built last time, of the revision it names.)
  copy=$build-before
  if [ "$nobuild" -eq 0 ]; then
    rm -rf "$copy/src"
    mkdir -p "$copy/src"
    git -C "$root" archive "$before" | tar -x -C "$copy/src"
    git -C "$root" rev-parse --short "$before" >"$copy/REVISION"
    cmake -S "$copy/src" -B "$copy/build" "${release[@]}" -DQV_TESTS=OFF >/dev/null
    cmake --build "$copy/build" --target qv_bench_store
  fi
  revision_before=$(cat "$copy/REVISION" 2>/dev/null || echo "$before")
  builds=(before after)
  bench[before]=$copy/build/qv_bench_store
fi

work=$(mktemp -d /tmp/qv-fleet.XXXXXX)
proxy_pid=
cleanup() {
  if [ -n "$proxy_pid" ]; then kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; fi
  pg_cluster_stop
  rm -rf "$work"
}
# shellcheck source=scripts/pg-cluster.sh
source "$root/scripts/pg-cluster.sh"
trap cleanup EXIT
pg_cluster_start
server_dir=$(dirname "$QV_TEST_PG_DATA")
port=${QV_TEST_PG_URL##*port=}
bindir=$(_qv_pg_bindir)
cut -d' ' -f1-3 /proc/loadavg >"$work/loadavg-start.txt"

# Mean latency (ms) of one pgbench client running SCRIPT for SECONDS
# (default 2) against the server or proxy whose socket is in DIR.
latency() { # DIR SCRIPT [SECONDS]
  PGPASSWORD=$QV_TEST_PG_PASSWORD "$bindir/pgbench" -n -h "$1" -p "$port" -U "$QV_TEST_PG_USER" \
    -c 1 -T "${3:-2}" -f "$2" "$_qv_pg_database" 2>/dev/null |
    sed -n 's/^latency average = \([0-9.]*\) ms$/\1/p'
}
echo "SELECT 1;" >"$work/round_trip.sql"
echo "INSERT INTO qv_flush_probe VALUES (1);" >"$work/commit.sql"
PGPASSWORD=$QV_TEST_PG_PASSWORD "$bindir/psql" -X -q -h "$server_dir" -p "$port" -U "$QV_TEST_PG_USER" \
  -d "$_qv_pg_database" -c "CREATE TABLE qv_flush_probe (x int)"

# A proxy delaying each direction by DELAY_US, listening in its own folder.
start_proxy() { # DELAY_US
  if [ -n "$proxy_pid" ]; then kill "$proxy_pid"; wait "$proxy_pid" || true; fi
  rm -rf "$work/link"
  mkdir "$work/link"
  "$build/qv_delay_proxy" "$work/link/.s.PGSQL.$port" "$server_dir/.s.PGSQL.$port" "$1" &
  proxy_pid=$!
  for _ in $(seq 50); do [ -S "$work/link/.s.PGSQL.$port" ] && return 0; sleep 0.1; done
  echo "fleet.sh: the delay proxy did not start" >&2
  exit 1
}
# Each link: the delay set so that the measured round trip (the proxy's
# own relaying included) is the one named, within 3 %; at most four tries.
declare -A delay
for link in $links; do
  d=$(python3 -c "print(round($link * 500))")
  for _ in 1 2 3 4; do
    start_proxy "$d"
    r=$(latency "$work/link" "$work/round_trip.sql")
    [ -n "$r" ] || { echo "fleet.sh: pgbench measured no round trip through the proxy" >&2; exit 1; }
    delay[$link]=$d
    if python3 -c "import sys; sys.exit(abs($r - $link) > 0.03 * $link)"; then break; fi
    d=$(python3 -c "print(max(0, round($d - ($r - $link) * 500)))")
  done
  echo "link $link ms: each way $d us, round trip measured $r ms"
done
kill "$proxy_pid"
wait "$proxy_pid" || true
proxy_pid=

# The runs: for each repetition, each path, each build in turn. Before the
# runs of a path, its round trip again and the one-row commit over it: on
# the direct path that commit less its round trip is the flush of the
# bound; over a link it shows what a commit costs after the server and the
# disk have sat idle for a round trip. The disk's pace drifts with what
# else the machine does, so each figure is the median of the run's.
url_direct=$QV_TEST_PG_URL
url_link="postgresql:///$_qv_pg_database?host=$work/link&port=$port"
status=0
for rep in $(seq "$repetitions"); do
  for path in direct $links; do
    url=$url_direct
    if [ "$path" = direct ]; then
      echo "rtt direct $(latency "$server_dir" "$work/round_trip.sql")" >>"$work/measured.txt"
      echo "commit $(latency "$server_dir" "$work/commit.sql")" >>"$work/measured.txt"
    else
      start_proxy "${delay[$path]}"
      url=$url_link
      echo "rtt $path $(latency "$work/link" "$work/round_trip.sql")" >>"$work/measured.txt"
      echo "commit $path $(latency "$work/link" "$work/commit.sql")" >>"$work/measured.txt"
    fi
    for b in "${builds[@]}"; do
      echo "== run $rep, $path, $b"
      QV_TEST_PG_URL=$url "${bench[$b]}" --backend=postgres --events="$events" --processes="$hosts" \
        --benchmark_filter=store/postgres/module --benchmark_repetitions=1 \
        --benchmark_out="$work/fleet-$b-$path-$rep.json" --benchmark_out_format=json \
        >/dev/null 2>>"$work/pg-check.txt" || status=1
    done
    if [ "$path" != direct ]; then kill "$proxy_pid"; wait "$proxy_pid" || true; proxy_pid=; fi
  done
done
# How many round trips the event lock is held: 16 hosts over a 50 ms round
# trip, which outweighs everything else an event costs; the fleet's time
# per event is then the lock's hold.
start_proxy 25000
echo "rtt probe $(latency "$work/link" "$work/round_trip.sql")" >>"$work/measured.txt"
for b in "${builds[@]}"; do
  echo "== 50 ms probe, $b"
  QV_TEST_PG_URL=$url_link "${bench[$b]}" --backend=postgres --events=5 --processes=16 \
    --benchmark_filter=store/postgres/module --benchmark_repetitions=1 \
    --benchmark_out="$work/probe-$b.json" --benchmark_out_format=json \
    >/dev/null 2>>"$work/pg-check.txt" || status=1
done
kill "$proxy_pid"
wait "$proxy_pid" || true
proxy_pid=
tail -n 1 "$work/pg-check.txt"
cut -d' ' -f1-3 /proc/loadavg >"$work/loadavg-end.txt"

{
  for link in $links; do echo "delay_$link=${delay[$link]}"; done
  echo "events=$events"
  echo "repetitions=$repetitions"
  echo "builds=${builds[*]}"
  echo "revision_after=$revision_after"
  echo "revision_before=${revision_before:-}"
} >"$work/figures.txt"
python3 "$root/bench/fleet_report.py" "$work" "$out"
echo "fleet.sh: results in $out"
if [ "$status" -ne 0 ]; then echo "fleet.sh: a run or its checks failed" >&2; fi
exit "$status"
