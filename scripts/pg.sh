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

need postgresql libpq-dev python3

pg_bin() { ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1; }

# Runs a command as the cluster's owner.
pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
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
  trap pg_stop EXIT
  chmod 0755 "$PG_DIR"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$PG_DIR"
    runuser -u postgres -- test -w "$PG_DIR" ||
      { echo "the user postgres cannot reach $PG_DIR; point TMPDIR at a folder it can" >&2; return 1; }
  fi
  # A free port: the system picks one, and the server takes it at once.
  PG_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  pg_as_owner "$bin/initdb" -D "$PG_DIR/data" -U postgres -E UTF8 --locale=C \
    --auth-local=trust --auth-host=scram-sha-256 >"$PG_DIR/initdb.log" 2>&1 ||
    { cat "$PG_DIR/initdb.log" >&2; return 1; }
  local options="-k $PG_DIR -p $PG_PORT -c listen_addresses=127.0.0.1 -c max_connections=300"
  for setting in "$@"; do options+=" -c $setting"; done
  pg_as_owner "$bin/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 -o "$options" start >/dev/null ||
    { cat "$PG_DIR/server.log" >&2; return 1; }
  export QXM_TEST_PG="host=$PG_DIR port=$PG_PORT user=postgres dbname=postgres"
  echo "a PostgreSQL cluster in $PG_DIR, port $PG_PORT"
}
