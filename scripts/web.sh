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

web_start() {
  [ -n "${SSHD_DIR:-}" ] || { echo "web_start: no SSH server (sshd_start first)" >&2; return 1; }
  local ssh_port=${QXM_TEST_SSH%% *} examples=$root/packaging/examples
  WEB_DIR=$(mktemp -d "${TMPDIR:-/tmp}/qxm-web.XXXXXX")
  WEB_ACCOUNT=qxmweb$$
  on_exit web_stop
  chmod 0755 "$WEB_DIR"
  useradd -M -d "$WEB_DIR" -s /usr/sbin/nologin "$WEB_ACCOUNT"
  mkdir "$WEB_DIR/qxm-web"
  cp "$examples/package.json" "$examples/package-lock.json" "$examples/qxm-web.js" "$WEB_DIR/qxm-web/"
  npm ci --prefix "$WEB_DIR/qxm-web" --no-audit --no-fund --loglevel=error >"$WEB_DIR/npm.log" 2>&1 ||
    { cat "$WEB_DIR/npm.log" >&2; return 1; }
  # Only the SSH server's own key is trusted, as the README has it made.
  echo "[127.0.0.1]:$ssh_port $(cat "$SSHD_DIR/host_key.pub")" >"$WEB_DIR/qxm-web/known_hosts"
  local wetty_port nginx_port plain_port command
  wetty_port=$(free_port)
  command=$(unit_command "$examples/qxm-web.service")
  command=${command//\/opt\/qxm-web/$WEB_DIR/qxm-web}
  command=${command/--port 3000/--port $wetty_port}
  command=${command/--ssh-port 22/--ssh-port $ssh_port}
  command=${command/--ssh-user xuanke/--ssh-user $SSHD_ACCOUNT}
  grep -q -- "--port $wetty_port .*--ssh-port $ssh_port --ssh-user $SSHD_ACCOUNT" <<<"$command" ||
    { echo "packaging/examples/qxm-web.service no longer has the options this script adapts: $command" >&2; return 1; }
  # In a folder of its own, as systemd starts a service in /: its terminals
  # start where it stands, and the caller's folder may be closed to it.
  # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it
  (cd "$WEB_DIR" && exec runuser -u "$WEB_ACCOUNT" -- env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$WEB_DIR" $command \
    >"$WEB_DIR/wetty.log" 2>&1) &
  # nginx with the package's site, on loopback ports of its own.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout "$WEB_DIR/key.pem" -out "$WEB_DIR/cert.pem" 2>/dev/null
  nginx_port=$(free_port)
  plain_port=$(free_port)
  sed -e "s/^\( *\)listen 443 ssl;/\1listen 127.0.0.1:$nginx_port ssl;/" -e "s/^\( *\)listen 80;/\1listen 127.0.0.1:$plain_port;/" \
    -e '/listen \[::\]/d' -e "s|ssl_certificate .*;|ssl_certificate $WEB_DIR/cert.pem;|" \
    -e "s|ssl_certificate_key .*;|ssl_certificate_key $WEB_DIR/key.pem;|" \
    -e "s|proxy_pass http://127.0.0.1:3000;|proxy_pass http://127.0.0.1:$wetty_port;|" \
    -e "s|alias /opt/qxm-web/qxm-web.js;|alias $WEB_DIR/qxm-web/qxm-web.js;|" \
    -e "s/Remote-User xuanke;/Remote-User $SSHD_ACCOUNT;/" "$examples/nginx-qxm.conf" >"$WEB_DIR/site.conf"
  [ "$(grep -c -e "127.0.0.1:$nginx_port ssl" -e "$WEB_DIR/cert.pem" -e "$WEB_DIR/key.pem" -e "127.0.0.1:$wetty_port;" \
    -e "Remote-User $SSHD_ACCOUNT;" -e "alias $WEB_DIR/qxm-web/qxm-web.js;" "$WEB_DIR/site.conf")" = 6 ] ||
    { echo "packaging/examples/nginx-qxm.conf no longer has the lines this script adapts" >&2; return 1; }
  cat >"$WEB_DIR/nginx.conf" <<NGINX
pid $WEB_DIR/nginx.pid;
error_log $WEB_DIR/nginx-error.log;
user $WEB_ACCOUNT;
events {}
http {
    include /etc/nginx/mime.types;  # as Debian's nginx.conf has it
    access_log $WEB_DIR/nginx-access.log;
    client_body_temp_path $WEB_DIR/nginx-body;
    proxy_temp_path $WEB_DIR/nginx-proxy;
    include $WEB_DIR/site.conf;
}
NGINX
  nginx -p "$WEB_DIR" -c "$WEB_DIR/nginx.conf" -e "$WEB_DIR/nginx-error.log" || { cat "$WEB_DIR/nginx-error.log" >&2; return 1; }
  local tries
  for ((tries = 0; tries < 200; tries++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$wetty_port") 2>/dev/null && break
    sleep 0.1
  done
  (exec 3<>"/dev/tcp/127.0.0.1/$wetty_port") 2>/dev/null || { cat "$WEB_DIR/wetty.log" >&2; return 1; }
  export QXM_TEST_WEB="https://127.0.0.1:$nginx_port/xuanke"
  echo "a web page at $QXM_TEST_WEB (wetty $(node -p 'require(process.argv[1]).version' "$WEB_DIR/qxm-web/node_modules/wetty/package.json") on Node.js $(node --version) in $WEB_DIR)"
}
