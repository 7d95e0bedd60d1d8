# A school on several servers, for the tests and the benchmarks, sourced
# after lib.sh, hosts.sh, sshd.sh and web.sh (as root): each machine a host of
# hosts.sh on one switch, 198.18.0.0/24 (the range set aside for testing
# networks, which nothing on the machine routes):
#
#   mon   198.18.0.10   pg_auto_failover's monitor
#   db1   198.18.0.11   PostgreSQL, the primary at the start
#   db2   198.18.0.12   PostgreSQL, its standby, streaming and synchronous
#   app1  198.18.0.21   an application server: sshd with the package's
#   app2  198.18.0.22   snippet, the program, its own libpq connections
#   campus 198.18.0.30  the students' clients, and .31 to .34 the web
#                       page's browsers
#   web   198.18.0.40   nginx with the package's site over both servers'
#                       wetty (the README's upstream block); each
#                       application server runs wetty at port 3000 in
#                       front of its own sshd, as the package's unit has it
#
#   school_start PROGRAM [async]
#       starts them all (with async, the standby is not waited for on
#       commit). Sets SCHOOL_STORE, the store line of every application
#       server's qxm.conf, SCHOOL_SSH_app1/app2 ("ADDRESS ACCOUNT
#       FOLDER", as QXM_TEST_SSH; one shared account on both) and
#       SCHOOL_PAGE ("URL CERTIFICATE"). Everything goes on exit.
#   school_primary      the host (db1 or db2) that the monitor has as primary
#   school_standby_ok   whether a standby streams, synchronously (sync) or not
#   school_sql SQL      runs SQL on the primary (through the store line)
#
# The manager keeps Postgres: a keeper (pg_autoctl) on each database host
# runs it, reports to the monitor and, when the primary's host goes, the
# monitor promotes the standby. The application servers need no step: their
# store line names both hosts and wants the one that takes writes.

need postgresql-15-auto-failover openssh-server openssh-client

school_pg_bin=/usr/lib/postgresql/15/bin

# Runs a command of the manager's or of Postgres's on a host, as postgres,
# with that host's files: its socket folder, its configuration and state;
# from / (the caller's folder may be closed to postgres).
school_as_pg() {
  local h=$1; shift
  host_run "$h" runuser -u postgres -- env -C / PATH="$school_pg_bin:/usr/bin:/bin" PGHOST="$SCHOOL_DIR/socket-$h" \
    PG_REGRESS_SOCK_DIR="$SCHOOL_DIR/socket-$h" XDG_CONFIG_HOME="$SCHOOL_DIR/config" XDG_DATA_HOME="$SCHOOL_DIR/state" "$@"
}

# The monitor's view, one value.
school_monitor() { school_as_pg mon psql -X -d pg_auto_failover -Atc "$1" 2>/dev/null; }

school_primary() {
  local host
  # A primary alone (its standby gone) is a wait_primary: it takes writes.
  host=$(school_monitor "SELECT nodehost FROM pgautofailover.node WHERE reportedstate = goalstate AND goalstate IN ('primary', 'wait_primary')")
  case $host in
    198.18.0.11) echo db1 ;;
    198.18.0.12) echo db2 ;;
  esac
}

school_standby_ok() {
  [ "$(school_monitor "SELECT count(*) FROM pgautofailover.node WHERE reportedstate = 'secondary'")" = 1 ]
}

# (Within 5 s a host: one may be silent.)
school_sql() { host_run campus psql -X "$SCHOOL_STORE connect_timeout=5" -Atc "$1"; }

# Waits up to $2 seconds for the command $1 to succeed.
school_wait() {
  local tries
  for ((tries = 0; tries < $2 * 5; tries++)); do
    eval "$1" && return 0
    sleep 0.2
  done
  return 1
}

school_stop() {
  [ -n "${SCHOOL_DIR:-}" ] || return 0
  local h
  for h in db1 db2 mon; do host_kill "$h"; done
  rm -rf "$SCHOOL_DIR"
  SCHOOL_DIR=
}

school_start() {
  local program=$1 mode=${2:-sync}
  SCHOOL_DIR=$(mktemp -d "${TMPDIR:-/tmp}/qxm-school.XXXXXX")
  chmod 0755 "$SCHOOL_DIR"
  chown postgres: "$SCHOOL_DIR"
  runuser -u postgres -- test -w "$SCHOOL_DIR" ||
    { echo "the user postgres cannot reach $SCHOOL_DIR; point TMPDIR at a folder it can" >&2; return 1; }
  host_add mon 198.18.0.10
  host_add db1 198.18.0.11
  host_add db2 198.18.0.12
  host_add app1 198.18.0.21
  host_add app2 198.18.0.22
  host_add campus 198.18.0.30
  on_exit school_stop
  local h
  for h in mon db1 db2; do install -d -o postgres -m 0700 "$SCHOOL_DIR/socket-$h"; done
  local monitor=postgres://autoctl_node@198.18.0.10:5432/pg_auto_failover log=$SCHOOL_DIR
  # Trust within the test's own hosts; a school sets passwords (the README).
  school_as_pg mon pg_autoctl create monitor --pgdata "$SCHOOL_DIR/mon" --pgport 5432 --hostname 198.18.0.10 \
    --auth trust --no-ssl --run >"$log/mon.log" 2>&1 &
  school_wait 'school_as_pg mon pg_isready -q -h 198.18.0.10' 60 || { cat "$log/mon.log" >&2; return 1; }
  # The primary's cluster made beforehand, for a connection a session
  # (both application servers' sessions at once, and room to spare); the
  # standby copies its settings with its data.
  school_as_pg db1 initdb -D "$SCHOOL_DIR/db1" -U postgres -E UTF8 --locale=C --auth=trust >"$log/initdb.log" 2>&1 ||
    { cat "$log/initdb.log" >&2; return 1; }
  echo "max_connections = 1200" >>"$SCHOOL_DIR/db1/postgresql.conf"
  for h in db1 db2; do
    local address; address=$(host_address "$h")
    school_as_pg "$h" pg_autoctl create postgres --pgdata "$SCHOOL_DIR/$h" --pgport 5432 --hostname "$address" \
      --monitor "$monitor" --auth trust --no-ssl --pg-hba-lan --dbname qxm --run >"$log/$h.log" 2>&1 &
    if [ "$h" = db1 ]; then
      school_wait '[ "$(school_primary)" = db1 ] || [ "$(school_monitor "SELECT reportedstate FROM pgautofailover.node WHERE nodehost = '\''198.18.0.11'\''")" = single ]' 60 ||
        { cat "$log/db1.log" >&2; return 1; }
    fi
  done
  # The standby's copy waits for a checkpoint of the primary's, spread over
  # minutes unless one is asked for.
  school_wait 'school_as_pg db1 psql -X -q -d postgres -c CHECKPOINT; school_standby_ok' 120 ||
    { cat "$log/db2.log" >&2; return 1; }
  [ "$mode" = async ] && school_as_pg db2 pg_autoctl set node replication-quorum false --pgdata "$SCHOOL_DIR/db2" >/dev/null 2>&1
  SCHOOL_STORE="host=198.18.0.11,198.18.0.12 port=5432 dbname=qxm user=postgres target_session_attrs=read-write"
  # The primary waits for the standby on each commit (or, async, not).
  local sync='[ -n "$(school_sql "SHOW synchronous_standby_names")" ]'
  [ "$mode" = async ] && sync="! $sync"
  school_wait "$sync" 30 || { echo "the primary's synchronous standby is not as asked ($mode)" >&2; return 1; }
  echo "PostgreSQL on db1 and db2 under pg_auto_failover ($(school_sql "SHOW synchronous_standby_names" | sed 's/^$/no synchronous standby/'))"
  # The application servers: the program, its settings naming both
  # database hosts, sshd with the package's snippet.
  for h in app1 app2; do
    SSHD_HOST=$h SSHD_SHARED_ACCOUNT=qxmssh${BASHPID}school sshd_start >/dev/null
    install -m 0755 "$program" "$SSHD_DIR/qxm"
    install -d -m 0755 "$SSHD_DIR/data"
    printf 'store = %s\n' "$SCHOOL_STORE" >"$SSHD_DIR/data/qxm.conf"
    chmod 0644 "$SSHD_DIR/data/qxm.conf"
    printf -v "SCHOOL_SSH_$h" '%s %s %s' "$(host_address "$h")" "$SSHD_ACCOUNT" "$SSHD_DIR"
  done
  echo "two application servers, app1 and app2, each with sshd and the program"
  school_page
}

# The web page across both servers: wetty on each application server, nginx
# on web over both, by a throwaway account of the school's.
school_page() {
  local page=$SCHOOL_DIR/page account=qxmweb${BASHPID}school h address ssh_account folder
  host_add web 198.18.0.40
  for address in 198.18.0.31 198.18.0.32 198.18.0.33 198.18.0.34; do
    host_run campus ip addr add "$address/24" dev eth0
  done
  install -d -m 0755 "$page" "$page/web" "$page/web/qxm-web"
  on_exit "stop_throwaway '$page/web/nginx.pid' '$account' '$page'"
  useradd -M -d "$page" -s /usr/sbin/nologin "$account"
  for h in app1 app2; do
    read -r address ssh_account folder <<<"$(eval echo "\$SCHOOL_SSH_$h")"
    install -d -m 0755 "$page/$h"
    web_install "$page/$h" || return 1
    web_wetty "$page/$h" "$account" "$address" 3000 22 "$ssh_account" "$folder" nsenter --net="/run/netns/$(host_ns "$h")" ||
      return 1
  done
  # The README's block, the servers' names their addresses.
  sed -n '/^upstream qxm_wetty {$/,/^}$/p' "$root/README.md" |
    sed -e 's/app1\.school\.example:3000;/198.18.0.21:3000;/' -e 's/app2\.school\.example:3000;/198.18.0.22:3000;/' >"$page/web/upstream.conf"
  [ "$(grep -c -e '198.18.0.21:3000;' -e '198.18.0.22:3000;' "$page/web/upstream.conf")" = 2 ] ||
    { echo "README.md no longer has the upstream block this script adapts" >&2; return 1; }
  cp "$root/packaging/examples/qxm-web.js" "$page/web/qxm-web/"
  web_nginx "$page/web" "$account" 198.18.0.40 443 80 qxm_wetty "$ssh_account" nsenter --net="/run/netns/$(host_ns web)" ||
    return 1
  SCHOOL_PAGE="https://198.18.0.40/xuanke $page/web/cert.pem"
  echo "the web page at https://198.18.0.40/xuanke: nginx on web over wetty on app1 and app2"
}

# The morning (tests/morning.py): STUDENTS over SSH spread over app1 and
# app2 (or, with one, app1 alone), each wanting PER courses of 20, each
# course with SEATS; with kill, the primary's host killed (every process on
# it), with cut, its cable cut (its processes run on, unreachable), once all
# are in and 40% of the selections are done; with PAGE, that many students
# more through the web page, from the page's addresses on campus in turn.
# Prints the figures; fails unless every selection
# shown as done is stored, no seat is oversold and every session went on,
# and, with PAGE, unless both servers' wetty started a terminal for each of
# the page's sessions between them.
# Sets MORNING_SECONDS to the morning's length.
school_morning() {
  local students=$1 per=$2 seats=$3 kill=${4:-} servers=${5:-2} page=${6:-0} h
  local dir=$SCHOOL_DIR/morning
  mkdir -p "$dir/data"
  python3 "$root/tests/morning.py" write "$dir/data" "$((students + page))" 20 "$seats"
  read -r _ _ folder <<<"$SCHOOL_SSH_app1"
  host_run app1 "$folder/qxm" --data "$folder/data" --import "$dir/data" >/dev/null
  local list=
  for h in app1 app2; do
    [ "$servers" = 1 ] && [ $h = app2 ] && continue
    local address account
    read -r address account folder <<<"$(eval echo "\$SCHOOL_SSH_$h")"
    echo "$address $(cat "$folder/host_key.pub")" >"$dir/known_hosts-$h"
    list+="${list:+,}$address $account $dir/known_hosts-$h"
  done
  local killing=() victim standby
  victim=$(host_ns "$(school_primary)")
  standby=$(host_ns "$( [ "$(school_primary)" = db1 ] && echo db2 || echo db1)")
  # The cut comes while commits wait for the standby (its receiver stopped
  # for a second): each of them was taken by the primary's machine, so
  # nothing sent is left unanswered, and only the connection's probes can
  # tell its session that the server has gone.
  local receiver="for p in \$(ip netns pids $standby); do grep -qa walreceiver /proc/\$p/cmdline 2>/dev/null && kill -\$1 \$p; done"
  case $kill in
    kill) killing=(--kill-at 0.4 --kill "date +%T.%3N >$dir/lost-at; for i in 1 2 3 4 5; do p=\$(ip netns pids $victim); [ -z \"\$p\" ] && break; kill -KILL \$p 2>/dev/null; sleep 0.2; done") ;;
    cut) killing=(--kill-at 0.4 --kill "date +%T.%3N >$dir/lost-at; receiver() { $receiver; }; receiver STOP; sleep 1; nsenter --net=/run/netns/$victim ip link set dev eth0 down; receiver CONT") ;;
  esac
  local browsers=()
  [ "$page" -gt 0 ] && browsers=(--page "$page" $SCHOOL_PAGE 198.18.0.31,198.18.0.32,198.18.0.33,198.18.0.34)
  raise_limits
  host_run campus python3 "$root/tests/morning.py" run "$list" "$students" 20 "$per" ${browsers[@]+"${browsers[@]}"} \
    ${killing[@]+"${killing[@]}"} >"$dir/result.json"
  school_wait '[ -n "$(school_primary)" ]' 120
  school_sql "SELECT zhanghao, num FROM qxm_selections" >"$dir/stored.txt"
  MORNING_SECONDS=$(python3 -c 'import json, sys; print("%.1f" % json.load(open(sys.argv[1]))["seconds"])' "$dir/result.json")
  # What the manager did during the morning, for a morning that failed.
  school_monitor "SELECT eventtime::time(3), nodename, reportedstate, goalstate, description FROM pgautofailover.event ORDER BY eventid" >"$dir/events.txt"
  local ok=0
  python3 "$root/tests/morning.py" check "$dir/result.json" "$dir/stored.txt" "$seats" || ok=1
  if [ "$page" -gt 0 ]; then
    # Each wetty logs a line for each terminal it starts, and one for each it
    # could not start (no terminal or process to be had): that browser's page
    # then stays blank, its socket open, and nothing says so on the page.
    local on1 on2 blank
    on1=$(grep -c 'Process Started' "$SCHOOL_DIR/page/app1/wetty.log" || true)
    on2=$(grep -c 'Process Started' "$SCHOOL_DIR/page/app2/wetty.log" || true)
    blank=$(cat "$SCHOOL_DIR/page/app1/wetty.log" "$SCHOOL_DIR/page/app2/wetty.log" | grep -c 'Disconnect signal sent' || true)
    echo "the web page's sessions through nginx: $on1 on app1's wetty, $on2 on app2's; $blank terminals wetty could not start"
    [ "$on1" -gt 0 ] && [ "$on2" -gt 0 ] && [ $((on1 + on2)) = "$page" ] && [ "$blank" = 0 ] || ok=1
  fi
  [ "$ok" = 0 ] && return
  echo "the manager's events (the loss at $(cat "$dir/lost-at" 2>/dev/null || echo none)):"
  tail -n 40 "$dir/events.txt"
  return 1
}
