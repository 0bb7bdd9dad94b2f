#!/usr/bin/env bash
# Hosts on a PostgreSQL store that follows a promoted standby.
#
# A primary with a synchronous standby (both local, Unix sockets only), and
# several cmhost processes storing events through an address that names both
# servers with target_session_attrs=read-write. Mid-run the primary is
# stopped at once (immediate: no shutdown checkpoint, connections cut) and
# the standby promoted. Then: every host ran all its events to the end and
# stored some on the new primary after the switch; every event a host
# reported stored is on the new primary, once; the ids there are gapless and
# the counter is the next one. Events reported failed around the switch may
# or may not be there. A qvevents follower reads through the same address
# all along: after the switch it reconnects to the new primary and, in the
# end, has printed exactly the rows there, once each and in order. Exits 77
# (skipped) without PostgreSQL's binaries.
#
#   failover_test.sh CMHOST PG_CLUSTER_SCRIPT QVEVENTS
set -euo pipefail
cmhost=$(realpath "$1")
# shellcheck source=scripts/pg-cluster.sh
source "$2"
qvevents=$(realpath "$3")
# shellcheck source=tests/failover/failover_lib.sh
source "$(dirname "$0")/failover_lib.sh"

hosts=4
events_per_host=1000
switch_after=400 # events stored on the primary before it is stopped

bindir=$(_qv_pg_bindir 2>/dev/null) || { echo "skipped: no PostgreSQL server binaries"; exit 77; }
for tool in pg_basebackup pg_ctl psql; do
  [ -x "$bindir/$tool" ] || { echo "skipped: no $bindir/$tool"; exit 77; }
done

folder=$(mktemp -d /tmp/qv-failover.XXXXXX)
follower=
cleanup() {
  if [ -n "$follower" ]; then kill "$follower" 2>/dev/null || true; fi
  failover_stop_servers "$bindir" "$folder/primary" "$folder/standby"
  rm -rf "$folder"
}
trap cleanup EXIT

_qv_pg_take_folder "$folder"
mkdir "$folder/s1" "$folder/s2"
chown "$_qv_pg_owner" "$folder/s1" "$folder/s2"
port1=5433
port2=5434
password=$(_qv_pg_random_password)

sql() { # SOCKETS PORT SQL: one value, as the servers' superuser
  run_as_owner "$bindir/psql" -X -A -t -q -v ON_ERROR_STOP=1 -h "$1" -p "$2" -d "$_qv_pg_database" -c "$3"
}
start_server() { # DATA
  run_as_owner "$bindir/pg_ctl" -D "$1" -l "$1.server.log" -w start >/dev/null ||
    fail "the server of $1 did not start: $(cat "$1.server.log")"
}

_qv_pg_initdb "$bindir" "$folder/primary" "$folder/s1" "$port1"
# Both servers skip fsync (the standby gets the setting with its copy): what
# is tested is that a commit returns only once the standby has it, and no
# operating system crashes here; the disk would only set the pace.
echo "fsync = off" >>"$folder/primary/postgresql.conf"
start_server "$folder/primary"
_qv_pg_create_role "$bindir" "$folder/s1" "$port1" "$password"

# The standby: a copy of the primary that follows it.
run_as_owner "$bindir/pg_basebackup" -h "$folder/s1" -p "$port1" -U "$_qv_pg_owner" \
  -D "$folder/standby" -X stream -c fast >"$folder/basebackup.log" 2>&1 ||
  fail "pg_basebackup: $(cat "$folder/basebackup.log")"
_qv_pg_listen "$folder/standby" "$folder/s2" "$port2"
cat >>"$folder/standby/postgresql.conf" <<CONF
primary_conninfo = 'host=$folder/s1 port=$port1 user=$_qv_pg_owner application_name=standby1'
CONF
run_as_owner touch "$folder/standby/standby.signal"
start_server "$folder/standby"
# From now on the primary's commits wait until the standby has them on disk.
# (Set only now: the copy must not wait for a standby of its own once
# promoted.)
echo "synchronous_standby_names = 'standby1'" >>"$folder/primary/postgresql.conf"
run_as_owner "$bindir/pg_ctl" -D "$folder/primary" reload >/dev/null
for _ in $(seq 100); do
  state=$(sql "$folder/s1" "$port1" "SELECT sync_state FROM pg_stat_replication
                                       WHERE application_name = 'standby1'")
  [ "$state" = sync ] && break
  sleep 0.1
done
[ "$state" = sync ] || fail "the standby did not become synchronous (state: '$state')"

failover_prepare "$_qv_pg_role" "$password"

store="postgresql://%2F${folder//\//%2F}%2Fs1:$port1,%2F${folder//\//%2F}%2Fs2:$port2/$_qv_pg_database"
store+="?target_session_attrs=read-write&connect_timeout=2"
failover_start_hosts "$store"

# The follower, once the hosts have made the tables.
for _ in $(seq 300); do
  stored=$(sql "$folder/s1" "$port1" "SELECT count(*) FROM QUORVANE_EVENTS" 2>/dev/null || echo 0)
  [ "$stored" -ge 1 ] && break
  sleep 0.02
done
PGUSER=$_qv_pg_role PGPASSWORD=$password "$qvevents" --store "$store" follow --format json \
  >"$folder/follow.out" 2>"$folder/follow.err" &
follower=$!

# The switch, while every host is still at work.
for _ in $(seq 300); do
  stored=$(sql "$folder/s1" "$port1" "SELECT count(*) FROM QUORVANE_EVENTS" 2>/dev/null || echo 0)
  [ "$stored" -ge "$switch_after" ] && break
  sleep 0.05
done
[ "$stored" -ge "$switch_after" ] || fail "the hosts stored only $stored events on the primary"
run_as_owner "$bindir/pg_ctl" -D "$folder/primary" stop -m immediate >/dev/null
run_as_owner "$bindir/pg_ctl" -D "$folder/standby" promote -w >/dev/null
at_switch=$(sql "$folder/s2" "$port2" "SELECT count(*) FROM QUORVANE_EVENTS")

failover_wait_hosts 120

# What the new primary holds.
sql "$folder/s2" "$port2" "SELECT EVENT_ID || ' ' || OBJ_KEY FROM QUORVANE_EVENTS ORDER BY EVENT_ID" \
  >"$folder/rows"
next=$(sql "$folder/s2" "$port2" "SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID")
failover_check "$folder/rows" "$next" "$password"
count=$(wc -l <"$folder/rows")

# The follower has printed every row of the new primary, and nothing else.
for _ in $(seq 300); do
  [ "$(wc -l <"$folder/follow.out")" -ge "$count" ] && break
  sleep 0.1
done
kill -TERM "$follower" 2>/dev/null || true
status=0
wait "$follower" || status=$?
[ "$status" -eq 0 ] || fail "the follower exited $status: $(cat "$folder/follow.err")"
follower=
sed 's/^{"event_id":\([0-9]*\),"obj_name":[^,]*,"obj_key":"\([^"]*\)".*/\1 \2/' "$folder/follow.out" \
  >"$folder/followed"
cmp -s "$folder/rows" "$folder/followed" ||
  fail "the follower printed other rows than the new primary holds: $(diff "$folder/rows" \
    "$folder/followed" | head -n 5)"
grep -q "^qvevents: follow: reconnected after " "$folder/follow.err" ||
  fail "the follower did not say that it reconnected: $(cat "$folder/follow.err")"
if grep -lF -- "$password" "$folder/follow.out" "$folder/follow.err"; then
  fail "the password reached the follower's output"
fi

for h in $(seq "$hosts"); do
  # The host went on after the switch.
  after=$(awk -v h="$h" -v s="$at_switch" '$1 > s && int($NF / 100000) == h' "$folder/rows" | wc -l)
  [ "$after" -gt 0 ] || fail "host $h stored nothing on the new primary after the switch"
done
echo "ok: $count events on the new primary ($at_switch at the switch), ids 1..$count gapless;" \
  "$failover_failed events reported failed around the switch; the follower printed each once:" \
  "$(grep "reconnected" "$folder/follow.err")"
