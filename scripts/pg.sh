# A throwaway PostgreSQL cluster for the tests and the benchmarks, sourced by
# scripts/test and scripts/bench after lib.sh:
#
#   pg_start [postgres -c settings...]   sets QXM_TEST_PG (a libpq connection
#                                        string of its superuser) and stops the
#                                        cluster and removes it on exit
#   pg_stop                              stops it now and removes it
#
# The cluster lives in a fresh folder under TMPDIR (data, socket and log),
# listens on its socket and on 127.0.0.1 at a free port, and runs as an
# unprivileged user: as root, the system account postgres (the server refuses
# root). Its superuser signs in over the socket without a password; over TCP
# every role needs its password.

need "${pg_packages[@]}"

pg_bin() { ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1; }

# Runs a command as the cluster's owner (from /: the caller's folder, root's
# home say, may be closed to it).
pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- env -C / "$@"; else "$@"; fi
}

pg_stop() {
  [ -n "${PG_DIR:-}" ] || return 0
  pg_as_owner "$(pg_bin)/pg_ctl" -D "$PG_DIR/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$PG_DIR"
  PG_DIR=
}

pg_start() {
  local bin; bin=$(pg_bin)
  [ -x "$bin/initdb" ] || { echo "no PostgreSQL server binaries under /usr/lib/postgresql" >&2; return 1; }
  PG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/qxm-pg.XXXXXX")
  on_exit pg_stop
  chmod 0755 "$PG_DIR"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$PG_DIR"
    runuser -u postgres -- test -w "$PG_DIR" ||
      { echo "the user postgres cannot reach $PG_DIR; point TMPDIR at a folder it can" >&2; return 1; }
  fi
  PG_PORT=$(free_port)
  pg_as_owner "$bin/initdb" -D "$PG_DIR/data" -U postgres -E UTF8 --locale=C \
    --auth-local=trust --auth-host=scram-sha-256 >"$PG_DIR/initdb.log" 2>&1 ||
    { cat "$PG_DIR/initdb.log" >&2; return 1; }
  # Room for the rush test's 500 sessions at once, each with its connection.
  local options="-k $PG_DIR -p $PG_PORT -c listen_addresses=127.0.0.1 -c max_connections=600"
  for setting in "$@"; do options+=" -c $setting"; done
  pg_as_owner "$bin/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 -o "$options" start >/dev/null ||
    { cat "$PG_DIR/server.log" >&2; return 1; }
  export QXM_TEST_PG="host=$PG_DIR port=$PG_PORT user=postgres dbname=postgres"
  echo "a PostgreSQL cluster in $PG_DIR, port $PG_PORT"
}

# PgBouncer in transaction mode in front of the cluster that pg_start
# started, for as many clients as a morning's crowd:
#
#   pgbouncer_start [pool size] [processes]
#       sets QXM_TEST_PGBOUNCER (the same superuser through PgBouncer, without
#       a dbname: every database of the cluster is reached by name). One
#       process listens on a socket in its folder only (no TCP); several
#       share one port on 127.0.0.1 (so_reuseport: the system spreads the
#       connections over them, each with its share of the pool), since one
#       PgBouncer is one thread and a crowd's connections queue at its door.
#   pgbouncer_stop      stops every one started (on exit too)
#
# The sessions' file limit must be raised before (it inherits it).
pgbouncer_stop() {
  local pid
  for pid in "$PG_DIR"/pgbouncer*/pgbouncer.pid; do
    [ -f "$pid" ] && kill "$(cat "$pid")" 2>/dev/null || true
  done
}

pgbouncer_start() {
  need "${pgbouncer_packages[@]}"
  [ -n "${PG_DIR:-}" ] || { echo "pgbouncer_start: no cluster (pg_start first)" >&2; return 1; }
  local pool=${1:-64} processes=${2:-1} port dir k
  port=$(free_port)
  for ((k = 0; k < processes; k++)); do
    dir=$(mktemp -d "$PG_DIR/pgbouncer.XXXXXX")
    chmod 0755 "$dir"
    echo '"postgres" ""' >"$dir/users.txt"
    local listen="listen_addr =
unix_socket_dir = $dir"
    [ "$processes" -gt 1 ] && listen="listen_addr = 127.0.0.1
so_reuseport = 1
unix_socket_dir ="
    cat >"$dir/pgbouncer.ini" <<INI
[databases]
* = host=$PG_DIR port=$PG_PORT user=postgres
[pgbouncer]
$listen
listen_port = $port
auth_type = trust
auth_file = $dir/users.txt
pool_mode = transaction
default_pool_size = $(((pool + processes - 1) / processes))
max_client_conn = 20000
listen_backlog = 4096
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
INI
    [ "$(id -u)" -eq 0 ] && chown -R postgres: "$dir"
    # runuser's session sets the soft open-file limit back to 1,024, where
    # PgBouncer stops accepting clients (and tries again only seconds later):
    # it takes the hard limit again, a socket for each client.
    pg_as_owner sh -c 'ulimit -n "$(ulimit -Hn)"; exec "$0" "$@"' "$(command -v pgbouncer || echo /usr/sbin/pgbouncer)" \
      -d -q "$dir/pgbouncer.ini" || { cat "$dir/pgbouncer.log" >&2; return 1; }
  done
  on_exit pgbouncer_stop
  if [ "$processes" -gt 1 ]; then
    export QXM_TEST_PGBOUNCER="host=127.0.0.1 port=$port user=postgres"
  else
    export QXM_TEST_PGBOUNCER="host=$dir port=$port user=postgres"
  fi
}
