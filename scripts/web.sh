# A throwaway web page in front of the SSH server that sshd_start started,
# for the tests, sourced by scripts/test after sshd.sh (as root):
#
#   web_start   sets QXM_TEST_WEB to the page (https://127.0.0.1:PORT/xuanke):
#               wetty from npm, the tree that the package's package.json and
#               package-lock.json pin (npm ci, as the README installs it),
#               run by a throwaway account as the package's qxm-web.service runs it,
#               behind nginx over TLS (a throwaway certificate) with the
#               package's nginx-qxm.conf, both on 127.0.0.1 at free ports.
#               Stopped, the account and the folder removed on exit.
#   web_stop    stops it now
#
# Its pieces, for a page across hosts (scripts/school.sh): web_install (the
# tree), web_wetty (wetty in front of an sshd), web_nginx (nginx with the
# package's site in front of one wetty or an upstream of several).

need "${web_packages[@]}"
need_node

web_stop() {
  [ -n "${WEB_DIR:-}" ] || return 0
  stop_throwaway "$WEB_DIR/nginx.pid" "$WEB_ACCOUNT" "$WEB_DIR"  # nginx, then wetty with the account
  WEB_DIR=
}

# The unit's ExecStart, its continuation lines joined.
unit_command() {
  sed -n '/^ExecStart=/,/[^\\]$/p' "$1" | sed -e 's/^ExecStart=//' -e 's/\\$//' | tr -s ' \n' ' '
}

# DIR/qxm-web: the page's tree, as the README installs it (npm ci on the
# package's package.json and package-lock.json), and its script.
web_install() {
  local dir=$1 examples=$root/packaging/examples
  mkdir "$dir/qxm-web"
  cp "$examples/package.json" "$examples/package-lock.json" "$examples/qxm-web.js" "$dir/qxm-web/"
  npm ci --prefix "$dir/qxm-web" --no-audit --no-fund --loglevel=error >"$dir/npm.log" 2>&1 ||
    { cat "$dir/npm.log" >&2; return 1; }
}

# Runs a command (with its arguments) until it succeeds, up to 20 s.
web_wait() {
  local tries
  for ((tries = 0; tries < 200; tries++)); do
    "$@" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# web_wetty DIR ACCOUNT ADDRESS PORT SSH_PORT SSH_ACCOUNT SSH_DIR [RUNNER...]
# Starts wetty from DIR/qxm-web as the package's qxm-web.service runs it, by
# ACCOUNT, listening at ADDRESS:PORT, in front of the sshd at ADDRESS:SSH_PORT
# (its key SSH_DIR/host_key.pub the only one trusted) for its shared account
# SSH_ACCOUNT; under RUNNER (a command that runs the rest, e.g. nsenter
# into a host) if given. Its log is DIR/wetty.log. Returns once it listens.
web_wetty() {
  local dir=$1 account=$2 address=$3 port=$4 ssh_port=$5 ssh_account=$6 ssh_dir=$7; shift 7
  [ $# -gt 0 ] || set -- env
  local examples=$root/packaging/examples known=$address command
  [ "$ssh_port" = 22 ] || known="[$address]:$ssh_port"
  echo "$known $(cat "$ssh_dir/host_key.pub")" >"$dir/qxm-web/known_hosts"
  command=$(unit_command "$examples/qxm-web.service")
  command=${command//\/opt\/qxm-web/$dir/qxm-web}
  command=${command/--ssh-host 127.0.0.1/--ssh-host $address}
  command=${command/--host 127.0.0.1/--host $address}
  command=${command/--port 3000/--port $port}
  command=${command/--ssh-port 22/--ssh-port $ssh_port}
  command=${command/--ssh-user xuanke/--ssh-user $ssh_account}
  grep -q -- "--host $address --port $port .*--ssh-host $address --ssh-port $ssh_port --ssh-user $ssh_account" <<<"$command" ||
    { echo "packaging/examples/qxm-web.service no longer has the options this script adapts: $command" >&2; return 1; }
  # In a folder of its own, as systemd starts a service in /: its terminals
  # start where it stands, and the caller's folder may be closed to it.
  # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it
  (cd "$dir" && exec "$@" runuser -u "$account" -- env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$dir" $command \
    >"$dir/wetty.log" 2>&1) &
  web_wait "$@" bash -c "exec 3<>/dev/tcp/$address/$port" || { cat "$dir/wetty.log" >&2; return 1; }
}

# web_nginx DIR ACCOUNT ADDRESS PORT PLAIN_PORT BACKEND SSH_ACCOUNT [RUNNER...]
# Starts nginx with the package's site, in DIR, as ACCOUNT: over TLS at
# ADDRESS:PORT with a throwaway certificate for ADDRESS (DIR/cert.pem), the
# plain redirect at ADDRESS:PLAIN_PORT, passing the page on to BACKEND (an
# ADDRESS:PORT, or an upstream's name whose block is DIR/upstream.conf), the
# shared account SSH_ACCOUNT in place of xuanke; under RUNNER if given.
web_nginx() {
  local dir=$1 account=$2 address=$3 port=$4 plain_port=$5 backend=$6 ssh_account=$7; shift 7
  [ $# -gt 0 ] || set -- env
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$address" \
    -addext "subjectAltName=IP:$address" -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  sed -e "s/^\( *\)listen 443 ssl;/\1listen $address:$port ssl;/" -e "s/^\( *\)listen 80;/\1listen $address:$plain_port;/" \
    -e '/listen \[::\]/d' -e "s|ssl_certificate .*;|ssl_certificate $dir/cert.pem;|" \
    -e "s|ssl_certificate_key .*;|ssl_certificate_key $dir/key.pem;|" \
    -e "s|proxy_pass http://127.0.0.1:3000;|proxy_pass http://$backend;|" \
    -e "s|alias /opt/qxm-web/qxm-web.js;|alias $dir/qxm-web/qxm-web.js;|" \
    -e "s/Remote-User xuanke;/Remote-User $ssh_account;/" "$root/packaging/examples/nginx-qxm.conf" >"$dir/site.conf"
  [ "$(grep -c -e "$address:$port ssl" -e "$dir/cert.pem" -e "$dir/key.pem" -e "proxy_pass http://$backend;" \
    -e "Remote-User $ssh_account;" -e "alias $dir/qxm-web/qxm-web.js;" "$dir/site.conf")" = 6 ] ||
    { echo "packaging/examples/nginx-qxm.conf no longer has the lines this script adapts" >&2; return 1; }
  [ -f "$dir/upstream.conf" ] || : >"$dir/upstream.conf"
  cat >"$dir/nginx.conf" <<NGINX
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
user $account;
events {}
http {
    include /etc/nginx/mime.types;  # as Debian's nginx.conf has it
    access_log $dir/nginx-access.log;
    client_body_temp_path $dir/nginx-body;
    proxy_temp_path $dir/nginx-proxy;
    include $dir/upstream.conf;
    include $dir/site.conf;
}
NGINX
  "$@" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/nginx-error.log" || { cat "$dir/nginx-error.log" >&2; return 1; }
}

web_start() {
  [ -n "${SSHD_DIR:-}" ] || { echo "web_start: no SSH server (sshd_start first)" >&2; return 1; }
  WEB_DIR=$(mktemp -d "${TMPDIR:-/tmp}/qxm-web.XXXXXX")
  WEB_ACCOUNT=qxmweb$$
  on_exit web_stop
  chmod 0755 "$WEB_DIR"
  useradd -M -d "$WEB_DIR" -s /usr/sbin/nologin "$WEB_ACCOUNT"
  web_install "$WEB_DIR" || return 1
  local wetty_port nginx_port
  wetty_port=$(free_port)
  web_wetty "$WEB_DIR" "$WEB_ACCOUNT" 127.0.0.1 "$wetty_port" "${QXM_TEST_SSH%% *}" "$SSHD_ACCOUNT" "$SSHD_DIR" || return 1
  nginx_port=$(free_port)
  web_nginx "$WEB_DIR" "$WEB_ACCOUNT" 127.0.0.1 "$nginx_port" "$(free_port)" "127.0.0.1:$wetty_port" "$SSHD_ACCOUNT" || return 1
  export QXM_TEST_WEB="https://127.0.0.1:$nginx_port/xuanke"
  echo "a web page at $QXM_TEST_WEB (wetty $(node -p 'require(process.argv[1]).version' "$WEB_DIR/qxm-web/node_modules/wetty/package.json") on Node.js $(node --version) in $WEB_DIR)"
}
