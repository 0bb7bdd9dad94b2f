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
# the current user, or, when running as root, the system user "qvpg"
# (no home, no login shell), which pg_cluster_start creates when it is
# missing and leaves for the next run. To remove that user:
#
#   bash scripts/pg-cluster.sh --remove-user    # or: userdel qvpg
#
# The test role logs in with its password (scram-sha-256); only the server's
# own superuser gets in without one (peer), for the setup.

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

# Makes FOLDER the server's and private (0700), and sets _qv_pg_owner to the
# user the server runs as and _qv_pg_as_owner to the command prefix that runs
# a command as that user (empty when it is the current user).
_qv_pg_take_folder() { # FOLDER
  local folder=$1
  _qv_pg_as_owner=()
  if [ "$(id -u)" -eq 0 ]; then
    if ! id "$_qv_pg_user" >/dev/null 2>&1; then
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
        "$_qv_pg_user" || return 1
    fi
    _qv_pg_owner=$_qv_pg_user
    chown "$_qv_pg_owner" "$folder" || return 1
    _qv_pg_as_owner=(runuser -u "$_qv_pg_owner" --)
  else
    _qv_pg_owner=$(id -un)
  fi
  chmod 0700 "$folder"
}

_qv_pg_random_password() {
  head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n'
}

# A new data folder DATA whose server listens only on a Unix socket in
# SOCKETS at PORT. The owner gets in by peer (also for replication), every
# other role by its password (scram-sha-256). Needs _qv_pg_take_folder first.
_qv_pg_initdb() { # BINDIR DATA SOCKETS PORT
  local bindir=$1 data=$2 sockets=$3 port=$4
  if ! "${_qv_pg_as_owner[@]}" "$bindir/initdb" -D "$data" -U "$_qv_pg_owner" --auth-local=peer \
      --auth-host=reject -E UTF8 --no-instructions >"$data.initdb.log" 2>&1; then
    echo "pg-cluster: initdb failed:" >&2
    cat "$data.initdb.log" >&2
    return 1
  fi
  cat >"$data/pg_hba.conf" <<HBA
# TYPE  DATABASE     USER            METHOD
local   all          $_qv_pg_owner   peer
local   replication  $_qv_pg_owner   peer
local   all          all             scram-sha-256
HBA
  _qv_pg_listen "$data" "$sockets" "$port"
  echo "max_connections = 60" >>"$data/postgresql.conf"
}

# Where the server of DATA listens: a Unix socket in SOCKETS at PORT, no TCP.
_qv_pg_listen() { # DATA SOCKETS PORT
  cat >>"$1/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$2'
port = $3
CONF
}

# Writes CTL, the control script ("start" or "stop") of the server of DATA.
_qv_pg_write_ctl() { # BINDIR DATA CTL
  local bindir=$1 data=$2 ctl=$3
  cat >"$ctl" <<CTL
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
exec ${_qv_pg_as_owner[*]} "$bindir/pg_ctl" -D "$data" -l "$data.server.log" -w "\$action" "\${extra[@]}" "\$@"
CTL
  chmod 0755 "$ctl"
  chown "$_qv_pg_owner" "$ctl"
}

# Creates the test role, with PASSWORD, and its database on the server at
# SOCKETS and PORT.
_qv_pg_create_role() { # BINDIR SOCKETS PORT PASSWORD
  # The password reaches psql as a variable, quoted by psql itself.
  "${_qv_pg_as_owner[@]}" "$1/psql" -X -q -v ON_ERROR_STOP=1 -v pw="$4" \
    -h "$2" -p "$3" -d postgres >/dev/null <<SQL
CREATE ROLE $_qv_pg_role LOGIN PASSWORD :'pw';
CREATE DATABASE $_qv_pg_database OWNER $_qv_pg_role;
SQL
}

pg_cluster_start() {
  local bindir folder port password
  bindir=$(_qv_pg_bindir) || return 1
  folder=$(mktemp -d /tmp/qv-pg.XXXXXX) || return 1
  QV_PG_FOLDER=$folder
  _qv_pg_take_folder "$folder" || { pg_cluster_stop; return 1; }
  port=$((50000 + RANDOM % 10000))
  password=$(_qv_pg_random_password)

  _qv_pg_initdb "$bindir" "$folder/data" "$folder" "$port" || { pg_cluster_stop; return 1; }
  # The control script the tests use to stop and start the server.
  _qv_pg_write_ctl "$bindir" "$folder/data" "$folder/pgctl"

  if ! "$folder/pgctl" start >/dev/null; then
    echo "pg-cluster: the server did not start:" >&2
    cat "$folder/data.server.log" >&2 2>/dev/null
    pg_cluster_stop
    return 1
  fi
  if ! _qv_pg_create_role "$bindir" "$folder" "$port" "$password"; then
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

# Run rather than sourced: --remove-user removes the system user the
# clusters run as under root, once no process of it is left.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case ${1:-} in
    --remove-user)
      if ! id "$_qv_pg_user" >/dev/null 2>&1; then
        echo "pg-cluster: there is no user $_qv_pg_user"
        exit 0
      fi
      if pgrep -u "$_qv_pg_user" >/dev/null; then
        echo "pg-cluster: $_qv_pg_user still runs processes (a test server?); stop them first" >&2
        exit 1
      fi
      userdel "$_qv_pg_user" && echo "pg-cluster: removed the user $_qv_pg_user"
      ;;
    *)
      echo "usage: source scripts/pg-cluster.sh (then pg_cluster_start, pg_cluster_stop)" >&2
      echo "   or: bash scripts/pg-cluster.sh --remove-user" >&2
      exit 2
      ;;
  esac
fi
