# failover_lib.sh - what the failover tests share: the deployment the hosts
# run, their inputs, their start, and the check of the store against what
# each host reported, and fail(). Sourced by a test that sets $folder (its
# scratch folder), $cmhost, $hosts and $events_per_host.

failover_pids=()
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Runs a command as the servers' owner (see _qv_pg_take_folder).
run_as_owner() { "${_qv_pg_as_owner[@]}" "$@"; }
# Stops at once (no shutdown checkpoint) the server of each data folder
# that has one running, with pg_ctl of BINDIR.
failover_stop_servers() { # BINDIR DATA...
  local bindir=$1 data
  shift
  for data in "$@"; do
    if [ -f "$data/postmaster.pid" ]; then
      run_as_owner "$bindir/pg_ctl" -D "$data" stop -m immediate >/dev/null 2>&1 || true
    fi
  done
}

# Writes the deployment (one rule that reports every account creation) to
# $folder/deploy, with the test role's PASSWORD, and for each host h its
# folder $folder/host$h with its own accounts (event i: account h*100000+i).
failover_prepare() { # ROLE PASSWORD
  mkdir "$folder/deploy"
  cat >"$folder/deploy/quorvane.cnf" <<CNF
ODBC Name   = QUORVANE_EVENTS
db user     = $1
db password = $2
quorvane id = 0.0.0.1 /user/quorvane 7
log level   = 1
log file    = cm.pinlog
CNF
  cat >"$folder/deploy/event_code.txt" <<'RULES'
/event/customer/create | C | 1100 | 40 | 40 exists | account.create | 1 | account created
RULES
  local h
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
}

# Starts every host on the store STORE (further NAME=VALUE settings go to
# their environment); their process ids go to failover_pids.
failover_start_hosts() { # STORE [NAME=VALUE ...]
  local store=$1 h
  shift
  failover_pids=()
  for h in $(seq "$hosts"); do
    (cd "$folder/host$h" && exec env QV_PORTAL_PATH="$folder/deploy" QV_EVENT_STORE="$store" \
      QV_TRACE_FILE="$folder/host$h/trace.txt" "$@" "$cmhost" --log cm.pinlog \
      --objects objects.txt events.flist </dev/null >stdout 2>stderr) &
    failover_pids+=($!)
  done
}

# Waits for every host to end, at most SECONDS in all; a host still at work
# then is killed and fails the test, as does one that exits above 1 (1:
# some events in error).
failover_wait_hosts() { # SECONDS
  local deadline=$((SECONDS + $1)) h pid status
  for h in $(seq "$hosts"); do
    pid=${failover_pids[$((h - 1))]}
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
    if kill -0 "$pid" 2>/dev/null; then
      for pid in "${failover_pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
      fail "host $h still at work after $1 s: $(tail -n 3 "$folder/host$h/stderr")"
    fi
    status=0
    wait "$pid" || status=$?
    [ "$status" -le 1 ] || fail "host $h exited $status: $(tail -n 5 "$folder/host$h/stderr")"
  done
}

# Checks the store's rows ROWS ("EVENT_ID OBJ_KEY" a line, by id) and its
# next id NEXT against what the hosts reported: the ids are 1..n gapless and
# NEXT is n+1, no account is stored twice, and every event a host did not
# report in error is stored (none lost). Sets failover_failed (events
# reported in error), failover_unknown (of these, those whose outcome the
# store could not learn) and failover_phantom (events reported in error,
# not unknown, that are stored all the same). Fails when a host's files
# hold the PASSWORD.
failover_check() { # ROWS NEXT PASSWORD
  local rows=$1 next=$2 password=$3 count h missing dupes
  count=$(wc -l <"$rows")
  awk '$1 != NR { print "id " $1 " in row " NR; exit 1 }' "$rows" >"$folder/gaps" ||
    fail "the ids in the store have a gap: $(cat "$folder/gaps")"
  [ "$next" -eq $((count + 1)) ] || fail "$count events stored, but the next id is $next"
  awk '{ print $NF }' "$rows" | sort >"$folder/stored"
  dupes=$(uniq -d "$folder/stored" | head -n 3)
  [ -z "$dupes" ] || fail "events stored twice: $dupes"

  failover_failed=0
  failover_unknown=0
  failover_phantom=0
  for h in $(seq "$hosts"); do
    sed -n 's/^cmhost: event \([0-9]*\): error left by the opcode.*/\1/p' "$folder/host$h/stderr" |
      sort -n >"$folder/failed$h"
    awk -v h="$h" -v n="$events_per_host" 'NR == FNR { failed[$1] = 1; next }
      END { for (i = 1; i <= n; i++) if (!(i in failed)) print h * 100000 + i }' \
      "$folder/failed$h" /dev/null | sort >"$folder/reported$h"
    missing=$(comm -23 "$folder/reported$h" "$folder/stored" | head -n 5)
    [ -z "$missing" ] || fail "host $h reported accounts stored that the store lacks: $missing"
    failover_failed=$((failover_failed + $(wc -l <"$folder/failed$h")))
    failover_unknown=$((failover_unknown + $(grep -c "whether the server stored it is unknown" \
      "$folder/host$h/cm.pinlog" 2>/dev/null || true)))
    failover_phantom=$((failover_phantom + $(awk -v h="$h" '{ print h * 100000 + $1 }' \
      "$folder/failed$h" | sort | comm -12 - "$folder/stored" | wc -l)))
    if grep -rlF -- "$password" "$folder/host$h"; then fail "the password reached the files above"; fi
  done
  failover_phantom=$((failover_phantom > failover_unknown ? failover_phantom - failover_unknown : 0))
}
