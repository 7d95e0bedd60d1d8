# A throwaway OpenSSH server for the tests and the benchmarks, sourced by
# scripts/test and scripts/bench after lib.sh (as root, as sshd must run):
#
#   sshd_start [SETTING...]
#                sets QXM_TEST_SSH to "PORT ACCOUNT FOLDER": an sshd on
#                127.0.0.1 at a free port with a host key of its own, its
#                configuration Debian's sshd_config with the package's
#                snippet (packaging/examples/sshd-qxm.conf) for a throwaway
#                shared account ACCOUNT in place of xuanke, made as the
#                README makes it. The forced command runs FOLDER/qxm --data
#                FOLDER/data, which whoever uses the server puts there; with
#                SSHD_INSTALLED=1 the snippet's own, the installed program.
#                FOLDER/sshd_config is its configuration, FOLDER/host_key.pub
#                its key. Each SETTING (e.g. "MaxStartups 1000:30:1000") is a
#                line put before the rest, so it wins over Debian's (sshd
#                takes a setting's first value). Stopped, the account and the
#                folder removed on exit.
#                With SSHD_HOST=NAME, a host of scripts/hosts.sh: on that
#                host, at its address and port 22, its account's name ending
#                in NAME (a server for each host beside the others).
#                With SSHD_SHARED_ACCOUNT=NAME, that account, made by the
#                first server that names it: the servers of one school,
#                each with the same shared account, as a school has them.
#   sshd_stop    stops it now

need "${ssh_packages[@]}"

sshd_stop() {
  [ -n "${SSHD_DIR:-}" ] || return 0
  stop_throwaway "$SSHD_DIR/sshd.pid" "$SSHD_ACCOUNT" "$SSHD_DIR"  # and the sessions left, if any
  SSHD_DIR=
}

sshd_start() {
  [ "$(id -u)" -eq 0 ] || { echo "no SSH server: sshd needs root" >&2; return 1; }
  SSHD_DIR=$(mktemp -d "${TMPDIR:-/tmp}/qxm-sshd.XXXXXX")
  SSHD_ACCOUNT=${SSHD_SHARED_ACCOUNT:-qxmssh$BASHPID${SSHD_HOST:-}}  # a subshell's server beside its parent's has its own
  on_exit "stop_throwaway '$SSHD_DIR/sshd.pid' '$SSHD_ACCOUNT' '$SSHD_DIR'"
  chmod 0755 "$SSHD_DIR"
  # The shared account: a shell for sshd to run the forced command with, no
  # password, a home of root's it cannot change, and no "last login" line.
  mkdir -m 0755 "$SSHD_DIR/home"
  touch "$SSHD_DIR/home/.hushlogin"
  if ! id -u "$SSHD_ACCOUNT" >/dev/null 2>&1; then
    useradd -M -d "$SSHD_DIR/home" -s /bin/sh "$SSHD_ACCOUNT"
    passwd -d "$SSHD_ACCOUNT" >/dev/null
  fi
  ssh-keygen -q -t ed25519 -N '' -C qxm-test -f "$SSHD_DIR/host_key"
  local port address=127.0.0.1 on=()
  if [ -n "${SSHD_HOST:-}" ]; then
    port=22 address=$(host_address "$SSHD_HOST") on=(host_run "$SSHD_HOST")
  else
    port=$(free_port)
  fi
  local program="$SSHD_DIR/qxm --data $SSHD_DIR/data"
  [ "${SSHD_INSTALLED:-}" = 1 ] && program=/usr/bin/qxm
  sed -e "s/^Match User xuanke\$/Match User $SSHD_ACCOUNT/" \
    -e "s|ForceCommand exec /usr/bin/qxm\$|ForceCommand exec $program|" \
    "$root/packaging/examples/sshd-qxm.conf" >"$SSHD_DIR/qxm.conf"
  grep -q "^Match User $SSHD_ACCOUNT\$" "$SSHD_DIR/qxm.conf" && grep -q "ForceCommand exec $program\$" "$SSHD_DIR/qxm.conf" ||
    { echo "packaging/examples/sshd-qxm.conf no longer has the lines this script adapts" >&2; return 1; }
  {
    printf 'Port %s\nListenAddress %s\nHostKey %s\nPidFile %s\n' "$port" "$address" "$SSHD_DIR/host_key" "$SSHD_DIR/sshd.pid"
    [ $# -eq 0 ] || printf '%s\n' "$@"
    printf 'Include %s\n' "$SSHD_DIR/qxm.conf"
    # Debian's own settings, but for its snippets: this server has only ours.
    grep -v '^Include ' /etc/ssh/sshd_config
  } >"$SSHD_DIR/sshd_config"
  mkdir -p -m 0755 /run/sshd  # the privilege separation folder, made by the service otherwise
  ${on[@]+"${on[@]}"} /usr/sbin/sshd -f "$SSHD_DIR/sshd_config" -E "$SSHD_DIR/sshd.log" || { cat "$SSHD_DIR/sshd.log" >&2; return 1; }
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    [ -s "$SSHD_DIR/sshd.pid" ] && ${on[@]+"${on[@]}"} bash -c "exec 3<>/dev/tcp/$address/$port" 2>/dev/null && break
    sleep 0.1
  done
  [ -s "$SSHD_DIR/sshd.pid" ] || { cat "$SSHD_DIR/sshd.log" >&2; return 1; }
  export QXM_TEST_SSH="$port $SSHD_ACCOUNT $SSHD_DIR"
  echo "an SSH server in $SSHD_DIR, port $port, shared account $SSHD_ACCOUNT"
}
