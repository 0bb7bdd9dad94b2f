#!/usr/bin/env bash
# Hosts on a PostgreSQL store kept available by Patroni, through two
# automatic failovers.
#
# Three PostgreSQL servers under Patroni (synchronous mode: a commit returns
# once a standby has it, and only that standby may take over), one etcd, all
# on loopback TCP. Several cmhost processes store events through an address
# that names the three servers with target_session_attrs=read-write, as an
# operator's hosts would. While they work, two failures:
#   1. the leader's postmaster is killed (kill -9); its Patroni, set to fail
#      over at once rather than restart a crashed primary, hands over;
#   2. later, once a synchronous standby is back, the whole leader node is
#      killed (its Patroni and its servers, kill -9), as when a machine
#      dies; the others take over when its leader key expires.
# Then: every event a host was told stored is in the store, once (0 lost);
# no event a host was told failed is there (0 phantom); the ids are gapless
# and the counter is the next one; and, the store waiting for a writable
# server through each failover, no event failed. Prints the pause of each
# failover (the gap between the commits around it).
# Exits 77 (skipped) without Patroni, etcd or PostgreSQL's server binaries.
#
#   patroni_failover_test.sh CMHOST PG_CLUSTER_SCRIPT
set -euo pipefail
cmhost=$(realpath "$1")
# shellcheck source=scripts/pg-cluster.sh
source "$2"
# shellcheck source=tests/failover/failover_lib.sh
source "$(dirname "$0")/failover_lib.sh"

hosts=8
events_per_host=4000
# How long the store waits for a writable server, and for the outcome of a
# commit whose answer was lost: above the leader key's time to live, so
# that a failover after a node loss is ridden too.
store_wait=30
# Loopback TCP ports of this test: etcd, then per node its Patroni REST API
# and its PostgreSQL server.
etcd_client=20379
etcd_peer=20380
rest_ports=(20301 20302 20303)
pg_ports=(20331 20332 20333)
nodes=(node1 node2 node3)

for tool in patroni etcd python3; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
bindir=$(_qv_pg_bindir 2>/dev/null) || { echo "skipped: no PostgreSQL server binaries"; exit 77; }
[ -x "$bindir/psql" ] || { echo "skipped: no $bindir/psql"; exit 77; }
for port in "$etcd_client" "$etcd_peer" "${rest_ports[@]}" "${pg_ports[@]}"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "FAIL: 127.0.0.1:$port is taken by another program" >&2
    exit 1
  fi
done

folder=$(mktemp -d /tmp/qv-patroni.XXXXXX)
dump_logs() {
  local log
  for log in "$folder"/etcd.log "$folder"/node?.patroni.log "$folder"/node?/log/*.log; do
    [ -f "$log" ] || continue
    echo "---- ${log#"$folder"/} (last 40 lines)" >&2
    tail -n 40 "$log" >&2
  done
  for log in "$folder"/host?/stderr; do
    [ -s "$log" ] || continue
    echo "---- ${log#"$folder"/} (first 3 lines)" >&2
    head -n 3 "$log" >&2
  done
  echo "---- cluster" >&2
  cluster >&2 || echo "(no Patroni REST API answers)" >&2
}
# The process id in PIDFILE, when it is still running.
alive() { # PIDFILE
  local pid
  pid=$(cat "$1" 2>/dev/null) && [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}
any_alive() { # PIDFILE...
  local file
  for file in "$@"; do alive "$file" >/dev/null && return 0; done
  return 1
}
# Sends SIGNAL to the process of each PIDFILE, waits at most 20 s for them
# to end, then kills what is left.
stop_all() { # SIGNAL PIDFILE...
  local signal=$1 file
  shift
  for file in "$@"; do kill "-$signal" "$(alive "$file")" 2>/dev/null || true; done
  for _ in $(seq 100); do
    any_alive "$@" || break
    sleep 0.2
  done
  for file in "$@"; do kill -9 "$(alive "$file")" 2>/dev/null || true; done
}
cleanup() {
  local status=$? pid
  if [ "$status" -ne 0 ]; then dump_logs; fi
  for pid in "${failover_pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  # Patroni stops its server on SIGTERM; then etcd goes.
  stop_all TERM "$folder/node1.pid" "$folder/node2.pid" "$folder/node3.pid"
  failover_stop_servers "$bindir" "${nodes[@]/#/$folder/}"
  stop_all TERM "$folder/etcd.pid"
  rm -rf "$folder"
}
trap cleanup EXIT

_qv_pg_take_folder "$folder"
# Starts COMMAND as the servers' owner in the background, its output to LOG;
# its process id (the command's own, not that of a wrapper) goes to PIDFILE.
start_as_owner() { # PIDFILE LOG COMMAND...
  local pidfile=$1 log=$2
  shift 2
  run_as_owner bash -c 'echo $$ >"$1"; shift; exec "$@"' start "$pidfile" "$@" </dev/null >"$log" 2>&1 &
}
# Waits at most SECONDS for COMMAND to succeed, polling twice a second.
wait_for() { # SECONDS WHAT COMMAND...
  local seconds=$1 what=$2 deadline
  shift 2
  deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what: not within $seconds s"
    sleep 0.5
  done
}
# The members as the first REST API that answers sees them: "NAME ROLE
# STATE" a line.
cluster() {
  python3 - "${rest_ports[@]}" <<'PY'
import json, sys, urllib.request
for port in sys.argv[1:]:
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/cluster", timeout=2) as answer:
            members = json.load(answer).get("members", [])
    except Exception:
        continue
    for m in members:
        print(m.get("name"), m.get("role"), m.get("state"))
    sys.exit(0)
sys.exit(1)
PY
}
# Whether the cluster has a running leader and a running synchronous
# standby (and, with "all", a third member running as a replica).
healthy() { # [all]
  local lines
  lines=$(cluster) || return 1
  echo "$lines" | awk -v all="${1:-}" '
    $3 == "running" || $3 == "streaming" { n[$2]++ }
    END { exit !(n["leader"] == 1 && n["sync_standby"] >= 1 &&
                 (all == "" || n["sync_standby"] + n["replica"] == 2)) }'
}
leader() { cluster | awk '$2 == "leader" && ($3 == "running" || $3 == "streaming") { print $1 }'; }
node_index() {
  local i
  for i in 0 1 2; do
    if [ "${nodes[$i]}" = "$1" ]; then echo "$i"; return 0; fi
  done
  fail "no node $1"
}

password=$(_qv_pg_random_password)     # the hosts' role
superuser_password=$(_qv_pg_random_password)
replication_password=$(_qv_pg_random_password)

# etcd: one member, its data in the test folder.
start_as_owner "$folder/etcd.pid" "$folder/etcd.log" etcd --name qv --data-dir "$folder/etcd" \
  --listen-client-urls "http://127.0.0.1:$etcd_client" \
  --advertise-client-urls "http://127.0.0.1:$etcd_client" \
  --listen-peer-urls "http://127.0.0.1:$etcd_peer" \
  --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer" \
  --initial-cluster "qv=http://127.0.0.1:$etcd_peer" --initial-cluster-state new
etcd_health() {
  python3 -c 'import sys, urllib.request
urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/health", timeout=2).read()' "$etcd_client"
}
wait_for 60 "etcd answering on 127.0.0.1:$etcd_client" etcd_health

# One Patroni configuration a node. The shared part (bootstrap.dcs) goes to
# etcd with the first node that initialises the cluster.
for i in 0 1 2; do
  name=${nodes[$i]}
  mkdir "$folder/s$((i + 1))"
  chown "$_qv_pg_owner" "$folder/s$((i + 1))"
  cat >"$folder/$name.yml" <<YML
scope: qv
name: $name
restapi:
  listen: 127.0.0.1:${rest_ports[$i]}
  connect_address: 127.0.0.1:${rest_ports[$i]}
etcd3:
  hosts: 127.0.0.1:$etcd_client
bootstrap:
  dcs:
    ttl: 15
    loop_wait: 2
    retry_timeout: 5
    # A crashed primary is not restarted in place: a synchronous standby,
    # which holds every acknowledged commit, takes over at once.
    primary_start_timeout: 0
    synchronous_mode: true
    postgresql:
      use_pg_rewind: true
      parameters:
        max_connections: 60
        # Commit times, to measure the pause of each failover.
        track_commit_timestamp: "on"
        # No operating system crashes here: the disk would only set the pace.
        fsync: "off"
        logging_collector: "on"
        log_directory: log
  initdb:
    - encoding: UTF8
    - auth-local: peer
    - auth-host: scram-sha-256
postgresql:
  listen: 127.0.0.1:${pg_ports[$i]}
  connect_address: 127.0.0.1:${pg_ports[$i]}
  data_dir: $folder/$name
  bin_dir: $bindir
  pgpass: $folder/$name.pgpass
  use_unix_socket: true
  parameters:
    unix_socket_directories: $folder/s$((i + 1))
  basebackup:
    - checkpoint: fast
  authentication:
    superuser:
      username: $_qv_pg_owner
      password: $superuser_password
    replication:
      username: replicator
      password: $replication_password
  pg_hba:
    - local all $_qv_pg_owner peer
    - local all all scram-sha-256
    - host all $_qv_pg_owner 127.0.0.1/32 scram-sha-256
    - host all $_qv_pg_role 127.0.0.1/32 scram-sha-256
    - host replication replicator 127.0.0.1/32 scram-sha-256
YML
  chown "$_qv_pg_owner" "$folder/$name.yml"
  chmod 0600 "$folder/$name.yml"
done
for i in 0 1 2; do
  start_as_owner "$folder/${nodes[$i]}.pid" "$folder/${nodes[$i]}.patroni.log" \
    patroni "$folder/${nodes[$i]}.yml"
done
formed=$SECONDS
wait_for 240 "a leader, a synchronous standby and a replica" healthy all
formed=$((SECONDS - formed))
first=$(leader)
[ -n "$first" ] || fail "no leader"
i=$(node_index "$first")
_qv_pg_create_role "$bindir" "$folder/s$((i + 1))" "${pg_ports[$i]}" "$password" ||
  fail "cannot create the hosts' role on $first"

# Queries through the same address as the hosts, as the servers' owner.
echo "127.0.0.1:*:*:$_qv_pg_owner:$superuser_password" >"$folder/test.pgpass"
chown "$_qv_pg_owner" "$folder/test.pgpass"
chmod 0600 "$folder/test.pgpass"
store_sql() { # SQL: one value a line
  run_as_owner env PGPASSFILE="$folder/test.pgpass" "$bindir/psql" -X -A -t -q -v ON_ERROR_STOP=1 \
    "postgresql://$_qv_pg_owner@127.0.0.1:${pg_ports[0]},127.0.0.1:${pg_ports[1]},127.0.0.1:${pg_ports[2]}/$_qv_pg_database?target_session_attrs=read-write&connect_timeout=2" \
    -c "$1"
}
stored() { store_sql "SELECT count(*) FROM QUORVANE_EVENTS" 2>/dev/null || echo 0; }
# Waits, at most 120 s, until the hosts have stored COUNT events in all.
wait_stored() { # COUNT WHAT
  local n=0 deadline=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$deadline" ]; do
    n=$(stored)
    [ "$n" -ge "$1" ] && return 0
    sleep 0.1
  done
  fail "$2: the hosts stored only $n of $1 events within 120 s"
}
now() { date +%s.%N; }

store="postgresql://127.0.0.1:${pg_ports[0]},127.0.0.1:${pg_ports[1]},127.0.0.1:${pg_ports[2]}"
store+="/$_qv_pg_database?target_session_attrs=read-write&connect_timeout=2"
failover_prepare "$_qv_pg_role" "$password"
failover_start_hosts "$store" QV_EVENT_STORE_WAIT_SECONDS="$store_wait" \
  QV_EVENT_STORE_RESOLVE_SECONDS="$store_wait"
total=$((hosts * events_per_host))

# 1: the leader's postmaster, kill -9.
wait_stored $((total / 5)) "before the first failure"
postmaster=$(head -n 1 "$folder/$first/postmaster.pid")
kill_1=$(now)
kill -9 "$postmaster"
wait_for 120 "a new leader other than $first" eval '[ -n "$(leader)" ] && [ "$(leader)" != "$first" ]'
second=$(leader)
at_1=$(stored)

# 2: the new leader's node, once it has a synchronous standby again (in
# synchronous mode no one else may take over) and the hosts have stored
# on it.
wait_for 120 "a synchronous standby for $second" healthy
wait_stored $((at_1 + total / 10)) "on $second"
n=$(stored)
[ "$n" -lt $((total * 9 / 10)) ] ||
  fail "the hosts stored $n of $total events before the second failure: give them more"
patroni_pid=$(cat "$folder/$second.pid")
postmaster=$(head -n 1 "$folder/$second/postmaster.pid")
kill_2=$(now)
kill -9 "$patroni_pid"
# The server's processes at once: the postmaster and its children.
# shellcheck disable=SC2046
kill -9 "$postmaster" $(cat "/proc/$postmaster/task/$postmaster/children" 2>/dev/null) 2>/dev/null || true
wait_for 120 "a new leader after the node $second was killed" \
  eval '[ -n "$(leader)" ] && [ "$(leader)" != "$second" ]'
third=$(leader)

failover_wait_hosts 300
store_sql "SELECT EVENT_ID || ' ' || OBJ_KEY FROM QUORVANE_EVENTS ORDER BY EVENT_ID" >"$folder/rows"
next=$(store_sql "SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID")
failover_check "$folder/rows" "$next" "$password"
count=$(wc -l <"$folder/rows")
# A failover's pause: the longest gap between two commits, the later of
# them after the kill (at KILL, in seconds since the epoch) and before END.
pause() { # KILL END
  store_sql "SELECT coalesce(round(max(extract(epoch FROM t - before))::numeric, 2)::text, 'unknown')
             FROM (SELECT t, lag(t) OVER (ORDER BY t) AS before
                   FROM (SELECT pg_xact_commit_timestamp(xmin) AS t FROM QUORVANE_EVENTS) AS c) AS g
             WHERE t > to_timestamp($1) AND t <= to_timestamp($2)"
}
echo "cluster formed in $formed s; leaders $first, $second, $third"
echo "failover 1 (postmaster of $first killed): pause $(pause "$kill_1" "$kill_2") s"
echo "failover 2 (node $second killed): pause $(pause "$kill_2" "$(now)") s"
# The wait windows ride each failover, and an event whose own transaction
# a kill cut is learnt on the new leader and, absent there, stored again:
# under its id when still free, else under the next free id (the store
# tells each such move). No event may fail.
cut=$(cat "$folder"/host*/stderr | grep -c "; asked again, " || true)
moved=$(cat "$folder"/host*/stderr | grep -c " is stored as event " || true)
echo "$count of $total events stored: $failover_failed failed ($failover_unknown unknown)," \
  "0 lost, $failover_phantom phantom, ids 1..$count gapless; of $cut events whose commit a" \
  "kill cut, $moved stored under the next free id"
[ "$failover_phantom" -eq 0 ] || fail "$failover_phantom events reported failed are stored"
[ "$failover_failed" -eq 0 ] ||
  fail "$failover_failed events failed within the store's wait window:" \
    "$(cat "$folder"/host*/stderr | grep -h "cannot store event\|cannot read" | head -n 3)"
echo "ok"
