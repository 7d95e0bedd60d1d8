# Shared by the scripts: the Debian packages each needs, installed when missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What the default build (cmake -S . -B build, everything on) needs: a
# compiler, CMake, crypt(3), libxlsxwriter (--export's workbook), minizip (with zlib)
# and expat (--import-courses' workbook), libpq (the PostgreSQL backend),
# GoogleTest, libvterm and nlohmann-json (the tests: the last speaks to a
# browser), Google Benchmark and SQLite (the
# benchmarks and their peer).
build_packages=(g++ cmake make pkg-config libc-bin libcrypt-dev libxlsxwriter-dev libminizip-dev zlib1g-dev libexpat1-dev libpq-dev
  libgtest-dev libvterm-dev nlohmann-json3-dev libbenchmark-dev libsqlite3-dev)
# What the Debian package needs besides (scripts/package, cpack): its Depends
# come from dpkg-shlibdeps (dpkg-dev), which CPack runs on the files that
# `file` says are programs.
package_packages=(dpkg-dev file)
# The throwaway servers of the tests and the benchmarks: PostgreSQL and
# PgBouncer (pg.sh), OpenSSH's server and client (sshd.sh), the web page
# (web.sh: nginx, openssl for its certificate, a headless Chromium, and
# Node.js with npm, Debian's unless one is there already); python3 picks
# their free ports.
pg_packages=(postgresql libpq-dev python3)
pgbouncer_packages=(pgbouncer)
ssh_packages=(openssh-server openssh-client python3)
web_packages=(nginx chromium openssl)
node_packages=(nodejs npm)
# What the test suite needs besides: the GBK locale, openpyxl (the import's
# workbooks), procps (pgrep, pkill); and what the whole of scripts/test adds
# to the package's: the package's checks (lintian, devscripts'
# hardening-check, adduser that its scripts call), clang with its runtime for
# the fuzzers, MinGW-w64, Wine and GoogleTest's sources for the Windows build.
test_packages=(locales python3-openpyxl procps)
whole_test_packages=(lintian devscripts adduser clang libclang-rt-dev g++-mingw-w64-x86-64 wine wine64 googletest)

# Whether dpkg has the package installed and configured ("install ok
# installed"; a package whose triggers wait is usable, one half-installed or
# removed with its configuration left is not).
installed() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || return 1
  case $status in
    "install ok installed" | "hold ok installed" | "install ok triggers-pending" | "hold ok triggers-pending" | \
      "install ok triggers-awaited" | "hold ok triggers-awaited") return 0 ;;
  esac
  return 1
}

need() {
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null ||
      { echo "missing packages: ${missing[*]}; run this as root to install them" >&2; exit 1; }
    as_root=(sudo)
  fi
  echo "installing: ${missing[*]}"
  # Another apt or dpkg at work (an upgrade, another script) is waited for.
  local apt=(apt-get -o DPkg::Lock::Timeout=600 -qq)
  "${as_root[@]}" "${apt[@]}" update
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >/dev/null
  for p in "${missing[@]}"; do
    installed "$p" || { echo "could not install $p" >&2; exit 1; }
  done
}

need_build() { need "${build_packages[@]}"; }
need_node() { command -v npm >/dev/null || need "${node_packages[@]}"; }

# Commands run when the script ends, however it ends, the last added first:
# each throwaway server adds its own stop.
at_exit=()
on_exit() {
  at_exit=("$1" ${at_exit[@]+"${at_exit[@]}"})
  trap 'for command in "${at_exit[@]}"; do eval "$command"; done' EXIT
}

# For a crowd of sessions: the soft limits on open files and processes
# raised to the hard ones, and the hard ones, as root, to at least 65,536
# open files and no limit on processes.
raise_limits() {
  if [ "$(id -u)" -eq 0 ]; then
    [ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -ge 65536 ] || ulimit -Hn 65536 2>/dev/null || true
    ulimit -Hu unlimited 2>/dev/null || true
  fi
  ulimit -n "$(ulimit -Hn)"
  ulimit -u "$(ulimit -Hu)"
}

# Stops a throwaway server that runs under an account of its own: the
# process its pid file names, whatever the account still runs, the account
# and the server's folder.
stop_throwaway() {
  local pid_file=$1 account=$2 dir=$3
  [ -f "$pid_file" ] && kill "$(cat "$pid_file")" 2>/dev/null || true
  pkill -KILL -u "$account" 2>/dev/null || true
  # userdel refuses an account while a process of it is still there (killed,
  # not yet gone): tried again for up to 5 s, or the account would stay.
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    userdel "$account" 2>/dev/null || true
    id -u "$account" >/dev/null 2>&1 || break
    sleep 0.1
  done
  rm -rf "$dir"
}

# A free TCP port on 127.0.0.1: the system picks one, and the server that
# asked takes it at once.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Configures and builds a build folder, showing what it does; on a failure
# shows what CMake or the compiler said. Arguments after the folder go to
# CMake (-D options), then `--` and the targets to build (all by default).
build_in() {
  local dir=$1; shift
  local options=() targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift && targets=("$@")
  mkdir -p "$dir"
  echo "configuring ${dir#"$root"/}"
  cmake -S "$root" -B "$dir" "${options[@]}" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log" >&2; exit 1; }
  echo "building ${dir#"$root"/}${targets:+ (${targets[*]})}"
  local what=()
  [ ${#targets[@]} -gt 0 ] && what=(--target "${targets[@]}")
  # The compiler's progress as it goes, on a terminal; its messages in full
  # on a failure.
  local progress=/dev/null
  [ -t 1 ] && progress=/dev/stdout
  if ! cmake --build "$dir" -j"${jobs:-$(nproc)}" "${what[@]}" 2>&1 | tee "$dir/build.log" |
    { grep --line-buffered '^\[ *[0-9]*%\]' >"$progress" || true; }; then
    grep -v '^\[ *[0-9]*%\]' "$dir/build.log" >&2
    exit 1
  fi
}
