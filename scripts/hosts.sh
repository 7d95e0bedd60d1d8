# Throwaway hosts for the tests and the benchmarks, sourced after lib.sh (as
# root): each host a network namespace of this run's own with one address,
# all of them on one switch (a bridge in a namespace of its own), so that
# nothing of this machine's own network is touched:
#
#   hosts_can            whether namespaces can be made here; if not, says
#                        why on standard output and fails
#   host_add NAME ADDR   a host NAME (its namespace $HOSTS_PREFIX-NAME) at
#                        ADDR/24 on the switch, its loopback up; the first
#                        call makes the switch, and every host goes on exit
#   host_address NAME    its address
#   host_run NAME CMD... runs CMD on the host (in its network, nothing else)
#   host_kill NAME       the host dies: every process on it killed at once
#                        (SIGKILL), as when its machine loses power; its
#                        address stays and refuses connections, as a
#                        machine's switch port goes on answering until the
#                        peers' connections are reset
#   hosts_stop           every process on every host killed, the hosts gone
#
# Processes enter a host with nsenter (its network namespace alone), not
# `ip netns exec`, which also remounts /sys and so needs / to be a mount
# point: in a chroot it is not.

need iproute2 util-linux

HOSTS_PREFIX=qxm$$
hosts=()
declare -A host_addresses=()

host_address() { echo "${host_addresses[$1]}"; }

host_ns() { echo "$HOSTS_PREFIX-$1"; }
host_run() {
  local name=$1; shift
  nsenter --net="/run/netns/$(host_ns "$name")" "$@"
}

hosts_can() {
  local probe=qxm$$-probe why
  if ! why=$(ip netns add "$probe" 2>&1); then
    echo "no network namespaces here (ip netns add: $why)"
    return 1
  fi
  if ! why=$(nsenter --net="/run/netns/$probe" ip link set lo up 2>&1); then
    ip netns delete "$probe" 2>/dev/null || true
    echo "a network namespace cannot be entered here (nsenter: $why)"
    return 1
  fi
  ip netns delete "$probe"
}

host_pids() { ip netns pids "$(host_ns "$1")" 2>/dev/null || true; }

host_kill() {
  local pid
  # Until none is left: a process may be forking as the others die.
  for _ in 1 2 3 4 5; do
    local pids; pids=$(host_pids "$1")
    [ -n "$pids" ] || return 0
    for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
    sleep 0.2
  done
}

hosts_stop() {
  local h
  for h in ${hosts[@]+"${hosts[@]}"}; do host_kill "$h"; done
  for h in ${hosts[@]+"${hosts[@]}"}; do ip netns delete "$(host_ns "$h")" 2>/dev/null || true; done
  hosts=()
}

host_add() {
  local name=$1 address=$2
  if [ ${#hosts[@]} -eq 0 ]; then
    on_exit hosts_stop
    ip netns add "$(host_ns switch)"
    hosts+=(switch)
    host_run switch ip link add name br type bridge
    host_run switch ip link set dev br up
  fi
  ip netns add "$(host_ns "$name")"
  hosts+=("$name")
  host_addresses[$name]=$address
  # The host's end of the cable is its eth0; the switch's end is named
  # after the host and plugged into the bridge.
  ip link add name "$name" netns "$(host_ns switch)" type veth peer name eth0 netns "$(host_ns "$name")"
  host_run switch ip link set dev "$name" master br up
  host_run "$name" ip link set lo up
  host_run "$name" ip addr add "$address/24" dev eth0
  host_run "$name" ip link set eth0 up
}
