#!/usr/bin/env bash
# Many-systems benchmark: one qel_fw_upgrade process upgrades 1, 4 and 16
# simulated Ethernet systems at once (--all), then 16 Ethernet systems and two
# emulated USB systems (one FTDI, one SuperSpeed) together. Every system's
# flash erases in 1 s and programs 262144 bytes/s (qel_sim --erase-ms 1000
# --program-rate 262144), so a run is bound by the devices, as on a real
# rack.
#
#   bench/many_systems.sh [MIB]          (image size, default 1)
#
# For each run it prints the wall time against N (and its ratio to the time
# of one), the aggregate rate (all images' bytes over the wall time), the
# utility's CPU seconds per MiB of all images and its peak RSS, next to the
# targets: 16 systems within 1.3 x the time of one, at most 0.1 s CPU per
# MiB, a peak RSS of at most 24 MB plus one copy of the image's data. The
# USB systems go through umockdev's emulation, whose own cost (about 1000
# round trips a second, bench/UsbEmulationBenchmark.cpp) bounds them, so their
# row says what running beside them costs the others, not what USB costs.
#
# The systems share one veth link between two private network namespaces,
# each at an address of its own (198.51.100.2 and up), so one discovery
# finds them all. Needs root; sends nothing onto this machine's network.
# QEL_BUILD_DIR picks the build (default build/default, built here).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_network.sh
repo="$(pwd)"
[ "$(id -u)" -eq 0 ] || { echo "many_systems.sh: needs root (network namespaces)" >&2; exit 1; }
mib="${1:-1}"
counts=(1 4 16)

build="${QEL_BUILD_DIR:-build/default}"
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target qel_fw_upgrade qel_sim qel_sample_mcs qel_bench_usb_pair >/dev/null

host_ns="qel-many-host-$$"
device_ns="qel-many-dev-$$"
work="$(mktemp -d /tmp/qel-many.XXXXXX)"
sim_pids=()

stop_sims() {
  for pid in "${sim_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${sim_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  sim_pids=()
}
cleanup() {
  stop_sims
  bench_network_down "$host_ns" "$device_ns"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

device_cidrs=()
for i in $(seq 1 16); do device_cidrs+=("198.51.100.$((i + 1))/24"); done
bench_network_up "$host_ns" "$device_ns" 198.51.100.1/24 "${device_cidrs[@]}"

bytes=$((mib * 1048576))
"$build/tests/e2e/qel_sample_mcs" "$work/image.mcs" "$bytes"
device_options=(--firmware "$work/image.mcs" --flash-erased --erase-ms 1000 --program-rate 262144)

# Starts N simulated systems, SIM1 at .2 to SIMN at .(N+1), and waits until
# each listens for reports.
start_sims() {
  for i in $(seq 1 "$1"); do
    local address="198.51.100.$((i + 1))"
    ip netns exec "$device_ns" "$build/sim/qel_sim" --net "$address" --serial "SIM$i" "${device_options[@]}" \
      --flash-dump "$work/flash$i.bin" >"$work/sim$i.log" 2>&1 &
    sim_pids+=($!)
  done
  for i in $(seq 1 "$1"); do
    local hex
    hex=$(printf '%02X%02X%02X%02X:6E54' $((i + 1)) 100 51 198)
    for _ in $(seq 100); do
      grep -q " $hex 00000000:0000 0A" "/proc/${sim_pids[$((i - 1))]}/net/tcp" 2>/dev/null && break
      sleep 0.05
    done
  done
}

# One run of the utility over every system found, wrapped by the command in
# "$@" (empty, or the USB test bed): "wall user sys maxrss_kb" on stdout.
run_all() {
  local expected="$1"
  shift
  rm -f "$work"/flash*.bin*
  (cd "$work" && ip netns exec "$host_ns" env HOME="$work" XDG_DATA_HOME="$work/data" TMPDIR="$work" "$@" \
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$build/app/qel_fw_upgrade" --all image.mcs \
    </dev/null >"$work/out" 2>&1) || true
  # One system's run is the single run, without a summary.
  local done_line="^Upgraded $expected of $expected Qel Systems.\$"
  [ "$expected" -gt 1 ] || done_line='^F/W Upgrade: DONE!$'
  grep -q "$done_line" "$work/out" || {
    echo "many_systems.sh: the run did not upgrade every system:" >&2; tail -25 "$work/out" >&2; exit 1; }
  cat "$work/time"
}

# Every flash must hold what the first system's holds (each controller has
# checked its image's CRC before it reported success).
check_flashes() {
  for i in $(seq 1 "$1"); do
    cmp -s "$work/flash$i.bin" "$work/flash1.bin" || { echo "many_systems.sh: SIM$i's flash differs" >&2; exit 1; }
  done
}

printf 'image %d MiB; every system erases in 1 s and programs 262144 B/s (%.1f s for the image)\n' "$mib" \
  "$(echo "$bytes / 262144" | bc -l)"
printf '%-12s %8s %9s %15s %11s %10s\n' "systems" "wall s" "x of one" "aggregate MB/s" "CPU s/MiB" "peak RSS"
one=""
report() {
  local label="$1" n="$2" wall="$3" user="$4" sys="$5" rss="$6"
  [ -n "$one" ] || one="$wall"
  printf '%-12s %8.2f %9.2f %15.2f %11.4f %7.1f MB\n' "$label" "$wall" "$(echo "$wall / $one" | bc -l)" \
    "$(echo "$n * $bytes / $wall / 1000000" | bc -l)" "$(echo "($user + $sys) / ($n * $mib)" | bc -l)" \
    "$(echo "$rss / 1024" | bc -l)"
}
for n in "${counts[@]}"; do
  start_sims "$n"
  read -r wall user sys rss < <(run_all "$n")
  stop_sims
  check_flashes "$n"
  report "$n" "$n" "$wall" "$user" "$sys" "$rss"
done
start_sims 16
read -r wall user sys rss < <(run_all 18 "$build/bench/qel_bench_usb_pair" "${device_options[@]}" \
  --flash-dump "$work/flash-usb.bin" --)
stop_sims
check_flashes 16
cmp -s "$work/flash-usb.bin.ftdi" "$work/flash1.bin" && cmp -s "$work/flash-usb.bin.ss" "$work/flash1.bin" || {
  echo "many_systems.sh: a USB system's flash differs" >&2; exit 1; }
report "16 + 2 USB" 18 "$wall" "$user" "$sys" "$rss"
grep -E '^  (QelF0001|QelS0001:USB) ' "$work/out" | sed 's/^/  /'
printf 'targets: 16 systems within 1.3 x the time of one; CPU <= 0.1 s/MiB; peak RSS <= %.1f MB (24 + the image data)\n' \
  "$(echo "24 + $bytes / 1048576" | bc -l)"
