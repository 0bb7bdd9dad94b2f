#!/usr/bin/env bash
# The rights of grants.sql on the consumers' table, on a throwaway server:
# a reader role registers and advances consumers of its own, sees every
# consumer, and can neither move nor remove another role's consumer nor
# claim one; the pruning role removes consumers and prunes what they have
# consumed; the writer role has no hand in them. Exits 77 (skipped) without
# PostgreSQL's binaries.
#
#   grants_test.sh QVEVENTS PG_CLUSTER_SCRIPT SQL_DIR
set -euo pipefail
qvevents=$(realpath "$1")
# shellcheck source=scripts/pg-cluster.sh
source "$2"
sql_dir=$(realpath "$3")

_qv_pg_bindir >/dev/null 2>&1 || { echo "skipped: no PostgreSQL server binaries"; exit 77; }
pg_cluster_start >/dev/null
trap pg_cluster_stop EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

bindir=$(_qv_pg_bindir)
sockets=$QV_PG_FOLDER
port=${QV_TEST_PG_URL##*port=}
as_superuser() {
  "${_qv_pg_as_owner[@]}" "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$sockets" -p "$port" \
    -d qvtest "$@"
}
as_owner() {
  PGPASSWORD=$QV_TEST_PG_PASSWORD "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$sockets" \
    -p "$port" -U "$QV_TEST_PG_USER" -d qvtest "$@"
}
declare -A password=([qv_reader_a]=pw-a-5ecret [qv_reader_b]=pw-b-5ecret
  [qv_writer]=pw-w-5ecret [qv_pruner]=pw-p-5ecret)
for role in "${!password[@]}"; do
  as_superuser -v pw="${password[$role]}" <<<"CREATE ROLE $role LOGIN PASSWORD :'pw';"
done
as_owner -f "$sql_dir/postgresql/schema.sql"
for reader in qv_reader_a qv_reader_b; do
  as_owner -v schema=public -v writer=qv_writer -v reader=$reader -v pruner=qv_pruner \
    -f "$sql_dir/postgresql/grants.sql" 2>/dev/null
done
as_owner -c "INSERT INTO QUORVANE_EVENTS (EVENT_ID, CREATED_AT)
               SELECT i, '2026-12-22T01:02:03.000000Z' FROM generate_series(1, 50) i;
             UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = 51"

store="postgresql:///qvtest?host=$sockets&port=$port"
out=$(mktemp)
# as ROLE EXPECTED-STATUS ARGS...: runs qvevents as ROLE; its standard error
# is in $out.
as() {
  local role=$1 want=$2 status=0
  shift 2
  PGUSER=$role PGPASSWORD=${password[$role]} "$qvevents" --store "$store" "$@" >/dev/null \
    2>"$out" || status=$?
  [ "$status" -eq "$want" ] || fail "$role: qvevents $* exited $status, not $want: $(cat "$out")"
  if grep -qF -- "${password[$role]}" "$out"; then fail "the password of $role was shown"; fi
}
says() { grep -qF -- "$1" "$out" || fail "expected \"$1\" in: $(cat "$out")"; }

as qv_reader_a 0 follow --consumer a --until 10 --ack-on-write
as qv_reader_a 0 ack --consumer a --through 20
as qv_reader_b 0 consumers --add b --at 5
as qv_reader_b 1 ack --consumer a --through 30
says "refused: consumer a was registered by another role"
as qv_reader_b 2 consumers --remove a
says "permission denied"
as qv_writer 2 ack --consumer b --through 6
says "permission denied"
as qv_reader_b 0 status
# A reader cannot claim another role's consumer nor lower it in SQL either.
if PGUSER=qv_reader_b PGPASSWORD=${password[qv_reader_b]} "$bindir/psql" -X -q -h "$sockets" \
  -p "$port" -d qvtest -c "UPDATE QUORVANE_CONSUMERS SET OWNER_ROLE = 'qv_reader_b'" 2>/dev/null; then
  fail "a reader changed a consumer's owner"
fi
PGUSER=qv_reader_b PGPASSWORD=${password[qv_reader_b]} "$bindir/psql" -X -q -h "$sockets" \
  -p "$port" -d qvtest -c "UPDATE QUORVANE_CONSUMERS SET POSITION = 0 WHERE CONSUMER_NAME = 'a'"
[ "$(as_owner -A -t -c "SELECT POSITION FROM QUORVANE_CONSUMERS WHERE CONSUMER_NAME = 'a'")" = 20 ] ||
  fail "a reader moved another role's consumer"

as qv_pruner 0 prune --consumed
says "deleted 5 events with ids up to 5 in 1 transaction"
as qv_pruner 0 consumers --remove b
as qv_pruner 0 prune --consumed
says "deleted 15 events with ids up to 20 in 1 transaction"
rm -f "$out"
echo "ok: readers move only their own consumers; the pruner removes and prunes"
