#!/usr/bin/env bash
# Builds the Debian package qel-fw-upgrade_<version>_<arch>.deb in a build of
# its own, the configuration the tests run (RelWithDebInfo, stripped in the
# package), and checks it: its name and control fields, exactly the
# expected files, that every shared library the programs need comes from a
# package its Depends names, that those dependencies resolve on this machine
# (apt-get simulation: nothing is installed), and that the packaged utility
# runs.
#   scripts/package.sh      the package lands in build/package/deb
# QEL_BUILD_DIR=build/x picks another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build="${QEL_BUILD_DIR:-build/package}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_WERROR=ON -DCMAKE_UNITY_BUILD=ON \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF -DQEL_SANITIZE= >/dev/null
# Everything the package's install step needs, built here with the usual
# parallelism, so that cpack finds nothing left to build.
cmake --build "$build" -j "$(nproc)"
out="$(cd "$build" && pwd)/deb"
rm -rf "$out"
if ! log=$(cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" 2>&1); then
  echo "$log" >&2
  exit 1
fi

fail() { echo "package: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$out/qel-fw-upgrade_${version}_${arch}.deb"
[ -f "$deb" ] || fail "expected $deb, found: $(ls "$out")"
[ "$(find "$out" -maxdepth 1 -name '*.deb' | wc -l)" -eq 1 ] || fail "more than one package in $out"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = qel-fw-upgrade ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
[ -n "$depends" ] || fail "no Depends: dpkg-shlibdeps found no library"
# The package names in Depends, alternatives included, one a line.
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//' | sed '/^$/d')

# Contents: these files with these modes, everything owned by root and under
# /usr.
expected="-rw-r--r-- ./usr/lib/udev/rules.d/70-qel-fw-upgrade.rules
-rw-r--r-- ./usr/share/doc/qel-fw-upgrade/README.md
-rw-r--r-- ./usr/share/man/man1/qel_fw_upgrade.1
-rwxr-xr-x ./usr/bin/qel_fw_upgrade
-rwxr-xr-x ./usr/bin/qel_sim"
listing=$(dpkg-deb -c "$deb")
actual=$(awk '$1 !~ /^d/ {print $1, $6}' <<<"$listing" | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "contents differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"
awk '$2 != "root/root" || $6 !~ /^\.\/usr\// {bad = 1; print} END {exit bad}' <<<"$listing" >&2 \
  || fail "entries not owned by root or outside /usr (above)"

root=$(mktemp -d "${TMPDIR:-/tmp}/qel-package.XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

# Every library a program needs must come from a package that Depends names.
for program in "$root"/usr/bin/*; do
  resolved=$(ldd "$program")
  if grep -q "not found" <<<"$resolved"; then fail "$(basename "$program"): $resolved"; fi
  for soname in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(awk -v so="$soname" '$1 == so && $2 == "=>" {print $3; exit}' <<<"$resolved")
    [ -n "$path" ] || fail "$(basename "$program"): $soname not resolved"
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null) \
      || fail "$(basename "$program"): no package holds $path"
    owner=${owner%%:*}
    grep -qxF "$owner" <<<"$depends_names" \
      || fail "$(basename "$program") needs $soname from $owner, which Depends does not name: $depends"
  done
done

# The dependencies resolve here; a simulation, nothing is installed.
simulation=$(apt-get install --simulate --no-install-recommends "$deb" 2>&1) \
  || fail "the dependencies do not resolve:
$simulation"

status=0
help=$("$root/usr/bin/qel_fw_upgrade" -h </dev/null) || status=$?
[ "$status" -eq 0 ] || fail "the packaged qel_fw_upgrade -h exited with $status"
grep -q "^Usage:$" <<<"$help" || fail "the packaged qel_fw_upgrade -h printed no help"

echo "package: $deb ($(stat -c %s "$deb") bytes)"
echo "package: Depends: $depends"
echo "package: checked: control fields, $(wc -l <<<"$expected") files, libraries covered by Depends, dependencies resolve, -h runs"
