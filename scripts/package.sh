#!/usr/bin/env bash
# Builds the two Debian packages in a build of their own and checks them:
#   qel-fw-upgrade_<version>-<revision>_<arch>.deb  the utility, its manual
#       page, the udev rules (reloaded by its postinst), the bash completion,
#       the SuperSpeed id list's template (a conffile) and the user's README;
#   qel-sim_<version>-<revision>_<arch>.deb         the simulator and its
#       manual page, with the umockdev and glib it needs.
# The build uses Debian's compiler and linker flags (dpkg-buildflags, every
# hardening feature). The checks: names and control fields, exactly the
# expected files, gzipped manual pages equal to the sources, the changelog's
# version, every shared library a program needs coming from a package its
# Depends names, the utility's package installing on a bare system without
# umockdev or glib (apt simulation, nothing is installed), the dependencies
# resolving here, the postinst's udev handling, the packaged programs
# running, and lintian finding no error, no warning and no hardening gap.
#   scripts/package.sh      the packages land in build/package/deb
# QEL_BUILD_DIR=build/x picks another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

fail() { echo "package: $*" >&2; exit 1; }

build="${QEL_BUILD_DIR:-build/package}"
# Debian's flags for a package: stack protector, format checks, fortified
# functions (CPPFLAGS, which CMake never reads on its own), read-only
# relocations bound at start-up (bind-now) and position-independent
# executables. Given on every configure, so that an existing build folder
# takes them too.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# Only the two programs and the compressed documents are built (no tests,
# benchmarks or tools), and the install step does not ask for more. The
# programs are linked by Debian's default linker, as a package build's are.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_WERROR=ON -DCMAKE_UNITY_BUILD=ON \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF -DQEL_SANITIZE= -DQEL_DEBIAN_LAYOUT=ON -DQEL_LINK_WITH_LLD=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" >/dev/null
cmake --build "$build" -j "$(nproc)" --target qel_fw_upgrade qel_sim qel_debian_files
out="$(cd "$build" && pwd)/deb"
rm -rf "$out"
if ! log=$(cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" 2>&1); then
  echo "$log" >&2
  exit 1
fi

upstream=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
revision=$(sed -n 's/^QEL_DEBIAN_REVISION:STRING=//p' "$build/CMakeCache.txt")
version="$upstream-$revision"
arch=$(dpkg --print-architecture)
changelog_version=$(dpkg-parsechangelog -l packaging/changelog -S Version)
[ "$changelog_version" = "$version" ] \
  || fail "packaging/changelog's latest entry is $changelog_version, the packages are $version: add an entry"

utility="$out/qel-fw-upgrade_${version}_${arch}.deb"
sim="$out/qel-sim_${version}_${arch}.deb"
for deb in "$utility" "$sim"; do
  [ -f "$deb" ] || fail "expected $deb, found: $(ls "$out")"
done
[ "$(find "$out" -maxdepth 1 -name '*.deb' | wc -l)" -eq 2 ] || fail "other packages in $out: $(ls "$out")"

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The package names in a Depends field, alternatives included, one a line.
depends_names() { tr ',|' '\n\n' <<<"$1" | sed 's/^ *//; s/[ (:].*//' | sed '/^$/d'; }

# check_package DEB PACKAGE "MODE PATH..." (the expected files, sorted):
# control fields, contents, manual pages, and the libraries behind Depends.
check_package() {
  local deb=$1 package=$2 expected=$3
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = "$package" ] || fail "$deb: Package is '$(field Package)'"
  [ "$(field Version)" = "$version" ] || fail "$deb: Version is '$(field Version)', not $version"
  [ "$(field Architecture)" = "$arch" ] || fail "$deb: Architecture is '$(field Architecture)', not $arch"
  [ -n "$(field Maintainer)" ] || fail "$deb: no Maintainer"
  [ -n "$(field Description)" ] || fail "$deb: no Description"
  local depends
  depends=$(field Depends)
  [ -n "$depends" ] || fail "$deb: no Depends: dpkg-shlibdeps found no library"

  # Contents: these files with these modes, everything owned by root and
  # under /usr, but for the conffiles in /etc.
  local listing actual
  listing=$(dpkg-deb -c "$deb")
  actual=$(awk '$1 !~ /^d/ {print $1, $6}' <<<"$listing" | LC_ALL=C sort)
  [ "$actual" = "$expected" ] || fail "$deb: contents differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"
  awk '$2 != "root/root" || $6 !~ /^\.\/(usr\/|etc\/$|etc\/qel-fw-upgrade\/)/ {bad = 1; print} END {exit bad}' \
    <<<"$listing" >&2 || fail "$deb: entries not owned by root or outside /usr (above)"

  local root="$work/$package"
  dpkg-deb -R "$deb" "$root"
  # The manual pages are the sources, compressed.
  local page
  for page in "$root"/usr/share/man/man1/*.1.gz; do
    zcat "$page" | cmp -s - "doc/$(basename "$page" .gz)" || fail "$deb: $(basename "$page") differs from doc/"
  done
  zcat "$root/usr/share/doc/$package/changelog.Debian.gz" | cmp -s - packaging/changelog \
    || fail "$deb: changelog.Debian.gz differs from packaging/changelog"

  # Every library a program needs must come from a package that Depends names.
  local names program resolved soname path owner
  names=$(depends_names "$depends")
  for program in "$root"/usr/bin/*; do
    resolved=$(ldd "$program")
    if grep -q "not found" <<<"$resolved"; then fail "$(basename "$program"): $resolved"; fi
    for soname in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      path=$(awk -v so="$soname" '$1 == so && $2 == "=>" {print $3; exit}' <<<"$resolved")
      [ -n "$path" ] || fail "$(basename "$program"): $soname not resolved"
      owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null) \
        || fail "$(basename "$program"): no package holds $path"
      owner=${owner%%:*}
      grep -qxF "$owner" <<<"$names" \
        || fail "$(basename "$program") needs $soname from $owner, which Depends does not name: $depends"
    done
  done
}

check_package "$utility" qel-fw-upgrade "-rw-r--r-- ./etc/qel-fw-upgrade/superspeed-ids
-rw-r--r-- ./usr/lib/udev/rules.d/70-qel-fw-upgrade.rules
-rw-r--r-- ./usr/share/bash-completion/completions/qel_fw_upgrade
-rw-r--r-- ./usr/share/doc/qel-fw-upgrade/README.md
-rw-r--r-- ./usr/share/doc/qel-fw-upgrade/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/qel-fw-upgrade/copyright
-rw-r--r-- ./usr/share/lintian/overrides/qel-fw-upgrade
-rw-r--r-- ./usr/share/man/man1/qel_fw_upgrade.1.gz
-rwxr-xr-x ./usr/bin/qel_fw_upgrade"
check_package "$sim" qel-sim "-rw-r--r-- ./usr/share/doc/qel-sim/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/qel-sim/copyright
-rw-r--r-- ./usr/share/lintian/overrides/qel-sim
-rw-r--r-- ./usr/share/man/man1/qel_sim.1.gz
-rwxr-xr-x ./usr/bin/qel_sim"

# The id list's template is the administrator's to change: a conffile, which
# an upgrade never overwrites, holding no id.
conffiles=$(cat "$work/qel-fw-upgrade/DEBIAN/conffiles" 2>/dev/null) || fail "qel-fw-upgrade has no conffiles"
[ "$conffiles" = "/etc/qel-fw-upgrade/superspeed-ids" ] || fail "qel-fw-upgrade's conffiles are: $conffiles"
if grep -vE '^[[:space:]]*(#|$)' "$work/qel-fw-upgrade/etc/qel-fw-upgrade/superspeed-ids" >&2; then
  fail "the packaged superspeed-ids lists ids (above)"
fi

# Debian's hardening, seen in the build and in the programs: every compile
# command has the fortify and stack-protector flags, and both programs are
# position-independent with read-only relocations bound at start-up.
commands="$build/compile_commands.json"
total=$(grep -c '"command":' "$commands")
[ "$total" -gt 0 ] || fail "no compile commands in $commands"
for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong; do
  [ "$(grep '"command":' "$commands" | grep -c -- "$flag")" -eq "$total" ] || fail "a compile command lacks $flag"
done
for program in "$work"/qel-fw-upgrade/usr/bin/qel_fw_upgrade "$work"/qel-sim/usr/bin/qel_sim; do
  readelf -h "$program" | grep -q 'Type:.*DYN' || fail "$(basename "$program") is not position-independent"
  readelf -d "$program" | grep -qE '\((BIND_NOW|FLAGS)\).*NOW' || fail "$(basename "$program") is not bound now"
  readelf -lW "$program" | grep -q GNU_RELRO || fail "$(basename "$program") has no read-only relocations"
done

# The test tools stay with the simulator.
utility_depends=$(dpkg-deb -f "$utility" Depends)
sim_depends=$(dpkg-deb -f "$sim" Depends)
if grep -qiE 'umockdev|glib' <<<"$utility_depends"; then fail "qel-fw-upgrade depends on test tools: $utility_depends"; fi
for needed in umockdev libumockdev0 libglib2.0-0; do
  depends_names "$sim_depends" | grep -qxF "$needed" || fail "qel-sim's Depends lacks $needed: $sim_depends"
done
if readelf -d "$work/qel-fw-upgrade/usr/bin/qel_fw_upgrade" | grep -qiE 'NEEDED.*(umockdev|glib|gobject)'; then
  fail "qel_fw_upgrade links umockdev or glib"
fi

# What apt would install for the utility on a system that holds nothing yet:
# an empty package status stands for the bare system (a simulation; nothing
# is installed and this machine's status is not touched).
if ! apt-cache policy libc6 | grep -q 'Candidate: [0-9]'; then
  [ "$(id -u)" -eq 0 ] || fail "apt has no package lists; run apt-get update as root"
  apt-get update -qq >/dev/null
fi
: > "$work/empty-status"
bare=$(apt-get install --simulate --no-install-recommends -o Dir::State::status="$work/empty-status" "$utility" 2>&1) \
  || fail "qel-fw-upgrade does not install on a bare system:
$bare"
grep -q '^Inst qel-fw-upgrade ' <<<"$bare" || fail "the bare-system simulation installs no qel-fw-upgrade:
$bare"
pulled=$(sed -n 's/^Inst \([^ ]*\) .*/\1/p' <<<"$bare")
if grep -iE 'umockdev|glib' <<<"$pulled" >&2; then fail "qel-fw-upgrade pulls these test tools onto a bare system (above)"; fi

# The dependencies resolve here; a simulation, nothing is installed.
for deb in "$utility" "$sim"; do
  simulation=$(apt-get install --simulate --no-install-recommends "$deb" 2>&1) \
    || fail "the dependencies of $(basename "$deb") do not resolve:
$simulation"
done

# The postinst tells udev about the new rules only where udev runs: checked
# in a private mount namespace, with a udevadm that only notes its calls, once
# without udev's control socket (a container) and once with it.
postinst="$work/qel-fw-upgrade/DEBIAN/postinst"
[ -x "$postinst" ] || fail "qel-fw-upgrade has no executable postinst"
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  mkdir "$work/fake-bin"
  printf '#!/bin/sh\necho "udevadm $*" >> "%s/udevadm-calls"\n' "$work" > "$work/fake-bin/udevadm"
  chmod +x "$work/fake-bin/udevadm"
  calls=$(unshare -m --propagation private sh -c '
    mount -t tmpfs none /run
    PATH="$1:$PATH" sh "$2" configure
    echo "without udev: $(cat "$3/udevadm-calls" 2>/dev/null)"
    mkdir /run/udev
    perl -MIO::Socket::UNIX -e "IO::Socket::UNIX->new(Type => SOCK_STREAM(), Local => q{/run/udev/control}, Listen => 1) or die" 
    PATH="$1:$PATH" sh "$2" configure
    echo "with udev: $(tr "\n" ";" < "$3/udevadm-calls")"' sh "$work/fake-bin" "$postinst" "$work")
  trigger="udevadm trigger --subsystem-match=usb --attr-match=idVendor=0403 --attr-match=idProduct=6001"
  expected_calls="without udev: 
with udev: udevadm control --reload;$trigger --attr-match=serial=Qel* --action=change;\
$trigger --attr-match=serial=Ulix* --action=change;"
  [ "$calls" = "$expected_calls" ] || fail "the postinst called udevadm differently:
$calls"
else
  echo "package: postinst not exercised (needs root and mount namespaces)"
fi

status=0
help=$("$work/qel-fw-upgrade/usr/bin/qel_fw_upgrade" -h </dev/null) || status=$?
[ "$status" -eq 0 ] || fail "the packaged qel_fw_upgrade -h exited with $status"
grep -q "^Usage:$" <<<"$help" || fail "the packaged qel_fw_upgrade -h printed no help"
"$work/qel-sim/usr/bin/qel_sim" --help </dev/null >/dev/null || fail "the packaged qel_sim --help failed"

# lintian: no error and no warning; the information-level hardening tags
# (no fortified functions, no bind-now) count as failures too.
lintian_log=$(lintian --display-info --no-tag-display-limit "$utility" "$sim" 2>&1) || true
if grep -E '^(E|W): |^I: [^ ]+: hardening-' <<<"$lintian_log" >&2; then
  fail "lintian (above)"
fi

for deb in "$utility" "$sim"; do
  echo "package: $deb ($(stat -c %s "$deb") bytes)"
  echo "package:   Depends: $(dpkg-deb -f "$deb" Depends)"
done
echo "package: checked: control fields, contents, manual pages and changelog, libraries covered by Depends," \
  "no umockdev or glib for the utility on a bare system ($(wc -l <<<"$pulled") packages), dependencies resolve," \
  "postinst, programs run, lintian clean"
