# scripts/bench sessions [N...]: the sessions that one server holds. N
# students at once (100 and 1,000 unless given) log in over SSH to a
# throwaway sshd (scripts/sshd.sh) and wait at the welcome banner; then, on
# the server's side, the memory of each session's sshd processes (the
# "[priv]" and "@pts" ones), of its program and of its OpenSSH client (a
# web terminal runs one on the server for each browser), as PSS (a page
# shared by k processes counts 1/k) and RSS, and the listener's own; then
# every student leaves by the menu and nothing of the shared account may be
# left. QXM_SESSIONS_LIMIT: seconds a crowd has to reach its banners (300);
# QXM_SESSIONS_MAXSTARTUPS: sshd's MaxStartups (the largest crowd, e.g.
# 1000:30:1000, unless given; 10:30:100 is sshd's own).
# As root: the limits a crowd needs are raised for the run (and said so),
# the system's put back at the end. Sourced by scripts/bench after lib.sh.
need_build
[ "$(id -u)" -eq 0 ] || { echo "scripts/bench sessions: run it as root (sshd, accounts, the system's limits)" >&2; exit 1; }
crowds=("$@")
[ ${#crowds[@]} -gt 0 ] || crowds=(100 1000)
largest=0
for n in "${crowds[@]}"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "scripts/bench sessions: a crowd is a number of students, not '$n'" >&2; exit 2; }
  [ "$n" -gt "$largest" ] && largest=$n
done
limit=${QXM_SESSIONS_LIMIT:-300}
memory_floor=$((1024 * 1024))  # kB
build=$root/build-bench
jobs=4 build_in "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQXM_TESTS=OFF -- qxm qxm_data  # a shared machine

# ---- what a crowd needs ----------------------------------------------------

# This shell's limits, which sshd and the clients inherit.
raise_limits
# The kernel's, raised where below what the largest crowd takes and put back
# at the end: a pseudo-terminal for each session (devpts keeps
# kernel.pty.reserve of them for the system's own), a few processes and
# threads, a backlog for the listeners (sshd's own stays at 128 whatever the
# kernel allows).
raised=()
raise_sysctl() {
  local now; now=$(sysctl -n "$1")
  [ "$now" -ge "$2" ] && return 0
  raised+=("$1=$now")
  sysctl -q -w "$1=$2"
  echo "raised $1 from $now to $2 for the run"
}
put_back_sysctls() {
  local s
  for s in ${raised[@]+"${raised[@]}"}; do sysctl -q -w "$s" && echo "put back ${s/=/ to }"; done
}
on_exit put_back_sysctls
raise_sysctl kernel.pty.max $((largest + $(sysctl -n kernel.pty.nr) + $(sysctl -n kernel.pty.reserve) + 64))
raise_sysctl kernel.pid_max $((5 * largest + 10000))
raise_sysctl kernel.threads-max $((5 * largest + 10000))
raise_sysctl fs.file-max $((40 * largest + 100000))
raise_sysctl net.core.somaxconn "$largest"

# sshd: as many connections signing in at once as the largest crowd.
startups=${QXM_SESSIONS_MAXSTARTUPS:-$largest:30:$largest}
source "$root/scripts/sshd.sh"
sshd_start "MaxStartups $startups"
echo "sshd: MaxStartups $startups for the run"
read -r port account folder <<<"$QXM_TEST_SSH"
listener=$(cat "$folder/sshd.pid")

# ---- the program, as the package installs it --------------------------------

# Set-user-ID to a service account of its own over a folder only that
# account opens; where set-user-ID works (TMPDIR may be mounted nosuid), else
# in the build folder with a link to it.
setuid_works_in() {
  findmnt -n -o OPTIONS --target "$1" | tr , '\n' | grep -qx nosuid && return 1
  local p=$1
  while :; do
    [ "$(( $(stat -c '%#a' "$p") & 1 ))" -eq 1 ] || return 1
    [ "$p" = / ] && return 0
    p=$(dirname "$p")
  done
}
service=qxmsvc$$
useradd -r -M -U -s /usr/sbin/nologin "$service"
program=$folder/qxm
if ! setuid_works_in "$folder"; then
  setuid_works_in "$build" || { echo "set-user-ID works neither in $folder nor in $build" >&2; exit 1; }
  program=$build/qxm-sessions-$$
  ln -s "$program" "$folder/qxm"
fi
cp "$build/qxm" "$program"
chown "$service:" "$program"
chmod 06755 "$program"
# A catalogue of a school's size (as the morning rush makes it) and the
# demo's accounts and settings.
data=$folder/data
mkdir -m 0700 "$data"
"$build/bench/qxm_data" "$data" 2000 0
cp "$root/demo/user.txt" "$root/demo/qxm.conf" "$data/"
chown -R "$service:" "$data"
chmod 0600 "$data"/*

# Every session this script began ends with it, however it ends; then the
# service account goes (sshd_stop, which runs after, takes the shared one).
clients=() gate_pid=
forget_sessions() {
  local pid
  [ -z "$gate_pid" ] || kill "$gate_pid" 2>/dev/null || true
  for pid in ${clients[@]+"${clients[@]}"}; do kill "$pid" 2>/dev/null || true; done
  for pid in $(pgrep -f "^$folder/qxm --data" || true); do kill -KILL "$pid" 2>/dev/null || true; done
  userdel "$service" 2>/dev/null || true
  rm -f "$build/qxm-sessions-$$"
}
on_exit forget_sessions

# ---- the clients -------------------------------------------------------------

# As tests/remote_test.cpp's: this server only, its key checked, no settings
# of the machine's, the locale sent.
printf '[127.0.0.1]:%s %s\n' "$port" "$(cat "$folder/host_key.pub")" >"$folder/known_hosts"
client=(ssh -F /dev/null -p "$port" -o "UserKnownHostsFile=$folder/known_hosts" -o GlobalKnownHostsFile=/dev/null
  -o StrictHostKeyChecking=yes -o BatchMode=yes -o "SendEnv=LANG LC_*" -o LogLevel=ERROR -tt "$account@127.0.0.1")
export LANG=C.UTF-8 TERM=xterm-256color
unset LC_ALL
banner=系统制作人  # the banner's last line, the credits
keys=x5            # past the banner to the menu, and out

# From /proc/meminfo, in kB: memory in use, and the kernel's own (slab,
# stacks, page tables) that no process's PSS counts.
meminfo() { awk -v k="$1:" '$1 == k {print $2}' /proc/meminfo; }
in_use() { echo $(($(meminfo MemTotal) - $(meminfo MemAvailable))); }
kernel_kb() { echo $(($(meminfo Slab) + $(meminfo KernelStack) + $(meminfo PageTables))); }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}'; }

# The sum of PSS and of RSS (kB) over the processes whose ids come in.
pss_rss() {
  awk '{ f = "/proc/" $1 "/smaps_rollup"
         while ((getline line < f) > 0) { split(line, w, " "); if (w[1] == "Pss:") p += w[2]; if (w[1] == "Rss:") r += w[2] }
         close(f) }
       END { print p + 0, r + 0 }'
}

# The listener's descendants as "sshd PID" or "program PID": each
# session's "[priv]" and "@pts" (or, signing in, "[net]") sshd, and the
# program that its forced command runs.
server_side() {
  ps -e -o pid=,ppid=,args= | awk -v top="$listener" -v program="$folder/qxm --data" '
    { parent[$1] = $2; pid = $1; sub(/^ *[0-9]+ +[0-9]+ /, ""); args[pid] = $0 }
    END { for (p in parent) {
            for (a = parent[p]; a != "" && a != top && a > 1; a = parent[a]) {}
            if (a != top) continue
            print (index(args[p], program) == 1 ? "program" : "sshd"), p } }'
}

# ---- one crowd ---------------------------------------------------------------

rows=()
crowd() {
  local n=$1 run=$folder/crowd-$1 i fd
  mkdir "$run"
  local base_use base_kernel base_pty
  base_use=$(in_use) base_kernel=$(kernel_kb) base_pty=$(sysctl -n kernel.pty.nr)
  # The gate: a pipe every client waits on until its one writer ends, so
  # all set out at once; each client's keys come from a fifo of its own that
  # this shell holds open.
  local gate fds=()
  exec {gate}< <(exec sleep infinity)
  gate_pid=$!
  clients=()
  for ((i = 0; i < n; i++)); do
    mkfifo "$run/in.$i"
    exec {fd}<>"$run/in.$i"
    fds+=("$fd")
    (read -r -u "$gate" _ || true; exec "${client[@]}" <"$run/in.$i" >"$run/out.$i" 2>"$run/err.$i") &
    clients+=($!)
  done
  exec {gate}<&-
  echo "$n students set out"
  local start=$EPOCHREALTIME last=$EPOCHREALTIME
  kill "$gate_pid"
  gate_pid=
  # Until every client shows the banner, or has ended without it, or the
  # limit: the peak of memory in use and of the listener's open files on the
  # way (beside its own few, one for each connection signing in: cheap to
  # read where counting processes takes seconds under such a load).
  local through=0 ended peak_use=0 peak_files=0 now
  while :; do
    now=$({ grep -l -F "$banner" "$run"/out.* 2>/dev/null || true; } | wc -l)
    [ "$now" -gt "$through" ] && last=$EPOCHREALTIME
    through=$now
    now=$(($(in_use) - base_use)); [ "$now" -gt "$peak_use" ] && peak_use=$now
    now=$(ls /proc/"$listener"/fd | wc -l); [ "$now" -gt "$peak_files" ] && peak_files=$now
    [ "$through" -ge "$n" ] && break
    # A shared machine: the crowd stops short before memory runs out.
    [ "$(meminfo MemAvailable)" -lt "$memory_floor" ] && { echo "memory short: the crowd stops at $through" >&2; break; }
    ended=0
    for i in "${!clients[@]}"; do kill -0 "${clients[$i]}" 2>/dev/null || ended=$((ended + 1)); done
    [ $((through + ended)) -ge "$n" ] && break
    [ "$(since "$start" | cut -d. -f1)" -ge "$limit" ] && break
    sleep 0.2
  done
  # Each program drawn and waiting for its key (asleep on its terminal).
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    [ "$(ps -o stat= -p "$(pgrep -d, -f "^$folder/qxm --data" || echo 1)" | grep -vc '^S' || true)" -eq 0 ] && break
    sleep 0.1
  done

  # The measure, on the server's side.
  server_side >"$run/server"
  local sshd_pss sshd_rss program_pss program_rss client_pss client_rss listener_pss listener_rss
  read -r sshd_pss sshd_rss < <(awk '$1 == "sshd" {print $2}' "$run/server" | pss_rss)
  read -r program_pss program_rss < <(awk '$1 == "program" {print $2}' "$run/server" | pss_rss)
  read -r client_pss client_rss < <(printf '%s\n' "${clients[@]}" | pss_rss)
  read -r listener_pss listener_rss < <(echo "$listener" | pss_rss)
  local programs sessions_sshd ptys kernel processes
  programs=$(grep -c '^program' "$run/server" || true)
  sessions_sshd=$(grep -c '^sshd' "$run/server" || true)
  ptys=$(($(sysctl -n kernel.pty.nr) - base_pty))
  kernel=$(($(kernel_kb) - base_kernel))
  processes=$(pgrep -c -U "$account" || true)/$(pgrep -c -U "$service" || true)
  now=$(($(in_use) - base_use)); [ "$now" -gt "$peak_use" ] && peak_use=$now
  local seconds; seconds=$(awk -v a="$start" -v b="$last" 'BEGIN {printf "%.1f", b - a}')
  echo "$through of $n at the banner in $seconds s; $programs programs, $sessions_sshd sshd processes, $ptys terminals"

  # Everyone leaves by the menu; a client that is still there after a
  # minute is ended, and counted.
  for fd in "${fds[@]}"; do printf '%s' "$keys" >&"$fd"; done
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  local left=0 clean=0 status
  for ((tries = 0; tries < 600; tries++)); do
    left=0
    for i in "${!clients[@]}"; do kill -0 "${clients[$i]}" 2>/dev/null && left=$((left + 1)); done
    [ "$left" -eq 0 ] && break
    sleep 0.1
  done
  for i in "${!clients[@]}"; do
    kill -0 "${clients[$i]}" 2>/dev/null && kill "${clients[$i]}"
    status=0
    wait "${clients[$i]}" || status=$?
    [ "$status" -eq 0 ] && clean=$((clean + 1))
  done
  clients=()
  # Nothing of the shared account or the program may be left.
  for ((tries = 0; tries < 100; tries++)); do
    pgrep -U "$account" >/dev/null || pgrep -f "^$folder/qxm --data" >/dev/null || break
    sleep 0.1
  done
  local remaining; remaining=$( (pgrep -U "$account"; pgrep -f "^$folder/qxm --data"; true) | sort -u | wc -l)
  echo "$clean of $n left by the menu; $remaining processes of the account left"
  rows+=("$n $through $seconds $sshd_pss $program_pss $client_pss $sshd_rss $program_rss $client_rss $listener_pss $listener_rss $peak_use $kernel $ptys $processes $peak_files $clean $remaining")
  rm -rf "$run"
}

for n in "${crowds[@]}"; do crowd "$n"; done

# ---- the table -----------------------------------------------------------------

# Per session in MiB from the sums in kB. Sessions a GiB count the kernel's
# share too (its slab, stacks and page tables: sockets, terminals, tasks),
# as the total does.
echo
echo "| N | through | to the last banner | sshd | program | ssh client | kernel | SSH session | web session | SSH sessions a GiB | web sessions a GiB | listener | total |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for row in "${rows[@]}"; do
  awk -v r="$row" 'BEGIN { split(r, f, " "); t = f[2] > 0 ? f[2] : 1
    s = f[4] / t; p = f[5] / t; c = f[6] / t; k = f[13] / t
    printf "| %d | %d | %.1f s | %.2f MiB | %.2f MiB | %.2f MiB | %.2f MiB | %.2f MiB | %.2f MiB | %d | %d | %.1f MiB | %.2f GiB |\n",
      f[1], f[2], f[3], s / 1024, p / 1024, c / 1024, k / 1024, (s + p) / 1024, (s + p + c) / 1024,
      1048576 / (s + p + k), 1048576 / (s + p + c + k), f[10] / 1024, (f[4] + f[5] + f[6] + f[10] + f[13]) / 1048576 }'
done
echo
echo "| N | RSS: sshd | program | ssh client | terminals | processes: account / service | listener's open files, most seen | in use, most seen | left by the menu | processes left |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for row in "${rows[@]}"; do
  awk -v r="$row" 'BEGIN { split(r, f, " "); t = f[2] > 0 ? f[2] : 1
    printf "| %d | %.2f MiB | %.2f MiB | %.2f MiB | %d | %s | %d | %.1f GiB | %d | %d |\n",
      f[1], f[7] / t / 1024, f[8] / t / 1024, f[9] / t / 1024, f[14], f[15], f[16], f[12] / 1048576, f[17], f[18] }'
done
echo
echo "(Per session: each sum over the sessions through. PSS: a page shared by k processes counts 1/k."
echo " Kernel: slab, stacks and page tables, at the banners over before the crowd. SSH session: sshd and"
echo " the program; web session: and the client. Total: every PSS and the kernel's. In use: MemTotal -"
echo " MemAvailable over before the crowd, the whole machine, shared with others.)"
status=0
for row in "${rows[@]}"; do
  set -- $row  # as the row was made: all through, all left by the menu, nothing left
  [ "$2" -eq "$1" ] && [ "${17}" -eq "$1" ] && [ "${18}" -eq 0 ] || status=1
done
exit $status
