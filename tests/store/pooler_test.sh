#!/usr/bin/env bash
# Writers through a pooler in transaction mode, which hands each
# transaction to whichever server connection is free.
#
# A throwaway server (scripts/pg-cluster.sh) with pgbouncer in front of it
# (transaction mode, four server connections, a Unix socket only), and 16
# store_writer processes storing events through the pooler at once. Then:
# every writer stored every event, the ids are 1..N without a gap and the
# counter is N+1; a new client of the pool sees the server's own defaults
# for what the store sets per transaction (nothing of the store's leaked
# into the pooled connections); and four writers ride a restart of the
# server of about 2 s behind the pool: every event is reported stored and is
# there, none other, ids still gapless. Exits 77 (skipped) without pgbouncer.
#
#   pooler_test.sh STORE_WRITER PG_CLUSTER_SCRIPT
set -euo pipefail
writer=$(realpath "$1")
[ -x "$writer" ] || { echo "FAIL: no writer at $1" >&2; exit 1; }
# shellcheck source=scripts/pg-cluster.sh
source "$2"

writers=16
events_per_writer=${QV_POOLER_EVENTS:-300}

command -v pgbouncer >/dev/null || { echo "skipped: pgbouncer is not installed"; exit 77; }
command -v psql >/dev/null || { echo "skipped: psql is not installed"; exit 77; }

pool=$(mktemp -d /tmp/qv-pooler.XXXXXX)
cleanup() {
  if [ -f "$pool/pgbouncer.pid" ]; then
    kill "$(cat "$pool/pgbouncer.pid")" 2>/dev/null || true
  fi
  pg_cluster_stop
  rm -rf "$pool"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

pg_cluster_start >/dev/null || fail "the test server did not start"
server_port=${QV_TEST_PG_URL##*port=}
server_dir=${QV_TEST_PG_URL#*host=}
server_dir=${server_dir%%&*}
# The pooler runs as the server's user (never as root).
_qv_pg_take_folder "$pool"
chmod 0755 "$pool" # its socket is for every local user, like the server's
pool_port=$((21000 + RANDOM % 1000))

umask 077
printf '"%s" "%s"\n' "$QV_TEST_PG_USER" "$QV_TEST_PG_PASSWORD" >"$pool/users.txt"
cat >"$pool/pgbouncer.ini" <<INI
[databases]
$_qv_pg_database = host=$server_dir port=$server_port dbname=$_qv_pg_database

[pgbouncer]
listen_addr =
unix_socket_dir = $pool
listen_port = $pool_port
auth_type = scram-sha-256
auth_file = $pool/users.txt
pool_mode = transaction
default_pool_size = 4
max_client_conn = 100
server_login_retry = 1
query_wait_timeout = 10
logfile = $pool/pgbouncer.log
pidfile = $pool/pgbouncer.pid
INI
chown "$_qv_pg_owner" "$pool/users.txt" "$pool/pgbouncer.ini"
"${_qv_pg_as_owner[@]}" pgbouncer -d -q "$pool/pgbouncer.ini" ||
  fail "pgbouncer did not start: $(cat "$pool/pgbouncer.log" 2>/dev/null)"
for _ in $(seq 50); do
  [ -S "$pool/.s.PGSQL.$pool_port" ] && break
  sleep 0.1
done
[ -S "$pool/.s.PGSQL.$pool_port" ] || fail "pgbouncer does not listen: $(cat "$pool/pgbouncer.log")"

export QV_EVENT_STORE="postgresql:///$_qv_pg_database?host=$pool&port=$pool_port"
export PGPASSWORD=$QV_TEST_PG_PASSWORD
direct() { psql -X -A -t -q -v ON_ERROR_STOP=1 -h "$server_dir" -p "$server_port" \
  -U "$QV_TEST_PG_USER" -d "$_qv_pg_database" -c "$1"; }
pooled() { psql -X -A -t -q -v ON_ERROR_STOP=1 -h "$pool" -p "$pool_port" \
  -U "$QV_TEST_PG_USER" -d "$_qv_pg_database" -c "$1"; }

# A store made ahead of time without its functions: the writers, opening it
# at once through the pool, make them (one of them, under the schema lock)
# and go through them.
sql_dir=$(cd "$(dirname "$0")/../../database/sql/postgresql" && pwd)
psql -X -q -v ON_ERROR_STOP=1 -h "$server_dir" -p "$server_port" -U "$QV_TEST_PG_USER" \
  -d "$_qv_pg_database" -f "$sql_dir/schema.sql" >/dev/null || fail "schema.sql did not run"

started=$(date +%s.%N)
pids=()
for i in $(seq "$writers"); do
  "$writer" "$events_per_writer" 2>"$pool/writer.$i.err" &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    failed=$((failed + 1))
    echo "writer $((i + 1)) failed:" >&2
    head -n 5 "$pool/writer.$((i + 1)).err" >&2
  fi
done
ended=$(date +%s.%N)
[ "$failed" -eq 0 ] || fail "$failed of $writers writers did not store all their events"

total=$((writers * events_per_writer))
summary=$(direct "SELECT count(*), count(DISTINCT EVENT_ID), min(EVENT_ID), max(EVENT_ID),
  (SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID) FROM QUORVANE_EVENTS")
[ "$summary" = "$total|$total|1|$total|$((total + 1))" ] ||
  fail "expected $total events with ids 1..$total and the counter at $((total + 1)), got $summary"
functions=$(direct "SELECT to_regprocedure('QUORVANE_NEXT_EVENT_ID()') IS NOT NULL
  AND to_regprocedure('QUORVANE_ADD_EVENT(bigint, bigint, text, text, text, text, text, text)') IS NOT NULL")
[ "$functions" = t ] || fail "the writers did not make the store's functions"
echo "pooler: $writers writers stored $total events, ids gapless," \
  "$(awk -v n="$total" -v a="$started" -v b="$ended" 'BEGIN { printf "%.0f", n / (b - a) }') events/s"

# New clients of the pool land on the server connections the writers used:
# each must see what a client of the server itself sees.
settings="SELECT current_setting('lock_timeout'), current_setting('idle_in_transaction_session_timeout'),
  current_setting('statement_timeout'), current_setting('synchronous_commit')"
expected=$(direct "$settings")
for i in $(seq 8); do
  seen=$(pooled "$settings")
  [ "$seen" = "$expected" ] || fail "client $i of the pool sees $seen instead of the defaults $expected"
done
echo "pooler: new clients of the pool see the defaults ($expected)"

# A fast restart of the server behind the pool while four writers write.
pids=()
for i in $(seq 4); do
  "$writer" report 300 >"$pool/restart.$i.out" 2>"$pool/restart.$i.err" &
  pids+=($!)
done
sleep 1
"$QV_TEST_PG_CTL" stop >/dev/null || fail "the server did not stop"
sleep 2
"$QV_TEST_PG_CTL" start >/dev/null || fail "the server did not start again"
for p in "${pids[@]}"; do wait "$p" || fail "a writer across the restart ended badly"; done
stored=$(cat "$pool"/restart.*.out | grep -c ' stored [0-9]*$' || true)
failed=$(cat "$pool"/restart.*.out | grep -c ' failed -$' || true)
[ $((stored + failed)) -eq 1200 ] ||
  fail "across the restart an outcome was unknown: $(grep -h unknown "$pool"/restart.*.out | head -n 3)"
# An event that the stop cut in the middle is stored once the server is
# back, under its id or, when another writer took that, under the next free
# one: none fails.
[ "$failed" -eq 0 ] ||
  fail "across the restart $failed events failed: $(tail -q -n 2 "$pool"/restart.*.err)"
total=$((total + stored))
summary=$(direct "SELECT count(*), min(EVENT_ID), max(EVENT_ID),
  (SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID) FROM QUORVANE_EVENTS")
[ "$summary" = "$total|1|$total|$((total + 1))" ] ||
  fail "after the restart expected ids 1..$total (every event reported stored) and the counter at $((total + 1)), got $summary"
moved=$(cat "$pool"/restart.*.err | grep -c " is stored as event " || true)
echo "pooler: four writers across a 2 s restart of the server behind the pool: $stored stored" \
  "($moved under the next free id after their own was taken), $failed failed, none lost"
