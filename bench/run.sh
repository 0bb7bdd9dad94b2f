#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them all, then writes
# bench/RESULTS.md: the module's cost per event, the platform log's cost
# per record, the format audit, growth with size (flist parsing,
# read-object, start-up), cmhost end to end against the raw SQLite
# transaction and its memory over 10^6 events, and the event store's
# throughput on SQLite and PostgreSQL against raw baselines.
#
#   bench/run.sh                 everything (about ten minutes)
#   bench/run.sh --smoke         each benchmark once, briefly; results go to
#                                a scratch file, not bench/RESULTS.md
#   options: --build-dir DIR (default build-bench), --no-build, --out FILE
#
# PostgreSQL: the server of QV_TEST_PG_URL (QV_TEST_PG_USER,
# QV_TEST_PG_PASSWORD) when set; otherwise the full run starts a throwaway
# server with scripts/pg-cluster.sh (with track_commit_timestamp on, so
# that the run can check that ids are in commit order) and the smoke run
# leaves PostgreSQL out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
smoke=0
nobuild=0
out=
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --no-build) nobuild=1 ;;
    --build-dir) build=$2; shift ;;
    --out) out=$2; shift ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if [ "$nobuild" -eq 0 ]; then
  bash "$root/scripts/setup.sh"
  # Release at -O2, the level at which the figures of bench/RESULTS.md were
  # measured.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  cmake --build "$build" --target qv_bench_module qv_bench_store qv_format_audit qv_bench_scale \
    qv_bench_host qv_raw_sqlite_run qv_delay_proxy cmhost fm_qv
fi

work=$(mktemp -d /tmp/qv-bench-run.XXXXXX)
started_pg=0
proxy_pid=
cleanup() {
  if [ -n "$proxy_pid" ]; then kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; fi
  if [ "$started_pg" -eq 1 ]; then pg_cluster_stop; fi
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "$out" ]; then
  if [ "$smoke" -eq 1 ]; then out=$work/RESULTS.md; else out=$root/bench/RESULTS.md; fi
fi

# The machine's load (1, 5 and 15 minute averages) as the run begins and
# ends: other work on the machine disturbs the figures.
cut -d' ' -f1-3 /proc/loadavg >"$work/loadavg-start.txt" 2>/dev/null || true

module=$build/qv_bench_module
store=$build/qv_bench_store
audit=$build/qv_format_audit
scale=$build/qv_bench_scale
host=$build/qv_bench_host
# One CPU for the timing runs, when taskset is there: fewer migrations.
pin=()
if command -v taskset >/dev/null && [ "$smoke" -eq 0 ]; then pin=(taskset -c "$(( $(nproc) - 1 ))"); fi

if [ "$smoke" -eq 1 ]; then
  timing=(--benchmark_min_time=0.001 --benchmark_repetitions=1)
  levels="1 3"; row_counts="8"; constraint_counts="3"; field_counts="10"; plot_rows=""
  store_timing=(--benchmark_min_time=0.001 --benchmark_repetitions=1)
  pg_events=3; pg_repetitions=1; pg_processes=1,8
  scale_max=100; scale_timing=(--benchmark_min_time=0.001 --benchmark_repetitions=1)
  host_events=20; host_repetitions=1; memory_events=1000; scale_events=1000,10000; scale_rounds=1
else
  timing=(--benchmark_min_time=0.2 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
  levels="1 3"; row_counts="1 8 64"; constraint_counts="0 3"; field_counts="10 10000"
  plot_rows="2 4 16 32"
  store_timing=(--benchmark_min_time=2 --benchmark_repetitions=5
                --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)
  pg_events=300; pg_repetitions=3; pg_processes=1,4,8,16
  scale_max=1000000
  scale_timing=(--benchmark_min_time=0.1 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true)
  host_events=2000; host_repetitions=41; memory_events=1000000
  scale_events=10000,1000000; scale_rounds=7
fi

run_module() {  # level rows constraints fields
  "${pin[@]}" "$module" --level="$1" --rows="$2" --constraints="$3" --fields="$4" "${timing[@]}" \
    --benchmark_out="$work/module-$1-$2-$3-$4.json" --benchmark_out_format=json >/dev/null
}

echo "== module cost per event"
for level in $levels; do
  for rows in $row_counts; do
    for constraints in $constraint_counts; do
      for fields in $field_counts; do run_module "$level" "$rows" "$constraints" "$fields"; done
    done
  done
done
# More table sizes for the plot of cost against rows (level 1, 10 fields).
for rows in $plot_rows; do
  for constraints in $constraint_counts; do run_module 1 "$rows" "$constraints" 10; done
done
# Every row with constraint texts of its own, the verdicts unchanged: rows
# that share one set reuse its decision within an event, these cannot.
if [ "$smoke" -eq 0 ]; then
  "${pin[@]}" "$module" --level=1 --rows=64 --constraints=3 --fields=10 --distinct=1 "${timing[@]}" \
    --benchmark_out="$work/distinct-1-64-3-10.json" --benchmark_out_format=json >/dev/null
fi
"${pin[@]}" "$module" --floor=1 "${timing[@]}" --benchmark_out="$work/floor-devnull.json" \
  --benchmark_out_format=json >/dev/null
"${pin[@]}" "$module" --floor=1 --log="$work/floor.pinlog" "${timing[@]}" \
  --benchmark_out="$work/floor-file.json" --benchmark_out_format=json >/dev/null
rm -f "$work/floor.pinlog"

echo "== format audit"
audit_status=0
for level in 1 3; do
  "$audit" --level="$level" --rows=8 --constraints=3 --fields=10 2>>"$work/audit.txt" || audit_status=1
  "$audit" --level="$level" --rows=8 --constraints=0 --fields=10000 --events=5 \
    2>>"$work/audit.txt" || audit_status=1
done
cat "$work/audit.txt"

echo "== growth with size (10 to $scale_max)"
"${pin[@]}" "$scale" --max="$scale_max" "${scale_timing[@]}" \
  --benchmark_out="$work/scale.json" --benchmark_out_format=json >/dev/null

echo "== cmhost end to end (durable commits), its memory over $memory_events events, its cost per event at $scale_events"
"$host" --cmhost="$build/cmhost" --dir=/tmp --events="$host_events" \
  --repetitions="$host_repetitions" --levels=1,3 --memory-events="$memory_events" \
  --scale-events="$scale_events" --scale-repetitions="$scale_rounds" | tee "$work/host.txt"

echo "== store on SQLite (durable commits)"
"$store" --backend=sqlite --dir=/tmp "${store_timing[@]}" \
  --benchmark_out="$work/sqlite.json" --benchmark_out_format=json >/dev/null

pg_status=0
if [ -z "${QV_TEST_PG_URL:-}" ] && [ "$smoke" -eq 0 ] && [ -f "$root/scripts/pg-cluster.sh" ]; then
  # shellcheck source=scripts/pg-cluster.sh
  source "$root/scripts/pg-cluster.sh"
  pg_cluster_start
  started_pg=1
  echo "track_commit_timestamp = on" >>"$QV_TEST_PG_DATA/postgresql.conf"
  "$QV_TEST_PG_CTL" stop >/dev/null
  "$QV_TEST_PG_CTL" start >/dev/null
fi
if [ -n "${QV_TEST_PG_URL:-}" ]; then
  echo "== store on PostgreSQL ($pg_processes processes)"
  "$store" --backend=postgres --events="$pg_events" --processes="$pg_processes" \
    --benchmark_repetitions="$pg_repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_out="$work/postgres.json" --benchmark_out_format=json \
    >/dev/null 2>"$work/pg-check.txt" || pg_status=1
  cat "$work/pg-check.txt"
  # The smoke run also sends the store through the fleet benchmark's link,
  # so that a relay that garbles, drops or holds back bytes fails CI. The
  # proxy needs the server's Unix socket: host=DIR and port=N in the URL.
  pg_dir=$(sed -n 's/.*[?&]host=\(\/[^&]*\).*/\1/p' <<<"$QV_TEST_PG_URL")
  pg_port=$(sed -n 's/.*[?&]port=\([0-9]*\).*/\1/p' <<<"$QV_TEST_PG_URL")
  if [ "$smoke" -eq 1 ] && [ -n "$pg_dir" ] && [ -n "$pg_port" ]; then
    echo "== store on PostgreSQL through the delay proxy (0.2 ms round trip)"
    mkdir "$work/link"
    "$build/qv_delay_proxy" "$work/link/.s.PGSQL.$pg_port" "$pg_dir/.s.PGSQL.$pg_port" 100 &
    proxy_pid=$!
    for _ in $(seq 50); do [ -S "$work/link/.s.PGSQL.$pg_port" ] && break; sleep 0.1; done
    # A relay that garbles bytes can leave a libpq call waiting for the
    # rest of a message: the run is bounded.
    QV_TEST_PG_URL="postgresql:///$(sed -n 's/^postgres[a-z]*:\/\/\/\([^?]*\).*/\1/p' <<<"$QV_TEST_PG_URL")?host=$work/link&port=$pg_port" \
      timeout 120 "$store" --backend=postgres --events=20 --processes=4 \
      --benchmark_filter=store/postgres/module --benchmark_repetitions=1 \
      >/dev/null 2>"$work/pg-proxy-check.txt" || pg_status=1
    if ! kill "$proxy_pid" 2>/dev/null; then
      echo "run.sh: the delay proxy ended before it was stopped" >&2
    fi
    wait "$proxy_pid" || pg_status=1
    proxy_pid=
    cat "$work/pg-proxy-check.txt"
  fi
else
  echo "== store on PostgreSQL: skipped (QV_TEST_PG_URL is not set)"
fi

cut -d' ' -f1-3 /proc/loadavg >"$work/loadavg-end.txt" 2>/dev/null || true
python3 "$root/bench/report.py" "$work" "$out" "$smoke"
if [ "$smoke" -eq 0 ]; then
  # The figures behind the report, for report.py to be run again by hand:
  #   python3 bench/report.py build-bench/bench-results bench/RESULTS.md 0
  rm -rf "$build/bench-results"
  cp -r "$work" "$build/bench-results"
fi
echo "run.sh: results in $out"
if [ "$audit_status" -ne 0 ]; then echo "run.sh: the format audit found messages formatted for nothing" >&2; fi
if [ "$pg_status" -ne 0 ]; then echo "run.sh: the PostgreSQL run or its checks failed" >&2; fi
[ "$audit_status" -eq 0 ] && [ "$pg_status" -eq 0 ]
