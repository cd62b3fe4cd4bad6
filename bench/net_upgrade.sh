#!/usr/bin/env bash
# Network upgrade benchmark: qel_fw_upgrade upgrades a simulated system over a
# veth pair between two private network namespaces, as a user runs it.
#
#   bench/net_upgrade.sh [MIB ...]        (default: 2 8)
#   bench/net_upgrade.sh --scan N         time of a -q run with 1 and with N systems
#
# For each image size it prints the upgrade's rate (wall time of the upgrade
# minus that of a -q run), the measured round trip, the protocol's limit for
# a 4096-byte device buffer (4096 B / (2 x RTT)), the CPU seconds per MiB of
# the utility and its peak RSS. The simulated system is instant (no phase,
# erase or programming time). Needs root (namespaces); sends nothing onto
# this machine's network. QEL_BUILD_DIR picks the build (default
# build/default, built here).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_network.sh
repo="$(pwd)"
[ "$(id -u)" -eq 0 ] || { echo "net_upgrade.sh: needs root (network namespaces)" >&2; exit 1; }
scan=0
if [ "${1:-}" = "--scan" ]; then scan="${2:?--scan needs a count}"; shift 2; fi
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(2 8)

build="${QEL_BUILD_DIR:-build/default}"
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target qel_fw_upgrade qel_sim qel_sample_mcs >/dev/null

host_ns="qel-bench-host-$$"
device_ns="qel-bench-dev-$$"
host_address=198.51.100.1
device_address=198.51.100.2
work="$(mktemp -d /tmp/qel-bench.XXXXXX)"
sim_pid=""

stop_sim() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=""
}
cleanup() {
  stop_sim
  bench_network_down "$host_ns" "$device_ns"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bench_network_up "$host_ns" "$device_ns" "$host_address/24" "$device_address/24"

rtt_ms=$(ip netns exec "$host_ns" ping -q -c 20 -i 0.01 "$device_address" | awk -F/ '/rtt|round-trip/ {print $5}')

start_sim() {
  ip netns exec "$device_ns" "$build/sim/qel_sim" --net "$device_address" --firmware "$1" \
    --phase-ms 0 --erase-ms 0 --program-rate 0 --buffer 4096 >"$work/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do
    [ -n "$(ip netns exec "$device_ns" ss -Hltn 'sport = :28244' 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  echo "net_upgrade.sh: the simulated system did not start" >&2; cat "$work/sim.log" >&2; exit 1
}

# One run of the utility: "wall user sys maxrss_kb" on stdout.
run_utility() {
  (cd "$work" && echo 1 | ip netns exec "$host_ns" env XDG_DATA_HOME="$work/data" TMPDIR="$work" \
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$build/app/qel_fw_upgrade" "$@" >"$work/out" 2>&1) || {
    echo "net_upgrade.sh: qel_fw_upgrade $* failed:" >&2; tail -5 "$work/out" >&2; exit 1; }
  cat "$work/time"
}

mkdir -p "$work/data"
if [ "$scan" -gt 0 ]; then
  # Per-system cost of a scan: N systems at .2, .3, ... answer on one interface.
  "$build/tests/e2e/qel_sample_mcs" "$work/image.mcs" 65536
  pids=()
  for i in $(seq 1 "$scan"); do
    address="198.51.100.$((i + 1))"
    [ "$i" -gt 1 ] && ip -n "$device_ns" addr add "$address/24" dev qel0
    ip netns exec "$device_ns" "$build/sim/qel_sim" --net "$address" --serial "SIM$i" \
      --firmware "$work/image.mcs" >"$work/sim$i.log" 2>&1 &
    pids+=($!)
  done
  sleep 1
  # All but the first system paused: they answer nothing, so the scan finds one.
  for p in "${pids[@]:1}"; do kill -STOP "$p"; done
  read -r one _ < <(run_utility -q)
  for p in "${pids[@]:1}"; do kill -CONT "$p"; done
  read -r all _ < <(run_utility -q)
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  printf 'scan (-q) with 1 system: %.2f s; with %d: %.2f s; %.0f ms per further system\n' "$one" "$scan" "$all" \
    "$(echo "1000 * ($all - $one) / ($scan - 1)" | bc -l)"
  exit 0
fi
printf 'round trip %.3f ms; protocol limit 4096 B / (2 x RTT) = %.1f MB/s\n' "$rtt_ms" \
  "$(echo "4096 / (2 * $rtt_ms / 1000) / 1000000" | bc -l)"
printf '%6s %10s %12s %12s %10s\n' "image" "rate MB/s" "% of limit" "CPU s/MiB" "peak RSS"
for mib in "${sizes[@]}"; do
  bytes=$((mib * 1048576))
  "$build/tests/e2e/qel_sample_mcs" "$work/image.mcs" "$bytes"
  start_sim "$work/image.mcs"
  read -r q_wall _ _ _ < <(run_utility -q)
  read -r wall user sys rss < <(run_utility image.mcs)
  stop_sim
  rate=$(echo "$bytes / ($wall - $q_wall) / 1000000" | bc -l)
  limit=$(echo "4096 / (2 * $rtt_ms / 1000) / 1000000" | bc -l)
  # Peak RSS to a tenth of a MiB: the 8 MiB figure is judged against the
  # 2 MiB one plus the image's own growth, too close for whole numbers.
  printf '%4d MiB %10.2f %11.1f%% %12.3f %6.1f MiB\n' "$mib" "$rate" "$(echo "100 * $rate / $limit" | bc -l)" \
    "$(echo "($user + $sys) / $mib" | bc -l)" "$(echo "$rss / 1024" | bc -l)"
done
