#!/usr/bin/env bash
# Connection floor benchmark: what qel_fw_upgrade's connections cost against
# what the protocol itself needs, in one run, each figure beside its limit.
#
#   bench/connection_floor.sh [--repeat N] [--floor-mib N]
#
# 1. The floor loop (qel_bench_connection_floor): one thread streams windows
#    of 64 data reports and the status and free-space reads over TCP, one
#    send, one poll and one recv per window, to a peer that answers as a
#    device does in one send per window; and the same with two
#    condition-variable hand-offs per window. CPU s/MiB of each side, MB/s.
#    Then the floor's host against a simulated system in the peer's place
#    (32 MiB, instant flash): its rate and the simulated system's CPU s/MiB,
#    which say how far qel_sim itself holds a connection down.
# 2. qel_fw_upgrade --all over 16 simulated systems, 1 MiB each, whose flash
#    erases in 1 s and programs 262144 B/s: the utility's CPU s/MiB against
#    the floor's (limit 8 x), its context switches per MiB, and its threads
#    per system: (peak threads with 16 systems - peak with 1) / 15.
# 3. The same with 1 and with 64 systems: wall time of 64 against 1 (limit
#    1.2 x) and peak RSS per added system ((64's - 1's) / 63, limit 0.25 MB).
# 4. One system with an instant flash (no phase, erase or programming time)
#    and an 8 MiB image: the rate of the programming phase (from the Erase
#    OK event to the Program OK event of --json, stamped as they come)
#    against the floor's (limit at least 50 %); the rate over the whole run
#    less a -q run's, as bench/net_upgrade.sh reckons it; the utility's CPU
#    s/MiB (whole run, image check included) and the simulated system's.
#
# Every figure is taken N times (default 3) and shown as min / median / max.
# All of it runs over one veth pair between two private network namespaces,
# the systems at 198.51.100.2 and up, each a qel_sim process: 64 of them took
# about 730 MB of memory (11.4 MB each with the 1 MiB image) and 4 threads
# each; the utility then holds about 205 file descriptors and 7 threads per
# system (the figures are printed).
# Needs root; sends nothing onto this machine's network. QEL_BUILD_DIR picks
# the build (default build/default, built here); QEL_UTILITY and QEL_SIM name
# other binaries of the utility and the simulator to measure (another
# branch's, say) with this script and floor.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_network.sh
repo="$(pwd)"
[ "$(id -u)" -eq 0 ] || { echo "connection_floor.sh: needs root (network namespaces)" >&2; exit 1; }
repeat=3
floor_mib=128
sim_floor_mib=32
while [ $# -gt 0 ]; do
  case "$1" in
    --repeat) repeat="$2"; shift 2 ;;
    --floor-mib) floor_mib="$2"; shift 2 ;;
    *) echo "usage: $0 [--repeat N] [--floor-mib N]" >&2; exit 2 ;;
  esac
done

build="${QEL_BUILD_DIR:-build/default}"
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target qel_fw_upgrade qel_sim qel_sample_mcs qel_bench_connection_floor qel_bench_probe \
  >/dev/null
utility="${QEL_UTILITY:-$build/app/qel_fw_upgrade}"
sim="${QEL_SIM:-$build/sim/qel_sim}"

host_ns="qel-floor-host-$$"
device_ns="qel-floor-dev-$$"
work="$(mktemp -d /tmp/qel-floor.XXXXXX)"
sim_pids=()
most=64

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
for i in $(seq 1 "$most"); do device_cidrs+=("198.51.100.$((i + 1))/24"); done
bench_network_up "$host_ns" "$device_ns" 198.51.100.1/24 "${device_cidrs[@]}"

"$build/tests/e2e/qel_sample_mcs" "$work/image1.mcs" 1048576
"$build/tests/e2e/qel_sample_mcs" "$work/image8.mcs" 8388608
slow=(--firmware "$work/image1.mcs" --flash-erased --erase-ms 1000 --program-rate 262144)
instant=(--firmware "$work/image8.mcs" --flash-erased --phase-ms 0 --erase-ms 0 --program-rate 0)

# start_sims N OPTIONS...: SIM1 at .2 to SIMN at .(N+1); waits until each
# listens for reports.
start_sims() {
  local n="$1"
  shift
  for i in $(seq 1 "$n"); do
    ip netns exec "$device_ns" "$sim" --net "198.51.100.$((i + 1))" --serial "SIM$i" "$@" \
      >"$work/sim$i.log" 2>&1 &
    sim_pids+=($!)
  done
  for i in $(seq 1 "$n"); do
    local hex
    hex=$(printf '%02X%02X%02X%02X:6E54' $((i + 1)) 100 51 198)
    for _ in $(seq 200); do
      grep -q " $hex 00000000:0000 0A" "/proc/${sim_pids[$((i - 1))]}/net/tcp" 2>/dev/null && break
      sleep 0.05
    done
  done
}

# probe ARGS...: one run of the utility in the host namespace; its figures
# (key=value, see bench/ProcessProbe.cpp) in $work/probe, its output in
# $work/out.
probe() {
  (cd "$work" && ip netns exec "$host_ns" env HOME="$work" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" \
    TMPDIR="$work" "$build/bench/qel_bench_probe" --report "$work/probe" -- "$utility" "$@" \
    </dev/null >"$work/out" 2>&1) || true
}
# figure KEY: a value of the last probe.
figure() { tr ' ' '\n' <"$work/probe" | sed -n "s/^$1=//p"; }
# An upgrade run of every system found: fails the script unless all N succeeded.
upgrade_all() {
  local n="$1" image="$2"
  probe --all "$image"
  local done_line="^Upgraded $n of $n Qel Systems.\$"
  [ "$n" -gt 1 ] || done_line='^F/W Upgrade: DONE!$'
  grep -q "$done_line" "$work/out" || {
    echo "connection_floor.sh: the run did not upgrade all $n systems:" >&2; tail -25 "$work/out" >&2; exit 1; }
}
# CPU seconds a process has used so far (all its threads), from /proc.
cpu_of() {
  local fields
  read -r -a fields < <(sed 's/^.*) //' "/proc/$1/stat")
  echo "(${fields[11]} + ${fields[12]}) / $(getconf CLK_TCK)" | bc -l
}
calc() { echo "$1" | bc -l; }

# Each figure's runs, one value a line, in $work/fig.NAME.
note() { echo "$2" >>"$work/fig.$1"; }

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$repeat"); do
  echo "round $round of $repeat ..." >&2
  # 1. The floor, plain and with two hand-offs.
  "$build/bench/qel_bench_connection_floor" --host-ns "$host_ns" --device-ns "$device_ns" \
    --address 198.51.100.2 --mib "$floor_mib" >"$work/floor"
  line=$(tail -1 "$work/floor")
  for pair in $line; do note "floor_${pair%%=*}" "${pair#*=}"; done
  "$build/bench/qel_bench_connection_floor" --host-ns "$host_ns" --device-ns "$device_ns" \
    --address 198.51.100.2 --mib "$floor_mib" --handoff >"$work/floor"
  line=$(tail -1 "$work/floor")
  for pair in $line; do note "handoff_${pair%%=*}" "${pair#*=}"; done
  # The floor's host against a simulated system in the peer's place.
  start_sims 1 --flash-erased --phase-ms 0 --erase-ms 0 --program-rate 0 --image-size $((sim_floor_mib * 1048576))
  sim_before=$(cpu_of "${sim_pids[0]}")
  "$build/bench/qel_bench_connection_floor" --host-ns "$host_ns" --address 198.51.100.2 --against-sim \
    --mib "$sim_floor_mib" >"$work/floor"
  sim_after=$(cpu_of "${sim_pids[0]}")
  stop_sims
  line=$(tail -1 "$work/floor")
  for pair in $line; do note "against_sim_${pair%%=*}" "${pair#*=}"; done
  note against_sim_cpu "$(calc "($sim_after - $sim_before) / $sim_floor_mib")"

  # 2 and 3. 1, 16 and 64 slow systems.
  for n in 1 16 "$most"; do
    start_sims "$n" "${slow[@]}"
    if [ "$n" -eq "$most" ]; then
      # What the machine must give the simulated systems.
      sims_rss=0
      for pid in "${sim_pids[@]}"; do sims_rss=$((sims_rss + $(awk '/^VmRSS/ {print $2}' "/proc/$pid/status"))); done
      note sims_rss "$(calc "$sims_rss / 1024")"
    fi
    upgrade_all "$n" image1.mcs
    stop_sims
    note "fds_$n" "$(figure peak_fds)"
    note "wall_$n" "$(figure wall)"
    note "cpu_$n" "$(calc "($(figure user) + $(figure sys)) / $n")"
    note "switches_$n" "$(calc "($(figure voluntary) + $(figure involuntary)) / $n")"
    note "threads_$n" "$(figure peak_threads)"
    note "rss_$n" "$(calc "$(figure maxrss_kb) / 1024")"
  done

  # 4. One instant system, 8 MiB, in JSON Lines, each line stamped as it
  # comes: the programming phase runs from Erase OK to Program OK.
  start_sims 1 "${instant[@]}"
  probe -q -s SIM1
  grep -q "SIM1" "$work/out" || { echo "connection_floor.sh: -q found no system:" >&2; tail "$work/out" >&2; exit 1; }
  query_wall=$(figure wall)
  sim_before=$(cpu_of "${sim_pids[0]}")
  (cd "$work" && ip netns exec "$host_ns" env HOME="$work" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" \
    TMPDIR="$work" "$build/bench/qel_bench_probe" --report "$work/probe" -- "$utility" --json -s SIM1 image8.mcs \
    </dev/null 2>&1 | while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >"$work/out") || true
  sim_after=$(cpu_of "${sim_pids[0]}")
  stop_sims
  grep -q '"event":"result".*"ok":true\|"ok":true.*"event":"result"' "$work/out" || {
    echo "connection_floor.sh: the instant upgrade failed:" >&2; tail -5 "$work/out" >&2; exit 1; }
  erased=$(grep -m1 '"stage":"Erase OK"' "$work/out" | cut -d' ' -f1)
  programmed=$(grep -m1 '"stage":"Program OK"' "$work/out" | cut -d' ' -f1)
  note instant_rate "$(calc "8388608 / ($programmed - $erased) / 1000000")"
  note instant_rate_wall "$(calc "8388608 / ($(figure wall) - $query_wall) / 1000000")"
  note instant_cpu "$(calc "($(figure user) + $(figure sys)) / 8")"
  note instant_sim_cpu "$(calc "($sim_after - $sim_before) / 8")"
done

# Rounds of the figures derived from several runs, taken round by round.
paste "$work/fig.cpu_16" "$work/fig.floor_host_s_per_mib" | awk '{print $1 / $2}' >"$work/fig.cpu_ratio"
paste "$work/fig.wall_$most" "$work/fig.wall_1" | awk '{print $1 / $2}' >"$work/fig.wall_ratio"
paste "$work/fig.rss_$most" "$work/fig.rss_1" | awk -v n="$most" '{print ($1 - $2) / (n - 1)}' >"$work/fig.rss_added"
paste "$work/fig.threads_16" "$work/fig.threads_1" | awk '{print ($1 - $2) / 15}' >"$work/fig.threads_per"
paste "$work/fig.instant_rate" "$work/fig.floor_mb_per_s" | awk '{print 100 * $1 / $2}' >"$work/fig.instant_share"

# row LABEL FIGURE FORMAT LIMIT: min / median / max of a figure's rounds.
row() {
  local values
  mapfile -t values < <(sort -g "$work/fig.$2")
  local n=${#values[@]}
  printf "%-46s $3  $3  $3   %s\n" "$1" "${values[0]}" "${values[$((n / 2))]}" "${values[$((n - 1))]}" "$4"
}
echo
echo "load before: $load_before (1, 5, 15 min), $(nproc) cores; $repeat rounds"
printf '%-46s %8s  %8s  %8s   %s\n' "" "min" "median" "max" "limit"
echo "The floor ($floor_mib MiB, one send, poll and recv per window)"
row "  rate, MB/s" floor_mb_per_s "%8.1f" ""
row "  host CPU, s/MiB" floor_host_s_per_mib "%8.4f" ""
row "  peer CPU, s/MiB" floor_peer_s_per_mib "%8.4f" ""
row "  host context switches per MiB" floor_switches_per_mib "%8.0f" ""
row "  with two hand-offs: rate, MB/s" handoff_mb_per_s "%8.1f" ""
row "  with two hand-offs: host CPU, s/MiB" handoff_host_s_per_mib "%8.4f" ""
row "  with two hand-offs: context switches per MiB" handoff_switches_per_mib "%8.0f" ""
row "  against qel_sim ($sim_floor_mib MiB): rate, MB/s" against_sim_mb_per_s "%8.1f" ""
row "  against qel_sim: its CPU, s/MiB" against_sim_cpu "%8.4f" ""
echo "qel_fw_upgrade --all, 16 systems, 1 MiB each, erase 1 s, 262144 B/s"
row "  CPU, s/MiB" cpu_16 "%8.4f" ""
row "  CPU against the floor's, x" cpu_ratio "%8.1f" "<= 8"
row "  context switches per MiB" switches_16 "%8.0f" ""
row "  threads per system" threads_per "%8.1f" ""
row "  peak threads with 1 system" threads_1 "%8.0f" ""
echo "1 and $most such systems"
row "  wall time of 1, s" wall_1 "%8.2f" ""
row "  wall time of $most, s" "wall_$most" "%8.2f" ""
row "  wall time of $most against 1, x" wall_ratio "%8.2f" "<= 1.2"
row "  peak RSS of 1, MB" rss_1 "%8.1f" ""
row "  peak RSS per added system, MB" rss_added "%8.3f" "<= 0.25"
row "  peak file descriptors of $most" "fds_$most" "%8.0f" ""
row "  the $most simulated systems' RSS, MB" sims_rss "%8.0f" ""
echo "1 system, instant flash, 8 MiB"
row "  rate from Erase OK to Program OK, MB/s" instant_rate "%8.1f" ""
row "  rate against the floor's, %" instant_share "%8.1f" ">= 50"
row "  rate, wall time less a -q run's, MB/s" instant_rate_wall "%8.1f" ""
row "  utility CPU, s/MiB" instant_cpu "%8.4f" ""
row "  simulated system's CPU, s/MiB" instant_sim_cpu "%8.4f" ""
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
