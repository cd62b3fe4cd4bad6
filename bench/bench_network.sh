# Sourced by the network benchmarks: their private network, two namespaces
# joined by a veth pair named qel0 at both ends. Nothing is sent onto this
# machine's own network.

# bench_network_up HOST_NS DEVICE_NS HOST_CIDR DEVICE_CIDR...
bench_network_up() {
  local host_ns="$1" device_ns="$2" host_cidr="$3"
  shift 3
  ip netns add "$host_ns"
  ip netns add "$device_ns"
  ip -n "$host_ns" link set lo up
  ip -n "$device_ns" link set lo up
  ip -n "$host_ns" link add qel0 type veth peer name qel0 netns "$device_ns"
  ip -n "$host_ns" addr add "$host_cidr" brd + dev qel0
  local cidr
  for cidr in "$@"; do ip -n "$device_ns" addr add "$cidr" dev qel0; done
  ip -n "$host_ns" link set qel0 up
  ip -n "$device_ns" link set qel0 up
}

# bench_network_down HOST_NS DEVICE_NS: quiet when they are gone already.
bench_network_down() {
  ip netns delete "$1" 2>/dev/null || true
  ip netns delete "$2" 2>/dev/null || true
}
