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
  local data
  if [ -n "$follower" ]; then kill "$follower" 2>/dev/null || true; fi
  for data in "$folder/primary" "$folder/standby"; do
    if [ -f "$data/postmaster.pid" ]; then
      "${_qv_pg_as_owner[@]}" "$bindir/pg_ctl" -D "$data" stop -m immediate >/dev/null 2>&1 || true
    fi
  done
  rm -rf "$folder"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

_qv_pg_take_folder "$folder"
run_as_owner() { "${_qv_pg_as_owner[@]}" "$@"; }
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

# The deployment: one rule that reports every account creation, and for
# each host its own accounts (host h, event i: account h*100000+i).
deploy=$folder/deploy
mkdir "$deploy"
cat >"$deploy/quorvane.cnf" <<CNF
ODBC Name   = QUORVANE_EVENTS
db user     = $_qv_pg_role
db password = $password
quorvane id = 0.0.0.1 /user/quorvane 7
log level   = 1
log file    = cm.pinlog
CNF
cat >"$deploy/event_code.txt" <<'RULES'
/event/customer/create | C | 1100 | 40 | 40 exists | account.create | 1 | account created
RULES
for h in $(seq "$hosts"); do
  mkdir "$folder/host$h"
  awk -v h="$h" -v n="$events_per_host" 'BEGIN {
    for (i = 1; i <= n; i++) {
      printf "0 PIN_FLD_POID POID [0] 0.0.0.1 /event/customer/create %d 0\n", i
      printf "0 PIN_FLD_USERID POID [0] 0.0.0.1 /user/clerk 2 1\n"
      printf "0 40 POID [0] 0.0.0.1 /account %d 1\n", h * 100000 + i
      printf "0 1100 ARRAY [0]\n1 ELEMENT_ID INT [0] 0\n\n"
    }
  }' >"$folder/host$h/events.flist"
  awk -v h="$h" -v n="$events_per_host" \
    'BEGIN { for (i = 1; i <= n; i++) printf "0.0.0.1 /account %d\n", h * 100000 + i }' \
    >"$folder/host$h/objects.txt"
done

store="postgresql://%2F${folder//\//%2F}%2Fs1:$port1,%2F${folder//\//%2F}%2Fs2:$port2/$_qv_pg_database"
store+="?target_session_attrs=read-write&connect_timeout=2"
pids=()
for h in $(seq "$hosts"); do
  (cd "$folder/host$h" && QV_PORTAL_PATH=$deploy QV_EVENT_STORE=$store \
    QV_TRACE_FILE="$folder/host$h/trace.txt" exec "$cmhost" --log cm.pinlog \
    --objects objects.txt events.flist >stdout 2>stderr) &
  pids+=($!)
done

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

for h in $(seq "$hosts"); do
  status=0
  wait "${pids[$((h - 1))]}" || status=$?
  [ "$status" -le 1 ] || fail "host $h exited $status: $(tail -n 5 "$folder/host$h/stderr")"
done

# What the new primary holds.
sql "$folder/s2" "$port2" "SELECT EVENT_ID || ' ' || OBJ_KEY FROM QUORVANE_EVENTS ORDER BY EVENT_ID" \
  >"$folder/rows"
count=$(wc -l <"$folder/rows")
next=$(sql "$folder/s2" "$port2" "SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID")
awk '$1 != NR { print "id " $1 " in row " NR; exit 1 }' "$folder/rows" >"$folder/gaps" ||
  fail "the ids on the new primary have a gap: $(cat "$folder/gaps")"
[ "$next" -eq $((count + 1)) ] || fail "$count events stored, but the next id is $next"
awk '{ print $NF }' "$folder/rows" | sort >"$folder/stored"
dupes=$(uniq -d "$folder/stored" | head -n 3)
[ -z "$dupes" ] || fail "events stored twice: $dupes"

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

failed_total=0
for h in $(seq "$hosts"); do
  err=$folder/host$h/stderr
  # Every event the host did not report in error was stored.
  sed -n 's/^cmhost: event \([0-9]*\): error left by the opcode.*/\1/p' "$err" | sort -n >"$folder/failed$h"
  awk -v h="$h" -v n="$events_per_host" 'NR == FNR { failed[$1] = 1; next }
    END { for (i = 1; i <= n; i++) if (!(i in failed)) print h * 100000 + i }' \
    "$folder/failed$h" /dev/null | sort >"$folder/reported$h"
  missing=$(comm -23 "$folder/reported$h" "$folder/stored" | head -n 5)
  [ -z "$missing" ] || fail "host $h reported accounts stored that the new primary lacks: $missing"
  # The host went on after the switch.
  after=$(awk -v h="$h" -v s="$at_switch" '$1 > s && int($NF / 100000) == h' "$folder/rows" | wc -l)
  [ "$after" -gt 0 ] || fail "host $h stored nothing on the new primary after the switch"
  failed_total=$((failed_total + $(wc -l <"$folder/failed$h")))
  if grep -rlF -- "$password" "$folder/host$h"; then fail "the password reached the files above"; fi
done
echo "ok: $count events on the new primary ($at_switch at the switch), ids 1..$count gapless;" \
  "$failed_total events reported failed around the switch; the follower printed each once:" \
  "$(grep "reconnected" "$folder/follow.err")"
