# scripts/bench school: the rush over SSH on the school of several servers
# (scripts/school.sh), every student selecting at once with no pause: on
# two application servers against one, and with the synchronous standby
# against without (the primary then commits without waiting for it).
# QXM_SCHOOL_N: the crowd (1,000 unless given). Sourced by scripts/bench
# after lib.sh, as root.
[ "$(id -u)" -eq 0 ] || { echo "scripts/bench school: run it as root (hosts, sshd, accounts)" >&2; exit 1; }
need_build
build=$root/build-bench
jobs=4 build_in "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQXM_TESTS=OFF -- qxm  # a shared machine
source "$root/scripts/hosts.sh"
source "$root/scripts/sshd.sh"
source "$root/scripts/web.sh"
why=$(hosts_can) || { echo "scripts/bench school: $why" >&2; exit 1; }
n=${QXM_SCHOOL_N:-1000}
per=4
export MORNING_THINK="0 0" MORNING_ARRIVAL=0
rows=()
# One school for each kind of replication, a fresh one each time.
for mode in sync async; do
  for servers in 2 1; do
    [ $mode = async ] && [ $servers = 1 ] && continue
    figures=$(at_exit=()
      source "$root/scripts/school.sh"
      school_start "$build/qxm" $mode >/dev/null
      school_morning "$n" $per 1000000 "" $servers >/dev/null
      python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print("%.2f" % r["selecting"])' "$SCHOOL_DIR/morning/result.json")
    rows+=("$mode $servers $figures")
    echo "$n students, $servers application server(s), $mode replication: $((n * per)) selects in $figures s"
  done
done
echo
echo "the rush: $n students over SSH, $per selects each, from the first select sent to the last saved"
printf '%-36s %10s %10s %8s\n' setup seconds selects/s ratio
base=
for row in "${rows[@]}"; do
  read -r mode servers seconds <<<"$row"
  [ -n "$base" ] || base=$seconds
  printf '%-36s %10s %10.0f %8.2f\n' "$servers server(s), $mode standby" "$seconds" \
    "$(echo "$n * $per / $seconds" | bc -l)" "$(echo "$seconds / $base" | bc -l)"
done
