#!/usr/bin/env bash
# pg-cluster.sh - a throwaway PostgreSQL server for the tests of the
# PostgreSQL event store. Meant to be sourced (scripts/test.sh does):
#
#   source scripts/pg-cluster.sh
#   pg_cluster_start     # initdb in a temporary folder, start, export:
#                        #   QV_TEST_PG_URL       postgresql:///qvtest?host=DIR&port=N
#                        #   QV_TEST_PG_USER      the test role
#                        #   QV_TEST_PG_PASSWORD  its password (random)
#                        #   QV_TEST_PG_DATA      the data folder
#                        #   QV_TEST_PG_CTL       a script: "start" or "stop"
#   ...run the tests...
#   pg_cluster_stop      # stops the server and removes the folder
#
# The server listens only on a Unix socket inside the temporary folder, no
# TCP port. It runs as an unprivileged user, since the server refuses root:
# the current user, or "qvpg" (made when missing) when running as root. The
# test role logs in with its password (scram-sha-256); only the server's own
# superuser gets in without one (peer), for the setup.

_qv_pg_user=qvpg
_qv_pg_role=qvtest
_qv_pg_database=qvtest

_qv_pg_bindir() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$dir" ] || [ ! -x "$dir/initdb" ]; then
    echo "pg-cluster: no PostgreSQL server binaries under /usr/lib/postgresql" >&2
    return 1
  fi
  echo "$dir"
}

pg_cluster_start() {
  local bindir owner folder port password
  bindir=$(_qv_pg_bindir) || return 1
  folder=$(mktemp -d /tmp/qv-pg.XXXXXX) || return 1
  QV_PG_FOLDER=$folder
  local as_owner=()
  if [ "$(id -u)" -eq 0 ]; then
    if ! id "$_qv_pg_user" >/dev/null 2>&1; then
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
        "$_qv_pg_user" || { pg_cluster_stop; return 1; }
    fi
    owner=$_qv_pg_user
    chown "$owner" "$folder"
    as_owner=(runuser -u "$owner" --)
  else
    owner=$(id -un)
  fi
  chmod 0700 "$folder"
  port=$((50000 + RANDOM % 10000))
  password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')

  if ! "${as_owner[@]}" "$bindir/initdb" -D "$folder/data" -U "$owner" --auth-local=peer \
      --auth-host=reject -E UTF8 --no-instructions >"$folder/initdb.log" 2>&1; then
    echo "pg-cluster: initdb failed:" >&2
    cat "$folder/initdb.log" >&2
    pg_cluster_stop
    return 1
  fi
  cat >"$folder/data/pg_hba.conf" <<HBA
# TYPE  DATABASE  USER        METHOD
local   all       $owner      peer
local   all       all         scram-sha-256
HBA
  cat >>"$folder/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$folder'
port = $port
max_connections = 60
CONF

  # The control script the tests use to stop and start the server.
  cat >"$folder/pgctl" <<CTL
#!/usr/bin/env bash
# start | stop the test server
action=\$1; shift || true
# The server outlives this script: it must not hold a descriptor of the
# caller (a test runner would wait for it).
for fd in \$(ls /proc/\$\$/fd); do
  if [ "\$fd" -gt 2 ] && [ "\$fd" -lt 255 ]; then eval "exec \$fd>&-"; fi
done 2>/dev/null
extra=()
if [ "\$action" = stop ]; then extra=(-m fast); fi
exec ${as_owner[*]} "$bindir/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w "\$action" "\${extra[@]}" "\$@"
CTL
  chmod 0755 "$folder/pgctl"
  chown "$owner" "$folder/pgctl"

  if ! "$folder/pgctl" start >/dev/null; then
    echo "pg-cluster: the server did not start:" >&2
    cat "$folder/server.log" >&2 2>/dev/null
    pg_cluster_stop
    return 1
  fi
  # The password reaches psql as a variable, quoted by psql itself.
  if ! "${as_owner[@]}" "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -v pw="$password" \
      -h "$folder" -p "$port" -d postgres >/dev/null <<SQL
CREATE ROLE $_qv_pg_role LOGIN PASSWORD :'pw';
CREATE DATABASE $_qv_pg_database OWNER $_qv_pg_role;
SQL
  then
    echo "pg-cluster: cannot create the test role and database" >&2
    pg_cluster_stop
    return 1
  fi

  export QV_TEST_PG_URL="postgresql:///$_qv_pg_database?host=$folder&port=$port"
  export QV_TEST_PG_USER=$_qv_pg_role
  export QV_TEST_PG_PASSWORD=$password
  export QV_TEST_PG_DATA=$folder/data
  export QV_TEST_PG_CTL=$folder/pgctl
  echo "pg-cluster: test server on $folder (port $port)"
}

pg_cluster_stop() {
  local folder=${QV_PG_FOLDER:-}
  if [ -n "$folder" ] && [ -d "$folder" ]; then
    if [ -f "$folder/data/postmaster.pid" ] && [ -x "$folder/pgctl" ]; then
      "$folder/pgctl" stop >/dev/null 2>&1 || true
    fi
    rm -rf "$folder"
  fi
  unset QV_PG_FOLDER QV_TEST_PG_URL QV_TEST_PG_USER QV_TEST_PG_PASSWORD QV_TEST_PG_DATA \
    QV_TEST_PG_CTL
}
