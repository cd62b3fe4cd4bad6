#!/usr/bin/env bash
# Tests the Ansible collection in contrib/ansible: the module's reading of
# the utility (unit tests), ansible-lint over the collection, its role and
# its playbook, and rollouts by ansible-playbook over an inventory of local
# hosts, each with a network namespace of simulated Qel Systems
# (rollout_test.py).
#
# Needs root (network namespaces). Builds what it runs in QEL_BUILD_DIR
# (default build/default). Everything after the build runs in a network
# namespace of its own with nothing but a downed loopback, so neither
# Ansible, ansible-lint nor the utility can reach any network but the
# namespaces the test creates; ansible-lint runs offline besides, and
# nothing is fetched from a collection server.
set -euo pipefail
cd "$(dirname "$0")/../../.."
repo="$(pwd)"
collection="$repo/contrib/ansible"
build="${QEL_BUILD_DIR:-build/default}"
case "$build" in /*) ;; *) build="$repo/$build" ;; esac

if [ -z "${QEL_ANSIBLE_ISOLATED:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "ansible tests: run as root: they create network namespaces" >&2
    exit 1
  fi
  bash scripts/install-deps.sh
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DQEL_WERROR=ON >/dev/null
  fi
  cmake --build "$build" -j "$(nproc)" --target qel_fw_upgrade qel_sim >/dev/null
  exec unshare --net env QEL_ANSIBLE_ISOLATED=1 bash "$collection/tests/run.sh" "$@"
fi

# Debian's Python, where apt put Ansible (a python3 earlier on PATH may be another).
python=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
work="$(mktemp -d /tmp/qel-ansible-lint.XXXXXX)"
trap 'rm -rf "$work"' EXIT

echo "== ansible tests: the module's reading of the utility"
"$python" -m unittest discover -s "$collection/tests/unit"

echo "== ansible tests: ansible-lint (offline) on the collection, role and playbook"
mkdir -p "$work/home" "$work/collections/ansible_collections/qel"
ln -s "$collection" "$work/collections/ansible_collections/qel/firmware"
(cd "$collection" && env HOME="$work/home" XDG_CACHE_HOME="$work/cache" ANSIBLE_LOCAL_TEMP="$work/tmp" \
  ANSIBLE_COLLECTIONS_PATH="$work/collections" ansible-lint --offline --nocolor -f pep8)

echo "== ansible tests: rollouts over an inventory of simulated hosts"
"$python" "$collection/tests/rollout_test.py" "$build"
